// The one script state that every object script runs in, and the rules they all obey: a memory
// cap, an interrupt limit per call, print to the server, and the Vec3d vector type.
#pragma once

#include "scripting/LuauAPI.h"

#include <cstdint>
#include <limits>

inline constexpr const char* LUA_MAX_NUM_INTERRUPTS_MESSAGE = "Max num interrupts reached, aborting script";
// A call also ends with the interrupt message once it has run this long.
inline constexpr double LUA_CALL_TIME_LIMIT_S = 0.25;

// Used only by a thread holding the world-state mutex; it has no lock of its own.
class LuaVM
{
public:
	// Throws quelm::Exception.
	LuaVM();
	~LuaVM();
	LuaVM(const LuaVM&) = delete;
	LuaVM& operator=(const LuaVM&) = delete;

	// Called once, when every global has been installed.
	void finishInitialisation();

	// Pushes fn (no upvalues) and stores it under field_name in the table on top of the stack.
	void setCFunctionField(luau::CFunction fn, const char* debug_name, const char* field_name);

	// Inside a call, growth past max_total_allocated_B is refused (null) and makes the call fatal
	// with "Tried to allocate more Lua memory than max total allowed amount of <cap> B". Outside
	// one it is counted only. Frees and shrinks always succeed. Never throws.
	static void* luaAlloc(void* ud, void* block, size_t old_size, size_t new_size);
	// Counts one interrupt for the running script; throws quelm::Exception at its limit.
	static void interruptCallback(luau::State* L, int gc);

	luau::State* lua_state = nullptr;
	int64_t total_allocated_B = 0;
	int64_t peak_allocated_B = 0;
	int64_t max_total_allocated_B = std::numeric_limits<int64_t>::max();
	bool initialised = false;
	int32_t vec3d_metatable_ref = luau::NOREF;
};

// The global "print": each argument's text to the running script's output handler, "\t" between.
int quelmLuaPrint(luau::State* L);
