// A script compile or run error with the source locations it concerns.
#pragma once

#include "foundation/Exception.h"

#include <string>
#include <vector>

class LuaScriptExcepWithLocation : public quelm::Exception
{
public:
	struct Location
	{
		int line = 0;
		int col = 0;
		std::string message;
	};

	LuaScriptExcepWithLocation(const std::string& message, std::vector<Location> locations_)
	    : quelm::Exception(message), locations(std::move(locations_))
	{
	}

	// The message, then one line per location: "Line <line>, col <col>: <message>".
	std::string messageWithLocations() const;

	std::vector<Location> locations;
};
