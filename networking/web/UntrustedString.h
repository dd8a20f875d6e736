// Text that came from a request: never to be written into a page unescaped.
#pragma once

#include <string>

namespace web
{

class UntrustedString
{
public:
	UntrustedString() = default;
	explicit UntrustedString(std::string s) : text(std::move(s)) {}

	// The text passed through htmlEscape.
	std::string escapedForHTML() const;

	// The raw text, for comparisons, numbers and database look-ups; never for output.
	const std::string& str() const { return text; }
	bool empty() const { return text.empty(); }

	bool operator==(const UntrustedString& other) const { return text == other.text; }

private:
	std::string text;
};

} // namespace web
