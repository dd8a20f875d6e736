// The exception of the web-server library for malformed requests and bad request values.
#pragma once

#include "foundation/Exception.h"

#include <string>

namespace web
{

class WebsiteExcep : public quelm::Exception
{
public:
	explicit WebsiteExcep(const std::string& msg) : quelm::Exception(msg) {}
};

} // namespace web
