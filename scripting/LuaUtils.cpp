/*
 * Checks and converts values on the script stack for the bindings, and pushes results back. A
 * reader tests the type before converting and, on a mismatch, usually throws through
 * throwWithCallStack. The composite readers build on the simple ones: getVec3d calls
 * getNumberField, which calls checkIsTable. Those that fetch a table entry push it first and pop
 * it again before they return or throw, so the stack height does not change. pushVec3d also needs
 * the thread data to be null or a LuaScript.
 */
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
	// The text is built before the throw, while the script's frames are still there to be listed.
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
		// what and name can be null, and making a string from a null pointer is undefined, hence
		// the fallbacks.
		text += std::string(ar.what ? ar.what : "") + ", func: " + (ar.name ? ar.name : "[top level code]") +
		        ", line: " + (ar.currentline == -1 ? std::string("[unknown]") : int32ToString(ar.currentline)) + "\n";
	}
	// With 130 frames the loop lists levels 0 to 99 and this line reports 30 more.
	if(depth > MAX_CALL_STACK_FRAMES) text += "... " + int32ToString(depth - MAX_CALL_STACK_FRAMES) + " more frames\n";
	text += "----------------------------------";
	return text;
}

std::string typeName(luau::State* L, int type)
{
	// Callers pass the result of luau::type unchecked, so the range is tested before typename_ is
	// asked.
	if(type < luau::TNIL || type > luau::TBUFFER) return "Internal error, invalid type";
	return luau::typename_(L, type);
}

int checkNumArgs(luau::State* L, int n)
{
	const int count = luau::gettop(L);
	// Extra arguments pass: with n = 2, three arguments return 3, while one throws.
	if(count < n)
		throwWithCallStack(L,
		                   "Expected " + int32ToString(n) + " arg(s) to function, got " + int32ToString(count) + ".");
	return count;
}

void checkArgIsFunction(luau::State* L, int index)
{
	if(luau::type(L, index) != luau::TFUNCTION)
		throwWithCallStack(L, "Argument " + int32ToString(index) + " must be a function");
}

bool getBool(luau::State* L, int index)
{
	const int type = luau::type(L, index);
	// There is no conversion by truthiness: nil or 0 is refused.
	if(type != luau::TBOOLEAN)
		throwWithCallStack(L, "Value was not a boolean (value had type " + typeName(L, type) + ")");
	return luau::toboolean(L, index);
}

float getFloat(luau::State* L, int index)
{
	if(!luau::isnumber(L, index))
		throwWithCallStack(L, "Value was not a number (value had type " + typeName(L, luau::type(L, index)) + ")");
	// Narrowing to float rounds: 16777217 comes back as 16777216.
	return float(luau::tonumber(L, index));
}

std::string getStringArg(luau::State* L, int index)
{
	// getStringView would catch this too; testing here first gives a message that names the
	// argument.
	if(!luau::isstring(L, index))
		throwWithCallStack(L, "Argument " + int32ToString(index) + " was not a string (argument had type " +
		                          typeName(L, luau::type(L, index)) + ")");
	return std::string(getStringView(L, index));
}

std::string getString(luau::State* L, int index)
{
	return std::string(getStringView(L, index));
}

// Since a number is rewritten in its stack slot, using this on the key of a running table walk
// would change the key the walk continues from.
std::string_view getStringView(luau::State* L, int index)
{
	if(!luau::isstring(L, index))
		throwWithCallStack(L, "Value was not a string (value had type " + typeName(L, luau::type(L, index)) + ")");
	size_t len = 0;
	const char* s = luau::tolstring(L, index, &len); // a number becomes its text in place
	// The length comes from len, not from a terminator, so zero bytes inside the text are kept.
	return std::string_view(s, len);
}

std::string_view getStringAtom(luau::State* L, int index, int* atom)
{
	// Must come before getStringView, which would accept the number and turn it into text.
	if(luau::type(L, index) == luau::TNUMBER) throw quelm::Exception("Value was not a string");
	const std::string_view text = getStringView(L, index);
	*atom = luau::tostringatom(L, index);
	return text;
}

