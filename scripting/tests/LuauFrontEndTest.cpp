/*
 * Checks the text that luau::translate makes from Luau source, and the luau::ParseError it throws
 * for source it refuses. Nothing is run here: the tests compare the generated Lua exactly, with
 * its spaces and line breaks, so a change in how tokens are written out shows up across the
 * tables. Each output starts with the same bindings and an entry interrupt, followed by the
 * translated tokens on their original lines. The error tables compare message, line and column
 * together.
 */
#include "scripting/LuauFrontEnd.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// What the generated code starts with: the interrupt local, then the chunk's own entry interrupt.
const std::string PROLOGUE = "local \x80i=\x80interrupt; local \x80"
                             "f=math.floor; \x80i();";
// The call put after a loop's do or repeat and after a function's parameter list. Generated names
// begin with byte 0x80, so they cannot clash with names in an ASCII script. Here \x80i can be
// written in one literal as i is not a hex digit; before a, b, c or f the literal has to be split,
// or C++ would read that letter as part of the escape.
const std::string I = " \x80i();";

struct TranslationCase
{
	const char* source;
	std::string expected; // after PROLOGUE
};

TEST(LuauFrontEndTest, Lua51PassesThroughLineForLineWithInterruptPoints)
{
	const TranslationCase cases[] = {
	    {"x = 1", " x = 1"},
	    {"local a, b = 1, 'two'\nprint(a .. b)", " local a , b = 1 , 'two'\n print ( a .. b )"},
	    {"while x do\n  y()\nend", " while x do" + I + "\n y ( )\n end"},
	    {"for i = 1, 10, 2 do end", " for i = 1 , 10 , 2 do" + I + " end"},
	    {"repeat x = x - 1 until x < 0", " repeat" + I + " x = x - 1 until x < 0"},
	    {"local function f(a, ...)\nreturn ...\nend", " local function f ( a , ... )" + I + "\n return ...\n end"},
	    {"t = {1, [2] = 3; a = function() end}", " t = { 1 , [ 2 ] = 3 ; a = function ( )" + I + " end }"},
	    {"function a.b:c() end", " function a . b : c ( )" + I + " end"},
	    {"s = [[a\nb]] -- c\n--[==[\n]==]x = -2 ^ #t", " s = [[a\nb]]\n\n x = - 2 ^ # t"},
	    {"f{1} f'x' o:m\"y\"", " f { 1 } f 'x' o : m \"y\""},
	    {"if a then elseif not b then else end", " if a then elseif not b then else end"},
	    {"goto = 1\nprint(goto)", " \x80goto = 1\n print ( \x80goto )"},
	    {"x = 'a\\\nb'\ny = 1", " x = \"a\\010b\"\n\n y = 1"},
	};
	for(const TranslationCase& c : cases)
		EXPECT_EQ(luau::translate(c.source), PROLOGUE + c.expected) << c.source;
}

TEST(LuauFrontEndTest, FloorDivisionAndNumbers)
{
	// a // b becomes a call of the local bound to math.floor, with both operands in parentheses.
	// Only the operands that // binds are wrapped: in a + b // c * d that is b and c. It groups to
	// the left, so a // b // c nests the first division inside the second. Binary literals turn
	// into decimal (0b1011 is 11), and underscores are dropped.
	const TranslationCase cases[] = {
	    {"x = 7 // 2", " x = \x80"
	                   "f(( 7 )/( 2 ))"},
	    {"x = a + b // c * d", " x = a + \x80"
	                           "f(( b )/( c )) * d"},
	    {"x = a // b // c", " x = \x80"
	                        "f(( \x80"
	                        "f(( a )/( b )) )/( c ))"},
	    {"x = -a // 2 ^ 2", " x = \x80"
	                        "f(( - a )/( 2 ^ 2 ))"},
	    {"x = 0b1011 + 0B_1 + 1_000_000 + 0xff_ff + 1_0.2_5e1_0", " x = 11 + 1 + 1000000 + 0xffff + 10.25e10"},
	    {"x = (a\n//\nb)", " x = ( \x80"
	                       "f(( a\n )/(\n b )) )"},
	};
	for(const TranslationCase& c : cases)
		EXPECT_EQ(luau::translate(c.source), PROLOGUE + c.expected) << c.source;
}

