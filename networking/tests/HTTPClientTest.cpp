/*
 * Checks HTTPClient from its request bytes up to its handling of redirects, body framing, size
 * limits, cancellation, address filtering and TLS verification. The fixture tests run a local
 * TestHTTPServer whose handler writes raw reply text, then compare what the client returned or
 * threw with the requests the server recorded. The later tests need no server: they feed canned
 * bytes through a MemorySocket into readResponseFromConnection, or call StreamToStringDataHandler
 * directly, which gives control over where reads end. Variables that a server's handler captures
 * by reference are declared before that server, so they outlive it.
 */
#include "networking/HTTPClient.h"

#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "networking/tests/MemorySocket.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "networking/tests/TestHTTPServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

using namespace NetTest;

namespace
{

constexpr double MAX_WAIT_S = TEST_HTTP_SERVER_MAX_WAIT_S;

// Sends the bytes exactly as given and adds no line ends or length, so a caller must spell out
// each CRLF and a matching Content-Length itself.
void writeText(SocketInterface& conn, const std::string& s)
{
	conn.writeData(s.data(), s.size());
}

// A handler that sends the same reply to every request.
TestHTTPServer::Handler replyWith(const std::string& reply)
{
	// The reply is captured by value because callers pass temporaries that are gone before the
	// first request arrives.
	return [reply](const ReceivedRequest&, SocketInterface& conn) { writeText(conn, reply); };
}

// The request line's target, e.g. "/a?b".
std::string targetOf(const ReceivedRequest& r)
{
	// For "GET /a?b HTTP/1.1" the first space is at 3, so start is 4, and the next space at 8
	// gives a length of 4: "/a?b".
	const size_t start = r.head.find(' ') + 1;
	return r.head.substr(start, r.head.find(' ', start) - start);
}

std::string patternText(size_t n, uint32_t seed)
{
	const std::vector<uint8_t> v = patternBytes(n, seed);
	return std::string(v.begin(), v.end());
}

// GoogleTest builds a new fixture object for each test, so a limit, header list, address filter or
// kill set on the client in one test does not reach another.
class HTTPClientTest : public ::testing::Test
{
protected:
	// Runs before the test body, so networking is initialised before a client or server exists.
	// Tests declared with plain TEST do not get this set-up.
	void SetUp() override
	{
		initNetworking();
		// Only the address is kept, so the certificates are not owned here and have to outlive the
		// fixture.
		certs = &getTestCertificates();
		client = new HTTPClient();
		// Makes the client accept servers signed by the test CA. The HTTPS tests depend on it, and
		// the certificate test below overrides it for each case.
		client->tls_ca_file = certs->ca_cert;
	}