double getNumberAtTableIndex(luau::State* L, int table_index, int i)
{
	checkIsTable(L, table_index);
	// A raw read skips metamethods, so a missing element stays nil and no script code runs here.
	luau::rawgeti(L, table_index, i);
	const int type = luau::type(L, -1);
	if(type == luau::TNIL)
	{
		// The type was saved above, so the value can be popped before the message is built and
		// thrown.
		luau::pop(L, 1);
		throwWithCallStack(L, "Value at table index " + int32ToString(i) + " was not found");
	}
	if(!luau::isnumber(L, -1))
	{
		luau::pop(L, 1);
		throwWithCallStack(L, "Value at table index " + int32ToString(i) + " is not a number (value has type " +
		                          typeName(L, type) + ")");
	}
	const double value = luau::tonumber(L, -1);
	luau::pop(L, 1);
	return value;
}

void* getLightUserdataField(luau::State* L, int table_index, const char* name)
{
	checkIsTable(L, table_index);
	luau::rawgetfield(L, table_index, name);
	// A field of another type also gives null, so callers can't tell it from a missing one.
	void* p = luau::tolightuserdata(L, -1);
	luau::pop(L, 1);
	return p;
}

void getFloat4Array(luau::State* L, int table_index, float out[4])
{
	// Script arrays start at 1: out[0] is element 1 and out[3] is element 4. If a later element
	// fails, the earlier ones are already written to out.
	for(int i = 0; i < 4; ++i)
		out[i] = float(getNumberAtTableIndex(L, table_index, i + 1));
}

void setStringFromArg(luau::State* L, int index, std::string& target, const char* field_name, size_t max_len)
{
	const std::string_view text = getStringView(L, index);
	// The limit counts bytes, not characters, and is inclusive: with max_len 5, "hello" passes and
	// six bytes throw. The test precedes the assignment, so target keeps its old text on failure.
	if(text.size() > max_len)
		throwWithCallStack(L, std::string("New ") + field_name + " length too long. (string had length " +
		                          uint64ToString(text.size()) + ", max len is " + uint64ToString(max_len) + ")");
	target = std::string(text);
}

std::pair<int, const void*> getGlobalFunctionRef(luau::State* L, const char* name)
{
	luau::getfield(L, luau::GLOBALSINDEX, name);
	std::pair<int, const void*> result(luau::NOREF, nullptr);
	// ref leaves the function on the stack, so topointer can still read it and the one pop below
	// serves both outcomes. The reference keeps the function from being collected until it is
	// released.
	if(luau::type(L, -1) == luau::TFUNCTION) result = {luau::ref(L, -1), luau::topointer(L, -1)};
	luau::pop(L, 1);
	return result;
}

Vec3fValue getVec3f(luau::State* L, int index)
{
	// tovector gives null for anything but a native vector, so a Vec3d, which is a table, is
	// refused here.
	const float* v = luau::tovector(L, index);
	if(v == nullptr)
		throwWithCallStack(L, "Value was not a Vec3f (value had type " + typeName(L, luau::type(L, index)) + ")");
	return Vec3fValue{v[0], v[1], v[2]};
}

void pushVec3f(luau::State* L, float x, float y, float z)
{
	luau::pushvector(L, x, y, z);
}

void pushFloat4Array(luau::State* L, float a, float b, float c, float d)
{
	luau::createtable(L, 4, 0);
	const float values[4] = {a, b, c, d};
	for(int i = 0; i < 4; ++i)
	{
		luau::pushnumber(L, values[i]);
		// The pushed number puts the table at -2; storing it pops the number, which brings the
		// table back to the top for the next turn.
		luau::rawseti(L, -2, i + 1);
	}
}

void setStringField(luau::State* L, const char* name, const std::string& text)
{
	luau::pushlstring(L, text.data(), text.size());
	luau::rawsetfield(L, -2, name);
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
	// Any table with numeric x, y and z passes, since the metatable is not looked at.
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
	// Without a script or a registered metatable the result is a plain table: its fields can be
	// read, but it has no operators.
	if(script != nullptr && script->vec3d_metatable_ref != luau::NOREF)
	{
		// getref pushes the metatable and setmetatable pops it, leaving the new table on top as
		// the return value.
		luau::getref(L, script->vec3d_metatable_ref);
		luau::setmetatable(L, -2);
	}
}

} // namespace LuaUtils
