// Luau's own syntax, compiled by the front end and run: what each construct gives, and that a
// runtime error after a multi-line use of it still names its own source line.
#include "scripting/tests/ScriptTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Runs Luau sources that work through a construct, may print what it gave, and then fail on
// purpose in their last statement. A table row is compiled and run in a fixture of its own, and
// both the printed text and the error are compared. The line number in the error shows whether
// lines were still counted correctly after constructs that span several of them. The second test
// runs loops whose bodies do nothing but continue, and reads the script's interrupt counter
// directly.
struct RunCase
{
	// Shown when a case fails, since the sources are too long to serve as labels.
	const char* name;
	// Line breaks are written out as \n because the expected line numbers depend on them; adding a
	// line means changing the number in error.
	std::string source;
	// The arguments of one print are separated by tabs, but nothing separates two prints: "3table"
	// is the end of one and the whole of the next.
	std::string printed;
	std::string error; // of the last line, which fails on purpose
};

// Compound assignment must evaluate its table and key once. In the first case get and k are each
// called twice, so calls ends at 4, and t[2] goes from 10 to 30 and then to 7. In the repeat
// loops, continue jumps to the until condition, which can still read the body's local k. In the
// iteration case the sum is 1 + 2 + 3 plus 100 and 200 from the callable table, which gives 306.
const RunCase RUN_CASES[] = {
    {"compound assignment",
     "local t = {n = 1, [2] = 10}\n"
     "local calls = 0\n"
     "local function k() calls += 1 return 2 end\n"
     "local function get() calls += 1 return t end\n"
     "t.n += 4; get().n -= 1; t[k()] *= 3\n"
     "get()\n"
     "  [\n"
     "    k()\n"
     "  ]\n"
     "  //= 4\n"
     "t.n ^= 2\n"
     "local s = 'a'; s ..= 'b' .. 1\n"
     "local x = 7; x %= 4; x /= 2\n"
     "print(t.n, t[2], s, x, calls)\n"
     "x = x + nil",
     "16\t7\tab1\t1.5\t4", "script:15: attempt to perform arithmetic on a nil value"},
    {"continue in each kind of loop",
     "local out = ''\n"
     "for i = 1, 5 do\n"
     "  if i % 2 == 0 then continue end\n"
     "  local s = tostring(i)\n"
     "  out ..= s\n"
     "end\n"
     "local n = 0\n"
     "while n < 5 do\n"
     "  n += 1\n"
     "  if n == 3 then\n"
     "    continue\n"
     "  end\n"
     "  out ..= 'w' .. n\n"
     "end\n"
     "local r = 0\n"
     "repeat\n"
     "  r += 1\n"
     "  if r == 2 then continue end\n"
     "  local shown = r\n"
     "  out ..= 'r' .. shown\n"
     "until r >= 4\n"
     "local j = 0\n"
     "repeat\n"
     "  local k = j + 1\n"
     "  j = k\n"
     "  if j < 3 then continue end\n"
     "until k >= 5\n"
     "for _, v in ipairs({10, 20, 30}) do\n"
     "  for q = 1, 2 do if q == 1 then continue end out ..= '.' end\n"
     "  if v == 20 then continue end\n"
     "  out ..= ',' .. v\n"
     "end\n"
     "local continue = 'c'\n"
     "print(out, j, continue)\n"
     "out = out + 1",
     "135w1w2w4w5r1r3r4.,10..,30\t5\tc", "script:35: attempt to perform arithmetic on local 'out' (a string value)"},
    {"if-then-else expressions",
     "local function pick(n)\n"
     "  return if n == 1 then 'one'\n"
     "    elseif n == 2 then false\n"
     "    else nil\n"
     "end\n"
     "local y = if false then 0 else 2 * 3\n"
     "print(pick(1), pick(2), pick(3), if true then 1 else 2, (if false then 1 else 2) + 10, y)\n"
     "local z = nil .. 'x'",
     "one\tfalse\tnil\t1\t12\t6", "script:8: attempt to concatenate a nil value"},
    {"string escapes",
     "local s = '\\u{48}\\u{E9}\\z\n"
     "           x\\x41\\65\\q\\u{1F600}'\n"
     "print(s, #s, \"\\z   \")\n"
     "local z = #nil",
     "H\xC3\xA9xAAq\xF0\x9F\x98\x80\t11\t", "script:4: attempt to get length of a nil value"},
    {"type annotations, casts, generics and type declarations",
     "type Point = {x: number, y: number}\n"
     "export type Map<K, V> = {[K]: V}\n"
     "type Fn = <T>(T, ...number) -> (T, string)\n"
     "local function add<T>(a: number, b: number?, ...: number): (number, string)\n"
     "  return a + (b or 0), 's'\n"
     "end\n"
     "local p: Point = {x = 1, y = 2}\n"
     "local n: number, m = (p.x :: any) + add(1, 2 :: number), 0\n"
     "local f: (number) -> () = function(x: number): () end\n"
     "local g = function<T>(v: T): T return v end\n"
     "local u: {read name: string, [number]: boolean | nil}? = nil\n"
     "for i: number = 1, 1 do f(i) end\n"
     "print(n, m, g('v'), select('#', ...) :: number, add(1, 2) :: number)\n"
     "local type = type\n"
     "print(type(p))\n"
     "local w: typeof(p) = p.x.y",
     "4\t0\tv\t0\t3table", "script:16: attempt to index field 'x' (a number value)"},
    {"type declarations ended by a semicolon",
     "type P<T> = {x: T, [string]: number?};\n"
     "export type Q = number; local i = 1; print(i);\n"
     "local z = nil .. 'x'",
     "1", "script:3: attempt to concatenate a nil value"},
    {"generalized iteration",
     "local sum = 0\n"
     "for _, v in {1, 2, 3} do sum += v end\n"
     "local w = setmetatable({}, {__iter = function(self) return next, {a = 5} end})\n"
     "for k, v in w do print(k, v) end\n"
     "local c = setmetatable({}, {__call = function(self, _, i)\n"
     "  i = (i or 0) + 1\n"
     "  if i <= 2 then return i end\n"
     "end})\n"
     "for i in c do sum += i * 100 end\n"
     "local names = 0\n"
     "for name in math do names += 1 end\n"
     "print(sum, names > 10)\n"
     "for x in 5 do end",
     "a\t5306\ttrue", "script:13: attempt to iterate over a number value"},
    {"generated names stay out of messages",
     "local x = {}\n"
     "x.y.z += 1",
     "", "script:2: attempt to index local '?' (a nil value)"},
    {"a variable named goto", "local goto = nil\ngoto.x = 1", "",
     "script:2: attempt to index local 'goto' (a nil value)"},
    {"goto as a field and a key",
     "local t = {goto = 1}\n"
     "t.goto += 1; t.goto *= 5\n"
     "print(t.goto, t['goto'], (...))\n"
     "local function v(...) return select('#', ...) end\n"
     "print(v(1, nil))\n"
     "t.goto.x = 1",
     "10\t10\tnil2", "script:6: attempt to index field 'goto' (a number value)"},
    {"a call on a string that ends on a later line",
     "local function f(s) return function(x) return s .. x end end\n"
     "print(f'a\\z\n"
     "  b'('c'), [[\r\nx\ry]])\n"
     "local e = nil + 1",
     "abc\tx\ny", "script:5: attempt to perform arithmetic on a nil value"},
    {"iterating a vector",
     "for x in\n"
     "  Vec3f(1, 2, 3) do end",
     "", "script:1: attempt to iterate over a vector value"},
    {"interpolated strings",
     "local name = 'w'\n"
     "print(`a{name}b{1 + 1}{`n{true}`}\\`c`, `plain`, `{Vec3f(1, 2, 3)}`)\n"
     "local s = `x{\n"
     "  name\n"
     "}y`\n"
     "print(s)\n"
     "local bad = s.q.r",
     "awb2ntrue`c\tplain\t1, 2, 3xwy", "script:7: attempt to index field 'q' (a nil value)"},
};

