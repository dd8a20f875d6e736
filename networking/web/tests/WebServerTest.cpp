// The listener and its workers on loopback, plain and TLS, with our own client, curl and wrk.
#include "foundation/ThreadSet.h"
#include "networking/MySocket.h"
#include "networking/TLSSocket.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "networking/web/WebListenerThread.h"
#include "networking/web/tests/WebTestSupport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <tls.h>

#include <chrono>
#include <string>
#include <vector>

using WebTest::readResponse;
using WebTest::readUntilClosed;
using WebTest::Response;
using WebTest::TestServer;
using WebTest::writeString;

namespace
{

const double TIMEOUT_S = 10.0;

class WebServer : public ::testing::TestWithParam<bool>
{
protected:
	void SetUp() override
	{
		if(GetParam())
		{
			const NetTest::TestCertificates& certs = NetTest::getTestCertificates();
			server.reset(new TestServer(certs.server_cert, certs.server_key));
		}
		else
			server.reset(new TestServer());
	}
	void TearDown() override { server.reset(); }

	Response get(SocketInterface& socket, const std::string& request)
	{
		writeString(socket, request);
		std::string pending;
		return readResponse(socket, pending, TIMEOUT_S);
	}

	std::unique_ptr<TestServer> server;
};

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, WebServer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

bool contains(const std::string& s, const std::string& part)
{
	return s.find(part) != std::string::npos;
}

TEST_P(WebServer, HandlerSeesTheParsedRequest)
{
	RefCountedPtr<SocketInterface> c = server->connect();
	const Response r = get(*c, "GET /a%20b?x=1+2&y=%41 HTTP/1.1\r\nHost: localhost\r\nCookie: site-b=abc; t=1\r\n"
	                           "Range: bytes=0-99, 200-\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n\r\n");
	EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
	const std::string expected_start =
	    "verb=GET\npath=/a%20b\nparam x=1 2\nparam y=A\ncookie site-b=abc\ncookie t=1\nrange 0-99\nrange 200--1\n"
	    "deflate=1\nzstd=1\ntls=" +
	    std::string(GetParam() ? "1" : "0") + "\nheader Host: localhost\n";
	EXPECT_EQ(r.body.substr(0, expected_start.size()), expected_start);

	const std::string form = "name=J%C3%B6rg+K&pw=a%26b";
	const Response p =
	    get(*c, "POST /form HTTP/1.1\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
	EXPECT_TRUE(contains(p.body, "verb=POST\npath=/form\npost name=J\xC3\xB6rg K\npost pw=a&b\n")) << p.body;
}

TEST_P(WebServer, PipelinedRequestsInOneWriteAreAnsweredInOrder)
{
	RefCountedPtr<SocketInterface> c = server->connect();
	writeString(*c, "GET /1 HTTP/1.1\r\n\r\nPOST /2 HTTP/1.1\r\nContent-Length: 3\r\n\r\nk=vGET /3 HTTP/1.1\r\n\r\n");
	std::string pending;
	for(const char* path : {"path=/1\n", "path=/2\n", "path=/3\n"})
	{
		const Response r = readResponse(*c, pending, TIMEOUT_S);
		EXPECT_TRUE(contains(r.body, path)) << r.body;
	}
}

TEST_P(WebServer, HeaderSplitAcrossWritesIsServedWhenComplete)
{
	RefCountedPtr<SocketInterface> c = server->connect();
	c->setTCPNoDelay(true);
	// Over TLS the session tickets that follow the handshake make the socket readable, so only
	// plain connections can check that no answer comes before the header is complete.
	const bool check_silence = !server->isTLS();
	writeString(*c, "GET /split HTTP/1.1\r\nHost: a\r");
	if(check_silence)
	{
		EXPECT_FALSE(c->isReadable(0.2));
	}
	writeString(*c, "\n\r");
	if(check_silence)
	{
		EXPECT_FALSE(c->isReadable(0.05));
	}
	writeString(*c, "\n");
	std::string pending;
	const Response r = readResponse(*c, pending, TIMEOUT_S);
	EXPECT_TRUE(contains(r.body, "path=/split\n")) << r.body;
}

// After the response the server shuts its sending side, then reads until the client closes.
TEST_P(WebServer, ConnectionCloseAndHTTP10HalfCloseAndDrain)
{
	for(const std::string request : {"GET /c HTTP/1.1\r\nConnection: close\r\n\r\n", "GET /c HTTP/1.0\r\n\r\n"})
	{
		RefCountedPtr<SocketInterface> c = server->connect();
		const Response r = get(*c, request);
		EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
		bool timed_out = true;
		EXPECT_EQ(readUntilClosed(*c, TIMEOUT_S, timed_out), "");
		EXPECT_FALSE(timed_out) << "the server did not end its side";
		if(!server->isTLS())
		{
			// Still reading: the worker (and its handler) lives on and takes what we send. (A TLS
			// client answers the bare end of the stream with an alert, which ends the worker.)
			EXPECT_EQ(server->shared_handler->counters.live(), 1);
			writeString(*c, "GET /ignored HTTP/1.1\r\n\r\nmore bytes to drain");
			EXPECT_EQ(server->shared_handler->counters.live(), 1);
		}
		c->shutdownAndClose();
		c.release();
		EXPECT_TRUE(server->shared_handler->counters.waitUntilLive(0, TIMEOUT_S));
		EXPECT_EQ(server->shared_handler->counters.live(), 0);
	}
}

TEST_P(WebServer, ContentLengthAboveTheLimitIsRefusedAndZeroAccepted)
{
	{
		RefCountedPtr<SocketInterface> c = server->connect();
		writeString(*c, "POST /big HTTP/1.1\r\nContent-Length: 10000001\r\n\r\na=b");
		bool timed_out = true;
		EXPECT_EQ(readUntilClosed(*c, TIMEOUT_S, timed_out), "");
		EXPECT_FALSE(timed_out);
	}
	RefCountedPtr<SocketInterface> c = server->connect();
	const Response r = get(*c, "POST /empty HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
	EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
	EXPECT_TRUE(contains(r.body, "verb=POST\npath=/empty\ndeflate=0")) << r.body;
}

TEST_P(WebServer, WebSocketUpgradeAnswersAndHandsTheSocketToTheHandler)
{
	RefCountedPtr<SocketInterface> c = server->connect();
	writeString(*c, "GET /websocket HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
	                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
	const std::string expected = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
	                             "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
	                             "Cache-Control: no-cache\r\nPragma:no-cache\r\n\r\nhello from handler";
	std::string got(expected.size(), '\0');
	c->readData(got.data(), got.size());
	EXPECT_EQ(got, expected);
	EXPECT_EQ(server->shared_handler->counters.websocketConnections(), 1);
	// The handler reads one byte and returns; the worker then ends without touching the socket.
	writeString(*c, "x");
	EXPECT_TRUE(server->shared_handler->counters.waitUntilLive(0, TIMEOUT_S));
}

TEST_P(WebServer, RedirectWithLineBreakInLocationWritesNothing)
{
	RefCountedPtr<SocketInterface> c = server->connect();
	const Response ok = get(*c, "GET /redirect?to=%2Fhome HTTP/1.1\r\n\r\n");
	EXPECT_EQ(ok.header_block, "HTTP/1.1 302 Redirect\r\nLocation: /home\r\nContent-Length: 0\r\n\r\n");

	writeString(*c, "GET /redirect?to=%2Fx%0D%0ASet-Cookie:+site-b%3Devil HTTP/1.1\r\n\r\n");
	bool timed_out = true;
	EXPECT_EQ(readUntilClosed(*c, TIMEOUT_S, timed_out), "");
	EXPECT_FALSE(timed_out);
}

TEST_P(WebServer, ListenerKeepsAcceptingAfterBadClients)
{
	{
		// Connects and goes away without a byte.
		RefCountedPtr<SocketInterface> c = server->connect();
		c->shutdownAndClose();
	}
	const std::vector<std::string> bad_inputs = {
	    "BLAH\r\n\r\n",
	    "GET /throw HTTP/1.1\r\n\r\n",
	    "GET / HTTP/1.1\r\nX: " + std::string(100000, 'a'),
	    std::string("\x16\x03\x01\x00\x05hello\r\n\r\n", 14),
	};
	for(const std::string& input : bad_inputs)
	{
		RefCountedPtr<SocketInterface> c = server->connect();
		try
		{
			writeString(*c, input);
			bool timed_out = true;
			EXPECT_EQ(readUntilClosed(*c, TIMEOUT_S, timed_out), "");
			EXPECT_FALSE(timed_out);
		}
		catch(MySocketExcep&)
		{
			// The server may close while we are still sending the oversized header.
		}
	}
	if(server->isTLS())
	{
		// A client that speaks plain HTTP to the TLS port fails the handshake.
		RefCountedPtr<MySocket> plain(new MySocket());
		plain->connect(NetTest::parseIP("127.0.0.1"), "", server->port);
		writeString(*plain, "GET / HTTP/1.1\r\n\r\n");
		bool timed_out = true;
		const std::string got = readUntilClosed(*plain, TIMEOUT_S, timed_out);
		EXPECT_FALSE(timed_out);
		EXPECT_FALSE(contains(got, "HTTP/1.1 200"));
	}
	RefCountedPtr<SocketInterface> c = server->connect();
	EXPECT_EQ(get(*c, "GET /after HTTP/1.1\r\n\r\n").status_line, "HTTP/1.1 200 OK");
	c->shutdownAndClose();
	c.release();
	// Every connection's worker has ended.
	EXPECT_TRUE(server->shared_handler->counters.waitUntilLive(0, TIMEOUT_S));
}

TEST_P(WebServer, CurlGetsParametersAndPostsForms)
{
	std::string out;
	ASSERT_EQ(server->curl({server->baseURL() + "/a%20b?x=1+2&y=%41"}, out), 0) << out;
	EXPECT_TRUE(contains(out, "verb=GET\npath=/a%20b\nparam x=1 2\nparam y=A\n")) << out;
	EXPECT_TRUE(contains(out, std::string("tls=") + (GetParam() ? "1" : "0"))) << out;

	out.clear();
	ASSERT_EQ(server->curl({"-d", "a=1&b=x+y", server->baseURL() + "/form"}, out), 0) << out;
	EXPECT_TRUE(contains(out, "verb=POST\npath=/form\npost a=1\npost b=x y\n")) << out;
}

TEST_P(WebServer, CurlKeepsOneConnectionForSeveralURLs)
{
	std::string out;
	ASSERT_EQ(server->curl({"-w", "[connects=%{num_connects}]\n", server->baseURL() + "/k1", server->baseURL() + "/k2",
	                        server->baseURL() + "/k3"},
	                       out),
	          0)
	    << out;
	EXPECT_TRUE(contains(out, "path=/k1\n")) << out;
	EXPECT_TRUE(contains(out, "path=/k3\n")) << out;
	size_t ones = 0, zeros = 0;
	for(size_t p = out.find("[connects="); p != std::string::npos; p = out.find("[connects=", p + 1))
	{
		if(out.compare(p, 12, "[connects=1]") == 0)
			ones++;
		else if(out.compare(p, 12, "[connects=0]") == 0)
			zeros++;
	}
	EXPECT_EQ(ones, 1u) << out;
	EXPECT_EQ(zeros, 2u) << out;
	EXPECT_EQ(server->shared_handler->counters.live() <= 1, true);
}

TEST_P(WebServer, CurlRangeAndCompressed)
{
	std::string out;
	ASSERT_EQ(server->curl({"--range", "0-99,200-", server->baseURL() + "/r"}, out), 0) << out;
	EXPECT_TRUE(contains(out, "range 0-99\nrange 200--1\n")) << out;

	// curl asks for deflate, gzip, br and zstd, gets a zstd body and decodes it.
	out.clear();
	ASSERT_EQ(server->curl({"--compressed", server->baseURL() + "/compressed"}, out), 0) << out;
	EXPECT_TRUE(contains(out, "path=/compressed\ndeflate=1\nzstd=1\n")) << out;
	EXPECT_TRUE(contains(out, "header Accept-Encoding: ")) << out;
}

TEST_P(WebServer, WrkRunGetsOnlySuccessfulResponses)
{
	std::string out;
	const std::string url =
	    (GetParam() ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(server->port) + "/fixed";
	ASSERT_EQ(NetTest::runProgram({"wrk", "-t2", "-c8", "-d1s", url}, 30.0, out), 0) << out;
	EXPECT_TRUE(contains(out, "Requests/sec:")) << out;
	EXPECT_FALSE(contains(out, "Non-2xx")) << out;
	EXPECT_FALSE(contains(out, "Socket errors")) << out;
	// Speed is the benchmark's business; here some requests must have been answered, however
	// busy the machine ("N requests in 1.00s, ...").
	const size_t p = out.find(" requests in ");
	ASSERT_NE(p, std::string::npos) << out;
	const size_t start = out.find_last_not_of("0123456789", p - 1) + 1;
	EXPECT_GT(std::stoll(out.substr(start, p - start)), 0) << out;
}

TEST(WebServerTLS, CurlChecksTheCertificateName)
{
	const NetTest::TestCertificates& certs = NetTest::getTestCertificates();
	TestServer server(certs.wrong_name_cert, certs.wrong_name_key);
	std::string out;
	const int status = server.curl({server.baseURL() + "/x"}, out);
	EXPECT_EQ(status, 60) << out; // peer certificate cannot be authenticated
	EXPECT_FALSE(contains(out, "verb=GET")) << out;
}

// A worker's receive may take the records that follow a request with it, here a WebSocket
// client's first bytes right behind its upgrade request: they must reach the handler.
TEST(WebServerTLS, ARecordArrivingWithTheUpgradeRequestReachesTheWebSocketHandler)
{
	const NetTest::TestCertificates& certs = NetTest::getTestCertificates();
	TestServer server(certs.server_cert, certs.server_key);
	RefCountedPtr<MySocket> plain = server.connectPlain();
	RefCountedPtr<TLSSocket> c = NetTest::connectTLSClient(plain, certs.ca_cert, "localhost");
	// Corked, the two records leave together.
	int cork = 1;
	ASSERT_EQ(::setsockopt(plain->getSocketHandle(), IPPROTO_TCP, TCP_CORK, &cork, sizeof(cork)), 0);
	writeString(*c, "GET /websocket HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
	                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
	writeString(*c, "x"); // the byte the handler reads
	cork = 0;
	ASSERT_EQ(::setsockopt(plain->getSocketHandle(), IPPROTO_TCP, TCP_CORK, &cork, sizeof(cork)), 0);

	const std::string expected_end = "\r\n\r\nhello from handler";
	std::string got;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(TIMEOUT_S);
	char buf[512];
	while(got.find(expected_end) == std::string::npos && std::chrono::steady_clock::now() < deadline &&
	      c->isReadable(1.0))
	{
		const size_t n = c->readSomeBytes(buf, sizeof(buf));
		if(n == 0) break;
		got.append(buf, n);
	}
	EXPECT_EQ(got.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << got;
	EXPECT_NE(got.find(expected_end), std::string::npos) << got;
	// The handler returns once it has read the byte.
	EXPECT_TRUE(server.shared_handler->counters.waitUntilLive(0, TIMEOUT_S));
}

TEST(WebListener, StopsWithIdleConnectionsOpen)
{
	TestServer server;
	std::vector<RefCountedPtr<SocketInterface>> clients;
	for(int i = 0; i < 3; ++i)
	{
		// A round trip makes sure each worker is running and blocked in its next read.
		RefCountedPtr<SocketInterface> c = server.connect();
		writeString(*c, "GET /idle HTTP/1.1\r\n\r\n");
		std::string pending;
		EXPECT_EQ(readResponse(*c, pending, TIMEOUT_S).status_line, "HTTP/1.1 200 OK");
		clients.push_back(c);
	}
	EXPECT_EQ(server.shared_handler->counters.live(), 3);

	server.threads.stopAllAndWait(); // the listener stops its workers before it ends
	// Joined workers have dropped their handlers: whatever a handler refers to may go now.
	EXPECT_EQ(server.shared_handler->counters.live(), 0);
	for(const RefCountedPtr<SocketInterface>& c : clients)
	{
		bool timed_out = true;
		readUntilClosed(*c, TIMEOUT_S, timed_out);
		EXPECT_FALSE(timed_out);
	}
}

TEST(WebListener, GivesUpBindingWhenKilledWhileThePortIsTaken)
{
	NetTest::initNetworking();
	int taken_port = 0;
	RefCountedPtr<MySocket> occupier = NetTest::makeListener(taken_port);
	RefCountedPtr<WebTest::RecordingSharedHandler> handler(new WebTest::RecordingSharedHandler());
	RefCountedPtr<web::WebListenerThread> listener(new web::WebListenerThread(taken_port, handler, nullptr));
	ThreadSet threads;
	threads.addAndLaunch(listener);
	EXPECT_EQ(listener->getBoundPort(0.3), -1);
	threads.stopAllAndWait(); // ends the 5 s retry wait early
	EXPECT_EQ(listener->getBoundPort(0.0), -1);
	EXPECT_EQ(threads.threadCount(), 0u);
}

} // namespace
