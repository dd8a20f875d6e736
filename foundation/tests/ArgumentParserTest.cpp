/*
 * Checks how ArgumentParser turns a word list into typed option values, using one small syntax
 * shared by the tests. Errors while parsing are compared as message text through
 * constructionError, and errors while fetching a value are checked case by case on a parser that
 * was built successfully.
 */
#include "foundation/ArgumentParser.h"

#include <gtest/gtest.h>

namespace
{

// Each option maps to the types of the values that must follow it: none for --test, which is a
// bare flag, and an int followed by a double for --size.
ArgumentParser::Syntax testSyntax()
{
	ArgumentParser::Syntax syntax;
	syntax["--db_path"] = {ArgumentParser::ArgumentType_String};
	syntax["--test"] = {};
	syntax["--size"] = {ArgumentParser::ArgumentType_Int, ArgumentParser::ArgumentType_Double};
	return syntax;
}

// Returns the exception's message, or "" when construction succeeds, so an expected "" means that
// the arguments were accepted.
std::string constructionError(const std::vector<std::string>& args, bool allow_unnamed = false)
{
	try
	{
		ArgumentParser p(args, testSyntax(), allow_unnamed);
	}
	catch(ArgumentParserExcep& e)
	{
		return e.what();
	}
	return "";
}

} // namespace

TEST(ArgumentParserTest, ParsesTypedValues)
{
	const ArgumentParser p({"prog", "--size", "-3", "2.5", "--test", "--db_path", "/x/y.bin"}, testSyntax(), false);
	EXPECT_TRUE(p.isArgPresent("--test"));
	EXPECT_TRUE(p.isArgPresent("--db_path"));
	EXPECT_FALSE(p.isArgPresent("--other"));
	EXPECT_EQ(p.getArgStringValue("--db_path", 0), "/x/y.bin");
	const auto& size = p.parsed_args.at("--size");
	ASSERT_EQ(size.size(), 2u);
	EXPECT_EQ(size[0].type, ArgumentParser::ArgumentType_Int);
	EXPECT_EQ(size[0].int_value, -3);
	// The value member that does not match the argument's type keeps the filler -666.
	EXPECT_EQ(size[0].double_value, -666.0);
	EXPECT_EQ(size[1].type, ArgumentParser::ArgumentType_Double);
	EXPECT_EQ(size[1].double_value, 2.5);
	EXPECT_EQ(size[1].int_value, -666);
	EXPECT_TRUE(p.parsed_args.at("--test").empty());
}

TEST(ArgumentParserTest, StringValueTakesAnyWord)
{
	const ArgumentParser p({"prog", "--db_path", "--test"}, testSyntax(), false);
	// A string option takes the next word even when it spells an option, so --test is consumed
	// here and does not count as present.
	EXPECT_EQ(p.getArgStringValue("--db_path", 0), "--test");
	EXPECT_FALSE(p.isArgPresent("--test"));
}

TEST(ArgumentParserTest, RepeatedOptionKeepsTheLastValue)
{
	const ArgumentParser p({"prog", "--db_path", "a", "--db_path", "b"}, testSyntax(), false);
	EXPECT_EQ(p.parsed_args.at("--db_path").size(), 1u);
	EXPECT_EQ(p.getArgStringValue("--db_path", 0), "b");
}

TEST(ArgumentParserTest, ConstructionErrors)
{
	EXPECT_EQ(constructionError({"prog", "--db_path"}), "Failed to find expected token following '--db_path'");
	// One value is not enough, as --size needs two.
	EXPECT_EQ(constructionError({"prog", "--size", "1"}), "Failed to find expected token following '--size'");
	EXPECT_EQ(constructionError({"prog", "--nope"}), "Unknown option '--nope'");
	// Unnamed arguments are allowed here, but just one: "one" is accepted and "two" is then looked
	// up as an option.
	EXPECT_EQ(constructionError({"prog", "one", "two"}, true), "Unknown option 'two'");
	EXPECT_EQ(constructionError({"prog", "--size", "abc", "1"}), "Failed to convert 'abc' to an int.");
	EXPECT_EQ(constructionError({"prog", "--size", "1", "x"}), "Failed to convert 'x' to a double.");
	// The program path itself is never looked up.
	EXPECT_EQ(constructionError({"--nope"}), "");
	EXPECT_EQ(constructionError({}), "");
}

TEST(ArgumentParserTest, UnnamedArgument)
{
	const ArgumentParser p({"prog", "file.txt", "--test"}, testSyntax(), true);
	EXPECT_EQ(p.getUnnamedArg(), "file.txt");
	EXPECT_TRUE(p.isArgPresent("--test"));
}

TEST(ArgumentParserTest, ValueLookupErrors)
{
	const ArgumentParser p({"prog", "--size", "1", "2", "--test", "--db_path", "d"}, testSyntax(), false);
	struct Case
	{
		const char* name;
		uint32_t index;
		const char* message;
	};
	// With --size 1 2 the valid indices are 0 and 1, so index 0 fails on its type (int, not
	// string) and index 2 on its range. --test is present but holds no values, so even index 0 is
	// out of bounds.
	const Case cases[] = {
	    {"--absent", 0, "arg with name '--absent' not present."},
	    {"--size", 0, "incorrect type"},
	    {"--size", 2, "value_index out of bounds"},
	    {"--db_path", 1, "value_index out of bounds"},
	    {"--test", 0, "value_index out of bounds"},
	};
	for(const Case& c : cases)
	{
		try
		{
			p.getArgStringValue(c.name, c.index);
			ADD_FAILURE() << c.name << " did not throw";
		}
		catch(ArgumentParserExcep& e)
		{
			EXPECT_EQ(e.what(), c.message);
		}
	}
}
