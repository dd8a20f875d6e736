/*
 * Walks the words once, in the constructor, matching each against the syntax table and converting
 * the words an option takes into typed values. The query methods then only look up the resulting
 * map. Any error throws out of the constructor, so no half-parsed object exists.
 */
#include "foundation/ArgumentParser.h"

#include "foundation/StringUtils.h"

ArgumentParser::ArgumentParser(const std::vector<std::string>& args, const Syntax& syntax_, bool allow_unnamed_arg)
    : syntax(syntax_)
{
	bool unnamed_taken = false;
	for(size_t i = 1; i < args.size(); ++i)
	{
		const std::string& word = args[i];
		const auto it = syntax.find(word);
		if(it == syntax.end())
		{
			if(!allow_unnamed_arg || unnamed_taken) throw ArgumentParserExcep("Unknown option '" + word + "'");
			unnamed_arg = word;
			unnamed_taken = true;
			continue;
		}

		// A repeated option keeps only the values of its last occurrence.
		std::vector<ParsedArgument>& values = parsed_args[word];
		values.clear();
		for(const ArgumentType type : it->second)
		{
			// Values are taken by position and never looked up in syntax, so a value spelled like
			// an option name is still consumed as a value.
			++i;
			if(i >= args.size()) throw ArgumentParserExcep("Failed to find expected token following '" + word + "'");
			ParsedArgument arg;
			try
			{
				if(type == ArgumentType_String)
					arg.string_value = args[i];
				else if(type == ArgumentType_Int)
					arg.int_value = StringUtils::textToInt(args[i]);
				else
					arg.double_value = StringUtils::textToDouble(args[i]);
			}
			catch(StringUtilsExcep& e)
			{
				// Rethrown as the parser's own type, so callers catch one exception for bad
				// numbers and bad options alike.
				throw ArgumentParserExcep(e.what());
			}
			arg.type = type;
			values.push_back(std::move(arg));
		}
	}
}

bool ArgumentParser::isArgPresent(const std::string& name) const
{
	return parsed_args.count(name) != 0;
}

std::string ArgumentParser::getArgStringValue(const std::string& name, uint32_t value_index) const
{
	const auto it = parsed_args.find(name);
	if(it == parsed_args.end()) throw ArgumentParserExcep("arg with name '" + name + "' not present.");
	// A flag stores an empty vector, so even index 0 ends here.
	if(value_index >= it->second.size()) throw ArgumentParserExcep("value_index out of bounds");
	const ParsedArgument& arg = it->second[value_index];
	if(arg.type != ArgumentType_String) throw ArgumentParserExcep("incorrect type");
	return arg.string_value;
}
