// The client worker over the real TLS test client: the set-up sends in order, world names, cookie
// log-in, protocol violations, ignored known ids and clean-up on every path.
#include "server/WorkerThread.h"

#include "foundation/BufferInStream.h"
#include "foundation/Clock.h"
#include "foundation/SocketBufferOutStream.h"
#include "networking/MySocket.h"
#include "networking/TLSSocket.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "server/ClientProtocolFraming.h"
#include "server/ClientProtocolMessages.h"
#include "server/Server.h"
#include "server/tests/support/ConsoleCapture.h"
#include "server/tests/support/ProtocolTestClient.h"
#include "server/tests/support/WorkerTestFixture.h"
#include "world/WebSession.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

using namespace WorkerTest;

TEST(WorkerThreadTest, SetUpSendsTheWorldInOrder)
{
	struct Case
	{
		uint32_t version;
		bool admin_message;
		std::vector<uint32_t> expected;
	};
	// The frames for version 39: time sync, world settings, two avatars and three parcels. Version
	// 40 adds two chunk frames at the end, and an admin message goes in straight after the time
	// sync.
	const std::vector<uint32_t> base = {9000, 3700, 1005, 1005, 3100, 3100, 3100};
	for(const Case& c :
	    {Case{40, false, {9000, 3700, 1005, 1005, 3100, 3100, 3100, 3901, 3901}},
	     Case{40, true, {9000, 7010, 3700, 1005, 1005, 3100, 3100, 3100, 3901, 3901}}, Case{39, false, base}})
	{
		Fixture f;
		if(c.admin_message)
		{
			WorldStateLock lock(f.server.world_state->mutex);
			f.server.world_state->server_admin_message = "maintenance at noon";
		}
		auto client = f.connectClient(c.version);
		sendWorldName(client->getSocket(), "");
		const uint64_t uid = readAvatarUID(client->getSocket());
		EXPECT_NE(uid, INVALID_UID);
		// Reads just as many frames as are expected, so a surplus frame would go unnoticed here;
		// the marker below is what catches it.
		EXPECT_EQ(readFrameIds(client->getSocket(), c.expected.size()), c.expected) << c.version;

		// Nothing more came: the next frame is one queued after set-up.
		RefCountedPtr<WorkerThread> worker;
		// Polls for the worker and keeps a reference to it, so the object stays valid while the
		// marker is queued.
		ASSERT_TRUE(waitUntil([&] { return (worker = f.onlyWorker()).nonNull(); }));
		SocketBufferOutStream marker(true);
		Protocol::writeMessage(marker, ProtocolMsg::ErrorMessage{"marker"}, c.version);
		worker->enqueueDataToSend(marker);
		EXPECT_EQ(readFrameIds(client->getSocket(), 1), std::vector<uint32_t>{7002});

		// Clean-up after a close: the avatar put in the world under the connection's UID dies.
		AvatarRef own = new Avatar();
		own->uid = uid;
		// Starts alive and not dirty, so both changes checked after the close must come from the
		// clean-up.
		own->state = Avatar::State_Alive;
		own->other_dirty = false;
		{
			WorldStateLock lock(f.server.world_state->mutex);
			f.server.world_state->world_states[""]->avatars[uid] = own;
		}
		client.reset();
		// The avatar may be checked only after the worker has gone, because the clean-up is part
		// of the worker's ending.
		ASSERT_TRUE(f.workersGone());
		WorldStateLock lock(f.server.world_state->mutex);
		EXPECT_EQ(own->state, (uint32_t)Avatar::State_Dead);
		EXPECT_TRUE(own->other_dirty);
		EXPECT_EQ(f.server.client_udp_info.size(), 0u);
	}
}

