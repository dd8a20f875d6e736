/*
 * Exercises MySocket over real TCP connections on the loopback interface, with both ends in this
 * process. A typical test takes a connected pair from makeLoopbackPair or a listener from
 * makeListener, acts on one end, and checks what the other end sees or which text and kind the
 * exception carries. Calls that may block run on a second thread, and most of those are waited for
 * with a time limit so that a hang becomes a failure. The ports are chosen by the system and
 * handed out by makeListener.
 */
#include "networking/MySocket.h"
#include "networking/Networking.h"
#include "networking/tests/NetworkingTestSupport.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <thread>

using namespace NetTest;

namespace
{
// SetUp runs before each test, so networking is started even if an earlier test in the process
// destroyed it.
class MySocketTest : public ::testing::Test
{
protected:
	void SetUp() override { initNetworking(); }
};

std::vector<uint8_t> readRaw(MySocket& s, size_t n)
{
	// readData either fills the whole buffer or throws, so the result has exactly n bytes. It
	// shows the bytes as sent, whatever the byte order flag says.
	std::vector<uint8_t> v(n);
	s.readData(v.data(), n);
	return v;
}

// A port with nothing listening on it (just released by a listener).
int closedPort()
{
	int port = 0;
	// Binding and closing a listener yields a port on which a loopback connect is refused at once.
	// Nothing reserves the port afterwards, so use it soon.
	RefCountedPtr<MySocket> listener = makeListener(port);
	listener->shutdownAndClose();
	return port;
}

double secondsSince(std::chrono::steady_clock::time_point t)
{
	// The steady clock is not moved by changes to the system time, so the difference cannot go
	// negative.
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}
} // namespace

TEST_F(MySocketTest, NewSocketsStartInNetworkByteOrder)
{
	MySocket unconnected;
	EXPECT_TRUE(unconnected.use_network_byte_order);
	// Until a connect succeeds, the peer port is -1 and the peer address is the default 0.0.0.0.
	EXPECT_EQ(unconnected.getPeerPort(), -1);
	EXPECT_EQ(unconnected.getPeerAddress(), IPAddress());

	SocketPair pair = makeLoopbackPair();
	EXPECT_TRUE(pair.client->use_network_byte_order);
	EXPECT_TRUE(pair.server->use_network_byte_order);

	int port = 0;
	RefCountedPtr<MySocket> listener = makeListener(port);
	// This connects although nobody accepts, because the kernel completes the handshake for a
	// listening socket by itself.
	MySocket by_name("localhost", port);
	EXPECT_TRUE(by_name.use_network_byte_order);
	EXPECT_EQ(by_name.getPeerPort(), port);
}

TEST_F(MySocketTest, IntegersFollowTheByteOrderFlagButDataDoesNot)
{
	SocketPair pair = makeLoopbackPair();
	const uint8_t four[4] = {1, 2, 3, 4};
	struct Case
	{
		bool network_order;
		std::vector<uint8_t> expected;
	};
	// Both ends get the same flag in each round. 0x01020304 travels as 1 2 3 4 in network order
	// and as 4 3 2 1 otherwise, while the bytes given to writeData arrive unchanged in both
	// rounds.
	for(const Case& c : {Case{true, {1, 2, 3, 4}}, Case{false, {4, 3, 2, 1}}})
	{
		pair.client->use_network_byte_order = c.network_order;
		pair.server->use_network_byte_order = c.network_order;
		pair.client->writeUInt32(0x01020304);
		EXPECT_EQ(readRaw(*pair.server, 4), c.expected);
		pair.client->writeInt32(-2);
		EXPECT_EQ(pair.server->readInt32(), -2);
		pair.client->writeData(four, 4);
		EXPECT_EQ(readRaw(*pair.server, 4), std::vector<uint8_t>(four, four + 4));
		pair.client->writeData(c.expected.data(), 4);
		EXPECT_EQ(pair.server->readUInt32(), 0x01020304u);
		// The length prefix of a string goes through writeUInt32.
		pair.client->writeLengthPrefixedString("ab");
		const std::vector<uint8_t> prefix = readRaw(*pair.server, 4);
		// The length 2 is sent as 0 0 0 2 in network order and as 2 0 0 0 otherwise, so the byte
		// to look at is number 3 or number 0.
		EXPECT_EQ(prefix[c.network_order ? 3 : 0], 2);
		EXPECT_EQ(readRaw(*pair.server, 2), (std::vector<uint8_t>{'a', 'b'}));
	}
}

