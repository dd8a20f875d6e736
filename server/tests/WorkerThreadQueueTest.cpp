// The outgoing queue through the real worker: nothing queued before a connection joins its world
// is ever sent, and a client that stops reading is closed at the queue's cap and cleaned up while
// another client of the same world is still served.
#include "server/WorkerThread.h"

#include "foundation/BufferInStream.h"
#include "foundation/SocketBufferOutStream.h"
#include "foundation/StringUtils.h"
#include "server/ClientConnectionThread.h"
#include "server/ClientProtocolFraming.h"
#include "server/ClientProtocolMessages.h"
#include "server/tests/support/WorkerTestFixture.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace WorkerTest;

namespace
{

SocketBufferOutStream errorFrame(const std::string& text)
{
	SocketBufferOutStream out(/*use_host_byte_order=*/true);
	Protocol::writeMessage(out, ProtocolMsg::ErrorMessage{text}, Protocol::ServerProtocolVersion);
	return out;
}

// A frame of the largest length a client reads, of an id the test client skips.
SocketBufferOutStream largestFrame()
{
	SocketBufferOutStream out(true);
	out.buf.assign(Protocol::MaxMessageLength, 0xAB);
	const uint32_t header[2] = {3900, (uint32_t)Protocol::MaxMessageLength};
	std::memcpy(out.buf.data(), header, 8);
	return out;
}

// The avatar of the connection's UID, alive, in the root world: clean-up must mark it dead.
AvatarRef putOwnAvatar(Fixture& f, UID uid)
{
	AvatarRef own = new Avatar();
	own->uid = uid;
	own->state = Avatar::State_Alive;
	own->other_dirty = false;
	WorldStateLock lock(f.server.world_state->mutex);
	f.server.world_state->world_states[""]->avatars[uid] = own;
	return own;
}

std::vector<RefCountedPtr<WorkerThread>> workers(Server& server)
{
	std::vector<RefCountedPtr<WorkerThread>> all;
	Lock lock(server.client_worker_threads.mutex);
	for(const auto& t : server.client_worker_threads.threads)
		all.push_back(RefCountedPtr<WorkerThread>(dynamic_cast<WorkerThread*>(t.ptr())));
	return all;
}

} // namespace

TEST(WorkerThreadQueueTest, NothingQueuedBeforeTheWorldIsJoinedIsSent)
{
	// In the TLS handshake the client has not even started TLS; before the world name the
	// handshake is done and the worker waits for the name.
	for(bool tls_started : {false, true})
	{
		SCOPED_TRACE(tls_started ? "before the world name" : "in the TLS handshake");
		Fixture f;
		NetTest::SocketPair pair = NetTest::makeLoopbackPair();
		f.server.launchClientConnection(f.tls_server.accept(pair.server), nullptr);
		std::unique_ptr<ProtocolTestClient> client;
		if(tls_started)
			client = std::make_unique<ProtocolTestClient>(
			    NetTest::connectTLSClient(pair.client, NetTest::getTestCertificates().ca_cert, "localhost"),
			    Protocol::ServerProtocolVersion, Protocol::ConnectionTypeWorldUpdates);

		RefCountedPtr<WorkerThread> worker;
		ASSERT_TRUE(waitUntil([&] { return (worker = f.onlyWorker()).nonNull(); }));
		enqueuePacketToAllClients(errorFrame("early, to all"), f.server);
		worker->enqueueDataToSend(errorFrame("early, to this one"));
		EXPECT_EQ(worker->queuedByteCount(), 0u);

		if(!tls_started)
			client = std::make_unique<ProtocolTestClient>(
			    NetTest::connectTLSClient(pair.client, NetTest::getTestCertificates().ca_cert, "localhost"),
			    Protocol::ServerProtocolVersion, Protocol::ConnectionTypeWorldUpdates);
		sendWorldName(client->getSocket(), "");
		EXPECT_NE(readAvatarUID(client->getSocket()), INVALID_UID);
		EXPECT_EQ(readFrameIds(client->getSocket(), 9),
		          (std::vector<uint32_t>{9000, 3700, 1005, 1005, 3100, 3100, 3100, 3901, 3901}));

		// After the join the queue works, and the early bytes are not in front of what it sends.
		worker->enqueueDataToSend(errorFrame("after joining"));
		EXPECT_EQ(client->waitFor<ProtocolMsg::ErrorMessage>(TIMEOUT_S).text, "after joining");
		EXPECT_TRUE(client->skipped_ids.empty());
	}
}