TEST(WorkerThreadTest, WorldNames)
{
	struct Case
	{
		std::string name;
		bool joins;
		std::string log_line;
	};
	// The long name is refused for its length and not for being unknown, which the log line tells
	// apart: the 1001 characters never get as far as the world lookup.
	for(const Case& c :
	    {Case{"", true, ""}, Case{"bob", true, ""},
	     Case{"nobody", false, "WorkerThread: quelm::Exception: Invalid world name 'nobody'."},
	     Case{std::string(1001, 'a'), false, "WorkerThread: quelm::Exception: String length too long (length=1001)"}})
	{
		Fixture f;
		auto client = f.connectClient();
		sendWorldName(client->getSocket(), c.name);
		if(c.joins)
		{
			readAvatarUID(client->getSocket());
			// Two frames are enough to show that set-up is under way, and the number does not
			// depend on what the chosen world contains.
			readFrameIds(client->getSocket(), 2);
			WorldStateLock lock(f.server.world_state->mutex);
			// The count comes before the operator[] lookup below, which would itself add a missing
			// entry and hide the failure.
			EXPECT_EQ(f.server.world_state->world_states.count(c.name), 1u) << c.name;
			EXPECT_TRUE(f.server.world_state->world_states[c.name].nonNull());
		}
		else
		{
			// Just the first ten characters are printed, which keeps the 1001-character case
			// readable.
			EXPECT_TRUE(closesWithNothingSent(client->getSocket())) << c.name.substr(0, 10);
			EXPECT_TRUE(f.console.waitForLine(c.log_line, TIMEOUT_S));
			EXPECT_TRUE(f.workersGone());
			WorldStateLock lock(f.server.world_state->mutex);
			// A refused name must not leave an empty world behind in the store; count checks this
			// without inserting one.
			EXPECT_EQ(f.server.world_state->world_states.count(c.name), 0u);
		}
	}
}

TEST(WorkerThreadTest, CookieLogIn)
{
	const std::string key = WebSession::generateRandomKey();
	struct Case
	{
		std::string what;
		std::vector<std::pair<std::string, std::string>> cookies;
		bool user_exists;
		bool logs_in;
	};
	// The hash under which the session is stored. One case below sends this value as the cookie,
	// to show that knowing the stored form is not enough to log in.
	const std::string stored = WebSession::hashKey(key);
	// The first cookie named exactly site-b decides: other names before it are passed over, but a
	// bad site-b is not made good by a valid one behind it. A failed log-in does not close the
	// connection, which goes on without a user.
	for(const Case& c :
	    {Case{"live session", {{"other", "x"}, {"site-b", key}}, true, true},
	     Case{"unknown key", {{"site-b", "nope"}}, true, false},
	     Case{"valid key behind an unknown first site-b", {{"site-b", "nope"}, {"site-b", key}}, true, false},
	     Case{"user gone", {{"site-b", key}}, false, false},
	     Case{"stored hash as the cookie", {{"site-b", stored}}, true, false},
	     Case{"name differs in case", {{"Site-b", key}}, true, false}})
	{
		Fixture f;
		{
			WorldStateLock lock(f.server.world_state->mutex);
			WebSessionRef session = new WebSession();
			session->id = stored;
			session->user_id = 1;
			f.server.world_state->user_web_sessions[stored] = session;
			// The session stays in the store while its user is removed, so the key is still found
			// but leads to nobody.
			if(!c.user_exists) f.server.world_state->user_id_to_users.erase(1);
		}
		web::ParsedRequest request;
		for(const auto& [k, v] : c.cookies)
			request.cookies.push_back(web::FormField{k, web::UntrustedString(v)});
		request.headers.push_back(web::HeaderField{"Cookie", "dangles after the hand-over"});
		auto client = f.connectClient(Protocol::ServerProtocolVersion, Protocol::ConnectionTypeWorldUpdates, &request);
		sendWorldName(client->getSocket(), "");
		readAvatarUID(client->getSocket());
		BufferInStream m;
		// The first frame tells the two outcomes apart: 8003 comes before the time sync after a
		// log-in, and otherwise the time sync itself is first.
		const uint32_t first = Protocol::readMessage(client->getSocket(), m);
		if(c.logs_in)
		{
			ASSERT_EQ(first, 8003u) << c.what;
			ProtocolMsg::LoggedInMessage logged_in;
			logged_in.read(m, Protocol::ServerProtocolVersion);
			EXPECT_EQ(logged_in.user_id, 1u);
			EXPECT_EQ(logged_in.username, "bob");
			EXPECT_EQ(logged_in.user_flags, 6u);
			EXPECT_EQ(Protocol::readMessage(client->getSocket(), m), 9000u);
		}
		else
			EXPECT_EQ(first, 9000u) << c.what;
	}
}