	const TestCertificates* certs = nullptr;
	RefCountedPtr<HTTPClient> client;
};

TEST_F(HTTPClientTest, GetSendsTheRequestAndReadsAFixedLengthBody)
{
	TestHTTPServer server(replyWith("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"));
	client->additional_headers = {"X-Api-Key: k1", "X-Other: 2"};
	// Set only to prove its absence: the exact head comparison below would fail if a GET sent a
	// User-Agent line.
	client->user_agent = "not sent by GET";
	std::string data;
	const HTTPClient::ResponseInfo info = client->getToString(server.url("/a/b?x=1#frag"), data);
	EXPECT_EQ(info.response_code, 200);
	// The message is whatever follows the status code, so it keeps its leading space.
	EXPECT_EQ(info.response_message, " OK");
	EXPECT_EQ(info.mime_type, "text/plain");
	EXPECT_EQ(data, "hello");
	ASSERT_EQ(server.requests().size(), 1u);
	// Comparing the whole head pins the order of the lines as well as their content: Host, then
	// the additional headers in list order, then Connection. It also shows that "#frag" is not
	// sent.
	EXPECT_EQ(server.requests()[0].head, "GET /a/b?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Api-Key: k1\r\nX-Other: 2\r\n"
	                                     "Connection: Close\r\n\r\n");
}

TEST_F(HTTPClientTest, RequestTargetIsThePathOrASlashThenTheQuery)
{
	TestHTTPServer server(replyWith("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
	// Pairs of URL suffix and expected target. An empty path becomes "/", a fragment is dropped, a
	// "?" with nothing after it disappears, and percent escapes go out undecoded, so "%2F" stays
	// "%2F".
	const std::pair<std::string, std::string> cases[] = {
	    {"", "/"}, {"?q=1", "/?q=1"}, {"#f", "/"}, {"/p?", "/p"}, {"/p/%20?a=b%2F#x", "/p/%20?a=b%2F"}};
	for(const auto& [suffix, target] : cases)
	{
		std::string data;
		client->getToString(server.url(suffix), data);
		// The server keeps adding to its request list across the loop, so the last entry belongs
		// to the current suffix.
		EXPECT_EQ(targetOf(server.requests().back()), target) << suffix;
	}
}

TEST_F(HTTPClientTest, HTTPSChunkedAndUntilCloseBodiesArriveWhole)
{
	// Larger than the default 65536-byte socket buffer limit, so the fixed-length and until-close
	// cases also show that this limit does not cap such bodies.
	const std::string big = patternText(200000, 7);
	TestHTTPServer server(
	    [&](const ReceivedRequest& r, SocketInterface& conn)
	    {
		    const std::string target = targetOf(r);
		    if(target == "/chunked")
			    writeText(conn, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n"
			                    "6\r\n world\r\n0\r\n\r\n");
		    else if(target == "/close")
			    writeText(conn, "HTTP/1.1 200 OK\r\n\r\n" + big); // the server closes after it
		    else
			    writeText(conn, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
	    },
	    certs->server_cert, certs->server_key);

	std::string data;
	client->getToString(server.url("/chunked"), data);
	EXPECT_EQ(data, "hello world");
	// The string still holds "hello world" here. The exact match afterwards shows that getToString
	// replaces the old content, whereas getToBuffer appends to its vector.
	client->getToString(server.url("/close"), data);
	EXPECT_EQ(data, big);
	client->getToString(server.url("/fixed"), data);
	EXPECT_EQ(data, big);
}

TEST_F(HTTPClientTest, RedirectsAreFollowedNineTimesAndTheTenthFails)
{
	// /r/N redirects to /r/N+1 while N < stop, then answers with N.

	int port = 0;
	// The handler reads port and stop by reference. The port is known only once the server is
	// constructed, so it is filled in afterwards, before the first request, and stop can change
	// between requests.
	int stop = 0;
	TestHTTPServer server(
	    [&](const ReceivedRequest& r, SocketInterface& conn)
	    {
		    // Skips the three characters of "/r/", so "/r/7" gives 7. Even numbers then redirect
		    // with 301 and odd ones with 302, which covers both codes in one chain.
		    const int n = std::stoi(targetOf(r).substr(3));
		    if(n < stop)
			    writeText(conn, std::string("HTTP/1.1 ") + (n % 2 ? "302 Found" : "301 Moved Permanently") +
			                        "\r\nLocation: http://127.0.0.1:" + std::to_string(port) + "/r/" +
			                        std::to_string(n + 1) + "\r\nContent-Length: 3\r\n\r\nxyz");
		    else
			    writeText(conn, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(std::to_string(n).size()) +
			                        "\r\n\r\n" + std::to_string(n));
	    });
	port = server.port;

	// Requests go to /r/0 up to /r/9: ten requests joined by nine redirects, the longest chain
	// that succeeds.
	stop = 9; // nine redirects
	std::string data;
	EXPECT_EQ(client->getToString(server.url("/r/0"), data).response_code, 200);
	// Only the final body arrives; the "xyz" sent with each redirect is not delivered.
	EXPECT_EQ(data, "9");

	// Now /r/9 redirects as well, and that tenth redirect raises the error.
	stop = 10;
	EXPECT_EQ(exceptionText([&] { client->getToString(server.url("/r/0"), data); }), "too many redirects.");
}

TEST_F(HTTPClientTest, ARedirectTakesTheHeadersOnlyToTheSameOrigin)
{
	TestHTTPServer other(replyWith("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nother"));
	const int other_port = other.port;
	// Redirects to the server's own origin and to another one (another port).
	int home_port = 0;
	TestHTTPServer home(
	    [&](const ReceivedRequest& r, SocketInterface& conn)
	    {
		    const std::string target = targetOf(r);
		    if(target == "/to-same")
			    writeText(conn, "HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:" + std::to_string(home_port) +
			                        "/landing\r\n\r\n");
		    else if(target == "/to-other")
			    writeText(conn, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(other_port) +
			                        "/landing\r\n\r\n");
		    else
			    writeText(conn, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhome");
	    });
	home_port = home.port;

	client->additional_headers = {"Authorization: Bearer secret-token"};
	std::string data;
	client->getToString(home.url("/to-same"), data);
	EXPECT_EQ(data, "home");
	// One request for /to-same and one for /landing; both must carry the header.
	ASSERT_EQ(home.requests().size(), 2u);
	for(const ReceivedRequest& r : home.requests())
		EXPECT_NE(r.head.find("Authorization: Bearer secret-token\r\n"), std::string::npos) << r.head;

	client->getToString(home.url("/to-other"), data);
	EXPECT_EQ(data, "other");
	ASSERT_EQ(other.requests().size(), 1u);
	EXPECT_EQ(other.requests()[0].head.find("Authorization"), std::string::npos) << other.requests()[0].head;
	// The last request to the first server was /to-other. That it had the header proves the
	// redirect removed it, not that it was never sent.
	EXPECT_NE(home.requests().back().head.find("Authorization: Bearer secret-token\r\n"), std::string::npos);
}

TEST_F(HTTPClientTest, PostSendsTheBodyAndRefusesARedirect)
{
	TestHTTPServer server(
	    [](const ReceivedRequest& r, SocketInterface& conn)
	    {
		    // The extra 4 in the default reply's length counts "got ". Both redirect replies point
		    // to port 1, where this test runs no server, so the expected results do not depend on
		    // the target being reached.
		    const std::string target = targetOf(r);
		    if(target == "/redirect")
			    writeText(conn, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\n\r\n");
		    else if(target == "/see-other")
			    writeText(conn, "HTTP/1.1 303 See Other\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n");
		    else
			    writeText(conn, "HTTP/1.1 201 Created\r\nContent-Length: " + std::to_string(r.body.size() + 4) +
			                        "\r\n\r\ngot " + r.body);
	    },
	    certs->server_cert, certs->server_key);

	client->user_agent = "Morlevant test";
	client->additional_headers = {"X-Key: 1"};
	std::string data;
	const HTTPClient::ResponseInfo info =
	    client->postToString(server.url("/submit?a=1"), "name=v&x=%20", "application/x-www-form-urlencoded", data);
	EXPECT_EQ(info.response_code, 201);
	EXPECT_EQ(data, "got name=v&x=%20");
	// Unlike a GET, a POST sends User-Agent, placed after the body's type and length and before
	// the additional headers. The length of 12 is the size of "name=v&x=%20", which is sent as
	// given without further encoding.
	EXPECT_EQ(server.requests()[0].head,
	          "POST /submit?a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
	          "Content-Length: 12\r\nUser-Agent: Morlevant test\r\nX-Key: 1\r\nConnection: Close\r\n\r\n");
	EXPECT_EQ(server.requests()[0].body, "name=v&x=%20");

	EXPECT_EQ(exceptionText([&] { client->postToString(server.url("/redirect"), "b", "text/plain", data); }),
	          "Redirect received for POST request, not supported currently.");
	// Only 301 and 302 are refused in these tests; a 303 comes back to the caller as an ordinary
	// reply and its Location is not followed.
	EXPECT_EQ(client->postToString(server.url("/see-other"), "b", "text/plain", data).response_code, 303);
}

TEST_F(HTTPClientTest, SizeLimitsStopTheBody)
{
	std::string chunked_small_chunks = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
	for(int i = 0; i < 20000; ++i)
		chunked_small_chunks += "1\r\nx\r\n"; // 6 bytes a chunk, 1 byte of body each
	// The zero-size chunk ends the body. In total the chunks take 20000 * 6 + 5 = 120005 bytes on
	// the wire for 20000 bytes of body.
	chunked_small_chunks += "0\r\n\r\n";

	TestHTTPServer server(
	    [&](const ReceivedRequest& r, SocketInterface& conn)
	    {
		    // Any other target is read as a number: "/5" answers with five 'b' characters and a
		    // matching Content-Length.
		    const std::string target = targetOf(r);
		    if(target == "/len11")
			    writeText(conn, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n01234567890");
		    else if(target == "/close11")
			    writeText(conn, "HTTP/1.1 200 OK\r\n\r\n01234567890");
		    else if(target == "/chunked")
			    writeText(conn, chunked_small_chunks);
		    else
			    writeText(conn, "HTTP/1.1 200 OK\r\nContent-Length: " + target.substr(1) + "\r\n\r\n" +
			                        std::string(std::stoul(target.substr(1)), 'b'));
	    });

	client->max_data_size = 10;
	std::vector<uint8_t> buf;
	// The declared length alone exceeds the limit, so the request fails before body data is handed
	// over.
	EXPECT_EQ(exceptionText([&] { client->getToBuffer(server.url("/len11"), buf); }),
	          "Content length (11 B) exceeded max data size (10 B)");
	EXPECT_TRUE(buf.empty()); // not a byte of the body was delivered
	// Until close: the first read may hold the whole body ("Body length") or not ("Data size").
	const std::string until_close_error = exceptionText([&] { client->getToBuffer(server.url("/close11"), buf); });
	EXPECT_TRUE(until_close_error == "Body length (11 B) exceeded max data size (10 B)" ||
	            until_close_error == "Data size (11 B) exceeded max data size (10 B)")
	    << until_close_error;

	// The limit covers what the vector already held.
	buf.assign(5, 'a');
	// 5 bytes held plus 5 received make exactly 10, which is still allowed: the limit is
	// inclusive.
	client->getToBuffer(server.url("/5"), buf);
	EXPECT_EQ(std::string(buf.begin(), buf.end()), "aaaaabbbbb");
	buf.assign(5, 'a');
	// The declared 6 passes the length check on its own, so the failure comes later, when 5 + 6 =
	// 11 is found as data arrives. That is why the text says "Data size" and not "Content length".
	EXPECT_EQ(exceptionText([&] { client->getToBuffer(server.url("/6"), buf); }),
	          "Data size (11 B) exceeded max data size (10 B)");

	// A chunked response is bounded by the socket buffer limit whatever its chunk sizes.
	client->max_data_size = -1;
	// With max_data_size at -1 there is no body limit, so the 65536-byte buffer limit is what
	// stops the 120005 bytes of chunks, even though their decoded body would be only 20000 bytes.
	EXPECT_EQ(exceptionText([&] { client->getToBuffer(server.url("/chunked"), buf); }),
	          "Exceeded max_socket_buffer_size (65536 B)");
	client->max_socket_buffer_size = 200000;
	// getToBuffer appends, so bytes left from the earlier calls would spoil the count below.
	buf.clear();
	client->getToBuffer(server.url("/chunked"), buf);
	EXPECT_EQ(buf.size(), 20000u);
}

// The declared length is 2^63. Reserving that much up front would fail or exhaust memory, so the
// length may serve only as a hint for the reservation.
TEST_F(HTTPClientTest, AHugeDeclaredLengthWithoutALimitFailsWithoutAllocatingIt)
{
	TestHTTPServer server(replyWith("HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nonly a few bytes"));
	std::vector<uint8_t> buf;
	try
	{
		client->getToBuffer(server.url("/"), buf);
		ADD_FAILURE() << "no exception";
	}
	catch(MySocketExcep& e)
	{
		// The early close is reported as a socket error, because the server closes long before the
		// declared length is reached.
		EXPECT_EQ(e.what(), "Connection Closed.");
		EXPECT_EQ(e.getKind(), MySocketExcep::ConnectionClosed);
	}
	// Bytes that arrived before the failure stay in the vector, so a caller that catches the
	// exception can find a partial body there.
	EXPECT_EQ(std::string(buf.begin(), buf.end()), "only a few bytes");
	EXPECT_LE(buf.capacity(), 4u * 1024 * 1024);
}

TEST_F(HTTPClientTest, KillFromAnotherThreadEndsARequestInProgress)
{
	// Signals that the reply has begun, so that the kill does not come before the request has
	// reached the server. A promise can be set only once, so this handler suits a single request.
	std::promise<void> reply_started;
	TestHTTPServer server(
	    [&](const ReceivedRequest&, SocketInterface& conn)
	    {
		    writeText(conn, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
		    reply_started.set_value();
		    // Holds the connection open until the client goes.
		    char b[64];
		    // The loop ends when the client closes or the wait runs out. If the handler returned
		    // at once, the closing connection would end the request by itself and the test would
		    // prove nothing about kill.
		    while(conn.isReadable(MAX_WAIT_S) && conn.readSomeBytes(b, sizeof(b)) > 0)
		    {
		    }
	    },
	    certs->server_cert, certs->server_key);

	// The async policy forces a separate thread. A deferred task would not start until get(), and
	// the wait for the reply would time out.
	auto request = std::async(std::launch::async,
	                          [&]
	                          {
		                          std::string data;
		                          return exceptionText([&] { client->getToString(server.url("/"), data); });
	                          });
	ASSERT_EQ(reply_started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
	const auto start = std::chrono::steady_clock::now();
	client->kill();
	ASSERT_EQ(request.wait_for(std::chrono::seconds(10)), std::future_status::ready);
	// Tighter than the 10-second wait above, so a request that ends slowly, for instance through
	// some timeout, still fails the test.
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
	// The text of the error is left open; it matters only that the request did not return
	// normally.
	EXPECT_NE(request.get(), "[no exception]");
}

// A kill that lands before the connection is registered (here: before the request) is not lost:
// the connection is closed as soon as it is made, so the request fails instead of blocking.
TEST_F(HTTPClientTest, AKillBeforeTheConnectionStillEndsTheRequest)
{
	TestHTTPServer server(replyWith("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
	client->kill(); // no connection yet
	std::string data;
	EXPECT_NE(exceptionText([&] { client->getToString(server.url("/"), data); }), "[no exception]");
	EXPECT_EQ(data, "");

	// The same server answers a new client, which shows that the failure above came from the kill
	// remembered by the first client and not from the server.
	RefCountedPtr<HTTPClient> fresh = new HTTPClient();
	EXPECT_EQ(exceptionText([&] { fresh->getToString(server.url("/"), data); }), "[no exception]");
	EXPECT_EQ(data, "ok");
}

TEST_F(HTTPClientTest, TheAddressFilterChecksEveryConnectionRedirectsIncluded)
{
	TestHTTPServer elsewhere(replyWith("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno"));
	// Another loopback address, so that the filter can tell the redirect's target from the first
	// server.
	const std::string target = "http://127.0.0.2:" + std::to_string(elsewhere.port) + "/";
	TestHTTPServer server(replyWith("HTTP/1.1 302 Found\r\nLocation: " + target + "\r\nContent-Length: 0\r\n\r\n"));
	std::vector<std::string> asked;
	client->setAddressFilter(
	    [&](const IPAddress& a)
	    {
		    asked.push_back(a.toString());
		    // The IPv6 loopback is accepted too because "localhost", used below, may resolve to
		    // it.
		    return a == parseIP("127.0.0.1") || a == parseIP("::1");
	    });
	std::string data;
	EXPECT_EQ(exceptionText([&] { client->getToString(server.url("/start"), data); }),
	          "Refusing to connect to non-public address 127.0.0.2");
	// One question per connection, in order: first the server itself, then the redirect's target.
	EXPECT_EQ(asked, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
	EXPECT_EQ(server.requests().size(), 1u);
	// The refusal comes before connecting, so the second server does not even see a connection
	// opened.
	EXPECT_EQ(elsewhere.numConnections(), 0);

	// A name is resolved once and its checked address connected to.
	asked.clear();
	client->getToString("http://localhost:" + std::to_string(elsewhere.port) + "/", data);
	EXPECT_EQ(data, "no");
	ASSERT_EQ(asked.size(), 1u);
	// The same check guards https URLs, and its message shows that it comes before any attempt to
	// reach port 1.
	EXPECT_EQ(exceptionText([&] { client->getToString("https://127.0.0.3:1/", data); }),
	          "Refusing to connect to non-public address 127.0.0.3");
}

// Reuse needs a reply whose end is known without a close, which the Content-Length provides.
TEST_F(HTTPClientTest, KeepAliveReusesTheConnectionForTheSameOrigin)
{
	TestHTTPServer server(replyWith("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
	client->enable_keepalive = true;
	std::string data;
	client->getToString(server.url("/1"), data);
	client->getToString(server.url("/2"), data);
	EXPECT_EQ(data, "ok");
	ASSERT_EQ(server.requests().size(), 2u);
	// Two requests over one connection are the proof of reuse; the header checked below only shows
	// that the client asked for it.
	EXPECT_EQ(server.numConnections(), 1);
	EXPECT_NE(server.requests()[1].head.find("Connection: Keep-Alive\r\n"), std::string::npos);
}

// Covers an unknown issuer, a certificate for the wrong name, and a valid server certificate whose
// CA the client was not given.
TEST_F(HTTPClientTest, ServersWithUntrustedOrMisnamedCertificatesAreRefused)
{
	struct Case
	{
		std::string cert, key, ca;
	};
	const Case cases[] = {
	    {certs->other_ca_server_cert, certs->other_ca_server_key, certs->ca_cert}, // another CA
	    {certs->wrong_name_cert, certs->wrong_name_key, certs->ca_cert},           // for another name
	    {certs->server_cert, certs->server_key, ""}, // the system bundle does not hold the test CA
	};
	for(const Case& c : cases)
	{
		TestHTTPServer server(replyWith("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), c.cert, c.key);
		client->tls_ca_file = c.ca;
		std::string data;
		EXPECT_THROW(client->getToString(server.url("/"), data), MySocketExcep) << c.cert;
		// Verification has to fail during the handshake, before the request with its headers is
		// sent to a server that has not proved its identity.
		EXPECT_TRUE(server.requests().empty());
	}
}

TEST_F(HTTPClientTest, BadSchemesAndClosedConnectionsFail)
{
	std::string data;
	EXPECT_EQ(exceptionText([&] { client->getToString("ftp://127.0.0.1/", data); }), "Invalid scheme");
	EXPECT_EQ(exceptionText([&] { client->getToString("/relative", data); }), "Invalid scheme");

	// The reply stops in the middle of a header name. A close while a line is being read gives an
	// HTTPClientExcep with its own kind, whereas a close inside a fixed-length body gives a
	// MySocketExcep.
	TestHTTPServer server(replyWith("HTTP/1.1 200 OK\r\nContent-Le"));
	try
	{
		client->getToString(server.url("/"), data);
		ADD_FAILURE() << "no exception";
	}
	catch(HTTPClientExcep& e)
	{
		EXPECT_EQ(e.what(), "Failed to find a CRLF before socket was closed.");
		EXPECT_EQ(e.getKind(), HTTPClientExcep::ClosedBeforeLineEnd);
	}
}

// The reply reader driven by in-memory connections.

struct ReplyCase
{
	std::string name;
	std::string reply;
	// Matched as a substring of the exception text, so a case may give only the telling part.
	std::string error; // empty: succeeds
	// The code, message and body are compared only when no error is expected, so failing cases
	// leave them at their defaults.
	int32_t code = 0;
	std::string message = {};
	std::string body = {};
};

// Plays one canned reply through the reader; the end of the bytes acts as the peer closing the
// connection. With is_post set, a 301 or 302 ends in an error instead of a new connection, which
// keeps these cases off the network. The handler appends, so body should start empty.
HTTPClient::ResponseInfo readReply(HTTPClient& client, const std::string& reply, std::vector<uint8_t>& body)
{
	RefCountedPtr<SocketInterface> conn(new MemorySocket(std::vector<uint8_t>(reply.begin(), reply.end())));
	StreamToStringDataHandler handler(body, client.max_data_size);
	return client.readResponseFromConnection(conn, /*is_post=*/true, handler);
}

TEST(HTTPClientReplyReader, ParsesStatusLinesHeadersAndBodies)
{
	// The status line takes 17 bytes and this header 7 + 2021 = 2028, so the blank line starts at
	// offset 2045. Its first three bytes fall inside the first 2048 and the final LF outside, so
	// the search for the header's end must work across reads.
	const std::string long_header = "X-Pad: " + std::string(2048 - 17 - 9 - 1, 'p'); // puts CR LF CR LF across 2048
	// Header names match in any case, but the value "chunked" must be lower case. Chunk sizes are
	// hexadecimal: "10" announces 16 bytes, and "10000" is 65536, so a chunk as large as the
	// buffer limit is already refused. FFFFFFFFFFFFFFF0 is 2^64 - 16, which overflows only once at
	// least 16 is added, so the sum with the buffer position has to be checked too. Bytes beyond
	// Content-Length are ignored.
	const ReplyCase cases[] = {
	    {"ok", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", "", 200, " OK", "hi"},
	    {"spaces before code", "HTTP/1.0    404 Not Found\r\n\r\nnf", "", 404, " Not Found", "nf"},
	    {"no message", "HTTP/1.1 204\r\n\r\n", "", 204, "", ""},
	    {"signed code", "HTTP/1.1 -7 odd\r\n\r\n", "", -7, " odd", ""},
	    {"any case", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 3\r\nconTent-Type: a/b\r\n\r\nabcdef", "", 200, " OK", "abc"},
	    {"Chunked is not chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "",
	     200, " OK", "5\r\nhello\r\n0\r\n\r\n"},
	    {"chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "", 200, " OK",
	     "hello"},
	    {"chunk extension",
	     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\nA\r\n0123456789\r\n0\r\n\r\n", "",
	     200, " OK", "hello0123456789"},
	    {"length wins over chunked",
	     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n5\r\nhello", "", 200, " OK",
	     "5\r\n"},
	    {"repeated header overwrites", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Length: 1\r\n\r\nxyz", "", 200,
	     " OK", "x"},
	    {"header across the read size", "HTTP/1.1 200 OK\r\n" + long_header + "\r\n\r\nbody", "", 200, " OK", "body"},
	    {"303 is a normal reply", "HTTP/1.1 303 See Other\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", "", 303,
	     " See Other", ""},
	    {"bad version", "HTTX/1.1 200 OK\r\n\r\n", "Failed to parse HTTP version"},
	    {"bad major", "HTTP/x.1 200 OK\r\n\r\n", "Failed to parse HTTP major version"},
	    {"bad dot", "HTTP/1,1 200 OK\r\n\r\n", "Parser error"},
	    {"bad minor", "HTTP/1. 200 OK\r\n\r\n", "Failed to parse HTTP minor version"},
	    {"bad code", "HTTP/1.1 OK\r\n\r\n", "Failed to parse response code"},
	    {"CR without LF", "HTTP/1.1 200 OK\rX\r\n\r\n", "Parse error"},
	    {"header without colon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", "Parser error while parsing header fields"},
	    {"two spaces before the length", "HTTP/1.1 200 OK\r\nContent-Length:  5\r\n\r\nhello",
	     "Failed to parse content length: "},
	    {"closed in the header", "HTTP/1.1 200 OK\r\nContent-Le", "Failed to find a CRLF before socket was closed."},
	    {"closed in a fixed body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "Connection Closed."},
	    {"closed in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", "Connection Closed."},
	    {"closed in a chunk line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
	     "Failed to find a CRLF before socket was closed."},
	    {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "Invalid character 'z'"},
	    {"chunk size overflow", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFF\r\n",
	     "Unsigned integer addition overflow"},
	    {"chunk size wraps with the offset",
	     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFF0\r\n",
	     "Unsigned integer addition overflow"},
	    {"chunk over the buffer limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n",
	     "Exceeded max_socket_buffer_size (65536 B)"},
	    {"header over the buffer limit", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
	     "Exceeded max_socket_buffer_size (65536 B)"},
	    {"redirect to a POST", "HTTP/1.1 301 Moved\r\nLocation: http://h/\r\n\r\n",
	     "Redirect received for POST request, not supported currently."},
	    {"redirect without location", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", "Redirect location was empty"},
	    {"huge declared length", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\nab",
	     "Connection Closed."},
	};
	for(const ReplyCase& c : cases)
	{
		// Adds the case's name to each failure message in this iteration, since the checks are
		// shared by the whole table.
		SCOPED_TRACE(c.name);
		RefCountedPtr<HTTPClient> client(new HTTPClient());
		std::vector<uint8_t> body;
		if(c.error.empty())
		{
			HTTPClient::ResponseInfo info;
			// Catching the exception as text makes an unexpected error show its message, and the
			// loop goes on to the remaining cases.
			EXPECT_EQ(exceptionText([&] { info = readReply(*client, c.reply, body); }), "[no exception]");
			EXPECT_EQ(info.response_code, c.code);
			EXPECT_EQ(info.response_message, c.message);
			EXPECT_EQ(std::string(body.begin(), body.end()), c.body);
		}
		else
		{
			const std::string error = exceptionText([&] { readReply(*client, c.reply, body); });
			EXPECT_NE(error.find(c.error), std::string::npos) << error;
		}
	}
}

TEST(HTTPClientReplyReader, AnUntilCloseBodyOverTheLimitFailsWhereverItIsNoticed)
{
	RefCountedPtr<HTTPClient> client(new HTTPClient());
	client->max_data_size = 10;
	std::vector<uint8_t> body;
	// All 11 bytes arrive with the header.
	EXPECT_EQ(exceptionText([&] { readReply(*client, "HTTP/1.1 200 OK\r\n\r\n01234567890", body); }),
	          "Body length (11 B) exceeded max data size (10 B)");
	// The header block fills the first read but for 5 body bytes; the other 6 come with the next.
	const std::string reply = "HTTP/1.1 200 OK\r\nX: " + std::string(2019, 'p') + "\r\n\r\n01234567890";
	// The limit counts bytes already in the vector, so this part has to start from an empty one.
	body.clear();
	EXPECT_EQ(exceptionText([&] { readReply(*client, reply, body); }),
	          "Data size (11 B) exceeded max data size (10 B)");
	// The header block is 17 + 3 + 2019 + 4 = 2043 bytes, leaving 5 body bytes in a 2048-byte
	// read. Those are delivered; the next 6 would make 11, so they are rejected before being
	// appended.
	EXPECT_EQ(std::string(body.begin(), body.end()), "01234");
}

TEST(HTTPClientReplyReader, MimeTypeAndRedirectsOfGetRequestsFollowTheLocation)
{
	RefCountedPtr<HTTPClient> client(new HTTPClient());
	std::vector<uint8_t> body;
	EXPECT_EQ(readReply(*client, "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n", body).mime_type, "image/png");

	// A GET's redirect goes through the URL check: a relative location has no scheme.
	const std::string reply = "HTTP/1.1 301 Moved\r\nLocation: /elsewhere\r\n\r\n";
	// Built by hand because readReply always passes is_post as true, which would stop at the POST
	// error.
	RefCountedPtr<SocketInterface> conn(new MemorySocket(std::vector<uint8_t>(reply.begin(), reply.end())));
	StreamToStringDataHandler handler(body, client->max_data_size);
	EXPECT_EQ(exceptionText([&] { client->readResponseFromConnection(conn, /*is_post=*/false, handler); }),
	          "Invalid scheme");
}

TEST(HTTPClientDataHandler, ReservesNoMoreThanTheLimitOrAFewMegabytes)
{
	std::vector<uint8_t> buf;
	StreamToStringDataHandler unlimited(buf, -1);
	// With no limit set, 2^63 is accepted without an exception, but the reservation is capped at 4
	// MiB; the vector can still grow as data arrives.
	unlimited.onContentLength(uint64_t(1) << 63);
	EXPECT_LE(buf.capacity(), 4u * 1024 * 1024);

	std::vector<uint8_t> buf2;
	StreamToStringDataHandler limited(buf2, 1000);
	// A length equal to the limit passes and is reserved in full; one byte more throws, as checked
	// below.
	limited.onContentLength(1000);
	EXPECT_GE(buf2.capacity(), 1000u);
	EXPECT_EQ(exceptionText([&] { limited.onContentLength(1001); }),
	          "Content length (1001 B) exceeded max data size (1000 B)");
	limited.onBodyData(reinterpret_cast<const uint8_t*>("abc"), 3);
	// An empty piece with a null pointer must be accepted and leave the contents unchanged.
	limited.onBodyData(nullptr, 0);
	EXPECT_EQ(buf2.size(), 3u);
}

} // namespace
