// The UDP relay with real datagrams on loopback: clients on 127.0.0.1, 127.0.0.2 and ::1, each
// registered through the Server's table and a real type-2 packet.
#include "server/UDPHandlerThread.h"

#include "networking/tests/NetworkingTestSupport.h"
#include "server/Server.h"
#include "server/tests/support/ConsoleCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// This is an upper bound for waiting, not a pause: each wait that uses it returns as soon as its
// event arrives, so only a failing test takes this long.
constexpr double TIMEOUT_S = 120;

// A client's UDP socket bound to one loopback address, so that the relay sees that address.
class UDPClient
{
public:
	UDPClient(const std::string& address, int server_port_) : v6(address.find(':') != std::string::npos)
	{
		fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
		EXPECT_GE(fd, 0);
		// Port 0 makes the kernel pick a free port; getsockname() reads it back below, because the
		// tests compare it with the port the server stored.
		sockaddr_storage a = sockAddr(address, 0);
		EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), addrLen()), 0) << address;
		socklen_t len = sizeof(a);
		getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
		port =
		    ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
		server = sockAddr(v6 ? "::1" : "127.0.0.1", server_port_);
	}
	~UDPClient() { close(fd); }

	void send(const std::string& bytes)
	{
		EXPECT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&server), addrLen()),
		          (ssize_t)bytes.size());
	}
	// The next datagram, or "[nothing]" when none came within the deadline.
	std::string receive()
	{
		pollfd p = {fd, POLLIN, 0};
		if(poll(&p, 1, (int)(TIMEOUT_S * 1000)) != 1) return "[nothing]";
		// Must stay larger than the longest test datagram, as recv() cuts off what does not fit.
		// The longest is 4 + 12 + 1 + 1000 = 1017 bytes.
		char buf[5000];
		const ssize_t n = recv(fd, buf, sizeof(buf), 0);
		return n < 0 ? "[error]" : std::string(buf, (size_t)n);
	}

	int port = 0;

private:
	sockaddr_storage sockAddr(const std::string& address, int p) const
	{
		sockaddr_storage a;
		std::memset(&a, 0, sizeof(a));
		if(v6)
		{
			auto* s6 = reinterpret_cast<sockaddr_in6*>(&a);
			s6->sin6_family = AF_INET6;
			inet_pton(AF_INET6, address.c_str(), &s6->sin6_addr);
			s6->sin6_port = htons((uint16_t)p);
		}
		else
		{
			auto* s4 = reinterpret_cast<sockaddr_in*>(&a);
			s4->sin_family = AF_INET;
			inet_pton(AF_INET, address.c_str(), &s4->sin_addr);
			s4->sin_port = htons((uint16_t)p);
		}
		return a;
	}
	socklen_t addrLen() const { return v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

	bool v6;
	int fd = -1;
	sockaddr_storage server;
};

// The type goes into the first four bytes in the machine's own byte order, and the rest follows
// unchanged, zero bytes included.
std::string packet(uint32_t type, const std::string& rest)
{
	std::string p(4, '\0');
	std::memcpy(p.data(), &type, 4);
	return p + rest;
}

// Builds 12 bytes: type 2 in bytes 0 to 3, then the UID copied over the eight zero bytes that
// start at offset 4.
std::string registration(UID uid)
{
	std::string p = packet(2, std::string(8, '\0'));
	std::memcpy(p.data() + 4, &uid, 8);
	return p;
}

// Stand-ins for the client workers: the table only uses their addresses.
class IdleThread : public MessageableThread
{
public:
	void threadMain() override {}
};

class UDPHandlerThreadTest : public testing::Test
{
protected:
	void SetUp() override
	{
		NetTest::initNetworking();
		relay = new UDPHandlerThread(&server, 0);
		server.udp_handler_threads.addAndLaunch(relay);
		// The relay binds in its own thread, so the port has to be waited for before a client can
		// be pointed at it.
		port = relay->getBoundPort(TIMEOUT_S);
		ASSERT_GT(port, 0);
		clients.push_back(std::make_unique<UDPClient>("127.0.0.1", port));
		clients.push_back(std::make_unique<UDPClient>("127.0.0.2", port));
		clients.push_back(std::make_unique<UDPClient>("::1", port));
		const char* tcp_addresses[] = {"127.0.0.1", "::ffff:127.0.0.2", "::1"};
		for(size_t i = 0; i < 3; ++i)
			registerClient(i, tcp_addresses[i]);
	}
	// The relay holds a pointer to the server, so its thread has to end before the fixture's
	// members are destroyed.
	void TearDown() override { server.udp_handler_threads.stopAllAndWait(); }

	// The table entry comes first, then the datagram that fills in its port, then the wait for the
	// log line. The expected line count grows with each call for a client, so registering again
	// waits for a second line instead of accepting the first.
	void registerClient(size_t i, const std::string& tcp_address)
	{
		server.clientUDPPortOpen(&workers[i], NetTest::parseIP(tcp_address), 100 + i);
		clients[i]->send(registration(100 + i));
		ASSERT_TRUE(console.waitForLinesStarting("Server::clientUDPPortBecameKnown(): client with client_avatar_uid " +
		                                             std::to_string(100 + i) + ",",
		                                         ++registrations[i], TIMEOUT_S));
	}

