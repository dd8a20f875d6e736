/*
 * Exercises UDPSocket against an ordinary IPv4 datagram socket on loopback. The fixture gives each
 * of its tests a bound UDPSocket and a raw client; datagrams go from the client into readPacket,
 * and replies from sendPacket come back through recv. Several tests preset the sender outputs,
 * because a return of 0 can mean an empty datagram, no datagram or a dropped one, and only the
 * outputs tell them apart. The last test uses no fixture, as it stops Networking before
 * constructing a socket.
 */
#include "networking/UDPSocket.h"
#include "networking/MySocket.h"
#include "networking/Networking.h"
#include "networking/tests/NetworkingTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

using namespace NetTest;

namespace
{
class UDPSocketTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Must come first: the UDPSocket constructor throws while networking is not started.
		initNetworking();
		udp = new UDPSocket();
		// Port 0 lets the system pick a free port, which getLocalPort then reports.
		udp->bindToPort(0, false);
		port = udp->getLocalPort();
		client_fd = socket(AF_INET, SOCK_DGRAM, 0);
		ASSERT_GE(client_fd, 0);
		sockaddr_in local = {};
		local.sin_family = AF_INET;
		local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		// Binding with sin_port still 0 fixes the client's port before anything is sent, so tests
		// can compare it with the reported sender port.
		ASSERT_EQ(bind(client_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
		socklen_t len = sizeof(local);
		ASSERT_EQ(getsockname(client_fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
		client_port = ntohs(local.sin_port);
	}
	void TearDown() override
	{
		// gtest runs TearDown even after a fatal failure in SetUp, when client_fd may still be -1.
		if(client_fd >= 0) close(client_fd);
	}

	// Sends from the IPv4 client to the UDP socket over 127.0.0.1.
	void sendFromClient(const std::vector<uint8_t>& data)
	{
		sockaddr_in to = {};
		to.sin_family = AF_INET;
		to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		to.sin_port = htons((uint16_t)port);
		// An ASSERT here leaves only this helper; the calling test goes on.
		ASSERT_EQ(sendto(client_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
		          (ssize_t)data.size());
	}

	RefCountedPtr<UDPSocket> udp;
	int port = 0;
	int client_fd = -1;
	int client_port = 0;
};
} // namespace

TEST_F(UDPSocketTest, IPv4SenderAppearsMappedAndGetsTheReply)
{
	sendFromClient({1, 2, 3, 4, 5});
	uint8_t buf[4096];
	IPAddress sender;
	int sender_port = 0;
	ASSERT_EQ(udp->readPacket(buf, sizeof(buf), sender, sender_port), 5);
	EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
	EXPECT_EQ(sender.version, 1u);
	EXPECT_EQ(sender.toString(), "::ffff:127.0.0.1");
	EXPECT_EQ(sender_port, client_port);

	// The two replies differ in length, 3 and 2 bytes, so each recv below shows which send it
	// belongs to.
	const uint8_t reply[3] = {9, 8, 7};
	udp->sendPacket(reply, 3, sender, sender_port);
	// Also to the plain IPv4 form of the address.
	udp->sendPacket(reply, 2, parseIP("127.0.0.1"), client_port);
	uint8_t got[16];
	ASSERT_EQ(recv(client_fd, got, sizeof(got), 0), 3);
	EXPECT_EQ(std::vector<uint8_t>(got, got + 3), (std::vector<uint8_t>{9, 8, 7}));
	ASSERT_EQ(recv(client_fd, got, sizeof(got), 0), 2);
}

TEST_F(UDPSocketTest, EmptyDatagramIsSentAndReceived)
{
	sendFromClient({});
	uint8_t buf[16];
	IPAddress sender;
	// No port can be -5, so the check below proves that readPacket filled in the sender although
	// it returned 0.
	int sender_port = -5;
	EXPECT_EQ(udp->readPacket(buf, sizeof(buf), sender, sender_port), 0);
	EXPECT_EQ(sender_port, client_port);

	udp->sendPacket(buf, 0, sender, sender_port);
	uint8_t got[16];
	// On a datagram socket a recv result of 0 is an empty datagram, not a closed peer.
	EXPECT_EQ(recv(client_fd, got, sizeof(got), 0), 0);
}

TEST_F(UDPSocketTest, WouldBlockReturnsZeroAndLeavesTheOutputs)
{
	// A receive time-out makes recvfrom report EAGAIN, the would-block result.
	timeval tv = {0, 20000};
	// The socket's descriptor is private: find it by its bound port.
	int fd = -1;
	// Unused descriptor numbers fail in getsockname and are passed over. The family test excludes
	// the IPv4 client, and the type test excludes a TCP socket that happens to have the same port
	// number.
	for(int i = 0; i < 4096 && fd < 0; ++i)
	{
		sockaddr_storage addr;
		socklen_t len = sizeof(addr);
		int type = 0;
		socklen_t type_len = sizeof(type);
		if(getsockname(i, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.ss_family == AF_INET6 &&
		   getsockopt(i, SOL_SOCKET, SO_TYPE, &type, &type_len) == 0 && type == SOCK_DGRAM &&
		   ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port) == port)
			fd = i;
	}
	ASSERT_GE(fd, 0);
	// 20000 microseconds: the read below gives up after about 20 ms instead of blocking for good.
	ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), 0);

	uint8_t buf[16];
	IPAddress sender = parseIP("10.9.8.7");
	int sender_port = 4321;
	EXPECT_EQ(udp->readPacket(buf, sizeof(buf), sender, sender_port), 0);
	EXPECT_EQ(sender.toString(), "10.9.8.7");
	EXPECT_EQ(sender_port, 4321);
}

TEST_F(UDPSocketTest, OversizedDatagramIsDroppedNotCut)
{
	// 100 bytes cannot fit the 50-byte buffer below. The read returns 0 and leaves sender_port at
	// 4321, and the 2-byte datagram behind it is still delivered.
	sendFromClient(patternBytes(100, 1));
	sendFromClient({5, 6});
	uint8_t buf[50];
	IPAddress sender = parseIP("10.9.8.7");
	int sender_port = 4321;
	EXPECT_EQ(udp->readPacket(buf, sizeof(buf), sender, sender_port), 0);
	EXPECT_EQ(sender_port, 4321);
	// The next datagram is whole.
	EXPECT_EQ(udp->readPacket(buf, sizeof(buf), sender, sender_port), 2);
	EXPECT_EQ(buf[0], 5);
	EXPECT_EQ(sender_port, client_port);
}

TEST_F(UDPSocketTest, CloseSocketReleasesABlockedReceive)
{
	// launch::async forces a real thread; a deferred task would run only inside get(), and
	// wait_for would never report a time-out.
	auto blocked =
	    std::async(std::launch::async,
	               [&]
	               {
		               uint8_t buf[64];
		               IPAddress sender;
		               int sender_port = 0;
		               try
		               {
			               udp->readPacket(buf, sizeof(buf), sender, sender_port);
			               return std::string("returned");
		               }
		               catch(MySocketExcep& e)
		               {
			               return e.what() + (e.kind == MySocketExcep::NotASocket ? "" : " (unexpected kind)");
		               }
	               });
	// A time-out is the wanted result: no datagram was sent, so readPacket must not have come back
	// yet.
	EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
	udp->closeSocket();
	ASSERT_EQ(blocked.wait_for(std::chrono::seconds(2)), std::future_status::ready);
	const std::string result = blocked.get();
	// rfind with position 0 matches only at the start; the system's own error text after the
	// prefix is left open.
	EXPECT_EQ(result.rfind("error while reading from UDP socket: ", 0), 0u) << result;
	EXPECT_EQ(result.find("unexpected kind"), std::string::npos) << result;

	udp->closeSocket(); // Nothing the second time.
	uint8_t b = 0;
	EXPECT_THROW(udp->sendPacket(&b, 1, parseIP("127.0.0.1"), client_port), MySocketExcep);
	udp = nullptr; // The destructor after closeSocket does nothing more.
}

TEST_F(UDPSocketTest, BindingAPortInUseFails)
{
	RefCountedPtr<UDPSocket> second = new UDPSocket();
	try
	{
		// The fixture's socket still holds this port.
		second->bindToPort(port, false);
		FAIL() << "expected MySocketExcep";
	}
	catch(MySocketExcep& e)
	{
		EXPECT_EQ(e.what().rfind("Failed to bind to address ", 0), 0u) << e.what();
		EXPECT_NE(e.what().find(", port " + std::to_string(port) + ": "), std::string::npos) << e.what();
	}
}

TEST(UDPSocketNetworkingTest, NeedsNetworkingStarted)
{
	initNetworking();
	Networking::destroy();
	try
	{
		UDPSocket s;
		// Not FAIL, which would return at once and skip the Networking::init below.
		ADD_FAILURE() << "expected MySocketExcep";
	}
	catch(MySocketExcep& e)
	{
		EXPECT_EQ(e.what(), "Networking not inited or destroyed.");
		EXPECT_EQ(e.kind, MySocketExcep::Other);
	}
	// Starts networking again for tests that run later in the same process.
	Networking::init();
}
