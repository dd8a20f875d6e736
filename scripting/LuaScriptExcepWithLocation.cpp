#include "scripting/LuaScriptExcepWithLocation.h"

#include "foundation/StringUtils.h"

std::string LuaScriptExcepWithLocation::messageWithLocations() const
{
	std::string text;
	for(const Location& loc : locations)
		text +=
		    "Line " + int32ToString(loc.line + 1) + ", col " + int32ToString(loc.col + 1) + ": " + loc.message + "\n";
	return text;
}
