// The server's entry point.
#include "foundation/ArgumentParser.h"
#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"

#include <string>
#include <vector>

namespace
{
inline constexpr const char* SERVER_VERSION = "1.5.13";
} // namespace

int main(int argc, char** argv)
{
	printLineToConsole(std::string("Morlevant server v") + SERVER_VERSION);

	try
	{
		ArgumentParser::Syntax syntax;
		syntax["--enable_dev_mode"] = {};
		syntax["--test"] = {};
		syntax["--save_sanitised_database"] = {ArgumentParser::ArgumentType_String};
		syntax["--db_path"] = {ArgumentParser::ArgumentType_String};

		const std::vector<std::string> args(argv, argv + argc);
		const ArgumentParser parsed_args(args, syntax, /*allow_unnamed_arg=*/false);

		if(parsed_args.isArgPresent("--test"))
		{
			printLineToConsole("BUILD_TESTS is not enabled, tests cannot be run.");
			return 1;
		}
	}
	catch(ArgumentParserExcep& e)
	{
		printLineToStdErr("ArgumentParserExcep: " + e.what());
		return 1;
	}
	catch(quelm::Exception& e)
	{
		printLineToStdErr("quelm::Exception: " + e.what());
		return 1;
	}
	return 0;
}
