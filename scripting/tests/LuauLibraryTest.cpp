// The buffer library and the rest of Luau's standard library, through whole scripts.
#include "scripting/tests/ScriptTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Evaluates Luau library expressions inside whole scripts and compares the printed text with
// literal expectations. A test holds a table of expression and result pairs and passes it to
// checkCases, which sends them one by one through eval and then through withoutPosition. eval
// wraps the expression in pcall, so a library error becomes ordinary output that a case can
// expect. The cases of one test run in the same VM, and eval clears the shared output before it
// runs its script. The last test skips the table and runs scripts directly, to see the interrupt
// limit end them.
struct LuauLibraryTest : ::testing::Test, ScriptFixture
{
	// gtest builds a new fixture for each TEST_F, so this runs once per test, before its first
	// script.
	LuauLibraryTest() { vm.finishInitialisation(); }

	// What print(expression) writes, or "error: " + the text of the error raised.
	std::string eval(const std::string& expression)
	{
		// Output piles up over the scripts of one fixture; without this, a case would also see the
		// text of the cases before it.
		output.fragments.clear();
		// The expression lands in an argument list, so it may be several expressions split by
		// commas; a call that is not the last gives just its first value. table.pack records the
		// count in n, and the loop runs to r.n, so nil results are shown too: three values 2, nil,
		// 1 print as "2 nil 1". tostring comes first because table.concat refuses nil and
		// booleans.
		const std::string error = compileAndRun("local ok, r = pcall(function() return table.pack(" + expression +
		                                        ") end)\n"
		                                        "if not ok then print('error: ' .. tostring(r)) else "
		                                        "local t = {} for i = 1, r.n do t[i] = tostring(r[i]) end "
		                                        "print(table.concat(t, ' ')) end\n");
		// pcall cannot catch a source that does not compile, so that error arrives here and gets a
		// prefix of its own, which no expected result has.
		return error.empty() ? output.joined() : "script failed: " + error;
	}
};

// The error text without the position that the library puts in front ("script:1: ").
std::string withoutPosition(const std::string& s)
{
	// The search starts at 7, the length of "error: ", to pass over the colon in that prefix. In
	// "error: script:1: boom" it finds index 15, and the text from 17 on is kept.
	const size_t at = s.find(": ", 7);
	// Ordinary results, and errors with no further ": ", come back unchanged. A result such as
	// "false script:1: ..." therefore keeps its position.
	if(s.rfind("error: ", 0) != 0 || at == std::string::npos) return s;
	return "error: " + s.substr(at + 2);
}

struct Case
{
	// Pasted into a script as it stands, so backslashes meant for Luau are doubled here.
	const char* expression;
	// The values after tostring, with one blank between them, or "error: " and the message without
	// its position.
	const char* result;
};

void checkCases(LuauLibraryTest& t, const Case* begin, const Case* end)
{
	// EXPECT_EQ lets the remaining cases run after a mismatch, and the streamed expression names
	// the one that failed.
	for(const Case* c = begin; c != end; ++c)
		EXPECT_EQ(withoutPosition(t.eval(c->expression)), c->result) << c->expression;
}