TEST(LuauSyntaxTest, EachConstructRunsAndLaterErrorsNameTheirOwnLine)
{
	for(const RunCase& c : RUN_CASES)
	{
		// Made inside the loop so that globals and output from one source cannot reach the next.
		ScriptFixture f;
		// This must come before the check of the output, because the call is what runs the source.
		// Prints made before the deliberate error are kept.
		EXPECT_EQ(f.compileAndRun(c.source), c.error) << c.name;
		EXPECT_EQ(f.output.joined(), c.printed) << c.name;
	}
}

// Counted, not ended by the time limit (which gives the same message).
TEST(LuauSyntaxTest, LoopsThatOnlyContinueStillReachTheInterruptLimit)
{
	// The for loop would end after 1e9 steps, and the iterator function returns 1 without end;
	// both have to be stopped by the limit just as the plain endless loops are.
	for(const char* source :
	    {"while true do continue end", "repeat continue until false",
	     "for i = 1, 1e9 do if i > 0 then continue end end", "for k in function() return 1 end do continue end"})
	{
		ScriptFixture f;
		// Built by hand instead of through compileAndRun, so that the counter can still be read
		// after the script has been aborted.
		LuaScript script(&f.vm, f.options, source);
		// Reset after construction, so that the count covers exec alone.
		script.num_interrupts = 0;
		// Stays empty if exec returns normally, which then fails the comparison below.
		std::string message;
		try
		{
			script.exec();
		}
		catch(const quelm::Exception& e)
		{
			message = e.what();
		}
		EXPECT_EQ(message, "Max num interrupts reached, aborting script") << source;
		// The message alone does not tell which limit struck; a counter that stands exactly at its
		// maximum does.
		EXPECT_EQ(script.num_interrupts, script.max_num_interrupts) << source;
	}
}

} // namespace
