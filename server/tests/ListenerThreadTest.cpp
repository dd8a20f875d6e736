// The client listener on port 0 with the test certificate and a test launcher: TLS on the first
// read, little-endian integers, keep-alive, accepting without waiting for data, failed handshakes,
// a refused launch, a busy port, and kill during the bind wait.
#include "server/ListenerThread.h"

#include "foundation/ThreadSet.h"
#include "networking/TLSConfig.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "server/tests/support/ConsoleCapture.h"
#include "website/ClientConnectionLauncher.h"

#include <gtest/gtest.h>

#include <tls.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <thread>
#include <vector>

namespace
{

// The tests start a listener on a thread of its own and watch two outputs: the sockets it hands to
// a test launcher and the lines it prints to the captured console. The launcher stores sockets
// under its mutex in launch order, and the test thread waits for them by index and then plays the
// server side of the connection. Console capture starts before the listener, so the bind messages
// are included. Checks on the last lines come after the threads have stopped, because the closing
// line is printed as the listener ends.
constexpr double TIMEOUT_S = 120; // generous: the machine may be loaded

// Keeps a reference to each accepted socket and reads nothing from it, so a connection's handshake
// stays pending until the test itself reads.
class TestLauncher : public ClientConnectionLauncher
{
public:
	void launchClientConnection(const RefCountedPtr<SocketInterface>& socket, const web::ParsedRequest*) override
	{
		std::lock_guard<std::mutex> lock(mutex);
		// Throws before the push, so a refused connection takes no index; the lock is released as
		// the exception leaves.
		if(refuse) throw quelm::Exception("Client connections are not served yet.");
		sockets.push_back(socket);
		cond.notify_all();
	}
	// The n-th connection launched (from 0), waiting for it; null when none came in time.
	RefCountedPtr<SocketInterface> waitForSocket(size_t n)
	{
		std::unique_lock<std::mutex> lock(mutex);
		// The predicate covers a socket that arrived before this call as well as spurious
		// wake-ups. With n = 1 the wait goes on while the vector holds 0 or 1 sockets.
		cond.wait_for(lock, std::chrono::duration<double>(TIMEOUT_S), [&] { return sockets.size() > n; });
		// The size is tested again because wait_for also returns when the time runs out.
		return sockets.size() > n ? sockets[n] : RefCountedPtr<SocketInterface>();
	}
	bool refuse = false; // guarded by mutex

	std::mutex mutex;
	std::condition_variable cond;
	std::vector<RefCountedPtr<SocketInterface>> sockets;
};

class ListenerThreadTest : public testing::Test
{
protected:
	void SetUp() override
	{
		NetTest::initNetworking();
		const NetTest::TestCertificates& certs = NetTest::getTestCertificates();
		// A fatal failure in SetUp keeps the test body from running, so no listener is started
		// without its certificate.
		ASSERT_EQ(tls_config_set_cert_file(tls_configuration.getConfig(), certs.server_cert.c_str()), 0);
		ASSERT_EQ(tls_config_set_key_file(tls_configuration.getConfig(), certs.server_key.c_str()), 0);
	}

	// A listener on port 0 with TLS; returns its port.
	int startListener()
	{
		// Port 0 lets the system pick a free port, so parallel runs do not collide. The local
		// reference is kept because the port can be asked for only after the thread has been
		// launched.
		RefCountedPtr<ListenerThread> listener = new ListenerThread(0, &launcher, tls_configuration.getConfig());
		threads.addAndLaunch(listener);
		return listener->getBoundPort(TIMEOUT_S);
	}

	RefCountedPtr<MySocket> connectPlain(int port)
	{
		RefCountedPtr<MySocket> s = new MySocket();
		s->connect(NetTest::parseIP("127.0.0.1"), "localhost", port);
		return s;
	}

	// The listener gets plain pointers to this configuration and to the launcher, so both must
	// outlive its thread.
	TLSConfig tls_configuration;
	TestLauncher launcher;
	ThreadSet threads; // declared last: stopped first
};

int intOption(int fd, int level, int name)
{
	// Starts at -1 so that a failed call cannot be mistaken for an option that is switched off.
	int value = -1;
	socklen_t len = sizeof(value);
	EXPECT_EQ(getsockopt(fd, level, name, &value, &len), 0);
	return value;
}

} // namespace

