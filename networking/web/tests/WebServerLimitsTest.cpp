// The web server under clients that lie or stall: memory held for announced bodies, on loopback.
#include "networking/MySocket.h"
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

} // namespace
