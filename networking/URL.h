// Splitting of URL text into scheme, host, port, path, query and fragment.
#pragma once

#include <cstdint>
#include <string>

// A URL split into its parts. Nothing is decoded: percent escapes stay as written.
class URL
{
public:
	// Every part of the text may hold only its own fixed set of ASCII characters; anything else
	// throws quelm::Exception naming the part and the character. Text after the port, path, query or
	// fragment that starts none of the later parts is ignored.
	static URL parseURL(const std::string& text);

	std::string scheme;   // before "://"; empty when the text has none
	std::string host;     // may be empty
	int32_t port = -1;    // -1 when absent
	std::string path;     // from the '/' after the host up to '?' or '#'; empty when absent
	std::string query;    // after '?' up to '#'; empty when absent
	std::string fragment; // after '#'; empty when absent
};