TEST_F(ListenerThreadTest, HandshakeHappensOnTheFirstReadAndIntegersAreLittleEndian)
{
	ConsoleCapture console;
	const int port = startListener();
	ASSERT_GT(port, 0);
	// The line names the port actually bound, not the 0 that was asked for.
	EXPECT_TRUE(console.waitForLine("ListenerThread: Successfully bound and listening on port " + std::to_string(port),
	                                TIMEOUT_S));

	// The client's constructor completes the handshake, which the server side only answers in
	// its first read: so the client runs on a thread of its own.
	std::promise<std::string> client_result;
	std::thread client(
	    [&]
	    {
		    try
		    {
			    RefCountedPtr<TLSSocket> tls =
			        NetTest::connectTLSClient(connectPlain(port), NetTest::getTestCertificates().ca_cert, "localhost");
			    // 0x12345678 with its lowest byte first; the server side must read these four
			    // bytes back as that number.
			    const uint8_t out[4] = {0x78, 0x56, 0x34, 0x12};
			    tls->writeData(out, 4);
			    uint8_t in[4];
			    tls->readData(in, 4);
			    // Both this path and the catch block set the promise, so the waiting test thread
			    // gets an answer whether or not the client succeeds.
			    client_result.set_value(std::string(reinterpret_cast<char*>(in), 4));
		    }
		    catch(quelm::Exception& e)
		    {
			    client_result.set_value("client failed: " + e.what());
		    }
	    });

	RefCountedPtr<SocketInterface> socket = launcher.waitForSocket(0);
	ASSERT_TRUE(socket.nonNull());
	auto* tls_socket = dynamic_cast<TLSSocket*>(socket.ptr());
	ASSERT_NE(tls_socket, nullptr);
	// Keep-alive is an option of the TCP socket beneath the TLS layer, so its handle is fetched
	// from there.
	const int fd = tls_socket->getPlainSocket()->getSocketHandle();
	EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
	EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);

	EXPECT_EQ(socket->readUInt32(), 0x12345678u); // the handshake completes here
	// Goes out as 04 03 02 01, the string the client thread hands back.
	socket->writeUInt32(0x01020304);
	socket->flush();
	std::future<std::string> result = client_result.get_future();
	ASSERT_EQ(result.wait_for(std::chrono::duration<double>(TIMEOUT_S)), std::future_status::ready);
	EXPECT_EQ(result.get(), std::string("\x04\x03\x02\x01", 4));
	client.join();
	// An IPv4 client shows up as an IPv4-mapped IPv6 address. Its port differs from run to run, so
	// only the start of the line is compared.
	EXPECT_TRUE(console.waitForLineStart("Client connected from [::ffff:127.0.0.1]:", TIMEOUT_S)) << console.text();

	threads.stopAllAndWait();
	const std::vector<std::string> lines = console.lines();
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines.back(), "ListenerThread terminating.");
	// kill makes the blocked accept fail; that failure is printed before the loop ends.
	EXPECT_NE(console.text().find("ListenerThread: caught exception: accept failed"), std::string::npos)
	    << console.text();
}

TEST_F(ListenerThreadTest, SilentClientDoesNotDelayTheNextAcceptAndFailedHandshakeLosesOnlyItsConnection)
{
	ConsoleCapture console;
	const int port = startListener();
	ASSERT_GT(port, 0);
	// The silent client connects first and so becomes socket 0, with the plain-text client as
	// socket 1. A listener that did the handshake inside its accept loop would block on the first
	// and not reach the second.
	RefCountedPtr<MySocket> silent = connectPlain(port);
	RefCountedPtr<MySocket> not_tls = connectPlain(port);
	const std::string plain_request = "GET / HTTP/1.0\r\n\r\n";
	not_tls->writeData(plain_request.data(), plain_request.size());

	RefCountedPtr<SocketInterface> silent_side = launcher.waitForSocket(0);
	RefCountedPtr<SocketInterface> not_tls_side = launcher.waitForSocket(1);
	ASSERT_TRUE(silent_side.nonNull() && not_tls_side.nonNull()) << "the second accept waited for data";

	// Plain bytes where a TLS hello belongs: that connection's first read fails.
	EXPECT_THROW(not_tls_side->readUInt32(), quelm::Exception);

	// A third client still gets through.
	std::promise<bool> done;
	std::thread client(
	    [&]
	    {
		    try
		    {
			    RefCountedPtr<TLSSocket> tls =
			        NetTest::connectTLSClient(connectPlain(port), NetTest::getTestCertificates().ca_cert, "localhost");
			    const uint8_t b[4] = {1, 0, 0, 0};
			    tls->writeData(b, 4);
			    done.set_value(true);
		    }
		    catch(quelm::Exception&)
		    {
			    done.set_value(false);
		    }
	    });
	// Index 2, because the connection whose handshake failed had already been launched and keeps
	// its place.
	RefCountedPtr<SocketInterface> third = launcher.waitForSocket(2);
	ASSERT_TRUE(third.nonNull());
	// This read also drives the server half of the handshake, which the client needs before it can
	// send 1, 0, 0, 0.
	EXPECT_EQ(third->readUInt32(), 1u);
	EXPECT_TRUE(done.get_future().get());
	client.join();
	threads.stopAllAndWait();
}

