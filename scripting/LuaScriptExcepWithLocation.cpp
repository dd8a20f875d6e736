#include "scripting/LuaScriptExcepWithLocation.h"

#include "foundation/StringUtils.h"

std::string LuaScriptExcepWithLocation::messageWithLocations() const
{
	std::string text = what();
	for(const Location& loc : locations)
		text += "\nLine " + int32ToString(loc.line) + ", col " + int32ToString(loc.col) + ": " + loc.message;
	return text;
}
