// The command-line parser over words split at zero bytes, with a fixed option table.
#include "foundation/ArgumentParser.h"
#include "foundation/Exception.h"
#include "fuzz/FuzzCheck.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// The low bit of the first byte decides whether unnamed arguments are allowed, and the remaining
// bytes become the words after a fixed first one. A parse that ends in ArgumentParserExcep is an
// accepted outcome; one that succeeds has its results checked against the option table.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if(size == 0) return 0;
	const bool allow_unnamed = (data[0] & 1) != 0;
	std::vector<std::string> args{"morlevant_server"};
	std::string word;
	for(size_t i = 1; i < size; ++i)
	{
		if(data[i] == 0)
		{
			args.push_back(word);
			word.clear();
		}
		else
			word.push_back((char)data[i]);
	}
	// The last word has no zero byte to end it, so bytes "--flag", 0 give "--flag" and an empty
	// word.
	args.push_back(word);

	const ArgumentParser::Syntax syntax{
	    {"--flag", {}},
	    {"--port", {ArgumentParser::ArgumentType_Int}},
	    {"--name", {ArgumentParser::ArgumentType_String}},
	    {"--scale", {ArgumentParser::ArgumentType_Double}},
	    {"--triple",
	     {ArgumentParser::ArgumentType_String, ArgumentParser::ArgumentType_Int, ArgumentParser::ArgumentType_Double}},
	};
	try
	{
		ArgumentParser parser(args, syntax, allow_unnamed);
		for(const auto& [name, values] : parser.parsed_args)
		{
			FUZZ_CHECK(parser.isArgPresent(name));
			const auto it = syntax.find(name);
			FUZZ_CHECK(it != syntax.end()); // only options of the table are reported
			// Runs one index past the last value, so even an option without values is queried
			// once, at 0.
			for(uint32_t i = 0; i <= values.size(); ++i)
			{
				try
				{
					(void)parser.getArgStringValue(name, i);
				}
				catch(ArgumentParserExcep&)
				{
				}
			}
		}
		FUZZ_CHECK(allow_unnamed || parser.getUnnamedArg().empty());
	}
	catch(ArgumentParserExcep&)
	{
	}
	return 0;
}
