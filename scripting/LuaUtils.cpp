#include "scripting/LuaUtils.h"

#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "scripting/LuaScript.h"

namespace LuaUtils
{

namespace
{
constexpr int MAX_CALL_STACK_FRAMES = 100;

[[noreturn]] void throwWithCallStack(luau::State* L, const std::string& message)
{
	throw quelm::Exception(message + "\n" + getCallStackAsString(L));
}
} // namespace

std::string getCallStackAsString(luau::State* L)
{
	std::string text = "----------- Call stack -----------\n";
	const int depth = luau::stackdepth(L);
	for(int level = 0; level < depth && level < MAX_CALL_STACK_FRAMES; ++level)
	{
		luau::Debug ar;
		if(!luau::getinfo(L, level, &ar)) break;
		text += std::string(ar.what ? ar.what : "") + ", func: " + (ar.name ? ar.name : "[top level code]") +
		        ", line: " + (ar.currentline == -1 ? std::string("[unknown]") : int32ToString(ar.currentline)) + "\n";
	}
	if(depth > MAX_CALL_STACK_FRAMES) text += "... " + int32ToString(depth - MAX_CALL_STACK_FRAMES) + " more frames\n";
	text += "----------------------------------";
	return text;
}

std::string typeName(luau::State* L, int type)
{
	if(type < luau::TNIL || type > luau::TBUFFER) return "Internal error, invalid type";
	return luau::typename_(L, type);
}

void checkIsTable(luau::State* L, int index)
{
	const int type = luau::type(L, index);
	if(type != luau::TTABLE) throwWithCallStack(L, "Value was not a table (had type " + typeName(L, type) + ")");
}

double getNumberArg(luau::State* L, int index)
{
	if(!luau::isnumber(L, index))
		throwWithCallStack(L, "Argument " + int32ToString(index) + " was not a number (argument had type '" +
		                          typeName(L, luau::type(L, index)) + "')");
	return luau::tonumber(L, index);
}

double getNumberField(luau::State* L, int table_index, const char* name)
{
	checkIsTable(L, table_index);
	const int type = luau::rawgetfield(L, table_index, name);
	if(type == luau::TNIL)
	{
		luau::pop(L, 1);
		throwWithCallStack(L, std::string("Table field '") + name + "' not found");
	}
	if(!luau::isnumber(L, -1))
	{
		luau::pop(L, 1);
		throwWithCallStack(L, std::string("Value for field '") + name + "' is not a number (value has type " +
		                          typeName(L, type) + ")");
	}
	const double value = luau::tonumber(L, -1);
	luau::pop(L, 1);
	return value;
}

Vec3dValue getVec3d(luau::State* L, int table_index)
{
	return Vec3dValue{getNumberField(L, table_index, "x"), getNumberField(L, table_index, "y"),
	                  getNumberField(L, table_index, "z")};
}

void pushVec3d(luau::State* L, double x, double y, double z)
{
	luau::createtable(L, 0, 3);
	luau::pushnumber(L, x);
	luau::rawsetfield(L, -2, "x");
	luau::pushnumber(L, y);
	luau::rawsetfield(L, -2, "y");
	luau::pushnumber(L, z);
	luau::rawsetfield(L, -2, "z");
	const LuaScript* script = static_cast<const LuaScript*>(luau::getthreaddata(L));
	if(script != nullptr && script->vec3d_metatable_ref != luau::NOREF)
	{
		luau::getref(L, script->vec3d_metatable_ref);
		luau::setmetatable(L, -2);
	}
}

} // namespace LuaUtils
