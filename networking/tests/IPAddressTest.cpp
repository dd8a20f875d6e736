/*
 * Checks address values and process-wide networking state against fixed results. The address tests
 * build their inputs with parseIP, then compare the text, the raw bytes, the socket address
 * conversions in both directions and the public-unicast decision. The networking tests look up
 * names and check what starting and stopping networking does to sockets, descriptor limits and
 * SIGPIPE. They call NetTest::initNetworking first, because that state is shared by the whole
 * process and one of them destroys it.
 */
#include "networking/IPAddress.h"
#include "networking/MySocket.h"
#include "networking/Networking.h"
#include "networking/tests/NetworkingTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstring>

using NetTest::parseIP;

TEST(IPAddressTest, TextWithPortFollowsTheVersion)
{
	struct Case
	{
		const char* address;
		int port;
		const char* expected;
	};
	// The address version decides the brackets, so a mapped IPv4 address gets them too. The port
	// is printed as given: -1 gives "[::1]:-1" and 0 is not left out.
	const Case cases[] = {
	    {"127.0.0.1", 7600, "127.0.0.1:7600"},
	    {"::1", 443, "[::1]:443"},
	    {"::ffff:10.0.0.5", 443, "[::ffff:10.0.0.5]:443"},
	    {"::1", -1, "[::1]:-1"},
	    {"2001:db8::1", 65535, "[2001:db8::1]:65535"},
	    {"192.0.2.1", 0, "192.0.2.1:0"},
	};
	for(const Case& c : cases)
		EXPECT_EQ(parseIP(c.address).toStringWithPort(c.port), c.expected) << c.address;
}

TEST(IPAddressTest, DefaultIsIPv4Zero)
{
	const IPAddress a;
	EXPECT_EQ(a.version, 0u);
	EXPECT_EQ(a.toString(), "0.0.0.0");
}

TEST(IPAddressTest, IPv4AddressFillsTheFirstFourBytes)
{
	const IPAddress a = parseIP("10.1.2.3");
	EXPECT_EQ(a.version, 0u);
	// All 16 bytes are compared, so the 12 bytes that an IPv4 address does not use have to be zero
	// as well.
	const uint8_t expected[16] = {10, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	EXPECT_EQ(std::memcmp(a.address, expected, 16), 0);
}

TEST(IPAddressTest, IPv6SockAddrOfIPv4IsMapped)
{
	sockaddr_storage storage;
	// The 0xAB fill makes bytes that the conversion leaves alone show up in the comparisons below.
	std::memset(&storage, 0xAB, sizeof(storage));
	parseIP("10.1.2.3").fillIPv6SockAddr(7600, storage);
	const sockaddr_in6* a6 = reinterpret_cast<const sockaddr_in6*>(&storage);
	EXPECT_EQ(a6->sin6_family, AF_INET6);
	EXPECT_EQ(ntohs(a6->sin6_port), 7600);
	const uint8_t expected[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x0A, 0x01, 0x02, 0x03};
	EXPECT_EQ(std::memcmp(&a6->sin6_addr, expected, 16), 0);
	// The rest of the storage is zeroed.
	const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&storage);
	for(size_t i = sizeof(sockaddr_in6); i < sizeof(storage); ++i)
		ASSERT_EQ(bytes[i], 0) << i;
}

TEST(IPAddressTest, SockAddrKeepsTheFamily)
{
	sockaddr_storage storage;
	// The returned length is that of the structure for the address's own family, not of the larger
	// sockaddr_storage.
	EXPECT_EQ(parseIP("198.51.100.7").fillSockAddr(5000, storage), (socklen_t)sizeof(sockaddr_in));
	const sockaddr_in* a4 = reinterpret_cast<const sockaddr_in*>(&storage);
	EXPECT_EQ(a4->sin_family, AF_INET);
	EXPECT_EQ(ntohs(a4->sin_port), 5000);
	EXPECT_EQ(IPAddress::fromSockAddr(reinterpret_cast<const sockaddr*>(&storage)), parseIP("198.51.100.7"));

	EXPECT_EQ(parseIP("2001:db8::1").fillSockAddr(443, storage), (socklen_t)sizeof(sockaddr_in6));
	const sockaddr_in6* a6 = reinterpret_cast<const sockaddr_in6*>(&storage);
	EXPECT_EQ(a6->sin6_family, AF_INET6);
	EXPECT_EQ(ntohs(a6->sin6_port), 443);
	EXPECT_EQ(IPAddress::fromSockAddr(reinterpret_cast<const sockaddr*>(&storage)).toString(), "2001:db8::1");
}

TEST(IPAddressTest, MappedAddressStaysIPv6)
{
	// A mapped address is not folded into IPv4, so it compares unequal to the same host written as
	// 192.0.2.1.
	const IPAddress a = parseIP("::ffff:192.0.2.1");
	EXPECT_EQ(a.version, 1u);
	EXPECT_EQ(a.toString(), "::ffff:192.0.2.1");
	EXPECT_NE(a, parseIP("192.0.2.1"));
}