TEST(LuauFrontEndTest, LuauAdditionsKeepEachTokenOnItsLine)
{
	// Names of the temporaries that hold the parts of a compound assignment's target.
	const std::string A = "\x80"
	                      "a",
	                  B = "\x80"
	                      "b";
	// A target like f()[g()] goes into temporaries, so each call runs once although the target is
	// read and written. An if expression uses plain and/or only when its value cannot be false or
	// nil, as with 1; otherwise the values are boxed in tables, or a false b would fall through to
	// the else part. In the repeat case the do block closes the scope of y before the label,
	// because a goto may not jump into the scope of a local.
	const TranslationCase cases[] = {
	    {"x += 1", " x = x + ( 1 )"},
	    {"t.k\n..= s", " t . k = t . k .. (\n s )"},
	    {"t[i] -= 1", " t [ i ] = t [ i ] - ( 1 )"},
	    {"a.b.c ^= 2", " do local " + A + " = a . b ; " + A + " . c = " + A + " . c ^ ( 2 ) end"},
	    {"f()[g()] //= 2", " do local " + A + " , " + B + " = f ( ) , g ( ) ; " + A + " [ " + B +
	                           " ] = \x80"
	                           "f(( " +
	                           A + " [ " + B + " ] )/( 2 )) end"},
	    {"x = if a then 1 else b", " x = (( a ) and 1 or b )"},
	    {"x = if a then b\nelseif c then 'c' else d", " x = (( a ) and { b }\n or ( c ) and { 'c' } or { d } ) [1]"},
	    {"while a do if b then continue end end", " while a do" + I +
	                                                  " if b then goto \x80"
	                                                  "c1 end ::\x80"
	                                                  "c1:: end"},
	    {"repeat if a then continue end local y = 1 until z", " repeat" + I +
	                                                              " if a then goto \x80"
	                                                              "c1 end do local y = 1 end ::\x80"
	                                                              "c1:: until z"},
	    {"local x: {number}, y: T<U>? = 1 :: any, 2", " local x , y = 1 , 2"},
	    {"type T<A...> = (A...) -> ...number\nexport type U = typeof(f(1))\nx = 1", "\n\n x = 1"},
	};
	for(const TranslationCase& c : cases)
		EXPECT_EQ(luau::translate(c.source), PROLOGUE + c.expected) << c.source;
}

TEST(LuauFrontEndTest, HelpersAreBoundOnlyWhenUsed)
{
	// Stops before the entry interrupt, since the helper bindings stand between it and the fixed
	// part.
	const std::string base = "local \x80i=\x80interrupt; local \x80"
	                         "f=math.floor;";
	EXPECT_EQ(luau::translate("for k in t do end"),
	          base + " local \x80n=\x80iterate; \x80i(); for k in \x80n( t ) do" + I + " end");
	// The interpolated value goes through a local bound to tostring at the start of the chunk, so
	// a later assignment to the global tostring does not affect it.
	EXPECT_EQ(luau::translate("x = `a{b}`"), base + " local \x80s=tostring; \x80i(); x = (\"a\" ..\x80s( b ) ..\"\" )");
	// A single call result keeps the caller's frame; several values or parentheses need nothing.
	EXPECT_EQ(luau::translate("return f(1)"), base + " local \x80r=\x80pass; \x80i(); return \x80r( f ( 1 ) )");
	EXPECT_EQ(luau::translate("return a, f(1)"), base + " \x80i(); return a , f ( 1 )");
	EXPECT_EQ(luau::translate("return (f(1))"), base + " \x80i(); return ( f ( 1 ) )");
	// An expression with a cast has exactly one value. The cast itself is erased, and the
	// parentheses keep the cut to one value.
	EXPECT_EQ(luau::translate("return f(1) :: any"), base + " \x80i(); return ( f ( 1 ) )");
}

