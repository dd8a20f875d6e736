// The request parser driven through the connection worker's own read loop, over in-memory
// sockets.
#include "foundation/StringUtils.h"
#include "networking/MySocket.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/RequestParsing.h"
#include "networking/web/WebWorkerThread.h"
#include "networking/web/WebsiteExcep.h"
#include "networking/web/tests/WebTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using WebTest::bytes;
using WebTest::PiecewiseSocket;
using WebTest::RecordedRequest;
using WebTest::RecordingHandler;
using WebTest::text;

namespace
{

using Fields = std::vector<std::pair<std::string, std::string>>;

// What one run left behind. It holds references to the handler and the socket, so a test can still
// look at the recorded requests and at read_pos after the worker is gone.
struct WorkerRun
{
	RefCountedPtr<RecordingHandler> handler;
	RefCountedPtr<MemorySocket> socket;
	std::string output;
	std::string error; // message of what handleRequests threw; empty when it returned
};

// Calls handleRequests on the test's own thread, with no thread launched, so all serving is over
// when it returns. Going through threadMain instead would swallow the exceptions whose messages
// the tests compare.
WorkerRun runOver(const RefCountedPtr<MemorySocket>& socket, bool tls = false)
{
	WorkerRun run;
	run.handler = new RecordingHandler();
	run.socket = socket;
	RefCountedPtr<web::WorkerThread> worker(new web::WorkerThread(0, socket, run.handler, tls));
	try
	{
		worker->handleRequests();
	}
	catch(quelm::Exception& e)
	{
		// An exception without a message would otherwise look like a normal return, since an empty
		// error means none was thrown.
		run.error = e.what().empty() ? "(empty message)" : e.what();
	}
	// Taken after a failure as well, so a test can demand that nothing was written before the
	// connection ended.
	run.output = text(socket->output);
	return run;
}

// Passes no list of read sizes. Tests that care how the bytes arrive build the socket themselves
// and call runOver.
WorkerRun run(const std::string& input, bool tls = false)
{
	return runOver(new PiecewiseSocket(bytes(input), {}), tls);
}

// EXPECT_EQ reports but does not return, so an empty record is handed out when there is no request
// to index. Otherwise the reference points into the run's handler: with a temporary run, as in
// only(run(...)).is_tls, it is good until the end of that full expression.
const RecordedRequest& only(const WorkerRun& r)
{
	EXPECT_EQ(r.handler->requests.size(), 1u) << r.error;
	static RecordedRequest none;
	return r.handler->requests.empty() ? none : r.handler->requests[0];
}

TEST(WebRequestParsing, GetKeepsThePathAsReceivedAndDecodesParameters)
{
	// Parameters are split before they are decoded: k%3D=v%26 gives the name "k=" and the value
	// "v&", so an encoded separator does not split. The path is left encoded.
	const WorkerRun r = run("GET /a%20b?x=1+2&y=%41&empty=&k%3D=v%26 HTTP/1.1\r\nHost: h\r\n\r\n");
	EXPECT_EQ(r.error, "");
	const RecordedRequest& q = only(r);
	EXPECT_EQ(q.verb, "GET");
	EXPECT_EQ(q.path, "/a%20b");
	EXPECT_EQ(q.url_params, (Fields{{"x", "1 2"}, {"y", "A"}, {"empty", ""}, {"k=", "v&"}}));
	// The worker asks the socket for its peer address, and this is what the in-memory socket
	// answers.
	EXPECT_EQ(q.client_ip, "0.0.0.0");
	EXPECT_FALSE(q.is_tls);
	// The first 17 characters are the whole status line with its CR LF.
	EXPECT_EQ(r.output.substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

TEST(WebRequestParsing, QuestionMarkWithNothingAfterGivesNoParameters)
{
	// Two requests in one input: a bare question mark, which is dropped from the path, and a
	// trailing ampersand, which adds no empty parameter after a=1.
	const WorkerRun r = run("GET /p? HTTP/1.1\r\n\r\nGET /q?a=1& HTTP/1.1\r\n\r\n");
	ASSERT_EQ(r.handler->requests.size(), 2u) << r.error;
	EXPECT_EQ(r.handler->requests[0].path, "/p");
	EXPECT_TRUE(r.handler->requests[0].url_params.empty());
	EXPECT_EQ(r.handler->requests[1].url_params, (Fields{{"a", "1"}}));
}

TEST(WebRequestParsing, TLSFlagIsCopiedIntoTheRequest)
{
	// The flag is the worker's constructor argument and is not derived from the socket, which is
	// an in-memory one here.
	EXPECT_TRUE(only(run("GET / HTTP/1.1\r\n\r\n", true)).is_tls);
}

TEST(WebRequestParsing, HeadersKeptInOrderWithTheirCaseAndFullValue)
{
	// The explicit length of 4 keeps both NUL bytes; built from a plain C string the value would
	// end after the a.
	const std::string nul_value("a\0b\0", 4);
	const WorkerRun r =
	    run("GET / HTTP/1.1\r\nHost: example.com\r\nX-Trailing: v  \r\nX-NoSpace:tight\r\nX-Two:  two\r\nX-Nul: " +
	        nul_value + "\r\nX-Empty:\r\n\r\n");
	const RecordedRequest& q = only(r);
	// Just one space after the colon is dropped: X-Two keeps its second one, and X-Trailing keeps
	// both spaces at its end.
	EXPECT_EQ(q.headers, (Fields{{"Host", "example.com"},
	                             {"X-Trailing", "v  "},
	                             {"X-NoSpace", "tight"},
	                             {"X-Two", " two"},
	                             {"X-Nul", nul_value},
	                             {"X-Empty", ""}}));
	ASSERT_EQ(q.headers.size(), 6u);
	EXPECT_EQ(q.headers[4].second.size(), 4u);
}

TEST(WebRequestParsing, HeaderNamesMatchInAnyCase)
{
	// The body k=v&w=z is 7 bytes long, so the two fields come out right only if content-LENGTH
	// was recognised.
	const WorkerRun r =
	    run("POST /f HTTP/1.1\r\nCOOKIE: a=1; b=x y\r\ncontent-LENGTH: 7\r\nAccept-ENCODING: zstd\r\nRANGE: "
	        "bytes=5-\r\n\r\nk=v&w=z");
	const RecordedRequest& q = only(r);
	EXPECT_EQ(q.cookies, (Fields{{"a", "1"}, {"b", "x y"}}));
	EXPECT_EQ(q.post_fields, (Fields{{"k", "v"}, {"w", "z"}}));
	EXPECT_TRUE(q.accepts_zstd);
	// A range without an end is stored with -1 as its end.
	EXPECT_EQ(q.ranges, (std::vector<std::pair<int64_t, int64_t>>{{5, -1}}));
}

TEST(WebRequestParsing, CookiesAreKeptAsReceived)
{
	// Values are not URL-decoded, so abc%20d stays. Each pair is split at its first equals sign,
	// giving x the value 1=2, and an empty name is accepted. Spaces and tabs after the semicolon
	// are skipped.
	const WorkerRun r = run("GET / HTTP/1.1\r\nCookie: site-b=abc%20d;\t  x=1=2; =empty\r\n\r\n");
	EXPECT_EQ(only(r).cookies, (Fields{{"site-b", "abc%20d"}, {"x", "1=2"}, {"", "empty"}}));
}

// The headers are complete lines with their CR LF, so a case can hold several of them or none.
struct EncodingCase
{
	std::string headers;
	bool deflate;
	bool zstd;
};

TEST(WebRequestParsing, AcceptEncodingFlags)
{
	// Names must match whole and in lower case, with anything from the semicolon on left out:
	// zstd;q=1.0 counts, ZSTD and zstdx do not. A later Accept-Encoding line replaces the flags of
	// an earlier one, so "zstd, deflate" followed by "gzip" leaves both false.
	const EncodingCase cases[] = {
	    {"Accept-Encoding: gzip, deflate, br, zstd\r\n", true, true},
	    {"Accept-Encoding: deflate\r\n", true, false},
	    {"Accept-Encoding: zstd;q=1.0, gzip;q=0.5\r\n", false, true},
	    {"Accept-Encoding: Deflate, ZSTD\r\n", false, false},
	    {"Accept-Encoding: deflatex, zstdx\r\n", false, false},
	    {"Accept-Encoding: gzip,\r\n", false, false},
	    {"Accept-Encoding: zstd, deflate\r\nAccept-Encoding: gzip\r\n", false, false},
	    {"Accept-Encoding: gzip\r\nAccept-Encoding: deflate\r\n", true, false},
	    {"", false, false},
	};
	for(const EncodingCase& c : cases)
	{
		const WorkerRun r = run("GET / HTTP/1.1\r\n" + c.headers + "\r\n");
		const RecordedRequest& q = only(r);
		EXPECT_EQ(q.accepts_deflate, c.deflate) << c.headers;
		EXPECT_EQ(q.accepts_zstd, c.zstd) << c.headers;
	}
}

struct RangeCase
{
	std::string value;
	std::vector<std::pair<int64_t, int64_t>> expected;
};

TEST(WebRequestParsing, RangeHeaderValues)
{
	// Parsing stops at the first item it cannot take and keeps the ones before it: "0-1, -5"
	// leaves 0-1. An open range is taken only at the end of the value, so "0-1,200-, 5-6" also
	// leaves just 0-1. The largest int64_t is still accepted as a start; the longer number
	// overflows and gives no range.
	const RangeCase cases[] = {
	    {"bytes=0-99, 200-", {{0, 99}, {200, -1}}},
	    {"bytes=-500", {}},
	    {"bytes=", {}},
	    {"bytes=7-7", {{7, 7}}},
	    {"bytes=10-5", {{10, 5}}}, // not validated: the handler clamps
	    {"bytes=0-1 ,\t2-3", {{0, 1}, {2, 3}}},
	    {"bytes=0-1,200-, 5-6", {{0, 1}}},
	    {"bytes=0-1;2-3", {{0, 1}}},
	    {"bytes=0-1, -5", {{0, 1}}},
	    {"bytes=5", {}},
	    {"items=0-1", {}},
	    {"Bytes=0-1", {}},
	    {"bytes=0-x", {}},
	    {"bytes=9223372036854775807-", {{INT64_MAX, -1}}},
	    {"bytes=99999999999999999999-", {}},
	};
	for(const RangeCase& c : cases)
	{
		// Not empty at the start: the cases that expect no ranges pass only if the parser throws
		// away what the vector held.
		std::vector<web::Range> ranges = {{1, 2}};
		web::parseRangeHeader(c.value, ranges);
		std::vector<std::pair<int64_t, int64_t>> got;
		for(const web::Range& range : ranges)
			got.emplace_back(range.start, range.end);
		EXPECT_EQ(got, c.expected) << c.value;
	}
}

TEST(WebRequestParsing, RangeHeaderReachesTheRequest)
{
	// Takes the way through the worker and its header matching, where the table above calls
	// parseRangeHeader directly.
	EXPECT_EQ(only(run("GET / HTTP/1.1\r\nRange: bytes=0-99, 200-\r\n\r\n")).ranges,
	          (std::vector<std::pair<int64_t, int64_t>>{{0, 99}, {200, -1}}));
}

// second_served says whether the connection outlived first_request, which is how keep-alive shows
// from outside.
struct KeepAliveCase
{
	std::string first_request;
	bool second_served;
};

// After a request that ends the connection, the pipelined next request is not served.
TEST(WebRequestParsing, KeepAliveByVersionAndConnectionHeader)
{
	// HTTP/1.0 closes by default, 1.1 and 2.0 stay open. The header name matches in any case but
	// the value must be exactly "close": "Close", or "close" with a space after it, leaves the
	// connection open.
	const KeepAliveCase cases[] = {
	    {"GET /1 HTTP/1.1\r\n\r\n", true},
	    {"GET /1 HTTP/1.0\r\n\r\n", false},
	    {"GET /1 HTTP/2.0\r\n\r\n", true},
	    {"GET /1 HTTP/1.1\r\nConnection: close\r\n\r\n", false},
	    {"GET /1 HTTP/1.1\r\nconnection: close\r\n\r\n", false},
	    {"GET /1 HTTP/1.1\r\nConnection: Close\r\n\r\n", true},
	    {"GET /1 HTTP/1.1\r\nConnection: close \r\n\r\n", true},
	    {"GET /1 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", true},
	};
	for(const KeepAliveCase& c : cases)
	{
		const WorkerRun r = run(c.first_request + "GET /2 HTTP/1.1\r\n\r\n");
		// Closing is no error: after the reply the worker shuts down writing, reads and drops what
		// still comes, and returns normally.
		EXPECT_EQ(r.error, "") << c.first_request;
		EXPECT_EQ(r.handler->requests.size(), c.second_served ? 2u : 1u) << c.first_request;
	}
}

TEST(WebRequestParsing, PipelinedRequestsInOneReadAreAnsweredInOrder)
{
	// The third request follows a=b with no separator, so its path comes out right only if exactly
	// 3 body bytes were consumed.
	const WorkerRun r = run(
	    "GET /one HTTP/1.1\r\n\r\nPOST /two HTTP/1.1\r\nContent-Length: 3\r\n\r\na=bGET /three?q=3 HTTP/1.1\r\n\r\n");
	EXPECT_EQ(r.error, "");
	ASSERT_EQ(r.handler->requests.size(), 3u);
	EXPECT_EQ(r.handler->requests[0].path, "/one");
	EXPECT_EQ(r.handler->requests[1].path, "/two");
	EXPECT_EQ(r.handler->requests[1].post_fields, (Fields{{"a", "b"}}));
	EXPECT_EQ(r.handler->requests[2].path, "/three");
	// The handler's reply names the path it served, so the positions in the output give the order
	// of the answers.
	const size_t p1 = r.output.find("path=/one");
	const size_t p2 = r.output.find("path=/two");
	const size_t p3 = r.output.find("path=/three");
	ASSERT_NE(p1, std::string::npos);
	ASSERT_NE(p2, std::string::npos);
	ASSERT_NE(p3, std::string::npos);
	EXPECT_LT(p1, p2);
	EXPECT_LT(p2, p3);
}

TEST(WebRequestParsing, HeaderSplitAcrossManyReadsIsServedWhenItsEmptyLineArrives)
{
	const std::string input = "GET /split?a=b HTTP/1.1\r\nHost: x\r\nCookie: c=d\r\n\r\nGET /next HTTP/1.1\r\n\r\n";
	// Reads this short cut the four-byte end mark, CR LF CR LF, in different places. The worker
	// steps back to three bytes before the buffer's end when it resumes the scan, so a mark split
	// between two reads is still found.
	for(size_t piece : {1, 2, 3, 5, 7})
	{
		const WorkerRun r = runOver(new PiecewiseSocket(bytes(input), {piece}));
		EXPECT_EQ(r.error, "") << piece;
		ASSERT_EQ(r.handler->requests.size(), 2u) << piece;
		EXPECT_EQ(r.handler->requests[0].path, "/split");
		EXPECT_EQ(r.handler->requests[0].cookies, (Fields{{"c", "d"}}));
		EXPECT_EQ(r.handler->requests[1].path, "/next");
	}
}

TEST(WebRequestParsing, GetBodyIsNotReadAndBecomesTheNextRequest)
{
	// The announced length is exactly that of the second request, which would vanish if the worker
	// read a body for a GET.
	const std::string next = "GET /after HTTP/1.1\r\n\r\n";
	const WorkerRun r =
	    run("GET /first HTTP/1.1\r\nContent-Length: " + std::to_string(next.size()) + "\r\n\r\n" + next);
	ASSERT_EQ(r.handler->requests.size(), 2u) << r.error;
	EXPECT_EQ(r.handler->requests[1].path, "/after");
}

TEST(WebRequestParsing, PostContentLengthLimits)
{
	// A length of 0 is valid: the body read and the form parsing are both skipped and the handler
	// is still called.
	const WorkerRun zero = run("POST /z HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
	EXPECT_EQ(zero.error, "");
	EXPECT_EQ(only(zero).post_content, "");
	EXPECT_TRUE(only(zero).post_fields.empty());

	// One more than MAX_POST_CONTENT_LENGTH. The header alone decides: only 3 body bytes are
	// there, yet the error is about the length and not about a closed connection.
	const WorkerRun too_long = run("POST /z HTTP/1.1\r\nContent-Length: 10000001\r\n\r\na=b");
	EXPECT_EQ(too_long.error, "Invalid content length: 10000001");
	EXPECT_TRUE(too_long.handler->requests.empty());
	EXPECT_EQ(too_long.output, "");

	// With no Content-Length line the parsed length stays negative, which gives the message
	// without a number.
	const WorkerRun missing = run("POST /z HTTP/1.1\r\n\r\n");
	EXPECT_EQ(missing.error, "Invalid content length");
	EXPECT_EQ(missing.output, "");
}

TEST(WebRequestParsing, JSONBodyIsKeptWithoutFormFields)
{
	const std::string json = R"({"id":1,"event":{"type":"charge:confirmed"}})";
	struct Case
	{
		std::string content_type_line;
		std::string body;
		std::string error;     // of the worker; "" when the request reached the handler
		size_t num_fields = 0; // form fields read from the body
	};
	// The content type decides, not the look of the body: a=b&c=d sent as JSON gives no fields,
	// and JSON sent as a form, or with no type, fails to parse. The type matches in any case and
	// may carry parameters, but jsonx is not json.
	const std::vector<Case> cases = {
	    {"Content-Type: application/json\r\n", json, ""},
	    {"content-type: Application/JSON; charset=utf-8\r\n", json, ""},
	    {"Content-Type: application/json\r\n", "a=b&c=d", ""},
	    {"Content-Type: application/x-www-form-urlencoded\r\n", "a=b&c=d", "", 2},
	    {"", "a=b", "", 1},
	    {"Content-Type: application/x-www-form-urlencoded\r\n", json, "Parser error while parsing URL params"},
	    {"Content-Type: application/jsonx\r\n", json, "Parser error while parsing URL params"},
	    {"", json, "Parser error while parsing URL params"},
	};
	for(const Case& c : cases)
	{
		const WorkerRun r = run("POST /hook HTTP/1.1\r\n" + c.content_type_line +
		                        "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
		EXPECT_EQ(r.error, c.error) << c.content_type_line << c.body;
		if(c.error.empty())
		{
			// The raw body is kept for forms too, beside the fields read from it.
			EXPECT_EQ(only(r).post_content, c.body);
			EXPECT_EQ(only(r).post_fields.size(), c.num_fields);
		}
		else
			EXPECT_TRUE(r.handler->requests.empty());
	}
}

TEST(WebRequestParsing, PostAtTheLargestContentLengthIsRead)
{
	// The 2 bytes of "k=" and 9,999,998 more make exactly MAX_POST_CONTENT_LENGTH, which passes
	// because the worker refuses only what is greater.
	std::string body = "k=";
	body.append(10000000 - 2, 'v');
	const WorkerRun r = run("POST /big HTTP/1.1\r\nContent-Length: 10000000\r\n\r\n" + body);
	EXPECT_EQ(r.error, "");
	ASSERT_EQ(only(r).post_fields.size(), 1u);
	EXPECT_EQ(only(r).post_fields[0].second.size(), 10000000u - 2);
}

// The body buffer grows step by step as bytes come; every byte must land in its place whatever
// the reads deliver, also behind a request served earlier in the same read.
TEST(WebRequestParsing, PostBodyArrivesWholeInReadsOfAnySize)
{
	// Filled to 100,000 bytes with a pattern that repeats every 26. None of the larger read sizes
	// below is a multiple of 26, so a piece written one read too early or too late would not
	// match.
	std::string body = "k=";
	for(int i = 0; body.size() < 100000; ++i)
		body.push_back((char)('a' + (i * 7) % 26));
	const std::string input =
	    "GET /before HTTP/1.1\r\n\r\nPOST /body HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
	    "\r\n\r\n" + body + "GET /after HTTP/1.1\r\n\r\n";
	// 2047, 2048 and 2049 lie around WEB_READ_CHUNK_SIZE, where a read is just short of, equal to
	// or above what the worker asks for at a time. SIZE_MAX sets no limit of its own.
	for(size_t piece : {(size_t)1, (size_t)3, (size_t)2047, (size_t)2048, (size_t)2049, (size_t)65536, SIZE_MAX})
	{
		SCOPED_TRACE("reads of " + std::to_string(piece));
		// Small pieces for the header, then the size under test for the rest.
		const WorkerRun r = runOver(new PiecewiseSocket(bytes(input), {40, piece}));
		EXPECT_EQ(r.error, "");
		ASSERT_EQ(r.handler->requests.size(), 3u);
		EXPECT_EQ(r.handler->requests[0].path, "/before");
		// Compared inside EXPECT_TRUE so that a failure does not print two strings of 100,000
		// characters.
		EXPECT_TRUE(r.handler->requests[1].post_content == body);
		EXPECT_EQ(r.handler->requests[2].path, "/after");
	}
}

// Where two readers of one request could find different body lengths (a proxy in front and this
// server), a second request could be hidden inside the first: such requests are closed unanswered.
TEST(WebRequestParsing, BodyLengthIsReadStrictly)
{
	struct Case
	{
		std::string headers; // header lines of a POST whose body is "a=b"
		bool accepted;
	};
	// Repeated lengths are accepted when they agree as numbers, so 3 and 03 pass. A sign, a list,
	// a fraction, hex or an empty value is refused, and so is a Transfer-Encoding line whatever
	// its value. Space and tab count as white space, the vertical tab does not.
	const Case cases[] = {
	    {"Content-Length: 3\r\n", true},
	    {"Content-Length:3\r\n", true},
	    {"Content-Length: \t 3 \t\r\n", true}, // white space around a field value is not part of it
	    {"Content-Length: 003\r\n", true},
	    {"Content-Length: 3\r\nContent-Length: 3\r\n", true},
	    {"content-length: 3\r\nX: y\r\nCONTENT-LENGTH: 03\r\n", true},
	    {"Content-Length: 3\r\nContent-Length: 30\r\n", false},
	    {"Content-Length: 30\r\nContent-Length: 3\r\n", false},
	    {"Content-Length: 3\r\nContent-Length: 0\r\n", false},
	    {"Content-Length: +3\r\n", false},
	    {"Content-Length: -3\r\n", false},
	    {"Content-Length: 3abc\r\n", false},
	    {"Content-Length: 3, 30\r\n", false},
	    {"Content-Length: 3, 3\r\n", false},
	    {"Content-Length: 3 3\r\n", false},
	    {"Content-Length: 0x10\r\n", false},
	    {"Content-Length: 3.0\r\n", false},
	    {"Content-Length: \v3\r\n", false},
	    {"Content-Length: \r\n", false},
	    {"Content-Length: 3\r\nContent-Length: \r\n", false},
	    {"Transfer-Encoding: chunked\r\n", false},
	    {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", false},
	    {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", false},
	    {"Content-Length: 3\r\ntransfer-encoding: identity\r\n", false},
	    {"Content-Length: 3\r\nTRANSFER-ENCODING:\r\n", false},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.headers);
		// A second request follows the 3-byte body directly, so its path shows where the worker
		// took the body to end.
		const WorkerRun r = run("POST /body HTTP/1.1\r\n" + c.headers + "\r\na=bGET /next HTTP/1.1\r\n\r\n");
		if(c.accepted)
		{
			EXPECT_EQ(r.error, "");
			ASSERT_EQ(r.handler->requests.size(), 2u);
			EXPECT_EQ(r.handler->requests[0].post_content, "a=b");
			EXPECT_EQ(r.handler->requests[1].path, "/next");
		}
		else
		{
			// The messages differ from case to case; what counts is that the request failed before
			// the handler ran and before anything was written.
			EXPECT_NE(r.error, "");
			EXPECT_TRUE(r.handler->requests.empty());
			EXPECT_EQ(r.output, "");
		}
	}

	// Also on a GET, whose body is never read: a proxy would still frame it by these headers.
	for(const std::string headers : {"Transfer-Encoding: chunked\r\n", "Content-Length: 0\r\nContent-Length: 5\r\n"})
	{
		SCOPED_TRACE(headers);
		// The tail after the header is 5 bytes: an empty chunked body to one reader, a body of
		// Content-Length 5 to another.
		const WorkerRun r = run("GET /a HTTP/1.1\r\n" + headers + "\r\n0\r\n\r\n");
		EXPECT_NE(r.error, "");
		EXPECT_TRUE(r.handler->requests.empty());
		EXPECT_EQ(r.output, "");
	}
}

TEST(WebRequestParsing, PostBodyCutShortEndsTheConnectionWithoutCallingTheHandler)
{
	// 3 of the 100 announced bytes arrive. The next read returns 0, which readBodyUntil turns into
	// this exception before the handler is called.
	const WorkerRun r = run("POST /z HTTP/1.1\r\nContent-Length: 100\r\n\r\na=b");
	EXPECT_EQ(r.error, "Connection Closed.");
	EXPECT_TRUE(r.handler->requests.empty());
	EXPECT_EQ(r.output, "");
}

// The body read enlarges the receive buffer; header views made before it would dangle (the
// sanitizer build reports that).
TEST(WebRequestParsing, HeadersStayReadableAfterABodyThatArrivesInLaterReads)
{
	std::string headers;
	for(int i = 0; i < 20; ++i)
		headers += "X-Header-" + std::to_string(i) + ": value " + std::to_string(i) + "\r\n";
	std::string body = "field=";
	body.append(300000, 'b');
	const std::string header =
	    "POST /upload HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
	// The first read ends with the header, so the 300,006 body bytes all come later, 700 at a
	// time. The buffer therefore has to grow and move between parsing the header and calling the
	// handler.
	const WorkerRun r =
	    runOver(new PiecewiseSocket(bytes(header + body + "GET /after HTTP/1.1\r\n\r\n"), {header.size(), 700}));
	EXPECT_EQ(r.error, "");
	ASSERT_EQ(r.handler->requests.size(), 2u);
	const RecordedRequest& q = r.handler->requests[0];
	// The 20 numbered lines and Content-Length.
	ASSERT_EQ(q.headers.size(), 21u);
	for(int i = 0; i < 20; ++i)
	{
		EXPECT_EQ(q.headers[i].first, "X-Header-" + std::to_string(i));
		EXPECT_EQ(q.headers[i].second, "value " + std::to_string(i));
	}
	EXPECT_EQ(q.post_content, body);
	EXPECT_EQ(r.handler->requests[1].path, "/after");
}

TEST(WebRequestParsing, HeaderOfExactlyTheLimitIsServedOneByteMoreClosesWithoutReadingOn)
{
	// Pads one header line so that the request, with its closing CR LF CR LF, is exactly size
	// bytes long. The size has to be at least 30, the 26 bytes of start and the 4 at the end, or
	// the unsigned subtraction wraps around.
	const auto requestOfSize = [](size_t size)
	{
		const std::string start = "GET /big HTTP/1.1\r\nX-Pad: ";
		std::string s = start;
		s.append(size - start.size() - 4, 'p');
		s += "\r\n\r\n";
		return s;
	};
	const std::string at_limit = requestOfSize(web::MAX_REQUEST_HEADER_SIZE);
	ASSERT_EQ(at_limit.size(), web::MAX_REQUEST_HEADER_SIZE);
	const WorkerRun ok = run(at_limit);
	EXPECT_EQ(ok.error, "");
	EXPECT_EQ(ok.handler->requests.size(), 1u);

	// With full reads of 2048 bytes, 32 of them hold 65,536 bytes and still lack the last byte of
	// the end mark. The worker refuses an incomplete header of that size without reading again.
	const WorkerRun over = run(requestOfSize(web::MAX_REQUEST_HEADER_SIZE + 1));
	EXPECT_EQ(over.error, "Request header too large");
	EXPECT_EQ(over.output, "");
	EXPECT_TRUE(over.handler->requests.empty());

	// An endless header: refused once the limit is passed, the rest left unread.
	RefCountedPtr<MemorySocket> endless(new MemorySocket(bytes("GET / HTTP/1.1\r\nX: " + std::string(4000000, 'a'))));
	const WorkerRun r = runOver(endless);
	EXPECT_EQ(r.error, "Request header too large");
	EXPECT_EQ(r.output, "");
	// The size is tested after each read, so the worker can have taken at most one chunk beyond
	// the limit, out of some 4,000,000 bytes on offer.
	EXPECT_LE(endless->read_pos, web::MAX_REQUEST_HEADER_SIZE + web::WEB_READ_CHUNK_SIZE);
}

TEST(WebRequestParsing, HeaderLimitCountsFromTheStartOfEachPipelinedRequest)
{
	// Many small requests in a row add up to far more than the limit.
	std::string input;
	for(int i = 0; i < 6000; ++i)
		input += "GET /r" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
	// The input is about 190,000 bytes. Counted from the start of the connection instead of each
	// request, the limit of 65,536 would be reached after some 2,000 requests.
	ASSERT_GT(input.size(), 2 * web::MAX_REQUEST_HEADER_SIZE);
	const WorkerRun r = run(input);
	EXPECT_EQ(r.error, "");
	EXPECT_EQ(r.handler->requests.size(), 6000u);
}

struct BadRequestCase
{
	std::string request;
	std::string message; // "*": any quelm::Exception
};

TEST(WebRequestParsing, MalformedRequestsEndTheConnectionWithNothingWritten)
{
	// Verbs match by exact case, so "get" is as unhandled as PUT. A Content-Length too large for
	// an int is held at 2147483647, which is then over the POST limit, so the message shows that
	// number and not the one sent. The last case is well formed: there it is the handler that
	// throws.
	const BadRequestCase cases[] = {
	    {"GET /p?flag HTTP/1.1\r\n\r\n", "Parser error while parsing URL params"},
	    {"123 / HTTP/1.1\r\n\r\n", "Failed to parse HTTP verb"},
	    {"\r\n\r\n", "Failed to parse HTTP verb"},
	    {"GET\t/ HTTP/1.1\r\n\r\n", "Parse error"},
	    {"GET  / HTTP/1.1\r\n\r\n", "Failed to parse request URI"},
	    {"GET /\tHTTP/1.1\r\n\r\n", "Parse error"},
	    {"GET / HTTQ/1.1\r\n\r\n", "Failed to parse HTTP version"},
	    {"GET / HTTP/x.1\r\n\r\n", "Failed to parse HTTP major version"},
	    {"GET / HTTP/99999999999.1\r\n\r\n", "Failed to parse HTTP major version"},
	    {"GET / HTTP/1-1\r\n\r\n", "Parser error"},
	    {"GET / HTTP/1.\r\n\r\n", "Failed to parse HTTP minor version"},
	    {"GET / HTTP/1.1 \r\n\r\n", "Failed to parse CRLF at end of request header"},
	    {"GET / HTTP/1.1\nHost: x\r\n\r\n", "Failed to parse CRLF at end of request header"},
	    {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", "Parser error while parsing header fields"},
	    {"GET / HTTP/1.1\r\nA: b\rX: y\r\n\r\n", "Parse error"},
	    {"PUT / HTTP/1.1\r\n\r\n", "Unhandled verb PUT"},
	    {"get / HTTP/1.1\r\n\r\n", "Unhandled verb get"},
	    {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
	     "Failed to parse content length: 'abc' is not a decimal number"},
	    {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
	     "Failed to parse content length: '-1' is not a decimal number"},
	    {"POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", "Invalid content length: 2147483647"},
	    {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nnokey", "Parser error while parsing URL params"},
	    {"GET / HTTP/1.1\r\nCookie: a=b; \r\n\r\n", "Parser error while parsing cookies"},
	    {"GET / HTTP/1.1\r\nCookie: a=b;\r\n\r\n", "Parser error while parsing cookies"},
	    {"GET / HTTP/1.1\r\nCookie: novalue\r\n\r\n", "Parser error while parsing cookies"},
	    {"GET /?a=%4 HTTP/1.1\r\n\r\n", "End of string while parsing escape sequence"},
	    {"GET /?a=%zz HTTP/1.1\r\n\r\n", "*"},
	    {"GET /throw HTTP/1.1\r\n\r\n", "handler failure"},
	};
	for(const BadRequestCase& c : cases)
	{
		// A good request follows each bad one and must stay unserved, since the first failure ends
		// the whole connection.
		const WorkerRun r = run(c.request + "GET /never HTTP/1.1\r\n\r\n");
		if(c.message == "*")
			EXPECT_NE(r.error, "") << c.request;
		else
			EXPECT_EQ(r.error, c.message) << c.request;
		EXPECT_EQ(r.output, "") << c.request;
		// The list is not required to be empty, because /throw does reach the handler; only the
		// request after the failure must be missing.
		for(const RecordedRequest& q : r.handler->requests)
			EXPECT_NE(q.path, "/never") << c.request;
	}
}

// No protocol line when none was asked for.
std::string upgradeReply(const std::string& protocol)
{
	return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
	       "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=" +
	       (protocol.empty() ? std::string() : "\r\nSec-WebSocket-Protocol: " + protocol) +
	       "\r\nCache-Control: no-cache\r\nPragma:no-cache\r\n\r\n";
}

// A client sends nothing more until the 101 has come, so the upgrade request is all the first
// read gets; what follows is the handler's to read from the socket.
TEST(WebRequestParsing, WebSocketKeyAnswers101AndHandsTheSocketOver)
{
	const std::string upgrade =
	    "GET /ws?x=1 HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nCookie: site-b=k\r\n"
	    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
	// The first read is cut at the end of the upgrade request, so the Z stays in the socket. Had
	// the worker taken it into its own buffer, the handler would not find it there.
	RefCountedPtr<PiecewiseSocket> socket(
	    new PiecewiseSocket(bytes(upgrade + "Z" + "GET /never HTTP/1.1\r\n\r\n"), {upgrade.size(), 2048}));
	const WorkerRun r = runOver(socket);
	EXPECT_EQ(r.error, "");
	// The 101 reply stands before the handler's own text: the worker writes it before it hands the
	// socket over.
	EXPECT_EQ(r.output, upgradeReply("") + "hello from handler");
	ASSERT_EQ(r.handler->websocket_sockets.size(), 1u);
	// The handler gets the very same socket object, not a wrapper or a copy.
	EXPECT_EQ(r.handler->websocket_sockets[0], socket.ptr());
	EXPECT_EQ(socket->read_pos, upgrade.size() + 1); // the handler's byte, and nothing after it
	ASSERT_EQ(r.handler->requests.size(), 1u);
	EXPECT_EQ(r.handler->requests[0].cookies, (Fields{{"site-b", "k"}}));
	// All six header lines reach the handler, the key included, although the worker has already
	// answered it.
	EXPECT_EQ(r.handler->requests[0].headers.size(), 6u);
	EXPECT_EQ(r.handler->requests[0].headers[4].second, "dGhlIHNhbXBsZSBub25jZQ==");
}

TEST(WebRequestParsing, WebSocketKeyOnAnyVerbNeverReachesHandleRequest)
{
	// As an ordinary POST this would be refused for its missing Content-Length. The worker looks
	// for the key before it looks at the verb, so the request is upgraded instead.
	const std::string upgrade =
	    "POST /ws HTTP/1.1\r\nSec-WebSocket-Protocol: chat\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
	const WorkerRun r = runOver(new PiecewiseSocket(bytes(upgrade + "Z"), {upgrade.size(), 2048}));
	EXPECT_EQ(r.error, "");
	EXPECT_EQ(r.output, upgradeReply("chat") + "hello from handler");
	EXPECT_EQ(r.handler->websocket_sockets.size(), 1u);
	// The one record comes from the WebSocket call, which the recording handler notes as a request
	// too.
	EXPECT_EQ(r.handler->requests.size(), 1u);
}

TEST(WebRequestParsing, UpgradeAnswersTheFirstListedProtocolOrNone)
{
	struct Case
	{
		const char* header; // "" for no protocol header
		const char* answered;
	};
	// White space around the first name is trimmed. When the first item is empty, as in ", y", the
	// reply has no protocol line at all; the worker does not go on to y.
	for(const Case& c :
	    {Case{"", ""}, Case{"Sec-WebSocket-Protocol: \r\n", ""}, Case{"Sec-WebSocket-Protocol: chat\r\n", "chat"},
	     Case{"Sec-WebSocket-Protocol: a, b\r\n", "a"}, Case{"Sec-WebSocket-Protocol: a,b,c\r\n", "a"},
	     Case{"Sec-WebSocket-Protocol:  \t x  , y\r\n", "x"}, Case{"Sec-WebSocket-Protocol: , y\r\n", ""}})
	{
		const std::string upgrade =
		    std::string("GET /ws HTTP/1.1\r\n") + c.header + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
		const WorkerRun r = runOver(new PiecewiseSocket(bytes(upgrade + "Z"), {upgrade.size(), 2048}));
		EXPECT_EQ(r.output, upgradeReply(c.answered) + "hello from handler") << c.header;
	}
}

TEST(WebRequestParsing, DefaultHandlerRefusesWebSocketConnections)
{
	// Overrides handleRequest alone, so the upgrade reaches the base class's
	// handleWebSocketConnection, which refuses by throwing.
	class PlainHandler : public web::RequestHandler
	{
	public:
		void handleRequest(const web::ParsedRequest&, web::ReplyChannel&) override {}
	};
	RefCountedPtr<MemorySocket> socket(
	    new MemorySocket(bytes("GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")));
	RefCountedPtr<web::WorkerThread> worker(new web::WorkerThread(0, socket, new PlainHandler(), false));
	try
	{
		worker->handleRequests();
		ADD_FAILURE() << "no exception";
	}
	catch(quelm::Exception& e)
	{
		EXPECT_EQ(e.what(), "Not handling websocket connections");
	}
}

TEST(WebRequestParsing, WebSocketAcceptKeyOfTheRFCSample)
{
	// The sample pair printed in RFC 6455. upgradeReply holds the same accept value as a literal,
	// so the upgrade tests depend on it.
	EXPECT_EQ(web::webSocketAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebRequestParsing, IntAccessors)
{
	// In the body, s=+-3 decodes to a space followed by -3. In the target, ws becomes two spaces
	// followed by 7x.
	const WorkerRun r = run("POST /f?n=-42&bad=abc&big=99999999999&ws=%20%207x&empty= HTTP/1.1\r\nContent-Length: "
	                        "26\r\n\r\nn=12abc&n=5&x=abc&e=&s=+-3");
	ASSERT_EQ(r.handler->requests.size(), 1u) << r.error;

	// Rebuild the request the handler saw, to call the accessors on it.
	web::ParsedRequest req;
	// The recorded values are already decoded, so they are wrapped as they stand and not unescaped
	// a second time.
	for(const auto& f : r.handler->requests[0].post_fields)
		req.post_fields.push_back({f.first, web::UntrustedString(f.second)});
	for(const auto& f : r.handler->requests[0].url_params)
		req.url_params.push_back({f.first, web::UntrustedString(f.second)});

	// The first of the two n fields wins, and reading stops at the first character that is no
	// digit: 12abc gives 12.
	EXPECT_EQ(req.getPostIntField("n"), 12);
	EXPECT_EQ(req.getPostIntField("s"), -3);
	EXPECT_EQ(req.getURLIntParam("n"), -42);
	// A number too large for an int gives the largest int, not an error.
	EXPECT_EQ(req.getURLIntParam("big"), 2147483647);
	EXPECT_EQ(req.getURLIntParam("ws"), 7);
	EXPECT_EQ(req.getPostField("x").str(), "abc");
	// An absent field reads as an empty string here, where the int accessors throw.
	EXPECT_EQ(req.getPostField("missing").str(), "");
	EXPECT_TRUE(req.isURLParamPresent("empty"));
	// x was sent in the body, and the two lists are kept apart.
	EXPECT_FALSE(req.isURLParamPresent("x"));

	// Catches WebsiteExcep alone, so an accessor that throws another type fails the test. what()
	// gives a std::string, the same type as the last return, which the deduced return type needs.
	const auto messageOf = [](auto f)
	{
		try
		{
			f();
		}
		catch(web::WebsiteExcep& e)
		{
			return e.what();
		}
		return std::string("no exception");
	};
	EXPECT_EQ(messageOf([&] { req.getPostIntField("x"); }), "value for key 'x' could not be parsed as an int.");
	// A field that is present but empty gets the same message as an absent one; a value without a
	// number at its start gets the other.
	EXPECT_EQ(messageOf([&] { req.getPostIntField("e"); }), "value for key 'e' not found or empty");
	EXPECT_EQ(messageOf([&] { req.getPostIntField("absent"); }), "value for key 'absent' not found or empty");
	EXPECT_EQ(messageOf([&] { req.getURLIntParam("bad"); }), "value for key 'bad' could not be parsed as an int.");
	EXPECT_EQ(messageOf([&] { req.getURLIntParam("empty"); }), "value for key 'empty' not found or empty");
}

TEST(WebRequestParsing, ParsedRequestIsCopyable)
{
	web::ParsedRequest a;
	a.verb = "GET";
	a.cookies.push_back({"site-b", web::UntrustedString("v")});
	const web::ParsedRequest b = a;
	EXPECT_EQ(b.verb, "GET");
	EXPECT_EQ(b.cookies[0].value.str(), "v");
	// Neither flag was set on a, so these also show that both start out false.
	EXPECT_FALSE(b.accepts_deflate);
	EXPECT_FALSE(b.suppress_error_logging);
}

} // namespace