// Offsets count from 0, and an access must fit as a whole: readf64 at 8 needs 16 bytes, so a
// buffer of 15 fails. Negative and NaN offsets give the same out of bounds error.
TEST_F(LuauLibraryTest, Buffers)
{
	// Integers wrap to their width and lie low byte first. Writing -2 as an i32 at 4 stores FE FF
	// FF FF, hence 254 at byte 4 and -1 at byte 7, while 65537 written as a u16 reads back as 1.
	// Copying within one buffer must allow overlap: "abcdef" moved down by one gives "bcdeff". A
	// fill without a count runs to the end of the buffer.
	const Case cases[] = {
	    {"buffer.len(buffer.create(5)), type(buffer.create(0)), typeof(buffer.create(1))", "5 buffer buffer"},
	    {"#buffer.tostring(buffer.fromstring('a\\0b')), buffer.tostring(buffer.fromstring('a\\0b')) == 'a\\0b'",
	     "3 true"},
	    {"buffer.readu8(buffer.create(3), 2)", "0"},
	    {"(function() local b = buffer.create(8) buffer.writei32(b, 4, -2) return buffer.readi32(b, 4), "
	     "buffer.readu32(b, 4), buffer.readu8(b, 4), buffer.readi8(b, 7) end)()",
	     "-2 4294967294 254 -1"},
	    {"(function() local b = buffer.create(4) buffer.writeu16(b, 0, 65537) buffer.writei16(b, 2, -1) return "
	     "buffer.readu16(b, 0), buffer.readi16(b, 2), buffer.readu16(b, 2) end)()",
	     "1 -1 65535"},
	    {"(function() local b = buffer.create(12) buffer.writef32(b, 0, 1.5) buffer.writef64(b, 4, -0.1) return "
	     "buffer.readf32(b, 0), buffer.readf64(b, 4) end)()",
	     "1.5 -0.1"},
	    {"(function() local b = buffer.fromstring('hello') buffer.writestring(b, 1, 'EYXX', 2) return "
	     "buffer.readstring(b, 0, 5), buffer.readstring(b, 5, 0) end)()",
	     "hEYlo "},
	    {"(function() local a = buffer.fromstring('abcdef') local b = buffer.create(4) buffer.copy(b, 1, a, 2, 3) "
	     "buffer.copy(a, 0, a, 1) return buffer.tostring(b):byte(1), buffer.readstring(b, 1, 3), buffer.tostring(a) "
	     "end)()",
	     "0 cde bcdeff"},
	    {"(function() local b = buffer.create(5) buffer.fill(b, 1, 65, 3) buffer.fill(b, 4, 66) return "
	     "buffer.tostring(b):sub(2) end)()",
	     "AAAB"},
	    {"buffer.readu8(buffer.create(3), 3)", "error: buffer access out of bounds"},
	    {"buffer.readu8(buffer.create(3), -1)", "error: buffer access out of bounds"},
	    {"buffer.readi32(buffer.create(3), 0)", "error: buffer access out of bounds"},
	    {"buffer.readf64(buffer.create(15), 8)", "error: buffer access out of bounds"},
	    {"buffer.writeu8(buffer.create(3), 3, 1)", "error: buffer access out of bounds"},
	    {"buffer.readstring(buffer.create(3), 1, 3)", "error: buffer access out of bounds"},
	    {"buffer.writestring(buffer.create(3), 2, 'ab')", "error: buffer access out of bounds"},
	    {"buffer.writestring(buffer.create(3), 0, 'ab', 3)", "error: string length overflow"},
	    {"buffer.copy(buffer.create(2), 0, buffer.create(4))", "error: buffer access out of bounds"},
	    {"buffer.copy(buffer.create(4), 0, buffer.create(4), 3, 2)", "error: buffer access out of bounds"},
	    {"buffer.fill(buffer.create(4), 2, 0, 3)", "error: buffer access out of bounds"},
	    {"buffer.readu8(buffer.create(3), 0/0)", "error: buffer access out of bounds"},
	    {"buffer.create(-1)", "error: bad argument #1 to 'create' (size)"},
	    {"buffer.len('abc')", "error: bad argument #1 to 'len' (buffer expected, got string)"},
	    {"buffer.create(2).x", "error: attempt to index a buffer value"},
	    {"pcall(rawset, buffer, 'x', 1)", "false attempt to modify a readonly table"},
	};
	checkCases(*this, std::begin(cases), std::end(cases));
}

