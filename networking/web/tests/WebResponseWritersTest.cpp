/*
 * Runs the functions that write HTTP responses against an in-memory socket and compares the bytes
 * they send, character for character, with literal responses. Each check gives a new socket to a
 * new reply channel, calls a writer on that channel, then reads the collected output and the
 * number of writes from the socket. The write count matters as much as the bytes: a header and a
 * small body must leave together, while a larger body goes separately. The last test turns to
 * refusal, where a bad header value must raise an exception and leave the socket untouched.
 */
#include "networking/tests/MemorySocket.h"
#include "networking/web/ReplyChannel.h"
#include "networking/web/ResponseWriters.h"
#include "networking/web/WebsiteExcep.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace
{

// Nine bytes long, which is where the literal "Content-Length: 9" in the cases below comes from;
// changing this text means changing those lengths too.
const std::string BODY = "<p>hi</p>";
// Ends with its own line break, so a case can append its next header line directly. The writers
// that take a cache policy or a max age are expected to send this block right after Content-Type.
const std::string ISOLATION = "Cross-Origin-Opener-Policy: same-origin\r\nCross-Origin-Embedder-Policy: "
                              "require-corp\r\nConnection: Keep-Alive\r\n";

struct WriterCase
{
	const char* name;
	// Takes the channel as an argument, so the loop can hand each case a new one and no output
	// carries over.
	std::function<void(web::ReplyChannel&)> write;
	std::string expected_header;
	// Left empty for the writer that sends only a head, although its header announces a length.
	std::string expected_body;
};

TEST(WebResponseWriters, WriteExactHeaderBlockAndASmallBodyInOneWrite)
{
	// Header order is part of the expectation, since each response is compared as one string. The
	// pointer overload is given length 3, so just "<p>" may go out and Content-Length must say 3.
	// A max age of -5 is expected to pass through unchanged. The length 5000000000 exceeds
	// 4294967295, so a writer that squeezed it into 32 bits would announce a wrong number.
	const WriterCase cases[] = {
	    {"sendOKResponse", [](web::ReplyChannel& r) { web::sendOKResponse(r, BODY.data(), BODY.size(), "image/png"); },
	     "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: Keep-Alive\r\nContent-Length: 9\r\n\r\n", BODY},
	    {"sendHTMLResponse", [](web::ReplyChannel& r) { web::sendHTMLResponse(r, BODY); },
	     "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: Keep-Alive\r\nContent-Length: "
	     "9\r\n\r\n",
	     BODY},
	    {"sendHTMLResponse(ptr)", [](web::ReplyChannel& r) { web::sendHTMLResponse(r, BODY.data(), 3); },
	     "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: Keep-Alive\r\nContent-Length: "
	     "3\r\n\r\n",
	     "<p>"},
	    {"sendOKResponseWithCacheControl",
	     [](web::ReplyChannel& r)
	     { web::sendOKResponseWithCacheControl(r, BODY.data(), BODY.size(), "text/css", "public, max-age=60"); },
	     "HTTP/1.1 200 OK\r\nCache-Control: public, max-age=60\r\nContent-Type: text/css\r\n" + ISOLATION +
	         "Content-Length: 9\r\n\r\n",
	     BODY},
	    {"sendOKResponseWithMaxAge",
	     [](web::ReplyChannel& r)
	     { web::sendOKResponseWithMaxAge(r, BODY.data(), BODY.size(), "text/javascript", 3600); },
	     "HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\nContent-Type: text/javascript\r\n" + ISOLATION +
	         "Content-Length: 9\r\n\r\n",
	     BODY},
	    {"sendOKResponseWithMaxAge(negative)",
	     [](web::ReplyChannel& r) { web::sendOKResponseWithMaxAge(r, BODY.data(), BODY.size(), "text/plain", -5); },
	     "HTTP/1.1 200 OK\r\nCache-Control: max-age=-5\r\nContent-Type: text/plain\r\n" + ISOLATION +
	         "Content-Length: 9\r\n\r\n",
	     BODY},
	    {"sendCompressedOKResponse",
	     [](web::ReplyChannel& r)
	     { web::sendCompressedOKResponse(r, BODY.data(), BODY.size(), "application/wasm", "no-cache", "zstd"); },
	     "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: application/wasm\r\n" + ISOLATION +
	         "Content-Encoding: zstd\r\nContent-Length: 9\r\n\r\n",
	     BODY},
	    {"sendCompressedOKResponseWithMaxAge",
	     [](web::ReplyChannel& r)
	     { web::sendCompressedOKResponseWithMaxAge(r, BODY.data(), BODY.size(), "text/html", "deflate", 0); },
	     "HTTP/1.1 200 OK\r\nCache-Control: max-age=0\r\nContent-Type: text/html\r\n" + ISOLATION +
	         "Content-Encoding: deflate\r\nContent-Length: 9\r\n\r\n",
	     BODY},
	    {"sendNotFoundResponse", [](web::ReplyChannel& r) { web::sendNotFoundResponse(r, "nope"); },
	     "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\n", "nope"},
	    // The head alone announces the body the caller writes next.
	    {"sendOKResponseHeadWithCacheControl",
	     [](web::ReplyChannel& r)
	     { web::sendOKResponseHeadWithCacheControl(r, "image/png", "max-age=1209600", 5000000000ull); },
	     "HTTP/1.1 200 OK\r\nCache-Control: max-age=1209600\r\nContent-Type: image/png\r\n" + ISOLATION +
	         "Content-Length: 5000000000\r\n\r\n",
	     ""},
	};
	for(const WriterCase& c : cases)
	{
		MemorySocket socket;
		web::ReplyChannel reply(&socket);
		c.write(reply);
		EXPECT_EQ(std::string(socket.output.begin(), socket.output.end()), c.expected_header + c.expected_body)
		    << c.name;
		// Equal bytes alone would not show a header and body sent separately, so the count is
		// checked as well.
		EXPECT_EQ(socket.num_writes, 1u) << c.name;
	}
}

TEST(WebResponseWriters, ABodyOver16KiBGoesInASecondWrite)
{
	// Both sides of the boundary and a size far above it: 16384 bytes take one write, 16385 and
	// 1048576 take two.
	for(const size_t size : {size_t(16 * 1024), size_t(16 * 1024 + 1), size_t(1 << 20)})
	{
		const std::string body(size, 'b');
		MemorySocket socket;
		web::ReplyChannel reply(&socket);
		// The last argument adds the Vary line, expected between the shared block and
		// Content-Length.
		web::sendOKResponseWithMaxAge(reply, body.data(), body.size(), "image/png", 60, /*vary_accept_encoding=*/true);
		const std::string header = "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\nContent-Type: image/png\r\n" +
		                           ISOLATION + "Vary: Accept-Encoding\r\nContent-Length: " + std::to_string(size) +
		                           "\r\n\r\n";
		EXPECT_EQ(std::string(socket.output.begin(), socket.output.end()), header + body) << size;
		// The threshold applies to the body alone: at 16384 bytes, header and body together
		// already exceed 16 KiB and still go in one write.
		EXPECT_EQ(socket.num_writes, size <= 16 * 1024 ? 1u : 2u) << size;
	}
}

TEST(WebResponseWriters, EmptyBodyWritesOnlyTheHeader)
{
	MemorySocket socket;
	web::ReplyChannel reply(&socket);
	// The zero length must still be announced, because on a kept-alive connection the client needs
	// it to know that the response has ended.
	web::sendHTMLResponse(reply, "");
	EXPECT_EQ(std::string(socket.output.begin(), socket.output.end()),
	          "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: Keep-Alive\r\nContent-Length: "
	          "0\r\n\r\n");
	EXPECT_EQ(socket.num_writes, 1u);
}

TEST(WebResponseWriters, RedirectAndRawResponseAreOneWrite)
{
	MemorySocket socket;
	web::ReplyChannel reply(&socket);
	web::sendRedirect(reply, "https://example.com/a?b=c");
	EXPECT_EQ(std::string(socket.output.begin(), socket.output.end()),
	          "HTTP/1.1 302 Redirect\r\nLocation: https://example.com/a?b=c\r\nContent-Length: 0\r\n\r\n");
	EXPECT_EQ(socket.num_writes, 1u);

	// A second socket starts its count at zero, so the redirect's write cannot blur this check.
	MemorySocket raw_socket;
	web::ReplyChannel raw_reply(&raw_socket);
	// A whole response is the caller's own: line breaks are its business.
	web::writeRawResponse(raw_reply, "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n");
	EXPECT_EQ(std::string(raw_socket.output.begin(), raw_socket.output.end()),
	          "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n");
	EXPECT_EQ(raw_socket.num_writes, 1u);
}

// A value forwarded from a request must not be able to add header lines or a second response.
TEST(WebResponseWriters, HeaderValuesWithCROrLFAreRefusedBeforeAnyByteIsWritten)
{
	// The cases cover CR and LF together and each alone, at the end of a value and inside it, in
	// the redirect target, content type, cache policy and content encoding.
	const std::function<void(web::ReplyChannel&)> writers[] = {
	    [](web::ReplyChannel& r) { web::sendRedirect(r, "/x\r\nSet-Cookie: site-b=evil"); },
	    [](web::ReplyChannel& r) { web::sendRedirect(r, "/x\nLocation: /y"); },
	    [](web::ReplyChannel& r) { web::sendRedirect(r, "/x\r"); },
	    [](web::ReplyChannel& r) { web::sendOKResponse(r, "b", 1, "text/plain\r\nX: 1"); },
	    [](web::ReplyChannel& r) { web::sendOKResponseWithCacheControl(r, "b", 1, "text/plain", "no-cache\n"); },
	    [](web::ReplyChannel& r) { web::sendOKResponseWithCacheControl(r, "b", 1, "text/\rplain", "no-cache"); },
	    [](web::ReplyChannel& r) { web::sendOKResponseWithMaxAge(r, "b", 1, "text/plain\n", 5); },
	    [](web::ReplyChannel& r)
	    { web::sendCompressedOKResponse(r, "b", 1, "text/plain", "no-cache", "zstd\r\n\r\nHTTP/1.1 200 OK"); },
	    [](web::ReplyChannel& r) { web::sendCompressedOKResponseWithMaxAge(r, "b", 1, "text/plain", "deflate\n", 5); },
	    [](web::ReplyChannel& r) { web::sendOKResponseHeadWithCacheControl(r, "text/plain\r\nX: 1", "no-cache", 1); },
	    [](web::ReplyChannel& r) { web::sendOKResponseHeadWithCacheControl(r, "text/plain", "no-cache\n", 1); },
	};
	// The lambdas carry no name, so a failure is reported by its zero-based position in the array.
	int index = 0;
	for(const auto& write : writers)
	{
		MemorySocket socket;
		web::ReplyChannel reply(&socket);
		EXPECT_THROW(write(reply), web::WebsiteExcep) << "writer " << index;
		// The exception alone would not prove this: a writer could send its first header lines and
		// throw on reaching the bad value.
		EXPECT_TRUE(socket.output.empty()) << "writer " << index;
		EXPECT_EQ(socket.num_writes, 0u) << "writer " << index;
		index++;
	}
}

} // namespace