TEST_F(ListenerThreadTest, RefusedLaunchLosesOnlyThatConnection)
{
	ConsoleCapture console;
	{
		std::lock_guard<std::mutex> lock(launcher.mutex);
		launcher.refuse = true;
	}
	const int port = startListener();
	ASSERT_GT(port, 0);
	RefCountedPtr<MySocket> first = connectPlain(port);
	// The refusal must be seen before launches are allowed again. Otherwise the first client might
	// be accepted as socket 0, and the test would say nothing about carrying on after a refusal.
	ASSERT_TRUE(
	    console.waitForLine("ListenerThread: caught exception: Client connections are not served yet.", TIMEOUT_S));
	{
		std::lock_guard<std::mutex> lock(launcher.mutex);
		launcher.refuse = false;
	}
	RefCountedPtr<MySocket> second = connectPlain(port);
	// Socket 0 is the second client, since the refused one was not stored.
	EXPECT_TRUE(launcher.waitForSocket(0).nonNull());
	threads.stopAllAndWait();
}

TEST_F(ListenerThreadTest, TakenPortIsRetriedWithOneLinePerAttemptThenBound)
{
	ConsoleCapture console;
	int port = 0;
	// The port goes in as 0 and comes back as the one the blocker holds, which the listener is
	// then told to use.
	RefCountedPtr<MySocket> blocker = NetTest::makeListener(port);
	// The last argument is the wait between bind attempts in milliseconds, kept short so that
	// several failures fit in the test.
	RefCountedPtr<ListenerThread> listener = new ListenerThread(port, &launcher, tls_configuration.getConfig(), 20);
	threads.addAndLaunch(listener);
	ASSERT_TRUE(console.waitForLinesStarting("bindAndListen failed: ", 3, TIMEOUT_S)) << console.text();
	blocker = nullptr; // frees the port
	ASSERT_EQ(listener->getBoundPort(TIMEOUT_S), port);
	threads.stopAllAndWait();

	const std::vector<std::string> lines = console.lines();
	size_t failures = 0;
	// Records the position of the success line in the output, so that a failure line found after
	// it is an error.
	bool bound = false;
	for(const std::string& l : lines)
	{
		if(l.starts_with("bindAndListen failed: "))
		{
			EXPECT_FALSE(bound) << "a retry after the bind";
			EXPECT_NE(l.find("port " + std::to_string(port) + ": "), std::string::npos) << l;
			EXPECT_TRUE(l.ends_with(", waiting and retrying...")) << l;
			++failures;
		}
		if(l == "ListenerThread: Successfully bound and listening on port " + std::to_string(port)) bound = true;
	}
	EXPECT_TRUE(bound);
	EXPECT_GE(failures, 3u);
	EXPECT_EQ(lines.back(), "ListenerThread terminating.");
}

TEST_F(ListenerThreadTest, KillEndsTheBindWaitAtOnce)
{
	ConsoleCapture console;
	int port = 0;
	RefCountedPtr<MySocket> blocker = NetTest::makeListener(port);
	// An hour between attempts: only kill can end this wait in the test's time.
	threads.addAndLaunch(new ListenerThread(port, &launcher, tls_configuration.getConfig(), 3600 * 1000));
	ASSERT_TRUE(console.waitForLineStart("bindAndListen failed: ", TIMEOUT_S));
	std::future<void> stopped = std::async(std::launch::async, [&] { threads.stopAllAndWait(); });
	// The limit of 120 s is far below the 3600 s between attempts, so a future that is ready in
	// time means that kill interrupted the wait.
	ASSERT_EQ(stopped.wait_for(std::chrono::duration<double>(TIMEOUT_S)), std::future_status::ready);
	const std::vector<std::string> lines = console.lines();
	ASSERT_GE(lines.size(), 2u);
	EXPECT_EQ(lines[lines.size() - 2], "ListenerThread: Failed to bind and listen.");
	EXPECT_EQ(lines.back(), "ListenerThread terminating.");
}
