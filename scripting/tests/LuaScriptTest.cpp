/*
 * Compiles and runs short Lua sources in a LuaVM and checks error texts, call stacks, separate
 * globals, output routing and the release of memory. compileAndRun gives an empty string on
 * success and the error text otherwise, while printed text gathers in f.output. Scripts within a
 * test share one VM, so several tests also depend on a script leaving it usable for the next.
 */
#include "scripting/LuaScript.h"

#include "foundation/Exception.h"
#include "scripting/LuaScriptExcepWithLocation.h"
#include "scripting/LuaScriptOutputHandler.h"
#include "scripting/LuaUtils.h"
#include "scripting/LuaVM.h"
#include "scripting/tests/ScriptTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

// A C function whose error ends with the call stack, as the bindings' do.
int failWithCallStack(luau::State* L)
{
	// The stack is read before the throw, while the Lua frames still exist; a handler further out
	// would find them unwound.
	throw quelm::Exception("failed\n" + LuaUtils::getCallStackAsString(L));
}

int callStackText(luau::State* L)
{
	// Gives the stack to the script as a string, so that it can be checked without raising an
	// error.
	const std::string text = LuaUtils::getCallStackAsString(L);
	luau::pushlstring(L, text.data(), text.size());
	return 1;
}

struct Fixture : ScriptFixture
{
	// The names given here are both the globals the scripts call and the function names shown in
	// the call stacks.
	Fixture() { options.c_funcs = {{failWithCallStack, "fail"}, {callStackText, "stack"}}; }
};

TEST(LuaScriptTest, AnEmptySourceCompilesAndRuns)
{
	Fixture f;
	EXPECT_FALSE(f.vm.initialised);
	EXPECT_EQ(f.compileAndRun(""), "");
	EXPECT_TRUE(f.vm.initialised); // the first script finishes the VM's initialisation
}

TEST(LuaScriptTest, ErrorTexts)
{
	Fixture f;
	// One fixture runs all these sources, so each failure must leave the VM fit for the next.
	// Runtime errors carry "script:" and a line, syntax errors a line and a column; the last
	// source ends only through the interrupt limit.
	EXPECT_EQ(f.compileAndRun("local t\nlocal y = 2\nlocal x = t.a"),
	          "script:3: attempt to index local 't' (a nil value)");
	EXPECT_EQ(f.compileAndRun("local a = 1\nlocal b = 2\nlocal c = 3LL"),
	          "located: Line 3, col 11: Malformed number\n");
	EXPECT_EQ(f.compileAndRun("local x = = 1"),
	          "located: Line 1, col 11: Expected identifier when parsing expression, got '='\n");
	EXPECT_EQ(f.compileAndRun("x = 1\nbreak"), "located: Line 2, col 1: break statement must be inside a loop\n");
	EXPECT_EQ(f.compileAndRun("error('plain', 0)"), "plain");
	EXPECT_EQ(f.compileAndRun("while true do end"), "Max num interrupts reached, aborting script");
}

TEST(LuaScriptTest, CFunctionsAreGlobalsNamedInTheCallStack)
{
	Fixture f;
	EXPECT_EQ(f.compileAndRun("local function g()\n"
	                          "  fail()\n"
	                          "  return 1\n"
	                          "end\n"
	                          "g()\n"),
	          "failed\n----------- Call stack -----------\n"
	          "C, func: fail, line: [unknown]\n"
	          "Lua, func: g, line: 2\n"
	          "main, func: [top level code], line: 5\n"
	          "----------------------------------");
}

TEST(LuaScriptTest, ReturningACallKeepsTheCallersFrameAndAllResults)
{
	Fixture f;
	// Standard Lua would replace the caller's frame on "return g()". Here g and h must both stay
	// in the stack, and w must still pass on both results of two().
	EXPECT_EQ(f.compileAndRun("local function g() return stack() end\n"
	                          "local function h() return g() end\n"
	                          "local function two() return 1, 2 end\n"
	                          "local function w() return two() end\n"
	                          "print(h())\n"
	                          "print(w())"),
	          "");
	// The fragments are joined without a separator, so the second print follows the last dashes
	// directly.
	EXPECT_EQ(f.output.joined(), "----------- Call stack -----------\n"
	                             "C, func: stack, line: [unknown]\n"
	                             "Lua, func: g, line: 1\n"
	                             "Lua, func: h, line: 2\n"
	                             "main, func: [top level code], line: 5\n"
	                             "----------------------------------"
	                             "1\t2");
}

TEST(LuaScriptTest, ALongCallStackShowsAHundredFrames)
{
	Fixture f;
	f.options.c_funcs.push_back({callStackText, "stack"});
	// r(150) runs for n = 150 down to 0, which makes 151 frames.
	EXPECT_EQ(f.compileAndRun("local function r(n) if n == 0 then local s = stack() return s end "
	                          "local s = r(n - 1) return s end\n"
	                          "print(r(150))"),
	          "");
	ASSERT_EQ(f.output.fragments.size(), 1u);
	const std::string& text = f.output.fragments[0];
	// Only newlines are counted. The closing dashes end without one, so they add nothing to the
	// 102.
	size_t lines = 0;
	for(char c : text)
		lines += (c == '\n');
	// The header, 100 frames and the "more" line; 153 frames: stack, 151 of r, main.
	EXPECT_EQ(lines, 102u);
	EXPECT_NE(text.find("\n... 53 more frames\n----------------------------------"), std::string::npos) << text;
}

TEST(LuaScriptTest, ScriptsHaveTheirOwnGlobalsAndReleaseTheirThreads)
{
	Fixture f;
	// The first script finishes the VM's initialisation, so its lasting memory is part of the
	// baseline and does not look like a leak later.
	EXPECT_EQ(f.compileAndRun(""), "");
	luau::collectgarbage(f.vm.lua_state);
	const int64_t baseline = f.vm.total_allocated_B;
	{
		// The global keep holds the long string, so the string can be freed only once this
		// script's globals are. Both scripts exist before either runs, and b must still see x as
		// nil.
		LuaScript a(&f.vm, f.options, "x = 'a' local big = ('y'):rep(100000) keep = big");
		LuaScript b(&f.vm, f.options, "print(x)");
		a.exec();
		b.exec();
		EXPECT_EQ(f.output.fragments, std::vector<std::string>{"nil"});
		EXPECT_GT(f.vm.total_allocated_B, baseline + 100000);
	}
	// Leaving the block destroyed both scripts. One collection need not free everything, so it is
	// repeated.
	for(int i = 0; i < 10; ++i)
		luau::collectgarbage(f.vm.lua_state);
	// The 1024 bytes of slack are far below the 100000 of the string, so a kept string would still
	// show.
	EXPECT_LE(f.vm.total_allocated_B, baseline + 1024);
}

TEST(LuaScriptTest, PrintReachesTheScriptsOwnHandler)
{
	Fixture f;
	RecordingOutput other;
	LuaScriptOptions other_options;
	other_options.script_output_handler = &other;
	LuaScript a(&f.vm, f.options, "print('a')");
	LuaScript b(&f.vm, other_options, "print('b')");
	// The scripts run in the reverse of their creation order, so a VM that just used the handler
	// of the script created last would send "a" to the wrong one.
	b.exec();
	a.exec();
	EXPECT_EQ(f.output.fragments, std::vector<std::string>{"a"});
	EXPECT_EQ(other.fragments, std::vector<std::string>{"b"});
}

} // namespace
