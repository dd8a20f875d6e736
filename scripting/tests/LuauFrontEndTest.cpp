#include "scripting/LuauFrontEnd.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// What the generated code starts with: the interrupt local, then the chunk's own entry interrupt.
const std::string PROLOGUE = "local \x80i=\x80interrupt; local \x80"
                             "f=math.floor; \x80i();";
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
	    {"for k, v in pairs(t) do end", " for k , v in pairs ( t ) do" + I + " end"},
	    {"repeat x = x - 1 until x < 0", " repeat" + I + " x = x - 1 until x < 0"},
	    {"local function f(a, ...)\nreturn ...\nend", " local function f ( a , ... )" + I + "\n return ...\n end"},
	    {"t = {1, [2] = 3; a = function() end}", " t = { 1 , [ 2 ] = 3 ; a = function ( )" + I + " end }"},
	    {"function a.b:c() end", " function a . b : c ( )" + I + " end"},
	    {"s = [[a\nb]] -- c\n--[==[\n]==]x = -2 ^ #t", " s = [[a\nb]]\n\n x = - 2 ^ # t"},
	    {"f{1} f'x' o:m\"y\"", " f { 1 } f 'x' o : m \"y\""},
	    {"if a then elseif not b then else end", " if a then elseif not b then else end"},
	    {"goto = 1\nprint(goto)", " \x80goto = 1\n print ( \x80goto )"},
	    {"x = 'a\\\nb'", " x = 'a\\\nb'"},
	};
	for(const TranslationCase& c : cases)
		EXPECT_EQ(luau::translate(c.source), PROLOGUE + c.expected) << c.source;
}

TEST(LuauFrontEndTest, FloorDivisionAndNumbers)
{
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

struct ErrorCase
{
	std::string source;
	const char* message;
	uint32_t line, column;
};

TEST(LuauFrontEndTest, TheFirstErrorIsAParseErrorWithItsLocation)
{
	const ErrorCase cases[] = {
	    {"local x = = 1", "Expected identifier when parsing expression, got '='", 0, 10},
	    {"x = 1\nif x then\ny = 2\n", "Expected 'end', got <eof>", 3, 0},
	    {"local a = 1\nlocal c = 3LL", "Malformed number", 1, 10},
	    {"x = 0x10i", "Malformed number", 0, 4},
	    {"x = 0b", "Malformed number", 0, 4},
	    {"x = 0b12", "Malformed number", 0, 4},
	    {"f() = 1", "Assigned expression must be a variable or a field", 0, 0},
	    {"a, f() = 1, 2", "Assigned expression must be a variable or a field", 0, 3},
	    {"x", "Expected '=', got <eof>", 0, 1},
	    {"x = 'abc", "Unfinished string", 0, 8},
	    {"x = @", "Unexpected character '@'", 0, 4},
	    {"::l::", "Expected identifier when parsing expression, got ':'", 0, 0},
	    {"x = " + std::string(300, '(') + "1" + std::string(300, ')'), "Exceeded allowed nesting depth of 256", 0, 259},
	    {std::string(300, '{') + std::string(300, '}'), "Expected identifier when parsing expression, got '{'", 0, 0},
	    {"x = " + std::string(300, '{') + std::string(300, '}'), "Exceeded allowed nesting depth of 256", 0, 259},
	};
	for(const ErrorCase& c : cases)
	{
		try
		{
			luau::translate(c.source);
			ADD_FAILURE() << c.source << ": no error";
		}
		catch(const luau::ParseError& e)
		{
			EXPECT_EQ(std::string(e.what()), c.message) << c.source;
			EXPECT_EQ(e.location.begin_line, c.line) << c.source;
			EXPECT_EQ(e.location.begin_column, c.column) << c.source;
		}
	}
}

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
	EXPECT_THROW(luau::translate(nestedDo(256)), luau::ParseError);
}

} // namespace