TEST_F(LuauLibraryTest, TablesStringsAndMaths)
{
	// Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3, and -0.4 keeps its sign as
	// -0. Splitting an empty string gives one empty piece, while an empty separator splits 'abc'
	// into 3 characters. rawlen ignores __len, and a clone is a new table that shares the
	// metatable of the old one.
	const Case cases[] = {
	    {"rawlen({1, 2, 3}), rawlen('abcd'), rawlen(setmetatable({}, {__len = function() return 9 end}))", "3 4 0"},
	    {"typeof(1), typeof(Vec3f(1, 2, 3)), typeof({}), typeof(nil)", "number vector table nil"},
	    {"table.concat(string.split('a,b,,c'), '|'), #string.split(''), #string.split('abc', '')", "a|b||c 1 3"},
	    {"table.concat(string.split('1--2--', '--'), '|')", "1|2|"},
	    {"table.find({5, 6, 7, 6}, 6), table.find({5, 6, 7, 6}, 6, 3), table.find({1}, 2), "
	     "table.find({Vec3f(1,2,3)}, Vec3f(1,2,3))",
	     "2 4 nil 1"},
	    {"table.find({1}, 1, 0)", "error: bad argument #3 to 'find' (index out of range)"},
	    {"(function() local t = {1, 2, x = 3} table.clear(t) return next(t) end)()", "nil"},
	    {"table.clear(math)", "error: attempt to modify a readonly table"},
	    {"#table.create(3), table.create(2, 'x')[2], table.create(0)[1]", "3 x nil"},
	    {"table.create(-1)", "error: bad argument #1 to 'create' (size out of range)"},
	    {"table.pack(1, nil, 3).n, table.unpack({1, 2, 3})", "3 1 2 3"},
	    {"(function() local m = {} local t = setmetatable({1, k = 'v'}, m) local c = table.clone(t) return c ~= t, "
	     "c[1], c.k, getmetatable(c) == m end)()",
	     "true 1 v true"},
	    {"table.clone(setmetatable({}, {__metatable = 'locked'}))", "error: table has a protected metatable"},
	    {"math.clamp(5, 1, 3), math.clamp(-1, 0, 2), math.clamp(1.5, 1, 2)", "3 0 1.5"},
	    {"math.clamp(1, 3, 2)", "error: max must be greater than or equal to min"},
	    {"math.sign(-2), math.sign(0), math.sign(0.5)", "-1 0 1"},
	    {"math.round(2.5), math.round(-2.5), math.round(2.4), math.round(-0.4)", "3 -3 2 -0"},
	};
	checkCases(*this, std::begin(cases), std::end(cases));
}

// Arguments are reduced modulo 2^32, so -1 acts as 0xFFFFFFFF and 2^32 + 3 as 3. A negative shift
// goes the other way: lshift(4, -1) is 2.
TEST_F(LuauLibraryTest, Bit32)
{
	// extract(0xABCD, 4, 8) drops the low 4 bits and keeps 8, which is 0xBC or 188. Field 30 with
	// width 3 would need bit 32, so it raises an error. An arithmetic shift by 40 leaves copies of
	// the sign bit, where lshift by 32 gives 0.
	const Case cases[] = {
	    {"bit32.band(0xF0F0, 0xFF00), bit32.bor(1, 2, 4), bit32.bxor(3, 5), bit32.bnot(0), bit32.band()",
	     "61440 7 6 4294967295 4294967295"},
	    {"bit32.band(-1, 0xFF), bit32.bor(2^32 + 3), bit32.btest(1, 2), bit32.btest(3, 2)", "255 3 false true"},
	    {"bit32.lshift(1, 31), bit32.lshift(1, 32), bit32.lshift(4, -1), bit32.rshift(0x80000000, 31)",
	     "2147483648 0 2 1"},
	    {"bit32.arshift(0x80000000, 1), bit32.arshift(0x80000000, 40), bit32.arshift(8, 2), bit32.arshift(1, -1)",
	     "3221225472 4294967295 2 2"},
	    {"bit32.lrotate(0x80000001, 1), bit32.rrotate(1, 1), bit32.lrotate(5, 32)", "3 2147483648 5"},
	    {"bit32.extract(0xABCD, 4, 8), bit32.extract(0x80000000, 31), bit32.replace(0, 0xF, 28, 4)",
	     "188 1 4026531840"},
	    {"bit32.extract(1, 30, 3)", "error: trying to access non-existent bits"},
	    {"bit32.countlz(1), bit32.countlz(0), bit32.countrz(8), bit32.countrz(0), bit32.byteswap(0x01020304)",
	     "31 32 3 32 67305985"},
	};
	checkCases(*this, std::begin(cases), std::end(cases));
}