TEST(WorkerThreadTest, ViolationsCloseWithNothingSent)
{
	// Builds a little-endian header with zero bytes behind it. Lengths outside 8 to 100 get the 8
	// header bytes alone, so for 7 and 1000001 the worker has to refuse on the header, without
	// waiting for a body. Id 3900 becomes 3C 0F 00 00.
	auto frame = [](uint32_t id, uint32_t length)
	{
		std::vector<uint8_t> b(length >= 8 && length <= 100 ? length : 8, 0);
		for(int i = 0; i < 4; ++i)
			b[i] = uint8_t(id >> (8 * i)), b[4 + i] = uint8_t(length >> (8 * i));
		return b;
	};
	struct Case
	{
		std::string what;
		bool set_up_first;
		std::vector<uint8_t> bytes; // sent after set-up, or instead of the handshake
		std::string log_line;
	};
	// The lengths lie one step outside the accepted range at either end. They use the known id
	// 3900, so the size alone is at fault, while 9999 comes with a valid length.
	for(const Case& c :
	    {Case{"length 7", true, frame(3900, 7), "WorkerThread: quelm::Exception: Invalid message size: 7"},
	     Case{"length 1000001", true, frame(3900, 1000001),
	          "WorkerThread: quelm::Exception: Invalid message size: 1000001"},
	     Case{"id 9999", true, frame(9999, 8), "WorkerThread: quelm::Exception: Unknown message id: 9999"}})
	{
		Fixture f;
		auto client = f.connectClient();
		sendWorldName(client->getSocket(), "");
		readAvatarUID(client->getSocket());
		// Drains the nine set-up frames (time sync, settings, two avatars, three parcels, two
		// chunks), so that any byte read later would be a reply to the violation.
		readFrameIds(client->getSocket(), 9);
		client->sendBytes(c.bytes);
		EXPECT_TRUE(closesWithNothingSent(client->getSocket())) << c.what;
		EXPECT_TRUE(f.console.waitForLine(c.log_line, TIMEOUT_S)) << c.what;
		EXPECT_TRUE(f.workersGone());
	}

	// The wrong hello, a connection type the table lacks, plain bytes on the TLS port.
	{
		Fixture f;
		// A bare TLS socket is used so that the test can write the first four bytes itself.
		RefCountedPtr<TLSSocket> s = f.connect();
		Protocol::writeUInt32(*s, 0x50F04947);
		s->flush();
		EXPECT_TRUE(closesWithNothingSent(*s));
		EXPECT_TRUE(f.console.waitForLineStart("WorkerThread: quelm::Exception: ", TIMEOUT_S));
		EXPECT_TRUE(f.workersGone());
	}
	{
		Fixture f;
		RefCountedPtr<TLSSocket> s = f.connect();
		// The client's constructor does the handshake, so the refusal appears as an exception from
		// it; an empty text would mean that the type was accepted.
		EXPECT_NE(NetTest::exceptionText([&] { ProtocolTestClient(s, 40, 503); }), "");
		EXPECT_TRUE(f.console.waitForLineStart("WorkerThread: quelm::Exception: ", TIMEOUT_S));
		EXPECT_TRUE(f.workersGone());
	}
	{
		Fixture f;
		NetTest::SocketPair pair = NetTest::makeLoopbackPair();
		// The accepted socket is handed over before any TLS bytes exist, so the failure happens in
		// the worker and is logged there, as a socket error instead of a protocol exception.
		f.server.launchClientConnection(f.tls_server.accept(pair.server), nullptr);
		const std::string plain = "GET / HTTP/1.1\r\n\r\n";
		// The bytes begin what would be a long TLS record, so the end of the stream ends the wait.
		pair.client->writeData(plain.data(), plain.size());
		pair.client->shutdownWriting();
		EXPECT_TRUE(f.console.waitForLineStart("WorkerThread: Socket error: ", TIMEOUT_S));
		EXPECT_TRUE(f.workersGone());
	}
}

TEST(WorkerThreadTest, KnownIdsAtTheLengthLimitsAreReadAndIgnored)
{
	Fixture f;
	auto client = f.connectClient();
	sendWorldName(client->getSocket(), "");
	readAvatarUID(client->getSocket());
	readFrameIds(client->getSocket(), 9);
	// The smallest and largest lengths that are accepted: a bare header, and 1000000 bytes in
	// total, of which 999992 are body.
	for(uint32_t length : {8u, 1000000u})
	{
		std::vector<uint8_t> b(length, 0);
		for(int i = 0; i < 4; ++i)
			b[i] = uint8_t(3900 >> (8 * i)), b[4 + i] = uint8_t(length >> (8 * i));
		client->sendBytes(b);
	}
	// No polling is needed here, as the set-up frames just read prove that the worker is running.
	RefCountedPtr<WorkerThread> worker = f.onlyWorker();
	ASSERT_TRUE(worker.nonNull());
	SocketBufferOutStream marker(true);
	Protocol::writeMessage(marker, ProtocolMsg::ErrorMessage{"still here"}, 40);
	// Queued after both frames were read: reaches the client only if the worker is still looping.
	ASSERT_TRUE(waitUntil([&] { return !client->getSocket().isReadable(0.001); }));
	worker->enqueueDataToSend(marker);
	EXPECT_EQ(client->waitFor<ProtocolMsg::ErrorMessage>(TIMEOUT_S).text, "still here");
	// Waiting for the error message may pass over other frames, so the empty list shows that
	// neither ignored message was answered.
	EXPECT_TRUE(client->skipped_ids.empty());
}

