// Turns the words of the command line into named options with typed values.
#pragma once

#include "foundation/Exception.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class ArgumentParserExcep : public quelm::Exception
{
public:
	explicit ArgumentParserExcep(std::string message) : quelm::Exception(std::move(message)) {}
};

class ArgumentParser
{
public:
	enum ArgumentType
	{
		ArgumentType_String = 0,
		ArgumentType_Int = 1,
		ArgumentType_Double = 2
	};

	struct ParsedArgument
	{
		std::string string_value;     // for a string argument; empty otherwise
		double double_value = -666.0; // for a double argument
		int32_t int_value = -666;     // for an int argument
		int32_t type = ArgumentType_String;
	};

	// Option name (the full word, "--" included) -> the types of the values it takes, in
	// order; an empty vector means a flag.
	using Syntax = std::map<std::string, std::vector<ArgumentType>>;

	// Parses at once. args holds every command-line word; element 0 (the program's path) is
	// skipped. Throws ArgumentParserExcep.
	ArgumentParser(const std::vector<std::string>& args, const Syntax& syntax, bool allow_unnamed_arg);

	bool isArgPresent(const std::string& name) const;
	// Throws ArgumentParserExcep when the option is absent, the index is out of bounds or the
	// value is not a string.
	std::string getArgStringValue(const std::string& name, uint32_t value_index) const;
	const std::string& getUnnamedArg() const { return unnamed_arg; }

	Syntax syntax;
	std::map<std::string, std::vector<ParsedArgument>> parsed_args;
	std::string unnamed_arg;
};