TEST_F(LuauLibraryTest, UTF8)
{
	// On bad input utf8.len gives nil and the position of the bad byte; the position shows only
	// where the call stands last. Overlong forms (C0 80) and surrogates (ED A0 80) count as bad.
	// The two codepoint cases differ for the same reason: followed by another call, the first
	// keeps 104 and loses 233.
	const Case cases[] = {
	    {"utf8.char(72, 233, 8364, 128512) == 'H\\u{E9}\\u{20AC}\\u{1F600}'", "true"},
	    {"utf8.char(0x110000)", "error: bad argument #1 to 'char' (value out of range)"},
	    {"utf8.len('h\\u{E9}llo'), utf8.len('\\xFF'), utf8.len('ab\\xC0\\x80'), utf8.len('\\u{E9}x', 3)",
	     "5 nil nil 1"},
	    {"utf8.len('\\xED\\xA0\\x80')", "nil 1"},
	    {"utf8.codepoint('h\\u{E9}', 1, -1), utf8.codepoint('\\u{20AC}')", "104 8364"},
	    {"utf8.codepoint('h\\u{E9}', 1, -1)", "104 233"},
	    {"utf8.codepoint('\\xFF')", "error: invalid UTF-8 code"},
	    {"utf8.offset('a\\u{E9}b', 3), utf8.offset('a\\u{E9}b', -1), utf8.offset('a\\u{E9}b', 0, 3), "
	     "utf8.offset('ab', 5)",
	     "4 4 2 nil"},
	    {"(function() local s = '' for p, c in utf8.codes('a\\u{E9}z') do s = s .. p .. ':' .. c .. ' ' end return s "
	     "end)()",
	     "1:97 2:233 4:122 "},
	    {"('x\\u{E9}'):match(utf8.charpattern, 2) == '\\u{E9}'", "true"},
	};
	checkCases(*this, std::begin(cases), std::end(cases));
}

TEST_F(LuauLibraryTest, CoroutineClose)
{
	// close gives true for a suspended or never started coroutine, but false and the error value
	// for one that failed. error('boom', 0) adds no position. In the third case the coroutine
	// tries to close itself, and resume turns that error into false and a message.
	const Case cases[] = {
	    {"(function() local co = coroutine.create(function() coroutine.yield(1) end) coroutine.resume(co) return "
	     "coroutine.close(co), coroutine.status(co), coroutine.resume(co) end)()",
	     "true dead false cannot resume dead coroutine"},
	    {"(function() local co = coroutine.create(function() error('boom', 0) end) coroutine.resume(co) return "
	     "coroutine.close(co) end)()",
	     "false boom"},
	    {"(function() local co co = coroutine.create(function() return coroutine.close(co) end) return "
	     "coroutine.resume(co) end)()",
	     "false script:1: cannot close a running coroutine"},
	    {"(function() local co = coroutine.create(print) return coroutine.close(co), coroutine.status(co) end)()",
	     "true dead"},
	};
	checkCases(*this, std::begin(cases), std::end(cases));
}

TEST_F(LuauLibraryTest, LongLibraryWorkCountsAgainstTheInterruptLimit)
{
	// One call may not walk millions of slots for free.
	const std::string e = compileAndRun("local t = table.create(1000000, 1) table.find(t, 2)");
	// The value 2 is not in the table, so find has to look at all 1000000 slots and meets the
	// limit on the way.
	EXPECT_EQ(e, LUA_MAX_NUM_INTERRUPTS_MESSAGE);
	// Small calls must stay under the limit; an empty string means that the script ended without
	// an error.
	EXPECT_EQ(compileAndRun("local t = table.create(1000, 1) table.find(t, 2) table.clear(t)"), "");
}

} // namespace
