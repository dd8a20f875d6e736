// Where the prints and errors of object scripts go. The server implements it.
#pragma once

#include <cstddef>
#include <string>

class LuaScript;

class LuaScriptOutputHandler
{
public:
	// text is not NUL-terminated. Called with the world-state mutex held.
	virtual void handleScriptPrint(LuaScript* script, const char* text, size_t length) = 0;
	// Called with the world-state mutex held.
	virtual void handleScriptError(LuaScript* script, const std::string& message) = 0;

protected:
	~LuaScriptOutputHandler() = default;
};
