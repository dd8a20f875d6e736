// The program-wide exception types.
#pragma once

#include <string>
#include <utility>

namespace quelm
{

// The general exception, carrying one message. It deliberately does not derive from
// std::exception, so a handler that catches only std::exception (Luau's protected calls among
// them) does not stop it.
class Exception
{
public:
	Exception() = default;
	explicit Exception(std::string message) : msg(std::move(message)) {}
	virtual ~Exception() = default;

	const std::string& what() const { return msg; }

private:
	std::string msg;
};

class CancelledException : public Exception
{
public:
	CancelledException() : Exception("Cancelled") {}
};

} // namespace quelm
