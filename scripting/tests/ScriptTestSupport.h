// What the scripting tests share: an output handler that records printed fragments, and a VM with
// the object scripts' memory cap that compiles and runs whole scripts.
#pragma once

#include "foundation/Exception.h"
#include "scripting/LuaScript.h"
#include "scripting/LuaScriptExcepWithLocation.h"
#include "scripting/LuaScriptOutputHandler.h"
#include "scripting/LuaVM.h"

#include <string>
#include <vector>

struct RecordingOutput : LuaScriptOutputHandler
{
	void handleScriptPrint(LuaScript*, const char* text, size_t length) override
	{
		fragments.emplace_back(text, length);
	}
	void handleScriptError(LuaScript*, const std::string&) override {}

	// Everything printed, in order.
	std::string joined() const
	{
		std::string s;
		for(const std::string& f : fragments)
			s += f;
		return s;
	}

	std::vector<std::string> fragments;
};

struct ScriptFixture
{
	ScriptFixture()
	{
		vm.max_total_allocated_B = 16777216;
		options.script_output_handler = &output;
	}

	// "" when the script compiled and ran, else the error text (located for parse errors).
	std::string compileAndRun(const std::string& source)
	{
		try
		{
			LuaScript script(&vm, options, source);
			script.num_interrupts = 0;
			script.exec();
			return "";
		}
		catch(const LuaScriptExcepWithLocation& e)
		{
			return "located: " + e.messageWithLocations();
		}
		catch(const quelm::Exception& e)
		{
			return e.what();
		}
	}

	LuaVM vm;
	RecordingOutput output;
	LuaScriptOptions options;
};