	// Every client's next datagram.
	void expectAllReceive(const std::string& bytes)
	{
		for(size_t i = 0; i < clients.size(); ++i)
			EXPECT_EQ(clients[i]->receive(), bytes) << "client " << i;
	}

	// Declared before the server, so it is built earlier and destroyed later than everything that
	// may still print.
	ConsoleCapture console;
	Server server;
	RefCountedPtr<UDPHandlerThread> relay;
	int port = -1;
	// The first three stand for the clients; the fourth is the key of the unreachable entry in the
	// failing-destination test.
	IdleThread workers[4];
	size_t registrations[3] = {0, 0, 0};
	std::vector<std::unique_ptr<UDPClient>> clients;
};

} // namespace

TEST_F(UDPHandlerThreadTest, EveryRegisteredClientGetsEveryPacketItsOwnIncluded)
{
	for(size_t sender = 0; sender < clients.size(); ++sender)
	{
		// The text is followed by a zero byte and 1000 bytes of 0x80, 0x81 or 0x82, so a relay
		// that handled the payload as a string would alter it.
		std::string p = packet(1, "voice from " + std::to_string(sender));
		p.push_back('\0');
		p += std::string(1000, (char)(0x80 + sender));
		clients[sender]->send(p);
		expectAllReceive(p);
	}
}

TEST_F(UDPHandlerThreadTest, JunkAndUnregisteredSendersAreNotRelayed)
{
	UDPClient stranger("127.0.0.1", port); // the registered address, another port
	stranger.send(packet(1, "from a stranger"));
	// Three bytes cannot even hold the four-byte type.
	clients[0]->send("abc");
	clients[0]->send(packet(2, std::string(7, 'x'))); // 11 bytes
	clients[0]->send(packet(7, "unknown type"));
	clients[0]->send(packet(1, "marker"));
	// Datagrams from one socket are handled in order: the marker is the first to come through.
	expectAllReceive(packet(1, "marker"));
}

TEST_F(UDPHandlerThreadTest, RegistrationFromAnotherAddressChangesNothing)
{
	int port_before;
	{
		Lock lock(server.mutex);
		port_before = server.client_udp_info[&workers[0]].udp_port;
	}
	clients[1]->send(registration(100)); // client 0's UID, from client 1's address
	clients[0]->send(packet(1, "marker"));
	// Client 0 gets the marker only if the table still holds its own port.
	expectAllReceive(packet(1, "marker"));
	Lock lock(server.mutex);
	EXPECT_EQ(server.client_udp_info[&workers[0]].udp_port, port_before);
	EXPECT_EQ(port_before, clients[0]->port);
}

TEST_F(UDPHandlerThreadTest, DisconnectedClientGetsNothingMore)
{
	server.clientDisconnected(&workers[1]);
	clients[0]->send(packet(1, "after the disconnect"));
	EXPECT_EQ(clients[0]->receive(), packet(1, "after the disconnect"));
	EXPECT_EQ(clients[2]->receive(), packet(1, "after the disconnect"));

	registerClient(1, "::ffff:127.0.0.2");
	clients[0]->send(packet(1, "after the return"));
	// A datagram sent during the absence would be queued ahead of this one in the socket, so a
	// single receive() proves both points without waiting for a timeout.
	EXPECT_EQ(clients[1]->receive(), packet(1, "after the return")) << "got the packet sent while it was away";
}

TEST_F(UDPHandlerThreadTest, FailingDestinationGivesOneLineAndTheOthersGetEverything)
{
	{
		Lock lock(server.mutex);
		ClientUDPInfo unreachable;
		unreachable.ip_addr = NetTest::parseIP("::ffff:127.255.255.255"); // sendto fails: EACCES
		unreachable.client_avatar_uid = 999;
		unreachable.udp_port = 9;
		// The entry is written directly, as no test socket registers from this address. The
		// changed flag is set under the same lock, so the relay cannot see one without the other.
		server.client_udp_info[&workers[3]] = unreachable;
		server.client_udp_info_changed = true;
	}
	for(int i = 0; i < 5; ++i)
	{
		clients[i % 3]->send(packet(1, "packet " + std::to_string(i)));
		expectAllReceive(packet(1, "packet " + std::to_string(i)));
	}
	const std::vector<std::string> lines = console.lines();
	size_t failure_lines = 0;
	for(const std::string& l : lines)
		if(l.starts_with("UDPHandlerThread: sending to ::ffff:127.255.255.255, port 9 failed: "))
		{
			++failure_lines;
			EXPECT_NE(l.find("Permission denied"), std::string::npos) << l;
		}
	// Five packets go out and each meets the bad destination, yet a single line is expected.
	EXPECT_EQ(failure_lines, 1u) << console.text();
}

TEST_F(UDPHandlerThreadTest, KillEndsItWithin2Seconds)
{
	// Stopping runs in a second thread so that the two-second limit can be measured from here. The
	// wait() below then makes sure that the last console line is read after the stop has finished.
	std::future<void> stopped = std::async(std::launch::async, [&] { server.udp_handler_threads.stopAllAndWait(); });
	EXPECT_EQ(stopped.wait_for(std::chrono::seconds(2)), std::future_status::ready);
	stopped.wait();
	EXPECT_EQ(console.lines().back(), "UDPHandlerThread: terminating.");
}