TEST(NetworkingTest, LookupOfLocalhostGivesLoopback)
{
	NetTest::initNetworking();
	const std::vector<IPAddress> addresses = Networking::doDNSLookup("localhost");
	ASSERT_FALSE(addresses.empty());
	// Which loopback addresses come back depends on the machine's resolver, so either family is
	// accepted.
	for(const IPAddress& a : addresses)
		EXPECT_TRUE(a.toString() == "127.0.0.1" || a.toString() == "::1") << a.toString();
}

TEST(NetworkingTest, LookupFailureNamesTheHost)
{
	NetTest::initNetworking();
	// The empty name fails inside the resolver without asking a name server.
	try
	{
		Networking::doDNSLookup("");
		FAIL() << "expected NetworkingExcep";
	}
	catch(NetworkingExcep& e)
	{
		// rfind with position 0 is a starts-with test. The resolver's own wording follows the
		// prefix and differs between systems, so only its presence is checked.
		EXPECT_EQ(e.what().rfind("Failed to resolve hostname '': ", 0), 0u) << e.what();
		EXPECT_GT(e.what().size(), std::string("Failed to resolve hostname '': ").size());
	}
}

TEST(NetworkingTest, SocketsNeedNetworkingStarted)
{
	NetTest::initNetworking();
	Networking::destroy();
	EXPECT_FALSE(Networking::isInited());
	try
	{
		MySocket s("localhost", 1);
		// ADD_FAILURE carries on where FAIL would return and skip the init call that restarts
		// networking below.
		ADD_FAILURE() << "expected MySocketExcep";
	}
	catch(MySocketExcep& e)
	{
		EXPECT_EQ(e.what(), "Networking not inited or destroyed.");
		EXPECT_EQ(e.kind, MySocketExcep::Other);
	}
	// The default constructor does not check.
	EXPECT_NO_THROW(MySocket());
	Networking::init();
	EXPECT_TRUE(Networking::isInited());
}

TEST(NetworkingTest, InitRaisesTheDescriptorLimitAndIgnoresSIGPIPE)
{
	NetTest::initNetworking();
	rlimit original;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
	// Start from a fresh login's state, a low soft limit and SIGPIPE not ignored, so that init has
	// both to do whatever this process started with.
	constexpr rlim_t low_limit = 64;
	if(original.rlim_max != RLIM_INFINITY && original.rlim_max <= low_limit)
		GTEST_SKIP() << "the hard descriptor limit " << original.rlim_max << " leaves nothing to raise";
	rlimit lowered = original;
	// Only the soft limit is lowered, because an unprivileged process cannot raise a hard limit
	// again.
	lowered.rlim_cur = low_limit;
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
	signal(SIGPIPE, SIG_DFL);

	// Networking is already started here, so init has to apply both settings on a repeated call
	// too.
	Networking::init();
	rlimit lim;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
	EXPECT_EQ(lim.rlim_max, original.rlim_max);
	if(original.rlim_max == RLIM_INFINITY)
		EXPECT_GT(lim.rlim_cur, low_limit) << "an unlimited hard limit still gets a large soft limit";
	else
		EXPECT_EQ(lim.rlim_cur, original.rlim_max);
	// The limit goes back before the signal checks, whose ASSERT could end the test early.
	setrlimit(RLIMIT_NOFILE, &original);

	struct sigaction action;
	ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
	EXPECT_EQ(action.sa_handler, SIG_IGN);
}

TEST(IPAddressTest, PublicUnicastAddresses)
{
	const struct
	{
		const char* address;
		bool is_public;
	} cases[] = {
	    {"8.8.8.8", true},
	    {"1.1.1.1", true},
	    {"198.51.100.7", true},
	    {"172.32.0.1", true},
	    {"100.128.0.1", true},
	    {"223.255.255.255", true},
	    {"2001:db8::1", true},
	    {"2606:4700::1111", true},
	    {"0.0.0.0", false},
	    {"0.1.2.3", false},
	    {"127.0.0.1", false},
	    {"127.255.0.9", false},
	    {"10.0.0.1", false},
	    {"172.16.0.1", false},
	    {"172.31.255.255", false},
	    {"192.168.1.1", false},
	    {"169.254.169.254", false},
	    {"100.64.0.1", false},
	    {"100.127.255.255", false},
	    {"224.0.0.1", false},
	    {"239.255.255.250", false},
	    {"240.0.0.1", false},
	    {"255.255.255.255", false},
	    {"::", false},
	    {"::1", false},
	    {"::ffff:127.0.0.1", false},
	    {"::ffff:8.8.8.8", false},
	    {"::8.8.8.8", false},
	    {"fe80::1", false},
	    {"febf::1", false},
	    {"fec0::1", false},
	    {"fc00::1", false},
	    {"fdff:ffff::1", false},
	    {"ff02::1", false},
	};
	for(const auto& c : cases)
		EXPECT_EQ(isPublicUnicastAddress(parseIP(c.address)), c.is_public) << c.address;
}
