// The parts of Luau's standard library that LuaJIT lacks, opened by the engine layer with the rest:
// the buffer type and library, and the rest of what Luau's luaL_openlibs gives scripts. Only the engine layer
// (LuauAPI*.cpp, LuauLibraries.cpp) includes it.
#pragma once

#include <cstddef>

struct lua_State;

namespace luau
{

// REQUIRES: called while the state is set up, before sandboxing.
void openExtraLibraries(lua_State* L);

// From LuauAPI.cpp: pushes the shared table behind a read-only view and returns true, or pushes
// nothing; raises the read-only error.
bool pushviewtarget(lua_State* L, int idx);
[[noreturn]] void raisereadonly(lua_State* L);

// The bytes and size of the buffer at idx, or null when the value is no buffer.
void* bufferBytes(lua_State* L, int idx, size_t* len);
// Pushes a new zero-filled buffer; raises a Lua error past MAX_BUFFER_SIZE.
void* pushNewBuffer(lua_State* L, size_t size);

} // namespace luau