TEST(WorkerThreadQueueTest, ClientThatStopsReadingIsClosedAtTheCapWhileAnotherIsServed)
{
	Fixture f;
	auto stalled = f.connectClient();
	sendWorldName(stalled->getSocket(), "");
	const UID stalled_uid = readAvatarUID(stalled->getSocket());
	readFrameIds(stalled->getSocket(), 9);
	RefCountedPtr<WorkerThread> stalled_worker;
	ASSERT_TRUE(waitUntil([&] { return (stalled_worker = f.onlyWorker()).nonNull(); }));

	auto reader = f.connectClient();
	sendWorldName(reader->getSocket(), "");
	readAvatarUID(reader->getSocket());
	readFrameIds(reader->getSocket(), 9);
	RefCountedPtr<WorkerThread> reader_worker;
	ASSERT_TRUE(waitUntil(
	    [&]
	    {
		    for(const auto& w : workers(f.server))
			    if(w.ptr() != stalled_worker.ptr()) reader_worker = w;
		    return reader_worker.nonNull();
	    }));
	const AvatarRef stalled_avatar = putOwnAvatar(f, stalled_uid);

	// The reading client takes everything until the final 7002, on its own thread.
	std::string reader_result;
	std::thread reader_thread(
	    [&]
	    {
		    try
		    {
			    reader_result = reader->waitFor<ProtocolMsg::ErrorMessage>(5 * TIMEOUT_S).text;
		    }
		    catch(quelm::Exception& e)
		    {
			    reader_result = "failed: " + e.what();
		    }
	    });
	// On a failed assertion the reader is cut off, so that its thread ends at once.
	struct JoinOnExit
	{
		std::function<void()> f;
		~JoinOnExit() { f(); }
	} join_on_exit{[&]
	               {
		               if(!reader_thread.joinable()) return;
		               reader->getSocket().shutdownAndClose();
		               reader_thread.join();
	               }};

	// Broadcasts until the stalled client's queue passes the cap. The reading client's queue is
	// kept well below it, so a slow machine cannot close that one too.
	const SocketBufferOutStream big = largestFrame();
	size_t sent = 0;
	const size_t max_frames = 4 * MaxClientOutgoingBytes / Protocol::MaxMessageLength;
	while(!stalled_worker->killedForQueueCap() && sent < max_frames)
	{
		ASSERT_TRUE(waitUntil([&] { return reader_worker->queuedByteCount() < MaxClientOutgoingBytes / 4; }));
		enqueuePacketToAllClients(big, f.server);
		++sent;
	}
	ASSERT_TRUE(stalled_worker->killedForQueueCap()) << sent << " frames";
	EXPECT_GE(sent * Protocol::MaxMessageLength, MaxClientOutgoingBytes);
	EXPECT_EQ(stalled_worker->queuedByteCount(), 0u);

	// The stalled worker cleans up as after a socket error; the other stays.
	EXPECT_TRUE(f.console.waitForLineStart("ClientConnectionThread: client ", TIMEOUT_S));
	EXPECT_TRUE(f.console.waitForLine(
	    "Server::clientDisconnected(): worker_thread: 0x" +
	        StringUtils::formatUInt64Hex((uint64_t)(uintptr_t) static_cast<MessageableThread*>(stalled_worker.ptr())),
	    TIMEOUT_S));
	ASSERT_TRUE(waitUntil([&] { return f.server.client_worker_threads.threadCount() == 1; }));
	EXPECT_EQ(workers(f.server).at(0).ptr(), reader_worker.ptr());
	{
		WorldStateLock lock(f.server.world_state->mutex);
		EXPECT_EQ(stalled_avatar->state, (uint32_t)Avatar::State_Dead);
		EXPECT_TRUE(stalled_avatar->other_dirty);
	}
	bool cap_line_found = false;
	for(const std::string& line : f.console.lines())
		if(line.rfind("ClientConnectionThread: client ", 0) == 0)
			cap_line_found = line.ends_with(" has not read its last 67108864 B of data, closing its connection.");
	EXPECT_TRUE(cap_line_found);

	// The reading client got every broadcast, then what is queued for it now.
	reader_worker->enqueueDataToSend(errorFrame("still served"));
	reader_thread.join();
	EXPECT_EQ(reader_result, "still served");
	EXPECT_EQ(reader->skipped_ids, std::vector<uint32_t>(sent, 3900));
}
