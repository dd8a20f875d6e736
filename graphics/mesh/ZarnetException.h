// The exception of the Zarnet mesh code. It does not derive from quelm::Exception: the loaders turn
// it into one with the same text where the rest of the server catches them.
#pragma once

#include "graphics/mesh/InlineString.h"

#include <string>

namespace Zarnet
{

class ZarnetException
{
public:
	explicit ZarnetException(const InlineString& message) : msg(message) {}
	explicit ZarnetException(const std::string& message) : msg(message) {}
	explicit ZarnetException(const char* message) : msg(message) {}

	const InlineString& message() const { return msg; }
	std::string what() const { return msg.toString(); }

private:
	InlineString msg;
};

} // namespace Zarnet
