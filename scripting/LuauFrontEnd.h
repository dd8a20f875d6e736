// The Luau front end: parses Luau source and writes LuaJIT (Lua 5.1) source line for line, so that
// runtime error lines stay right. Every function entry and loop iteration calls the interrupt
// function through a local whose name holds a byte >= 0x80, which no Luau name can.
#pragma once

#include "scripting/LuauAPI.h"

#include <string>

namespace luau
{

// The globals the generated code reads its helpers from: the interrupt function; the iteration
// helper (a function and its state pass unchanged; a table gives its __iter's results, itself when
// it has a __call, else next, itself, nil); a function returning its arguments.
extern const char* const INTERRUPT_GLOBAL;
extern const char* const ITERATE_GLOBAL;
extern const char* const PASS_GLOBAL;

// Throws ParseError at the first error.
std::string translate(const std::string& source);

} // namespace luau
