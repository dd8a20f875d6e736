// The exception of the image decoders and writers.
#pragma once

#include "foundation/Exception.h"

#include <string>
#include <utility>

class ImFormatExcep : public quelm::Exception
{
public:
	explicit ImFormatExcep(std::string message) : quelm::Exception(std::move(message)) {}
};
