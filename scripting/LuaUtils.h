// What every script binding uses: the call-stack text that ends their error messages, and readers
// and pushers of script values, each failing with its own message.
#pragma once

#include "scripting/LuauAPI.h"

#include <string>

namespace LuaUtils
{

// "----------- Call stack -----------\n", one line per frame innermost first ("what, func: name,
// line: n"), then 34 dashes. At most 100 frames, then "... N more frames\n".
std::string getCallStackAsString(luau::State* L);

// The type name for a type code; any other code (a missing argument among them) gives
// "Internal error, invalid type".
std::string typeName(luau::State* L, int type);

// The readers throw quelm::Exception, their message ending with "\n" and the call stack.
void checkIsTable(luau::State* L, int index);
double getNumberArg(luau::State* L, int index);
double getNumberField(luau::State* L, int table_index, const char* name);

struct Vec3dValue
{
	double x, y, z;
};
Vec3dValue getVec3d(luau::State* L, int table_index);
// A Vec3d table with the running script's Vec3d metatable.
void pushVec3d(luau::State* L, double x, double y, double z);

} // namespace LuaUtils
