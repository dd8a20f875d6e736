// The request-header parser of the connection worker, and the parsers of its field syntaxes.
// Every malformed input throws WebsiteExcep with the texts below (unescaping failures excepted).
#pragma once

#include "networking/web/ParsedRequest.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace web
{

// What the header says beyond the ParsedRequest's own fields.
struct RequestHeaderInfo
{
	// A header line, as offsets from the start of the header bytes. The worker turns these into
	// the request's views only once its buffer can no longer move (after the body read).
	struct HeaderSpan
	{
		size_t name_offset;
		size_t name_length;
		size_t value_offset;
		size_t value_length;
	};

	std::string_view uri; // view into the header bytes
	bool keep_alive = true;
	int content_length = -1; // -1: no content-length header
	// The Content-Type's media type is application/json: the body is a document, not form fields
	// (a webhook's JSON has no '=' and would fail as fields).
	bool json_body = false;
	std::string websocket_accept_key; // non-empty when a sec-websocket-key header came
	std::string websocket_protocol;
	std::vector<HeaderSpan> header_spans;
};

// Parses the request line and header lines of header[0, size), which ends with the empty line,
// into request (verb, cookies, ranges, accepted encodings) and info. The path and query are left
// to parseRequestTarget.
void parseRequestHeader(const uint8_t* header, size_t size, ParsedRequest& request, RequestHeaderInfo& info);

// path = the URI up to the first '?'; the fields after it into request.url_params.
void parseRequestTarget(std::string_view uri, ParsedRequest& request);

// key=value fields separated by '&', both sides unescaped; "Parser error while parsing URL
// params" for a field without '='.
void parseFormFields(std::string_view text, std::vector<FormField>& fields_out);

// The ranges of a Range header value ("bytes=0-99, 200-"); ranges is cleared first. Stops
// quietly at the first thing it does not understand, keeping the ranges read so far.
void parseRangeHeader(std::string_view value, std::vector<Range>& ranges);

// The first protocol of a Sec-WebSocket-Protocol value ("a, b" gives "a"), without surrounding
// spaces and tabs; "" for an empty value.
std::string firstListedWebSocketProtocol(std::string_view value);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key value.
std::string webSocketAcceptKey(std::string_view key);

} // namespace web