TEST_F(MySocketTest, EchoOfLargeBlock)
{
	SocketPair pair = makeLoopbackPair();
	// 3 MiB and 17 bytes cannot be counted on to pass in one send or receive, and the odd tail
	// leaves the last piece incomplete.
	const std::vector<uint8_t> data = patternBytes(3 * 1024 * 1024 + 17, 1);
	// The echo thread takes the whole block before it answers, so the client can finish writing
	// before it starts to read. Without a second thread the client's write could block for good
	// once the socket buffers are full.
	std::thread echo(
	    [&]
	    {
		    std::vector<uint8_t> buf(data.size());
		    pair.server->readData(buf.data(), buf.size());
		    pair.server->writeData(buf.data(), buf.size());
	    });
	pair.client->writeData(data.data(), data.size());
	std::vector<uint8_t> back(data.size());
	pair.client->readData(back.data(), back.size());
	echo.join();
	EXPECT_EQ(back, data);
}

TEST_F(MySocketTest, PeerClosingDuringFixedReadIsConnectionClosed)
{
	SocketPair pair = makeLoopbackPair();
	const uint8_t four[4] = {9, 8, 7, 6};
	pair.client->writeData(four, 4);
	pair.client->shutdownAndClose();
	uint8_t buf[10];
	try
	{
		// Only 4 of the 10 bytes will come. A fixed-size read must report that as an exception,
		// not as a short result.
		pair.server->readData(buf, 10);
		FAIL() << "expected MySocketExcep";
	}
	catch(MySocketExcep& e)
	{
		EXPECT_EQ(e.what(), "Connection Closed.");
		EXPECT_EQ(e.kind, MySocketExcep::ConnectionClosed);
	}
}

TEST_F(MySocketTest, ReadSomeBytesReturnsWhatCameThenZero)
{
	SocketPair pair = makeLoopbackPair();
	const uint8_t four[4] = {9, 8, 7, 6};
	pair.client->writeData(four, 4);
	pair.client->shutdownAndClose();
	uint8_t buf[10];
	// Data sent before the close is still delivered. This read takes what is there without waiting
	// for all 10 bytes.
	EXPECT_EQ(pair.server->readSomeBytes(buf, 10), 4u);
	EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), std::vector<uint8_t>(four, four + 4));
	// Here the end of the stream is the return value 0, where readData would throw.
	EXPECT_EQ(pair.server->readSomeBytes(buf, 10), 0u);
}

TEST_F(MySocketTest, ReadOfZeroBytesMakesNoCall)
{
	MySocket unconnected; // A receive on it would fail.
	// With a size of 0 the pointer is not used, so null is allowed, and even a socket that was
	// never connected does not throw.
	EXPECT_NO_THROW(unconnected.readData(nullptr, 0));
	uint8_t b;
	EXPECT_THROW(unconnected.readData(&b, 1), MySocketExcep);
}

TEST_F(MySocketTest, OperationsAfterShutdownAndCloseFailAsNotASocket)
{
	SocketPair pair = makeLoopbackPair();
	pair.server->shutdownAndClose();
	pair.server->shutdownAndClose(); // Nothing the second time.
	// A closed socket's handle is -1, so later operations cannot touch a descriptor number that
	// the system has since given to something else.
	EXPECT_EQ(pair.server->getSocketHandle(), -1);
	uint8_t b = 0;
	try
	{
		pair.server->writeData(&b, 1);
		FAIL() << "expected MySocketExcep";
	}
	catch(MySocketExcep& e)
	{
		EXPECT_EQ(e.what().rfind("write failed: ", 0), 0u) << e.what();
		EXPECT_EQ(e.kind, MySocketExcep::NotASocket);
	}
	EXPECT_THROW(pair.server->readSomeBytes(&b, 1), MySocketExcep);
	try
	{
		pair.server->isReadable(0);
		FAIL() << "expected MySocketExcep";
	}
	catch(MySocketExcep& e)
	{
		EXPECT_EQ(e.kind, MySocketExcep::NotASocket);
	}
	// The peer sees the end of the stream.
	EXPECT_EQ(pair.client->readSomeBytes(&b, 1), 0u);
}

