/*
 * Turns raw header bytes into a ParsedRequest and a RequestHeaderInfo. parseRequestHeader reads
 * the request line, then walks the header lines, recording where each one lies and passing the
 * values it knows to the small parsers here. It only locates the URI; parseRequestTarget splits it
 * later and needs the header bytes still in place, because info.uri is a view. Malformed request
 * lines, cookies and form fields throw, while the range and encoding parsers just stop reading.
 * Results are stored as parsing goes, so a throw leaves both objects partly filled.
 */
#include "networking/web/RequestParsing.h"

#include "foundation/Base64.h"
#include "foundation/CryptoHashes.h"
#include "foundation/Parser.h"
#include "foundation/StringUtils.h"
#include "networking/web/Escaping.h"
#include "networking/web/WebsiteExcep.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace web
{

namespace
{
bool isSpaceTabCRLF(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void skipSpaceTabCRLF(Parser& p)
{
	while(p.notEOF() && isSpaceTabCRLF(p.currentChar()))
		p.pos++;
}

// Whether name, lower-cased, equals the lower-case word.
bool nameIs(std::string_view name, std::string_view lower_word)
{
	// Equal sizes also keep lower_word[i] in bounds below.
	if(name.size() != lower_word.size()) return false;
	for(size_t i = 0; i < name.size(); ++i)
		if(StringUtils::asciiLowerChar(name[i]) != lower_word[i]) return false;
	return true;
}

// The digits of a Content-Length value without leading zeros ("0" for zero); false unless the
// value, once the optional white space (spaces, tabs) around any field value is removed, is one
// or more decimal digits. A sign, a list or any other byte would let another reader of the same
// request find a different body length in it.
bool contentLengthDigits(std::string_view value, std::string_view& digits_out)
{
	const auto is_ows = [](char c) { return c == ' ' || c == '\t'; };
	while(!value.empty() && is_ows(value.front()))
		value.remove_prefix(1);
	while(!value.empty() && is_ows(value.back()))
		value.remove_suffix(1);
	if(value.empty()) return false;
	for(char c : value)
		if(c < '0' || c > '9') return false;
	// The last digit is kept, so "000" becomes "0" and "0042" becomes "42".
	while(value.size() > 1 && value.front() == '0')
		value.remove_prefix(1);
	digits_out = value;
	return true;
}

// The length the digits give, or INT_MAX when they give more.
int contentLengthOf(std::string_view digits)
{
	int64_t n = 0;
	for(char c : digits)
	{
		n = n * 10 + (c - '0');
		// Leaving as soon as the limit is passed means n is at most INT_MAX before each
		// multiplication, so the 64-bit sum cannot overflow however many digits come. "3000000000"
		// gives INT_MAX.
		if(n > INT_MAX) return INT_MAX;
	}
	return (int)n;
}

void parseAcceptEncoding(std::string_view value, ParsedRequest& request)
{
	// Cleared first, so when the header is repeated the last one decides.
	request.accepts_deflate = false;
	request.accepts_zstd = false;
	Parser p(value.data(), value.size());
	while(true)
	{
		std::string_view word;
		if(!p.readLetters(word)) return;
		if(word == "deflate")
			request.accepts_deflate = true;
		else if(word == "zstd")
			request.accepts_zstd = true;
		// Skips whatever follows the word, such as a ";q=0.5" weight, up to the next list entry.
		while(p.notEOF() && p.currentChar() != ',')
			p.pos++;
		if(p.eof()) return;
		p.pos++; // ','
		skipSpaceTabCRLF(p);
	}
}

void parseCookies(std::string_view value, std::vector<FormField>& cookies)
{
	size_t i = 0;
	while(i < value.size())
	{
		// For "a=1; b=2" the first pass finds '=' at 1 and ';' at 3 and stores a with 1. The next
		// pass starts at 5, after the space, and stores b with 2. A second '=' before the ';'
		// stays in the value.
		const size_t eq = value.find('=', i);
		if(eq == std::string_view::npos) throw WebsiteExcep("Parser error while parsing cookies");
		size_t end = value.find(';', eq + 1);
		const bool more = end != std::string_view::npos;
		if(!more) end = value.size();
		cookies.push_back(FormField{std::string(value.substr(i, eq - i)),
		                            UntrustedString(std::string(value.substr(eq + 1, end - eq - 1)))});
		if(!more) return;
		i = end + 1;
		while(i < value.size() && isSpaceTabCRLF(value[i]))
			i++;
		// A header ending right after ';' has no key to read: refused below.
		if(i >= value.size()) throw WebsiteExcep("Parser error while parsing cookies");
	}
}
} // namespace

std::string webSocketAcceptKey(std::string_view key)
{
	std::string text(key);
	// The WebSocket standard fixes this suffix, and the client computes the same hash to check the
	// answer, so it must not change. The 20-byte digest encodes to 28 characters.
	text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
	std::vector<uint8_t> digest;
	CryptoHashes::sha1((const uint8_t*)text.data(), (const uint8_t*)text.data() + text.size(), digest);
	std::string encoded;
	Base64::encode(digest.data(), digest.size(), encoded);
	return encoded;
}

void parseRequestHeader(const uint8_t* header, size_t size, ParsedRequest& request, RequestHeaderInfo& info)
{
	const char* const h = (const char*)header;
	Parser p(h, size);

	// Request line
	std::string_view verb;
	if(!p.readLetters(verb)) throw WebsiteExcep("Failed to parse HTTP verb");
	request.verb = std::string(verb);
	if(!p.matchLiteral(" ")) throw WebsiteExcep("Parse error");
	if(!p.readNonWhitespace(info.uri)) throw WebsiteExcep("Failed to parse request URI");
	if(!p.matchLiteral(" ")) throw WebsiteExcep("Parse error");
	if(!p.matchLiteral("HTTP/")) throw WebsiteExcep("Failed to parse HTTP version");
	uint32_t major = 0;
	uint32_t minor = 0;
	if(!p.readUInt32(major)) throw WebsiteExcep("Failed to parse HTTP major version");
	if(!p.matchLiteral(".")) throw WebsiteExcep("Parser error");
	if(!p.readUInt32(minor)) throw WebsiteExcep("Failed to parse HTTP minor version");
	// keep_alive starts true and is only ever cleared in this function: here for HTTP/1.0, and
	// below for "Connection: close".
	if(major == 1 && minor == 0) info.keep_alive = false;
	if(!p.matchLiteral("\r\n")) throw WebsiteExcep("Failed to parse CRLF at end of request header");

	// Header lines, until the empty line
	std::string_view content_length_digits; // of the first Content-Length header
	while(true)
	{
		if(p.eof()) throw WebsiteExcep("Parser error while parsing header fields");
		// A CR where a name would start marks the empty line; the match after the loop checks that
		// its LF follows.
		if(p.currentChar() == '\r') break;

		// The name search does not stop at a line end: a line without a colon joins the next.
		const void* colon = std::memchr(h + p.pos, ':', size - p.pos);
		if(!colon) throw WebsiteExcep("Parser error while parsing header fields");
		const size_t name_offset = p.pos;
		const size_t name_end = (const char*)colon - h;
		size_t value_offset = name_end + 1;
		// Only one space is dropped, and the bounds test comes first because the colon may be the
		// last byte.
		if(value_offset < size && h[value_offset] == ' ') value_offset++;
		const void* cr = std::memchr(h + value_offset, '\r', size - value_offset);
		if(!cr) throw WebsiteExcep("Parser error while parsing header fields");
		const size_t value_end = (const char*)cr - h;
		// A CR inside a value is refused here, since LF must come directly after the first CR
		// found. The size test guards the read of that next byte.
		if(value_end + 1 >= size || h[value_end + 1] != '\n') throw WebsiteExcep("Parse error");
		p.pos = value_end + 2;

		// Recorded for every line, including names that no branch below knows, so handlers can
		// look up any header.
		info.header_spans.push_back({name_offset, name_end - name_offset, value_offset, value_end - value_offset});
		const std::string_view name(h + name_offset, name_end - name_offset);
		const std::string_view value(h + value_offset, value_end - value_offset);

		if(nameIs(name, "content-length"))
		{
			std::string_view digits;
			if(!contentLengthDigits(value, digits))
				throw WebsiteExcep("Failed to parse content length: '" + std::string(value) +
				                   "' is not a decimal number");
			// Repeats are accepted when they agree, and "5" agrees with "05" because leading zeros
			// are gone. Digits are compared rather than the int lengths, as two different huge
			// values would both have become INT_MAX. An empty view means no earlier header, since
			// accepted digits are never empty.
			if(!content_length_digits.empty() && digits != content_length_digits)
				throw WebsiteExcep("Content-Length headers that differ");
			content_length_digits = digits;
			info.content_length = contentLengthOf(digits);
		}
		else if(nameIs(name, "transfer-encoding"))
		{
			// Never read here, so a body it frames (chunked) would be taken for the next request.
			throw WebsiteExcep("Transfer-Encoding is not supported");
		}
		else if(nameIs(name, "accept-encoding"))
			parseAcceptEncoding(value, request);
		else if(nameIs(name, "cookie"))
			parseCookies(value, request.cookies);
		else if(nameIs(name, "sec-websocket-key"))
			info.websocket_accept_key = webSocketAcceptKey(value);
		else if(nameIs(name, "sec-websocket-protocol"))
			info.websocket_protocol = std::string(value);
		else if(nameIs(name, "range"))
			parseRangeHeader(value, request.ranges);
		else if(nameIs(name, "content-type"))
		{
			// Drops parameters, so "application/json; charset=utf-8" still counts as JSON. Without
			// a ';' find gives npos and substr takes the whole value.
			const std::string_view media_type = value.substr(0, value.find(';'));
			info.json_body = nameIs(StringUtils::trimWhitespace(media_type), "application/json");
		}
		else if(nameIs(name, "connection"))
		{
			if(value == "close") info.keep_alive = false;
		}
	}

	if(!p.matchLiteral("\r\n")) throw WebsiteExcep("Parse error");
}

void parseFormFields(std::string_view text, std::vector<FormField>& fields_out)
{
	size_t i = 0;
	// Empty text gives no fields, and a trailing '&' is accepted: after "a=1&" i equals the size
	// and the loop ends. parseCookies, by contrast, throws after a trailing ';'.
	while(i < text.size())
	{
		const size_t eq = text.find('=', i);
		if(eq == std::string_view::npos) throw WebsiteExcep("Parser error while parsing URL params");
		size_t end = text.find('&', eq + 1);
		const bool more = end != std::string_view::npos;
		if(!more) end = text.size();
		// Unescaping comes after splitting, so an escaped separator stays data: "a=x%26y&b=2"
		// gives a the value "x&y", then b the value "2".
		fields_out.push_back(FormField{urlUnescape(text.substr(i, eq - i)),
		                               UntrustedString(urlUnescape(text.substr(eq + 1, end - eq - 1)))});
		if(!more) return;
		i = end + 1;
	}
}

void parseRequestTarget(std::string_view uri, ParsedRequest& request)
{
	const size_t q = uri.find('?');
	// Without a '?' q is npos, and substr then takes the whole URI. Later '?' characters belong to
	// the fields.
	request.path = std::string(uri.substr(0, q));
	if(q != std::string_view::npos) parseFormFields(uri.substr(q + 1), request.url_params);
}

void parseRangeHeader(std::string_view value, std::vector<Range>& ranges)
{
	ranges.clear();
	Parser p(value.data(), value.size());
	if(!p.matchLiteral("bytes=")) return;
	while(p.notEOF())
	{
		int64_t start = 0;
		// A suffix range such as "bytes=-500" ends here without adding a range, because its start
		// is not a number from zero up.
		if(!p.readInt64(start) || start < 0) return;
		if(!p.matchLiteral("-")) return;
		// For "0-99, 200-" the first pass stores {0, 99}; the second reads 200 and the '-', finds
		// the end and stores {200, -1}. An open range is therefore recognised only as the last
		// entry.
		if(p.eof())
		{
			ranges.push_back({start, -1});
			return;
		}
		int64_t end = 0;
		if(!p.readInt64(end) || end < 0) return;
		ranges.push_back({start, end});

		skipSpaceTabCRLF(p);
		if(p.eof()) return;
		if(!p.matchLiteral(",")) return;
		skipSpaceTabCRLF(p);
	}
}

std::string firstListedWebSocketProtocol(std::string_view value)
{
	// Without a comma the whole value is taken. Trimming follows the cut, so " chat , x" gives
	// "chat".
	std::string_view first = value.substr(0, value.find(','));
	const auto isSpace = [](char ch) { return ch == ' ' || ch == '\t'; };
	while(!first.empty() && isSpace(first.front()))
		first.remove_prefix(1);
	while(!first.empty() && isSpace(first.back()))
		first.remove_suffix(1);
	return std::string(first);
}

} // namespace web
