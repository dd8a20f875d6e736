// What every script binding uses: the call-stack text that ends their error messages, and readers
// and pushers of script values, each failing with its own message.
#pragma once

#include "scripting/LuauAPI.h"

#include <string>
#include <string_view>
#include <utility>

namespace LuaUtils
{

// "----------- Call stack -----------\n", one line per frame innermost first ("what, func: name,
// line: n"), then 34 dashes. At most 100 frames, then "... N more frames\n".
std::string getCallStackAsString(luau::State* L);

// The type name for a type code; any other code (a missing argument among them) gives
// "Internal error, invalid type".
std::string typeName(luau::State* L, int type);

// The readers throw quelm::Exception, their message ending with "\n" and the call stack (except
// where said), and leave the stack as they found it. Numbers pass the text readers as their text;
// strings that read as numbers pass the number readers.
int checkNumArgs(luau::State* L, int n); // returns the argument count, at least n
void checkArgIsFunction(luau::State* L, int index);
void checkIsTable(luau::State* L, int index);
bool getBool(luau::State* L, int index);
double getNumberArg(luau::State* L, int index);
float getFloat(luau::State* L, int index);
std::string getStringArg(luau::State* L, int index);
std::string getString(luau::State* L, int index);
// The text in place: valid while the value stays on the stack.
std::string_view getStringView(luau::State* L, int index);
// A real string only: a number fails with "Value was not a string" and no call stack.
std::string_view getStringAtom(luau::State* L, int index, int* atom);
double getNumberField(luau::State* L, int table_index, const char* name);
double getNumberAtTableIndex(luau::State* L, int table_index, int i);
void* getLightUserdataField(luau::State* L, int table_index, const char* name); // null when none
void getFloat4Array(luau::State* L, int table_index, float out[4]);
struct Vec3fValue
{
	float x, y, z;
};
Vec3fValue getVec3f(luau::State* L, int index);
// target becomes the text of the argument unless it is longer than max_len.
void setStringFromArg(luau::State* L, int index, std::string& target, const char* field_name, size_t max_len);
// The global function name of the thread: (its registry reference, its identity), or (-1, null).
std::pair<int, const void*> getGlobalFunctionRef(luau::State* L, const char* name);

void pushVec3f(luau::State* L, float x, float y, float z);
void pushFloat4Array(luau::State* L, float a, float b, float c, float d);
// Into the table on top of the stack.
void setStringField(luau::State* L, const char* name, const std::string& text);

struct Vec3dValue
{
	double x, y, z;
};
Vec3dValue getVec3d(luau::State* L, int table_index);
// A Vec3d table with the running script's Vec3d metatable.
void pushVec3d(luau::State* L, double x, double y, double z);

} // namespace LuaUtils