TEST_F(MySocketTest, ConnectFailureShowsTheAddressAsResolved)
{
	const int port = closedPort();
	const std::string addr = "127.0.0.1:" + std::to_string(port);
	struct Case
	{
		std::string hostname;
		std::string expected_prefix;
	};
	// With a host name, the message shows the name and then the address in parentheses. With an
	// empty one, it shows the address alone.
	for(const Case& c : {Case{"myhost", "Could not connect to 'myhost' (" + addr + "): "},
	                     Case{"", "Could not connect to " + addr + ": "}})
	{
		MySocket s;
		try
		{
			s.connect(parseIP("127.0.0.1"), c.hostname, port);
			// ADD_FAILURE lets the loop go on to the second case, where FAIL would leave the test.
			ADD_FAILURE() << "expected MySocketExcep";
		}
		catch(MySocketExcep& e)
		{
			EXPECT_EQ(e.what().rfind(c.expected_prefix, 0), 0u) << e.what();
			EXPECT_NE(e.what().find("Connection refused"), std::string::npos) << e.what();
			EXPECT_EQ(e.kind, MySocketExcep::ConnectionFailed);
		}
		// A failed connect must not leave the port it tried behind as the peer port.
		EXPECT_EQ(s.getPeerPort(), -1);
	}
}

TEST_F(MySocketTest, ConnectByNameToClosedPort)
{
	const int port = closedPort();
	try
	{
		MySocket s("localhost", port);
		FAIL() << "expected MySocketExcep";
	}
	catch(MySocketExcep& e)
	{
		EXPECT_EQ(e.what().rfind("Could not connect to 'localhost' (", 0), 0u) << e.what();
		EXPECT_NE(e.what().find(":" + std::to_string(port) + "): "), std::string::npos) << e.what();
		EXPECT_EQ(e.kind, MySocketExcep::ConnectionFailed);
	}
}

TEST_F(MySocketTest, UnresolvableNameIsDNSLookupFailure)
{
	try
	{
		MySocket s("", 80);
		FAIL() << "expected MySocketExcep";
	}
	catch(MySocketExcep& e)
	{
		EXPECT_EQ(e.what().rfind("DNS Lookup failed: Failed to resolve hostname '': ", 0), 0u) << e.what();
		// A failed lookup has the kind Other, not ConnectionFailed, so the kind alone separates it
		// from a refused connection.
		EXPECT_EQ(e.kind, MySocketExcep::Other);
	}
}

TEST_F(MySocketTest, ListenerIsDualStack)
{
	int port = 0;
	RefCountedPtr<MySocket> listener = makeListener(port);

	MySocket v4;
	v4.connect(parseIP("127.0.0.1"), "", port);
	RefCountedPtr<MySocket> from_v4 = listener->acceptConnection();
	EXPECT_EQ(from_v4->getPeerAddress().version, 1u);
	EXPECT_EQ(from_v4->getPeerAddress().toString(), "::ffff:127.0.0.1");

	MySocket v6;
	v6.connect(parseIP("::1"), "", port);
	RefCountedPtr<MySocket> from_v6 = listener->acceptConnection();
	EXPECT_EQ(from_v6->getPeerAddress().toString(), "::1");

	// The accepted socket knows the client's port.
	sockaddr_storage local;
	// getsockname reads the length as the buffer's size and overwrites it, so it has to be set
	// before the call.
	socklen_t len = sizeof(local);
	ASSERT_EQ(getsockname(v6.getSocketHandle(), reinterpret_cast<sockaddr*>(&local), &len), 0);
	// The system chose the client's local port. It is in network byte order in the structure,
	// while getPeerPort gives host order.
	EXPECT_EQ(from_v6->getPeerPort(), ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port));
}

