/*
 * Checks the helpers that C functions use to read arguments, build tables and find global
 * functions. Thin C functions pass their Lua arguments to a helper and hand the result back, and
 * Fixture::run turns a source into either its printed text or its error text, so one table of
 * cases covers both outcomes. The last test calls helpers directly on a VM state and on a script's
 * thread.
 */
#include "scripting/LuaUtils.h"

#include "foundation/Exception.h"
#include "scripting/LuaScript.h"
#include "scripting/LuaScriptOutputHandler.h"
#include "scripting/LuaVM.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

struct RecordingOutput : LuaScriptOutputHandler
{
	void handleScriptPrint(LuaScript*, const char* text, size_t length) override
	{
		fragments.emplace_back(text, length);
	}
	// Ignored because run() gets failures as exceptions instead.
	void handleScriptError(LuaScript*, const std::string&) override {}
	std::vector<std::string> fragments;
};

void pushText(luau::State* L, const std::string& s)
{
	luau::pushlstring(L, s.data(), s.size());
}

int numArgs2(luau::State* L)
{
	// checkNumArgs returns the real number of arguments, and 2 is only the minimum: three
	// arguments give 3, while one argument fails.
	luau::pushnumber(L, LuaUtils::checkNumArgs(L, 2));
	return 1;
}
int needFunction(luau::State* L)
{
	LuaUtils::checkArgIsFunction(L, 1);
	return 0;
}
int readBool(luau::State* L)
{
	luau::pushboolean(L, LuaUtils::getBool(L, 1));
	return 1;
}
int readFloat(luau::State* L)
{
	luau::pushnumber(L, LuaUtils::getFloat(L, 1));
	return 1;
}
int readStringArg(luau::State* L)
{
	// The added "!" shows that the text went through a C++ string rather than being the argument
	// handed back. Numbers are accepted here, so 12 gives "12!".
	pushText(L, LuaUtils::getStringArg(L, 1) + "!");
	return 1;
}
int readString(luau::State* L)
{
	pushText(L, LuaUtils::getString(L, 1) + "!");
	return 1;
}
int readAtom(luau::State* L)
{
	// The atom is an output that the test does not check; only the returned text matters.
	int atom = 0;
	pushText(L, std::string(LuaUtils::getStringAtom(L, 1, &atom)) + "!");
	return 1;
}
int readNumberField(luau::State* L)
{
	luau::pushnumber(L, LuaUtils::getNumberField(L, 1, "x"));
	return 1;
}
int readNumberAt2(luau::State* L)
{
	luau::pushnumber(L, LuaUtils::getNumberAtTableIndex(L, 1, 2));
	return 1;
}
int readFloat4(luau::State* L)
{
	float f[4];
	LuaUtils::getFloat4Array(L, 1, f);
	// The sum depends on all four elements, so {1, 2, 3, 4} must give 10.
	luau::pushnumber(L, f[0] + f[1] + f[2] + f[3]);
	return 1;
}
int setName(luau::State* L)
{
	// Starts with a 3-character value, so the size pushed below shows that the argument replaced
	// it. The limit is inclusive: 1000 characters pass and 1001 fail.
	std::string name = "old";
	LuaUtils::setStringFromArg(L, 1, name, "name", 1000);
	luau::pushnumber(L, double(name.size()));
	return 1;
}
int doubleVec3f(luau::State* L)
{
	const LuaUtils::Vec3fValue v = LuaUtils::getVec3f(L, 1);
	// Doubling proves that the components were really read: (1, 2, 0.25) comes back as 2, 4, 0.5.
	LuaUtils::pushVec3f(L, 2 * v.x, 2 * v.y, 2 * v.z);
	return 1;
}
int makeFloat4(luau::State* L)
{
	// The new table is left on top of the stack, where setStringField finds it and adds the tag. A
	// string key does not count towards the length, so #t stays 4.
	LuaUtils::pushFloat4Array(L, 1, 2, 3, 4.5f);
	LuaUtils::setStringField(L, "tag", "t");
	return 1;
}

struct Fixture
{
	Fixture()
	{
		// 16 MiB (16 * 1048576), shared by all scripts run in this VM.
		vm.max_total_allocated_B = 16777216;
		options.script_output_handler = &output;
		options.c_funcs = {{numArgs2, "numArgs2"},
		                   {needFunction, "needFunction"},
		                   {readBool, "readBool"},
		                   {readFloat, "readFloat"},
		                   {readStringArg, "readStringArg"},
		                   {readString, "readString"},
		                   {readAtom, "readAtom"},
		                   {readNumberField, "readNumberField"},
		                   {readNumberAt2, "readNumberAt2"},
		                   {readFloat4, "readFloat4"},
		                   {setName, "setName"},
		                   {makeFloat4, "makeFloat4"},
		                   {doubleVec3f, "doubleVec3f"}};
	}

	std::string run(const std::string& source)
	{
		// The fixture is used for many sources, so prints of the previous one must go first.
		output.fragments.clear();
		try
		{
			// The script lives only for this call and is destroyed on success and on failure
			// alike, while the VM stays for the next source.
			LuaScript script(&vm, options, source);
			script.exec();
			std::string printed;
			for(const std::string& f : output.fragments)
				printed += f;
			return printed;
		}
		catch(const quelm::Exception& e)
		{
			// Anything printed before the failure is dropped, so a case expecting an error
			// compares the error text alone.
			return e.what();
		}
	}

	LuaVM vm;
	RecordingOutput output;
	LuaScriptOptions options;
};