TEST(WorkerThreadTest, KillInTheWaitAndInTheHandshakeCleansUp)
{
	{
		Fixture f;
		auto client = f.connectClient();
		sendWorldName(client->getSocket(), "");
		const uint64_t uid = readAvatarUID(client->getSocket());
		// With set-up drained the worker is back in its wait for client data, which is the state
		// the kill should interrupt.
		readFrameIds(client->getSocket(), 9);
		AvatarRef own = new Avatar();
		own->uid = uid;
		own->other_dirty = false;
		{
			WorldStateLock lock(f.server.world_state->mutex);
			f.server.world_state->world_states[""]->avatars[uid] = own;
		}
		RefCountedPtr<WorkerThread> worker = f.onlyWorker();
		ASSERT_TRUE(worker.nonNull());
		// The client stays connected, so the kill alone has to end the worker, and the avatar must
		// be cleaned up as after a normal close.
		worker->kill();
		ASSERT_TRUE(f.workersGone());
		EXPECT_TRUE(f.console.waitForLineStart("Server::clientDisconnected(): worker_thread: 0x", TIMEOUT_S));
		WorldStateLock lock(f.server.world_state->mutex);
		EXPECT_EQ(own->state, (uint32_t)Avatar::State_Dead);
		EXPECT_TRUE(own->other_dirty);
	}
	{
		// The client never starts TLS: the worker waits in the handshake until killed.
		Fixture f;
		NetTest::SocketPair pair = NetTest::makeLoopbackPair();
		f.server.launchClientConnection(f.tls_server.accept(pair.server), nullptr);
		RefCountedPtr<WorkerThread> worker;
		// The worker is listed before its handshake is complete, so it can be found and killed
		// although no TLS bytes were ever sent.
		ASSERT_TRUE(waitUntil([&] { return (worker = f.onlyWorker()).nonNull(); }));
		worker->kill();
		ASSERT_TRUE(f.workersGone());
		EXPECT_TRUE(f.console.waitForLineStart("Server::clientDisconnected(): worker_thread: 0x", TIMEOUT_S));
		// Read from the plain socket, so even a few bytes of TLS handshake from the server would
		// count as something sent.
		EXPECT_TRUE(closesWithNothingSent(*pair.client));
	}
}

TEST(WorkerThreadTest, UploadDownloadAndBotConnectionsGetNoBytes)
{
	for(uint32_t type : {Protocol::ConnectionTypeResourceUpload, Protocol::ConnectionTypeResourceDownload,
	                     Protocol::ConnectionTypeScreenshotBot, Protocol::ConnectionTypeEthBot})
	{
		Fixture f;
		auto client = f.connectClient(40, type);
		RefCountedPtr<WorkerThread> worker;
		// The worker must be registered before the broadcast below, or the broadcast would miss it
		// and the check would prove nothing.
		ASSERT_TRUE(waitUntil([&] { return (worker = f.onlyWorker()).nonNull(); }));
		worker->enqueueDataToSend(std::string("dropped"));
		SocketBufferOutStream packet(true);
		packet.buf = {1, 2, 3};
		// Covers the second route to the client's queue: data given to one worker directly, and a
		// packet for all clients. Neither may add to the byte count.
		enqueuePacketToAllClients(packet, f.server);
		EXPECT_EQ(worker->queuedByteCount(), 0u);
		// Closes the sending side alone, which ends the worker's reading while the client can
		// still read and see that the connection closes without a byte.
		client->getSocket().shutdownWriting();
		EXPECT_TRUE(closesWithNothingSent(client->getSocket())) << type;
		ASSERT_TRUE(f.workersGone());
	}
}
