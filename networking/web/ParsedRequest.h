// One HTTP request as the connection worker parsed it, and its field accessors.
#pragma once

#include "networking/IPAddress.h"
#include "networking/web/UntrustedString.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace web
{

// One header line. Both views point into the connection's receive buffer: valid until the request
// handler returns, not afterwards (a copy of the request kept longer must not read them). The
// name keeps its letter case; the value runs from after the colon and one optional space up to
// the line's CR, trailing spaces and any zero bytes included.
struct HeaderField
{
	std::string_view name;
	std::string_view value;
};

// A query-string, form or cookie field.
struct FormField
{
	std::string key;
	UntrustedString value;
};

// A byte range of a Range header. end is inclusive, or -1 for a range open to the end. Not
// validated: the handler that serves a range clamps it.
struct Range
{
	int64_t start;
	int64_t end;
};

class ParsedRequest
{
public:
	ParsedRequest();

	// Keys compare as exact byte strings; the first match wins. Absent: empty.
	UntrustedString getPostField(std::string_view key) const;
	UntrustedString getURLParam(std::string_view key) const;
	bool isURLParamPresent(std::string_view key) const;

	// The value as a decimal int (leading white space and a sign allowed, trailing text ignored,
	// clamped to the int range). Throws WebsiteExcep "value for key '<key>' not found or empty" or
	// "value for key '<key>' could not be parsed as an int.".
	int getPostIntField(std::string_view key) const;
	int getURLIntParam(std::string_view key) const;

	std::string verb;                   // "GET" or "POST"
	std::string path;                   // up to the first '?', exactly as received (not unescaped)
	std::vector<HeaderField> headers;   // in arrival order
	std::vector<FormField> url_params;  // unescaped
	std::vector<FormField> post_fields; // unescaped
	std::vector<FormField> cookies;     // as received
	std::vector<uint8_t> post_content;  // the raw POST body
	std::vector<Range> ranges;
	bool accepts_deflate;
	bool accepts_zstd;
	IPAddress client_ip_address;
	bool is_tls;
	// Set by callers that want page handlers to print no console line for their errors.
	bool suppress_error_logging;
};

} // namespace web
