/*
 * Builds status lines and headers as text and sends them, with the body where there is one,
 * through the ReplyChannel. Writers that put caller text into a header pass it through
 * checkHeaderValue before anything is sent. The cache-control writers share cacheControlledHeader,
 * which fixes the order of their lines. Most bodies then go through writeHeaderAndBody, which
 * decides between one write and two.
 */
#include "networking/web/ResponseWriters.h"

#include "foundation/StringUtils.h"
#include "networking/web/WebsiteExcep.h"

namespace web
{

namespace
{
// The cross-origin isolation headers browser pages need for shared memory, then the connection
// line; placed right after the content type.
const char* const ISOLATION_AND_KEEP_ALIVE =
    "\r\nCross-Origin-Opener-Policy: same-origin\r\nCross-Origin-Embedder-Policy: require-corp\r\nConnection: "
    "Keep-Alive";

// A CR or LF would end the header line early, and the client would read the rest of the value as
// further headers or as the body. Call this before the first write, since bytes already sent
// cannot be taken back.
void checkHeaderValue(std::string_view value, const char* header_name)
{
	if(value.find_first_of("\r\n") != std::string_view::npos)
		throw WebsiteExcep(std::string("Invalid character (CR or LF) in ") + header_name + " header value");
}

// Bodies up to this size are copied behind the header and sent with it in one write: one system
// call, and over TLS one record instead of two.
constexpr size_t MAX_BODY_SIZE_SENT_WITH_HEADER = 16 * 1024;

// header is taken by value because a small body is appended to it. A body of 16384 bytes still
// goes out in one write, one of 16385 in two. With length 0 data is never read, so it may be null.
void writeHeaderAndBody(ReplyChannel& reply, std::string header, const void* data, size_t length)
{
	if(length > 0 && length <= MAX_BODY_SIZE_SENT_WITH_HEADER)
	{
		header.append((const char*)data, length);
		reply.writeData(header.data(), header.size());
		return;
	}
	reply.writeData(header.data(), header.size());
	if(length > 0) reply.writeData(data, length);
}

// content_encoding null: no Content-Encoding line.
std::string cacheControlledHeader(std::string_view cache_control, std::string_view content_type,
                                  const std::string_view* content_encoding, bool vary_accept_encoding, size_t length)
{
	std::string header;
	header.reserve(256);
	header += "HTTP/1.1 200 OK\r\nCache-Control: ";
	header += cache_control;
	header += "\r\nContent-Type: ";
	header += content_type;
	header += ISOLATION_AND_KEEP_ALIVE;
	// Each piece from here on starts with the CRLF that ends the line before it, so optional lines
	// can be left out without leaving a gap. The final double CRLF ends the Content-Length line
	// and adds the empty line that closes the header.
	if(content_encoding)
	{
		header += "\r\nContent-Encoding: ";
		header += *content_encoding;
	}
	if(vary_accept_encoding) header += "\r\nVary: Accept-Encoding";
	header += "\r\nContent-Length: ";
	header += StringUtils::formatUInt64(length);
	header += "\r\n\r\n";
	return header;
}
} // namespace

void sendOKResponse(ReplyChannel& reply, const void* data, size_t length, std::string_view content_type)
{
	checkHeaderValue(content_type, "Content-Type");
	std::string header;
	header.reserve(128);
	header += "HTTP/1.1 200 OK\r\nContent-Type: ";
	header += content_type;
	header += "\r\nConnection: Keep-Alive\r\nContent-Length: ";
	header += StringUtils::formatUInt64(length);
	header += "\r\n\r\n";
	writeHeaderAndBody(reply, header, data, length);
}

void sendHTMLResponse(ReplyChannel& reply, const void* data, size_t length)
{
	// The content type is fixed text and the length is digits, so there is no caller value to
	// check.
	const std::string header =
	    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: Keep-Alive\r\nContent-Length: " +
	    StringUtils::formatUInt64(length) + "\r\n\r\n";
	writeHeaderAndBody(reply, header, data, length);
}

void sendHTMLResponse(ReplyChannel& reply, std::string_view body)
{
	sendHTMLResponse(reply, body.data(), body.size());
}

void sendOKResponseWithCacheControl(ReplyChannel& reply, const void* data, size_t length, std::string_view content_type,
                                    std::string_view cache_control, bool vary_accept_encoding)
{
	checkHeaderValue(content_type, "Content-Type");
	checkHeaderValue(cache_control, "Cache-Control");
	writeHeaderAndBody(reply, cacheControlledHeader(cache_control, content_type, nullptr, vary_accept_encoding, length),
	                   data, length);
}

void sendOKResponseHeadWithCacheControl(ReplyChannel& reply, std::string_view content_type,
                                        std::string_view cache_control, uint64_t length)
{
	checkHeaderValue(content_type, "Content-Type");
	checkHeaderValue(cache_control, "Cache-Control");
	// The false leaves out the Vary line, as this writer has no parameter for it.
	const std::string header = cacheControlledHeader(cache_control, content_type, nullptr, false, (size_t)length);
	// The caller must now write exactly length bytes. The connection is kept alive, so with any
	// other number the client would lose track of where the next response starts.
	reply.writeData(header.data(), header.size());
}

void sendOKResponseWithMaxAge(ReplyChannel& reply, const void* data, size_t length, std::string_view content_type,
                              int32_t max_age_s, bool vary_accept_encoding)
{
	checkHeaderValue(content_type, "Content-Type");
	// A number formats to digits and perhaps a sign, never CR or LF, so this value skips the
	// check: 3600 gives "max-age=3600".
	const std::string cache_control = "max-age=" + StringUtils::formatInt32(max_age_s);
	writeHeaderAndBody(reply, cacheControlledHeader(cache_control, content_type, nullptr, vary_accept_encoding, length),
	                   data, length);
}

void sendCompressedOKResponse(ReplyChannel& reply, const void* data, size_t length, std::string_view content_type,
                              std::string_view cache_control, std::string_view content_encoding,
                              bool vary_accept_encoding)
{
	checkHeaderValue(content_type, "Content-Type");
	checkHeaderValue(cache_control, "Cache-Control");
	checkHeaderValue(content_encoding, "Content-Encoding");
	// The header builder takes the encoding by pointer so that null can mean none; the parameter
	// outlives the call.
	writeHeaderAndBody(
	    reply, cacheControlledHeader(cache_control, content_type, &content_encoding, vary_accept_encoding, length),
	    data, length);
}

void sendCompressedOKResponseWithMaxAge(ReplyChannel& reply, const void* data, size_t length,
                                        std::string_view content_type, std::string_view content_encoding,
                                        int32_t max_age_s, bool vary_accept_encoding)
{
	// The temporary max-age string lives until the whole call returns, so the view made from it
	// stays valid. The callee checks the header values.
	sendCompressedOKResponse(reply, data, length, content_type, "max-age=" + StringUtils::formatInt32(max_age_s),
	                         content_encoding, vary_accept_encoding);
}

void sendNotFoundResponse(ReplyChannel& reply, std::string_view body)
{
	// Content-Length is sent even when it is 0, so the client knows where the reply ends without
	// waiting for the connection to close.
	const std::string header =
	    "HTTP/1.1 404 Not Found\r\nContent-Length: " + StringUtils::formatUInt64(body.size()) + "\r\n\r\n";
	writeHeaderAndBody(reply, header, body.data(), body.size());
}

void sendRedirect(ReplyChannel& reply, std::string_view location)
{
	checkHeaderValue(location, "Location");
	std::string header;
	header.reserve(64 + location.size());
	header += "HTTP/1.1 302 Redirect\r\nLocation: ";
	header += location;
	// The explicit zero length tells the client that no body follows.
	header += "\r\nContent-Length: 0\r\n\r\n";
	reply.writeData(header.data(), header.size());
}

void writeRawResponse(ReplyChannel& reply, std::string_view response)
{
	// The caller supplies the status line, headers, empty line and a matching Content-Length.
	reply.writeData(response.data(), response.size());
}

} // namespace web
