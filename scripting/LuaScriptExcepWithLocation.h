// A script's parse errors, each with the source location it concerns.
#pragma once

#include "foundation/Exception.h"

#include <string>
#include <vector>

class LuaScriptExcepWithLocation : public quelm::Exception
{
public:
	struct Location
	{
		int line = 0; // counted from 0
		int col = 0;  // counted from 0
		std::string message;
	};

	LuaScriptExcepWithLocation(const std::string& message, std::vector<Location> locations_)
	    : quelm::Exception(message), locations(std::move(locations_))
	{
	}

	// One line per location, "Line <line + 1>, col <col + 1>: <message>\n"; the exception's own
	// message is not part of it.
	std::string messageWithLocations() const;

	std::vector<Location> locations;
};