std::string withStack(const std::string& message, const std::string& func)
{
	return message + "\n----------- Call stack -----------\nC, func: " + func +
	       ", line: [unknown]\nmain, func: [top level code], line: 1\n----------------------------------";
}

struct ReaderCase
{
	const char* source;
	std::string expected;
};

TEST(LuaUtilsTest, ReadersReturnValuesOrFailWithTheirMessages)
{
	const std::string long_text(1001, 'n');
	// Numeric strings are read as numbers, so '0.5' and '2' pass while 'x' fails. A missing
	// argument differs from nil: its type name is the internal error text. readAtom(1) fails with
	// a bare message, but readAtom(true) adds the type and the stack. A Vec3d is a table and so is
	// refused as a Vec3f.
	const ReaderCase cases[] = {
	    {"print(numArgs2(1, 2, 3))", "3"},
	    {"numArgs2(1)", withStack("Expected 2 arg(s) to function, got 1.", "numArgs2")},
	    {"needFunction(print) print('ok')", "ok"},
	    {"needFunction({})", withStack("Argument 1 must be a function", "needFunction")},
	    {"print(readBool(false))", "false"},
	    {"readBool(1)", withStack("Value was not a boolean (value had type number)", "readBool")},
	    {"print(readFloat('0.5'))", "0.5"},
	    {"readFloat('x')", withStack("Value was not a number (value had type string)", "readFloat")},
	    {"readFloat()", withStack("Value was not a number (value had type Internal error, invalid type)", "readFloat")},
	    {"print(readStringArg(12))", "12!"},
	    {"readStringArg({})", withStack("Argument 1 was not a string (argument had type table)", "readStringArg")},
	    {"print(readString('a'))", "a!"},
	    {"readString(nil)", withStack("Value was not a string (value had type nil)", "readString")},
	    {"print(readAtom('name'))", "name!"},
	    {"readAtom(1)", "Value was not a string"},
	    {"readAtom(true)", withStack("Value was not a string (value had type boolean)", "readAtom")},
	    {"print(readNumberField({x = '2'}))", "2"},
	    {"readNumberField({x = {}})",
	     withStack("Value for field 'x' is not a number (value has type table)", "readNumberField")},
	    {"readNumberField({y = 1})", withStack("Table field 'x' not found", "readNumberField")},
	    {"readNumberField(5)", withStack("Value was not a table (had type number)", "readNumberField")},
	    {"print(readNumberAt2({1, 2}))", "2"},
	    {"readNumberAt2({1, 'a'})",
	     withStack("Value at table index 2 is not a number (value has type string)", "readNumberAt2")},
	    {"readNumberAt2({1})", withStack("Value at table index 2 was not found", "readNumberAt2")},
	    {"print(readFloat4({1, 2, 3, 4}))", "10"},
	    {"readFloat4({1, 2, 3})", withStack("Value at table index 4 was not found", "readFloat4")},
	    {"print(setName(('n'):rep(1000)))", "1000"},
	    {"setName(('n'):rep(1001))",
	     withStack("New name length too long. (string had length 1001, max len is 1000)", "setName")},
	    {"print(doubleVec3f(Vec3f(1, 2, 0.25)))", "2, 4, 0.5"},
	    {"doubleVec3f(Vec3d(1, 2, 3))", withStack("Value was not a Vec3f (value had type table)", "doubleVec3f")},
	    {"local t = makeFloat4() print(#t, t[4], t.tag)", "4\t4.5\tt"},
	};
	// All cases share one VM, so a failing case must not disturb those after it.
	Fixture f;
	for(const ReaderCase& c : cases)
		EXPECT_EQ(f.run(c.source), c.expected) << c.source;
}

TEST(LuaUtilsTest, TypeNamesAndGlobalFunctionRefs)
{
	Fixture f;
	EXPECT_EQ(LuaUtils::typeName(f.vm.lua_state, luau::TVECTOR), "vector");
	EXPECT_EQ(LuaUtils::typeName(f.vm.lua_state, luau::TBUFFER), "buffer");
	EXPECT_EQ(LuaUtils::typeName(f.vm.lua_state, luau::TSTRING), "string");
	// TNONE and 11 both lie outside the named types and give a text instead of reading past the
	// names.
	EXPECT_EQ(LuaUtils::typeName(f.vm.lua_state, luau::TNONE), "Internal error, invalid type");
	EXPECT_EQ(LuaUtils::typeName(f.vm.lua_state, 11), "Internal error, invalid type");

	LuaScript script(&f.vm, f.options, "function onUse() end notAFunction = 1");
	// The main chunk must run first, since it is what defines the globals looked up below.
	script.exec();
	const auto [ref, ptr] = LuaUtils::getGlobalFunctionRef(script.thread, "onUse");
	EXPECT_NE(ref, luau::NOREF);
	EXPECT_NE(ptr, nullptr);
	// A successful lookup makes a registry reference that the caller has to release. The failing
	// lookups below give NOREF, so there is nothing to release.
	luau::unref(script.thread, ref);
	EXPECT_EQ(LuaUtils::getGlobalFunctionRef(script.thread, "notAFunction"),
	          (std::pair<int, const void*>(luau::NOREF, nullptr)));
	EXPECT_EQ(LuaUtils::getGlobalFunctionRef(script.thread, "missing"),
	          (std::pair<int, const void*>(luau::NOREF, nullptr)));
	// Found, wrong type and missing must all leave the stack balanced, or repeated lookups would
	// fill it up.
	EXPECT_EQ(luau::gettop(script.thread), 0);
}

} // namespace
