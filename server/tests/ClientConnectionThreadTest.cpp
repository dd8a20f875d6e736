// The outgoing queue of a client connection: bytes only after joining a world, and a client that
// never reads is cut off at the cap while the others keep receiving.
#include "server/ClientConnectionThread.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/SocketBufferOutStream.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "server/Server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace
{

// A worker's sending half: writes whatever is queued to its socket until killed or the write fails.
class SendingConnection : public ClientConnectionThread
{
public:
	explicit SendingConnection(const RefCountedPtr<SocketInterface>& s) : ClientConnectionThread(s) {}
	void threadMain() override
	{
		std::vector<uint8_t> buf;
		try
		{
			while(quit_flag == 0)
			{
				buf.clear();
				takeQueuedBytes(buf);
				if(!buf.empty())
					socket->writeData(buf.data(), buf.size());
				else
				{
					RefCountedPtr<ThreadMessage> m;
					if(queue.dequeueWithTimeout(0.01, m) && m.isType<KillThreadMessage>()) break;
				}
			}
		}
		catch(quelm::Exception&)
		{
			// As on a socket error: the worker cleans up and ends.
		}
		ended = true;
	}
	std::atomic<bool> ended{false};
};

} // namespace

TEST(ClientConnectionThreadTest, BytesAreQueuedOnlyAfterJoiningAWorld)
{
	RefCountedPtr<SendingConnection> c = new SendingConnection(nullptr);
	std::string name = "unchanged";
	EXPECT_FALSE(c->getWorldName(name));
	EXPECT_EQ(name, "unchanged");
	c->enqueueDataToSend(std::string("dropped"));
	EXPECT_EQ(c->queuedByteCount(), 0u);

	c->setWorldName("bob");
	ASSERT_TRUE(c->getWorldName(name));
	EXPECT_EQ(name, "bob");
	c->enqueueDataToSend(std::string("ab"));
	SocketBufferOutStream packet(true);
	packet.buf = {'c', 'd'};
	c->enqueueDataToSend(packet);
	std::vector<uint8_t> out = {'x'};
	c->takeQueuedBytes(out);
	EXPECT_EQ(std::string(out.begin(), out.end()), "xabcd");
	EXPECT_EQ(c->queuedByteCount(), 0u);
}

TEST(ClientConnectionThreadTest, ClientThatNeverReadsIsKilledAtTheCapAndTheOthersKeepReceiving)
{
	NetTest::initNetworking();
	Server server;
	NetTest::SocketPair stuck = NetTest::makeLoopbackPair();   // the client side never reads
	NetTest::SocketPair reading = NetTest::makeLoopbackPair(); // the client side reads everything
	RefCountedPtr<SendingConnection> stuck_conn = new SendingConnection(stuck.server);
	RefCountedPtr<SendingConnection> reading_conn = new SendingConnection(reading.server);
	stuck_conn->setWorldName("");
	reading_conn->setWorldName("");
	server.client_worker_threads.addAndLaunch(stuck_conn);
	server.client_worker_threads.addAndLaunch(reading_conn);

	std::mutex received_mutex;
	std::condition_variable received_cond;
	uint64_t received = 0; // guarded by received_mutex
	std::thread reader(
	    [&]
	    {
		    std::vector<uint8_t> buf(1 << 16);
		    try
		    {
			    while(size_t n = reading.client->readSomeBytes(buf.data(), buf.size()))
			    {
				    std::lock_guard<std::mutex> l(received_mutex);
				    received += n;
				    received_cond.notify_all();
			    }
		    }
		    catch(quelm::Exception&)
		    {
		    }
	    });

	SocketBufferOutStream packet(true);
	packet.buf.assign(4 * 1024 * 1024, 0x5A);
	const std::string peer = stuck.server->getPeerAddress().toStringWithPort(stuck.server->getPeerPort());

	testing::internal::CaptureStdout();
	uint64_t sent = 0;
	size_t most_queued = 0;
	// 64 MiB in the queue plus what the socket buffers hold: well under 64 chunks of 4 MiB.
	for(int i = 0; i < 64 && !stuck_conn->killedForQueueCap(); ++i)
	{
		enqueuePacketToAllClients(packet, server);
		sent += packet.buf.size();
		most_queued = std::max(most_queued, stuck_conn->queuedByteCount());
	}
	ASSERT_TRUE(stuck_conn->killedForQueueCap());
	EXPECT_LE(most_queued, MaxClientOutgoingBytes);
	EXPECT_EQ(stuck_conn->queuedByteCount(), 0u) << "the queue is freed at once";
	stuck_conn->join(); // the kill ends the blocked write
	EXPECT_TRUE(stuck_conn->ended);
	EXPECT_EQ(server.client_worker_threads.threadCount(), 1u);
	stuck_conn->enqueueDataToSend(packet);
	EXPECT_EQ(stuck_conn->queuedByteCount(), 0u) << "nothing more is queued";

	// The other connection keeps receiving, everything.
	enqueuePacketToAllClients(packet, server);
	sent += packet.buf.size();
	{
		std::unique_lock<std::mutex> l(received_mutex);
		received_cond.wait_for(l, std::chrono::seconds(120), [&] { return received >= sent; });
		EXPECT_EQ(received, sent);
	}
	const std::string console = testing::internal::GetCapturedStdout();
	EXPECT_FALSE(reading_conn->killedForQueueCap());
	EXPECT_NE(console.find("ClientConnectionThread: client " + peer +
	                       " has not read its last 67108864 B of data, "
	                       "closing its connection.\n"),
	          std::string::npos)
	    << console;

	server.client_worker_threads.stopAllAndWait();
	reading.client->shutdownAndClose();
	reader.join();
}
