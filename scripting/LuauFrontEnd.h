// The Luau front end: parses Luau source and writes LuaJIT (Lua 5.1) source line for line, so that
// runtime error lines stay right. Every function entry and loop iteration calls the interrupt
// function through a local whose name holds a byte >= 0x80, which no Luau name can.
#pragma once

#include "scripting/LuauAPI.h"

#include <string>

namespace luau
{

// The global the generated code reads the interrupt function from.
extern const char* const INTERRUPT_GLOBAL;

// Throws ParseError at the first error.
std::string translate(const std::string& source);

} // namespace luau