TEST_F(MySocketTest, BindingAPortInUseFails)
{
	int port = 0;
	RefCountedPtr<MySocket> listener = makeListener(port);
	MySocket second;
	try
	{
		// The first listener is still in scope and holds the port, which is what makes this bind
		// fail.
		second.bindAndListen(port, false);
		FAIL() << "expected MySocketExcep";
	}
	catch(MySocketExcep& e)
	{
		EXPECT_EQ(e.what().rfind("Failed to bind to address ", 0), 0u) << e.what();
		EXPECT_NE(e.what().find(", port " + std::to_string(port) + ": "), std::string::npos) << e.what();
		EXPECT_EQ(e.kind, MySocketExcep::Other);
	}
}

TEST_F(MySocketTest, IsReadableWaitsForDataOrTheEnd)
{
	SocketPair pair = makeLoopbackPair();
	const auto start = std::chrono::steady_clock::now();
	EXPECT_FALSE(pair.server->isReadable(0.05));
	// The bound is 5 ms below the requested 50 ms to allow for rounding in the timer.
	EXPECT_GE(secondsSince(start), 0.045);
	// A time-out of 0 asks for the present state and does not wait.
	EXPECT_FALSE(pair.server->isReadable(0));

	const uint8_t b = 5;
	pair.client->writeData(&b, 1);
	EXPECT_TRUE(pair.server->isReadable(5.0));
	uint8_t got = 0;
	pair.server->readData(&got, 1);
	EXPECT_EQ(got, 5);

	pair.client->shutdownWriting();
	// The end of the stream counts as readable because a read would return at once. A true result
	// therefore does not promise data, as the 0 from the next read shows.
	EXPECT_TRUE(pair.server->isReadable(5.0));
	EXPECT_EQ(pair.server->readSomeBytes(&got, 1), 0u);
	// After a half-close the other direction still works.
	pair.server->writeData(&b, 1);
	EXPECT_EQ(pair.client->readSomeBytes(&got, 1), 1u);
}

TEST_F(MySocketTest, WaitForPeerCloseDrainsUntilTheEnd)
{
	SocketPair pair = makeLoopbackPair();
	// The deadline: a wait that never ends fails its read instead of hanging the test.
	const timeval deadline = {30, 0};
	ASSERT_EQ(setsockopt(pair.server->getSocketHandle(), SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof(deadline)), 0);

	const std::vector<uint8_t> data = patternBytes(100000, 2);
	// Nobody reads during this write, so the kernel's socket buffers have to take all 100000
	// bytes. A much larger block could block here.
	pair.client->writeData(data.data(), data.size());
	pair.client->shutdownAndClose();
	EXPECT_NO_THROW(pair.server->waitForPeerClose());

	// Every byte was drained: the next read meets the end of the stream, not data.
	uint8_t b[16];
	EXPECT_EQ(pair.server->readSomeBytes(b, sizeof(b)), 0u);
}

TEST_F(MySocketTest, SocketOptionsReachTheKernel)
{
	SocketPair pair = makeLoopbackPair();
	const int fd = pair.client->getSocketHandle();
	auto getInt = [fd](int level, int name)
	{
		// Starting from -1 keeps a failed getsockopt from looking like an option that is off.
		int v = -1;
		socklen_t len = sizeof(v);
		EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
		return v;
	};
	pair.client->setTCPNoDelay(true);
	// A boolean option that is on may be reported as any nonzero value, so the test does not ask
	// for 1.
	EXPECT_NE(getInt(IPPROTO_TCP, TCP_NODELAY), 0);
	pair.client->setTCPNoDelay(false);
	EXPECT_EQ(getInt(IPPROTO_TCP, TCP_NODELAY), 0);

	pair.client->setKeepAlive(5.0f);
	EXPECT_NE(getInt(SOL_SOCKET, SO_KEEPALIVE), 0);
	// The 5.0 seconds become the idle time before the first probe, and later probes are expected 1
	// second apart.
	EXPECT_EQ(getInt(IPPROTO_TCP, TCP_KEEPIDLE), 5);
	EXPECT_EQ(getInt(IPPROTO_TCP, TCP_KEEPINTVL), 1);

	pair.client->setReuseAddress(true);
	EXPECT_NE(getInt(SOL_SOCKET, SO_REUSEADDR), 0);

	MySocket unconnected;
	try
	{
		// Setting an option on a socket that has no connection yet throws; the setting is not kept
		// for later.
		unconnected.setTCPNoDelay(true);
		FAIL() << "expected MySocketExcep";
	}
	catch(MySocketExcep& e)
	{
		EXPECT_EQ(e.what().rfind("setsockopt failed, error: ", 0), 0u) << e.what();
	}
}

