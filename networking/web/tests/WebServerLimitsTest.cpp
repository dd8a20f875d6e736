// The web server under clients that lie or stall, on loopback: memory held for announced bodies,
// the worker's time-outs.
#include "networking/MySocket.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "networking/web/tests/WebTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using WebTest::readResponse;
using WebTest::readUntilClosed;
using WebTest::Response;
using WebTest::TestServer;
using WebTest::writeString;

namespace
{

const double TIMEOUT_S = 10.0;

// The process's resident size, from /proc/self/status.
long residentKiB()
{
	std::ifstream status("/proc/self/status");
	std::string line;
	while(std::getline(status, line))
		if(line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
	throw quelm::Exception("no VmRSS in /proc/self/status");
}

// Bytes received but not yet read on the server's side of each connection from one of
// client_ports to server_port, from the kernel's socket tables. Connections not found are left out.
std::vector<long> unreadOnServerSide(int server_port, const std::set<int>& client_ports)
{
	std::vector<long> unread;
	for(const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
	{
		std::ifstream in(table);
		std::string line;
		std::getline(in, line); // column titles
		while(std::getline(in, line))
		{
			// "sl local_address rem_address st tx_queue:rx_queue ...", addresses as HEX:PORT.
			std::istringstream fields(line);
			std::string sl, local, remote, state, queues;
			fields >> sl >> local >> remote >> state >> queues;
			const auto port = [](const std::string& address)
			{ return (int)std::stol(address.substr(address.rfind(':') + 1), nullptr, 16); };
			if(local.empty() || remote.empty() || queues.find(':') == std::string::npos) continue;
			if(port(local) != server_port || client_ports.count(port(remote)) == 0) continue;
			unread.push_back(std::stol(queues.substr(queues.find(':') + 1), nullptr, 16));
		}
	}
	return unread;
}

// Waits until the server has read everything sent on every client connection.
bool waitUntilServerHasReadAll(int server_port, const std::vector<RefCountedPtr<MySocket>>& clients, double timeout_s)
{
	std::set<int> client_ports;
	for(const RefCountedPtr<MySocket>& c : clients)
		client_ports.insert(c->getLocalPort());
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
	while(std::chrono::steady_clock::now() < deadline)
	{
		const std::vector<long> unread = unreadOnServerSide(server_port, client_ports);
		bool all_read = unread.size() == clients.size();
		for(long n : unread)
			all_read = all_read && n == 0;
		if(all_read) return true;
		// The kernel offers no event for a reader draining its queue.
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return false;
}

bool contains(const std::string& s, const std::string& part)
{
	return s.find(part) != std::string::npos;
}

Response readResponseTo(SocketInterface& c, const std::string& request)
{
	writeString(c, request);
	std::string pending;
	return readResponse(c, pending, TIMEOUT_S);
}

// Under AddressSanitizer a thread alone costs some 120 KiB of resident memory (its allocator cache
// and shadow), so there only the memory the stalled uploads add to open connections is measured.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool THREADS_ARE_CHEAP = false;
#else
constexpr bool THREADS_ARE_CHEAP = true;
#endif

// Connections accepted one after another; the listener's short backlog is never overrun, so no
// connect waits for a SYN to be sent again.
std::vector<RefCountedPtr<MySocket>> connectMany(TestServer& server, int n)
{
	std::vector<RefCountedPtr<MySocket>> clients;
	for(int i = 0; i < n; ++i)
	{
		clients.push_back(server.connectPlain());
		if(i % 4 == 3 && !server.shared_handler->counters.waitUntilLive(i + 1, TIMEOUT_S))
			throw quelm::Exception("the listener did not accept");
	}
	return clients;
}

TEST(WebServerLimits, StalledPostsAnnouncingTheLargestBodyHoldLittleMemory)
{
	TestServer server;
	{
		// Whatever a first connection and request allocate once is in the baseline.
		RefCountedPtr<SocketInterface> c = server.connect();
		writeString(*c, "POST /warm HTTP/1.1\r\nContent-Length: 3\r\n\r\na=b");
		std::string pending;
		ASSERT_EQ(readResponse(*c, pending, TIMEOUT_S).status_line, "HTTP/1.1 200 OK");
	}
	const long before_kib = residentKiB();

	std::vector<RefCountedPtr<MySocket>> clients = connectMany(server, 200);
	for(const RefCountedPtr<MySocket>& c : clients)
	{
		// A request answered: the worker runs and has its buffer.
		writeString(*c, "GET /first HTTP/1.1\r\n\r\n");
		std::string pending;
		ASSERT_EQ(readResponse(*c, pending, TIMEOUT_S).status_line, "HTTP/1.1 200 OK");
	}
	const long connected_kib = residentKiB();

	const std::string header = "POST /uploaded HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10000000\r\n\r\n";
	ASSERT_EQ(header.size(), 70u);
	for(const RefCountedPtr<MySocket>& c : clients)
		writeString(*c, header);
	ASSERT_TRUE(waitUntilServerHasReadAll(server.port, clients, 60.0));
	// A byte of body read after the header shows that each worker has dealt with the header.
	for(const RefCountedPtr<MySocket>& c : clients)
		writeString(*c, "a");
	ASSERT_TRUE(waitUntilServerHasReadAll(server.port, clients, 60.0));
	EXPECT_EQ(server.shared_handler->counters.live(), 200);

	const long stalled_kib = residentKiB();
	EXPECT_LT(stalled_kib - connected_kib, 10 * 1024)
	    << "the stalled uploads added " << stalled_kib - connected_kib << " KiB to their connections";
	if(THREADS_ARE_CHEAP)
	{
		EXPECT_LT(stalled_kib - before_kib, 10 * 1024)
		    << "200 stalled uploads added " << stalled_kib - before_kib << " KiB";
	}
	RecordProperty("connections_kib", std::to_string(connected_kib - before_kib));
	RecordProperty("uploads_kib", std::to_string(stalled_kib - connected_kib));

	for(const RefCountedPtr<MySocket>& c : clients)
		c->shutdownAndClose();
	clients.clear();
	EXPECT_TRUE(server.shared_handler->counters.waitUntilLive(0, 60.0));
}

TEST(WebServerLimits, PostOfTheLargestLengthIsServedAndOneByteMoreRefused)
{
	TestServer server;
	const std::string body = "a=" + std::string(10000000 - 2, 'x');
	{
		RefCountedPtr<SocketInterface> c = server.connect();
		writeString(*c, "POST /largest HTTP/1.1\r\nContent-Length: 10000000\r\n\r\n" + body);
		std::string pending;
		const Response r = readResponse(*c, pending, 120.0);
		EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
		EXPECT_TRUE(contains(r.body, "path=/largest\npost a=" + body.substr(2) + "\n")) << r.body.size();
	}
	RefCountedPtr<SocketInterface> c = server.connect();
	writeString(*c, "POST /larger HTTP/1.1\r\nContent-Length: 10000001\r\n\r\na=b");
	bool timed_out = true;
	EXPECT_EQ(readUntilClosed(*c, TIMEOUT_S, timed_out), "");
	EXPECT_FALSE(timed_out);
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t)
{
	return std::chrono::duration<double>(Clock::now() - t).count();
}

// The limit under test; the others are out of reach.
const double LIMIT_S = 2.5;
const double FAR_S = 1000.0;
// How long after its limit a connection may take to be closed on a loaded machine.
const double CLOSE_SLACK_S = 20.0;

web::WorkerTimeouts withShort(double web::WorkerTimeouts::*limit)
{
	web::WorkerTimeouts t{FAR_S, FAR_S, FAR_S, FAR_S};
	t.*limit = LIMIT_S;
	return t;
}

// Expects the server to close the connection without sending anything, and no sooner than
// LIMIT_S after `since`: a moment before the server's clock started, so a loaded machine can make
// the close only look later, never earlier.
void expectClosedAtTheLimit(SocketInterface& c, Clock::time_point since)
{
	bool timed_out = true;
	const std::string got = readUntilClosed(c, LIMIT_S + CLOSE_SLACK_S, timed_out);
	const double elapsed_s = secondsSince(since);
	EXPECT_FALSE(timed_out) << "still open after " << elapsed_s << " s";
	EXPECT_EQ(got, "");
	// The server's waits may end a microsecond early.
	EXPECT_GE(elapsed_s, LIMIT_S - 0.01) << "closed before its limit";
}

// Nothing has come: neither bytes nor the end of the connection.
bool isStillSilent(SocketInterface& c)
{
	return !c.isReadable(0.0);
}

class WebServerTimeouts : public ::testing::TestWithParam<bool>
{
protected:
	std::unique_ptr<TestServer> makeServer(const web::WorkerTimeouts& timeouts)
	{
		if(!GetParam()) return std::make_unique<TestServer>("", "", timeouts);
		const NetTest::TestCertificates& certs = NetTest::getTestCertificates();
		return std::make_unique<TestServer>(certs.server_cert, certs.server_key, timeouts);
	}
};

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, WebServerTimeouts, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

TEST_P(WebServerTimeouts, PartialHeaderIsClosedAtItsLimitCountedFromItsFirstByte)
{
	std::unique_ptr<TestServer> server = makeServer(withShort(&web::WorkerTimeouts::request_header_s));
	RefCountedPtr<SocketInterface> silent = server->connect();
	RefCountedPtr<SocketInterface> c = server->connect();
	// A request answered first: the limit is each request's own.
	EXPECT_EQ(readResponseTo(*c, "GET /first HTTP/1.1\r\n\r\n").status_line, "HTTP/1.1 200 OK");
	const Clock::time_point start = Clock::now();
	writeString(*c, "GET /partial HTTP/1.1\r\nHost: a");
	expectClosedAtTheLimit(*c, start);
	// A connection that has sent nothing has no header under way.
	EXPECT_TRUE(isStillSilent(*silent));
}

TEST_P(WebServerTimeouts, StalledBodyIsClosedAtItsLimit)
{
	std::unique_ptr<TestServer> server = makeServer(withShort(&web::WorkerTimeouts::body_pause_s));
	RefCountedPtr<SocketInterface> header_only = server->connect();
	writeString(*header_only, "POST /other HTTP/1.1\r\nContent-Le");
	RefCountedPtr<SocketInterface> c = server->connect();
	const Clock::time_point start = Clock::now();
	writeString(*c, "POST /stalled HTTP/1.1\r\nContent-Length: 10\r\n\r\na=");
	expectClosedAtTheLimit(*c, start);
	// The body limit is not the header's.
	EXPECT_TRUE(isStillSilent(*header_only));
}

TEST_P(WebServerTimeouts, IdleKeepAliveIsClosedAtItsLimit)
{
	std::unique_ptr<TestServer> server = makeServer(withShort(&web::WorkerTimeouts::keep_alive_idle_s));
	const Clock::time_point start = Clock::now();
	RefCountedPtr<SocketInterface> fresh = server->connect();
	RefCountedPtr<SocketInterface> in_header = server->connect();
	writeString(*in_header, "GET /partial HTTP/1.1\r\n");
	RefCountedPtr<SocketInterface> c = server->connect();
	const Clock::time_point request_sent = Clock::now();
	EXPECT_EQ(readResponseTo(*c, "GET /one HTTP/1.1\r\n\r\n").status_line, "HTTP/1.1 200 OK");
	expectClosedAtTheLimit(*c, request_sent);
	// A connection that never sent a byte is idle too; one inside a header is not.
	expectClosedAtTheLimit(*fresh, start);
	EXPECT_TRUE(isStillSilent(*in_header));
}

TEST(WebServerTimeoutsTLS, StalledHandshakeIsClosedAtItsLimitAndACompletedOneIsNot)
{
	const NetTest::TestCertificates& certs = NetTest::getTestCertificates();
	TestServer server(certs.server_cert, certs.server_key, withShort(&web::WorkerTimeouts::tls_handshake_s));
	RefCountedPtr<SocketInterface> completed = server.connect(); // handshake done
	const Clock::time_point start = Clock::now();
	RefCountedPtr<MySocket> silent = server.connectPlain();
	RefCountedPtr<MySocket> partial = server.connectPlain();
	// The first bytes of a ClientHello record that announces 512 bytes.
	writeString(*partial, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
	expectClosedAtTheLimit(*silent, start);
	expectClosedAtTheLimit(*partial, start);
	// The limit ended with the handshake: that connection is served well after it.
	ASSERT_GE(secondsSince(start), LIMIT_S);
	EXPECT_EQ(readResponseTo(*completed, "GET /late HTTP/1.1\r\n\r\n").status_line, "HTTP/1.1 200 OK");
}

TEST(WebServerTimeoutsPlain, HeaderTrickledAByteAtATimeIsClosedAtItsLimit)
{
	TestServer server("", "", withShort(&web::WorkerTimeouts::request_header_s));
	RefCountedPtr<SocketInterface> c = server.connect();
	const Clock::time_point start = Clock::now();
	writeString(*c, "GET /trickle HTTP/1.1\r\nX-Trickle: ");
	// Paced by the wait for the server's close: 20 bytes a second, for longer than the limit and
	// its slack together.
	const int max_bytes = 20 * (int)(LIMIT_S + CLOSE_SLACK_S + 10);
	int bytes_sent = 0;
	try
	{
		while(bytes_sent < max_bytes && !c->isReadable(0.05))
		{
			writeString(*c, "a");
			bytes_sent++;
		}
	}
	catch(MySocketExcep&)
	{
		// The server closed between two bytes.
	}
	EXPECT_LT(bytes_sent, max_bytes) << "the trickle kept the header open";
	EXPECT_GT(bytes_sent, 10);
	expectClosedAtTheLimit(*c, start);
}

TEST(WebServerTimeoutsPlain, BodyTrickledWithPausesShorterThanItsLimitArrivesWhole)
{
	// A header limit as short as the body's: the body's time is not the header's.
	web::WorkerTimeouts timeouts = withShort(&web::WorkerTimeouts::body_pause_s);
	timeouts.request_header_s = LIMIT_S;
	TestServer server("", "", timeouts);
	RefCountedPtr<SocketInterface> c = server.connect();
	const Clock::time_point start = Clock::now();
	const std::string body = "a=bcdefghi";
	writeString(*c, "POST /slow HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
	for(char b : body)
	{
		// A pause of a fifth of the limit, during which the server neither answers nor closes.
		EXPECT_FALSE(c->isReadable(LIMIT_S / 5));
		writeString(*c, std::string(1, b));
	}
	ASSERT_GT(secondsSince(start), 1.5 * LIMIT_S);
	std::string pending;
	const Response r = readResponse(*c, pending, TIMEOUT_S);
	EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
	EXPECT_TRUE(contains(r.body, "path=/slow\npost a=bcdefghi\n")) << r.body;
}

TEST(WebServerTimeoutsPlain, ConnectionCloseDrainEndsAtTheIdleLimit)
{
	TestServer server("", "", withShort(&web::WorkerTimeouts::keep_alive_idle_s));
	RefCountedPtr<SocketInterface> c = server.connect();
	const Clock::time_point start = Clock::now();
	EXPECT_EQ(readResponseTo(*c, "GET /last HTTP/1.1\r\nConnection: close\r\n\r\n").status_line, "HTTP/1.1 200 OK");
	// The server has shut its sending side and reads on; this client never closes its own.
	EXPECT_TRUE(server.shared_handler->counters.waitUntilLive(0, LIMIT_S + CLOSE_SLACK_S));
	EXPECT_GE(secondsSince(start), LIMIT_S - 0.01);
}

TEST(WebServerTimeoutsPlain, UpgradedConnectionHasNoTimeouts)
{
	TestServer server("", "", web::WorkerTimeouts{0.5, 0.5, 0.5, 0.5});
	RefCountedPtr<SocketInterface> c = server.connect();
	writeString(*c, "GET /websocket HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
	                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
	std::string got;
	while(!contains(got, "hello from handler") && c->isReadable(TIMEOUT_S))
	{
		char buf[512];
		const size_t n = c->readSomeBytes(buf, sizeof(buf));
		if(n == 0) break;
		got.append(buf, n);
	}
	ASSERT_TRUE(contains(got, "101 Switching Protocols")) << got;
	ASSERT_TRUE(contains(got, "hello from handler")) << got;
	// Six times every limit in silence: the handler still waits for its byte.
	EXPECT_FALSE(c->isReadable(3.0));
	EXPECT_EQ(server.shared_handler->counters.live(), 1);
	writeString(*c, "x");
	EXPECT_TRUE(server.shared_handler->counters.waitUntilLive(0, TIMEOUT_S));
}

} // namespace