struct ErrorCase
{
	std::string source;
	const char* message;
	// Both count from 0, while lines and columns named inside the message count from 1. For "x =
	// {1, 2" the message says column 5 for the '{' at index 4, and the error itself is at column
	// 9, the end of the text.
	uint32_t line, column;
};

TEST(LuauFrontEndTest, TheFirstErrorIsAParseErrorWithItsLocation)
{
	// A message about an unclosed opener names its line when the error is on a later line, and its
	// column when both are on the same line. The nesting cases report the 256th bracket: after the
	// four characters of "x = " it stands at 4 + 255 = 259. The same braces at the start of a
	// statement fail at column 0 instead, as no statement begins with one.
	const ErrorCase cases[] = {
	    {"local x = = 1", "Expected identifier when parsing expression, got '='", 0, 10},
	    {"x = 1\nif x then\ny = 2\n", "Expected 'end' (to close 'then' at line 2), got <eof>", 3, 0},
	    {"local a = 1\nlocal c = 3LL", "Malformed number", 1, 10},
	    {"x = 0x10i", "Malformed number", 0, 4},
	    {"x = 0b", "Malformed number", 0, 4},
	    {"x = 0b12", "Malformed number", 0, 4},
	    {"x = 1e", "Malformed number", 0, 4},
	    {"x = 5e-", "Malformed number", 0, 4},
	    {"x = 0x_", "Malformed number", 0, 4},
	    {"x = 1..2", "Malformed number", 0, 4},
	    {"x = 1.5.6", "Malformed number", 0, 4},
	    {"local function f(a) return ... end", "Cannot use '...' outside of a vararg function", 0, 27},
	    {"o:goto()", "'goto' cannot name a method or a function's field here", 0, 2},
	    {"function t.goto() end", "'goto' cannot name a method or a function's field here", 0, 11},
	    {"f() = 1", "Assigned expression must be a variable or a field", 0, 0},
	    {"a, f() = 1, 2", "Assigned expression must be a variable or a field", 0, 3},
	    {"x", "Incomplete statement: expected assignment or a function call", 0, 0},
	    {"x = 'abc", "Malformed string; did you forget to finish it?", 0, 4},
	    {"x = @", "Unexpected character '@'", 0, 4},
	    {"::l::", "Expected identifier when parsing expression, got '::'", 0, 0},
	    {"x = " + std::string(300, '(') + "1" + std::string(300, ')'), "Exceeded allowed nesting depth of 256", 0, 259},
	    {std::string(300, '{') + std::string(300, '}'), "Expected identifier when parsing expression, got '{'", 0, 0},
	    {"x = " + std::string(300, '{') + std::string(300, '}'), "Exceeded allowed nesting depth of 256", 0, 259},
	    // What LuaJIT would refuse only when loading.
	    {"x = 1\nbreak", "break statement must be inside a loop", 1, 0},
	    {"while x do local f = function() break end end", "break statement must be inside a loop", 0, 32},
	    {"continue", "continue statement must be inside a loop", 0, 0},
	    {"for i = 1, 2 do\nlocal f = function()\n  continue\nend\nend", "continue statement must be inside a loop", 2,
	     2},
	    {"return 1\nx = 2", "Expected <eof>, got 'x'", 1, 0},
	    {"function f()\nreturn 1\nprint(1)\nend", "Expected 'end' (to close 'function' at line 1), got 'print'", 2, 0},
	    {"while true do break\nx = 1 end", "Expected 'end' (to close 'do' at line 1), got 'x'", 1, 0},
	    {"for i = 1, 2 do continue; x = 1 end", "Expected 'end' (to close 'do' at column 14), got 'x'", 0, 26},
	    {"repeat\n  if a then continue end\n  local y = 1\nuntil y",
	     "Local y used in the repeat..until condition is undefined because continue statement on line 2 jumps over it",
	     3, 6},
	    {"(a) = 1", "Assigned expression must be a variable or a field", 0, 0},
	    {"(a).b, (c) = 1, 2", "Assigned expression must be a variable or a field", 0, 7},
	    {"f() += 1", "Assigned expression must be a variable or a field", 0, 0},
	    {"(a)", "Incomplete statement: expected assignment or a function call", 0, 0},
	    {"local a = f\n(g)()",
	     "Ambiguous syntax: this looks like an argument list for a function call, but could also be a start of new "
	     "statement; use ';' to separate statements",
	     1, 0},
	    {"x = '\\x4'", "String literal contains malformed escape sequence", 0, 4},
	    {"x = '\\256'", "String literal contains malformed escape sequence", 0, 4},
	    {"x = '\\u{110000}'", "String literal contains malformed escape sequence", 0, 4},
	    {"x = '\\u48'", "String literal contains malformed escape sequence", 0, 4},
	    {"x = '\\u{}'", "String literal contains malformed escape sequence", 0, 4},
	    {"x = `a\\x`", "Interpolated string literal contains malformed escape sequence", 0, 4},
	    {"x = `a{}`", "Malformed interpolated string, expected expression inside '{}'", 0, 7},
	    {"x = `a{1 2}`", "Expected '}' when parsing interpolated string, got '2'", 0, 9},
	    {"x = `abc", "Malformed string; did you forget to finish it?", 0, 4},
	    {"local x: = 1", "Expected type, got '='", 0, 9},
	    {"local f = function(a: number, b) -> number end", "Expected identifier when parsing expression, got '->'", 0,
	     33},
	    {"local function f(a b) end", "Expected ')' when parsing function, got 'b'", 0, 19},
	    {"type T = (number, string)", "Expected '->' when parsing function type, got <eof>", 0, 25},
	    {"x = if a then 1", "Expected 'else' when parsing if-then-else expression, got <eof>", 0, 15},
	    {"x = if a 1 else 2", "Expected 'then' when parsing if-then-else expression, got '1'", 0, 9},
	    {"if x 1 end", "Expected 'then' when parsing if statement, got '1'", 0, 5},
	    {"x = {1, 2", "Expected '}' (to close '{' at column 5), got <eof>", 0, 9},
	    {"x = f(1,\n2", "Expected ')' (to close '(' at line 1), got <eof>", 1, 1},
	};
	for(const ErrorCase& c : cases)
	{
		try
		{
			// Must throw. If it returns, the failure is recorded and the loop goes on with the
			// next case.
			luau::translate(c.source);
			ADD_FAILURE() << c.source << ": no error";
		}
		catch(const luau::ParseError& e)
		{
			// Made into a std::string so that the texts are compared and not two pointers.
			EXPECT_EQ(std::string(e.what()), c.message) << c.source;
			EXPECT_EQ(e.location.begin_line, c.line) << c.source;
			EXPECT_EQ(e.location.begin_column, c.column) << c.source;
		}
	}
}

// Returns n empty do blocks inside one another: 2 gives "do do end end ".
std::string nestedDo(int n)
{
	std::string s;
	for(int i = 0; i < n; ++i)
		s += "do ";
	for(int i = 0; i < n; ++i)
		s += "end ";
	return s;
}

TEST(LuauFrontEndTest, NestingOver256IsAParseError)
{
	// The chunk's block is the first level, each "do" block one more.
	EXPECT_NO_THROW(luau::translate(nestedDo(255)));
	// One level for the chunk and 256 for the blocks make 257, the first depth over the limit; the
	// 255 blocks above come to exactly 256.
	EXPECT_THROW(luau::translate(nestedDo(256)), luau::ParseError);
}

} // namespace