TEST_F(MySocketTest, ReadSomeBytesIntoBufferChecksTheRange)
{
	SocketPair pair = makeLoopbackPair();
	std::vector<uint8_t> buf(8);
	// A count of 0 touches nothing, whatever the index.
	EXPECT_EQ(readSomeBytesIntoBuffer(*pair.server, buf, 1000, 0), 0u);
	// Index 4 plus 5 bytes is 9, one past the buffer's 8.
	EXPECT_THROW(readSomeBytesIntoBuffer(*pair.server, buf, 4, 5), quelm::Exception);
	// SIZE_MAX + 2 wraps round to 1, so a check that simply added index and count would let this
	// through.
	EXPECT_THROW(readSomeBytesIntoBuffer(*pair.server, buf, SIZE_MAX, 2), quelm::Exception);

	const uint8_t three[3] = {1, 2, 3};
	pair.client->writeData(three, 3);
	// Index 5 plus 3 bytes is exactly 8, the largest range that fits. The first five bytes must
	// stay zero.
	EXPECT_EQ(readSomeBytesIntoBuffer(*pair.server, buf, 5, 3), 3u);
	EXPECT_EQ(buf, (std::vector<uint8_t>{0, 0, 0, 0, 0, 1, 2, 3}));
}

// A thread blocked in accept, a read or isReadable is released by shutdownAndClose from another
// thread.
TEST_F(MySocketTest, ShutdownAndCloseReleasesBlockedCalls)
{
	{
		int port = 0;
		RefCountedPtr<MySocket> listener = makeListener(port);
		// A future from std::async waits for its thread when destroyed. It is declared after the
		// listener, so the thread has ended before the listener it refers to goes away, even when
		// an ASSERT returns early.
		auto blocked =
		    std::async(std::launch::async,
		               [&]
		               {
			               try
			               {
				               listener->acceptConnection();
				               return std::string("accepted");
			               }
			               catch(MySocketExcep& e)
			               {
				               return std::string(e.kind == MySocketExcep::NotASocket ? "not a socket" : "other kind");
			               }
		               });
		// Still running after 100 ms is taken to mean that the thread has reached the blocking
		// call. Closing earlier would test a call on a closed socket instead.
		EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
		listener->shutdownAndClose();
		ASSERT_EQ(blocked.wait_for(std::chrono::seconds(2)), std::future_status::ready);
		EXPECT_EQ(blocked.get(), "not a socket");
	}
	{
		SocketPair pair = makeLoopbackPair();
		auto blocked = std::async(std::launch::async,
		                          [&]
		                          {
			                          uint8_t buf[16];
			                          return pair.server->readSomeBytes(buf, sizeof(buf));
		                          });
		EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
		pair.server->shutdownAndClose();
		ASSERT_EQ(blocked.wait_for(std::chrono::seconds(2)), std::future_status::ready);
		// A read that is already waiting ends with 0, as at the end of a stream, while a waiting
		// accept throws NotASocket.
		EXPECT_EQ(blocked.get(), 0u);
	}
	{
		SocketPair pair = makeLoopbackPair();
		// The 30 seconds are far longer than the 2 seconds allowed below, so a result in time can
		// only come from the shutdown.
		auto blocked = std::async(std::launch::async, [&] { return pair.server->isReadable(30.0); });
		EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
		pair.server->shutdownAndClose();
		ASSERT_EQ(blocked.wait_for(std::chrono::seconds(2)), std::future_status::ready);
		EXPECT_TRUE(blocked.get());
	}
}

