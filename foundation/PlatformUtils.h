// Platform queries: system error texts, folders, processor count, thread labels.
#pragma once

#include "foundation/Exception.h"

#include <string>

namespace PlatformUtils
{

class PlatformUtilsExcep : public quelm::Exception
{
public:
	explicit PlatformUtilsExcep(const std::string& msg) : quelm::Exception(msg) {}
};

// The system's message for an errno value, trailing white space removed, then
// " (code N)"; "[Unknown (error code=N)]" for a code the system does not know.
std::string systemErrorText(int code);

// systemErrorText of the calling thread's errno.
std::string lastSystemErrorText();

} // namespace PlatformUtils