TEST_F(MySocketTest, DescriptorAbove1023Works)
{
	if(descriptorLimit() < 1600) GTEST_SKIP() << "the hard limit on open descriptors is below 1600 on this machine";
	int port = 0;
	RefCountedPtr<MySocket> listener = makeListener(port);
	// The filler comes after the listener and before the client. New descriptors take the lowest
	// free number, so both ends of the connection land at 1500 or above, beyond the 1024 that an
	// fd_set for select usually holds.
	DescriptorFiller filler(1500);
	RefCountedPtr<MySocket> client = new MySocket();
	client->connect(parseIP("127.0.0.1"), "", port);
	RefCountedPtr<MySocket> server = listener->acceptConnection();
	ASSERT_GE(client->getSocketHandle(), 1500);
	ASSERT_GE(server->getSocketHandle(), 1500);

	checkIntegerExchange(*client, *server);
}

// Connections opened one after another, each kept open, as fast as the acceptor serves them.
TEST_F(MySocketTest, TwoThousandConnectionsAreAllServed)
{
	// Both ends live in this process, so 2000 connections need 4000 descriptors. The other 200
	// cover the listener and whatever is already open.
	if(descriptorLimit() < 4200) GTEST_SKIP() << "the hard limit on open descriptors is below 4200 on this machine";
	constexpr int num_connections = 2000;
	int port = 0;
	RefCountedPtr<MySocket> listener = makeListener(port);

	std::vector<RefCountedPtr<MySocket>> accepted;
	auto acceptor = std::async(std::launch::async,
	                           [&]
	                           {
		                           for(int i = 0; i < num_connections; ++i)
		                           {
			                           RefCountedPtr<MySocket> s = listener->acceptConnection();
			                           // A silent client ends the loop after 10 seconds, and the
			                           // number returned tells how many connections were served
			                           // before it.
			                           if(!s->isReadable(10.0)) return i;
			                           s->writeUInt32(s->readUInt32() * 2);
			                           accepted.push_back(s);
		                           }
		                           return num_connections;
	                           });

	std::vector<RefCountedPtr<MySocket>> clients;
	int served = 0;
	try
	{
		for(int i = 0; i < num_connections; ++i)
		{
			RefCountedPtr<MySocket> c = new MySocket();
			c->connect(parseIP("127.0.0.1"), "", port);
			c->writeUInt32((uint32_t)i);
			// The reply is twice the number sent, so connection 1999 expects 3998. A reply meant
			// for another connection would not match.
			if(c->readUInt32() != (uint32_t)i * 2) break;
			clients.push_back(c);
			++served;
		}
	}
	catch(MySocketExcep& e)
	{
		ADD_FAILURE() << "connection " << served << ": " << e.what();
		// This releases the acceptor from acceptConnection; otherwise the wait below would run out
		// its 30 seconds.
		listener->shutdownAndClose();
	}
	ASSERT_EQ(acceptor.wait_for(std::chrono::seconds(30)), std::future_status::ready);
	EXPECT_EQ(acceptor.get(), num_connections);
	EXPECT_EQ(served, num_connections);
}

TEST_F(MySocketTest, PeerResetDuringLargeWriteFails)
{
	SocketPair pair = makeLoopbackPair();
	// 64 MiB is meant to be far more than the socket buffers take, so the writer is still blocked
	// when the reset comes.
	const std::vector<uint8_t> big = patternBytes(64 * 1024 * 1024, 3);
	auto writer = std::async(std::launch::async,
	                         [&]
	                         {
		                         try
		                         {
			                         pair.server->writeData(big.data(), big.size());
			                         return std::string("written");
		                         }
		                         catch(MySocketExcep& e)
		                         {
			                         // The kind is put into the text because the thread hands back
			                         // only a string. The last check looks for this suffix.
			                         return e.what() + (e.kind == MySocketExcep::Other ? "" : " (unexpected kind)");
		                         }
	                         });
	// Take some of it, so that the write is under way, then reset.
	uint8_t buf[65536];
	pair.client->readData(buf, sizeof(buf));
	// The linger setting has to be in place before the socket closes, since it decides whether the
	// close sends a reset or a normal end. Dropping the reference on the next line is what closes
	// it.
	setResetOnClose(pair.client->getSocketHandle());
	pair.client = nullptr;

	ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
	const std::string result = writer.get();
	EXPECT_EQ(result.rfind("write failed: ", 0), 0u) << result;
	EXPECT_EQ(result.find("unexpected kind"), std::string::npos) << result;
}
