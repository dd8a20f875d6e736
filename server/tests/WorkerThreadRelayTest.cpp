// The relays of short-lived events over the TLS test client: each reaches every world-updates
// client whatever its world, the sender included, and no upload connection.
#include "server/WorkerThread.h"

#include "server/tests/support/WorldUpdatesTestServer.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace
{

// Runs a table of messages from one logged-in client past three world-updates clients, two in the
// root world and one in another, and checks what each receives. After an entry the test also reads
// the sender's stored vehicle and the console, so the entries build on one another and their order
// matters. A second test covers refusal: a chat sent before logging in gets an error back, and a
// marker sent after it bounds the frames in which a relay would have appeared. Worker threads
// change the world state meanwhile, so it is read under its lock.
constexpr double T = WORLD_UPDATES_TEST_TIMEOUT_S;

// Counts lines equal to the whole text; a longer line that merely begins with it does not count.
size_t countLines(WorldUpdatesTestServer& s, const std::string& line)
{
	// Held in a local so that begin and end belong to the same vector.
	const std::vector<std::string> lines = s.console.lines();
	return (size_t)std::count(lines.begin(), lines.end(), line);
}

} // namespace

TEST(WorkerThreadRelayTest, RelaysReachEveryWorldUpdatesClient)
{
	WorldUpdatesTestServer s;
	s.addUser(0, "alice", "alicepass");
	s.addUser(1, "carol", "carolpass");
	JoinedClient a = s.join("");
	JoinedClient b = s.join("");
	JoinedClient c = s.join("carol");
	// Filled in by connect, and kept so that this worker's queue can be read after the cases.
	RefCountedPtr<WorkerThread> upload_worker;
	auto upload = s.connect(Protocol::ConnectionTypeResourceUpload, upload_worker);

	ProtocolMsg::LogInMessage log_in;
	log_in.username = "alice";
	log_in.password = "alicepass";
	a.send(log_in);
	// The log-in has to be complete before the chat entry, since chat from a client that is not
	// logged in is refused.
	a.waitFor<ProtocolMsg::LoggedInMessage>();
	ProtocolMsg::CreateAvatar create;
	create.avatar = new Avatar();
	create.avatar->avatar_settings.model_url = "https://example.test/a.glb";
	// No reply is awaited: the relays follow on the same connection, so the worker comes to this
	// message before them.
	a.send(create);

	const UID me = a.avatar_uid;
	auto vehicle = [&]
	{
		WorldStateLock lock(s.store().mutex);
		return s.store().world_states[""]->avatars.at(me)->vehicle_inside;
	};

	// What A sends, and a check of what each client received, with the vehicle A's avatar is in.
	struct Case
	{
		std::string what;
		std::function<void()> send;
		std::function<void(JoinedClient&)> received;
		// The state carries over from entry to entry: INVALID_UID at first, 500 after "1100",
		// still 500 after "second 1100", and INVALID_UID again from "1101" on.
		UID vehicle_after;
	};
	const std::vector<Case> cases = {
	    {"1010",
	     [&] {
		     a.send(ProtocolMsg::AvatarTextRelay{me, "typing"});
	     },
	     [&](JoinedClient& x)
	     {
		     const auto m = x.waitFor<ProtocolMsg::AvatarTextRelay>();
		     EXPECT_EQ(m.uid, me);
		     EXPECT_EQ(m.text, "typing");
	     },
	     INVALID_UID},
	    {"1011", [&] { a.send(ProtocolMsg::AvatarTextRelayEnd{me}); },
	     [&](JoinedClient& x) { EXPECT_EQ(x.waitFor<ProtocolMsg::AvatarTextRelayEnd>().uid, me); }, INVALID_UID},
	    {"1100",
	     [&] {
		     a.send(ProtocolMsg::AvatarEnteredVehicle{me, 500, 7, 8});
	     },
	     [&](JoinedClient& x)
	     {
		     const auto m = x.waitFor<ProtocolMsg::AvatarEnteredVehicle>();
		     EXPECT_EQ(m.avatar_uid, me);
		     EXPECT_EQ(m.vehicle_uid, 500u);
		     EXPECT_EQ(m.first_value, 7u);
		     EXPECT_EQ(m.second_value, 8u);
	     },
	     500},
	    {"second 1100",
	     [&] {
		     // The relay passes on 600, 9 and 10 as sent, yet the stored vehicle stays 500: an
		     // avatar already in a vehicle keeps it until it exits.
		     a.send(ProtocolMsg::AvatarEnteredVehicle{me, 600, 9, 10});
	     },
	     [&](JoinedClient& x)
	     {
		     const auto m = x.waitFor<ProtocolMsg::AvatarEnteredVehicle>();
		     EXPECT_EQ(m.vehicle_uid, 600u);
		     EXPECT_EQ(m.first_value, 9u);
		     EXPECT_EQ(m.second_value, 10u);
	     },
	     500},
	    {"1101", [&] { a.send(ProtocolMsg::AvatarExitedVehicle{me}); },
	     [&](JoinedClient& x) { EXPECT_EQ(x.waitFor<ProtocolMsg::AvatarExitedVehicle>().uid, me); }, INVALID_UID},
	    {"2000", [&] { a.send(ProtocolMsg::ChatMessageFromClient{"hello all"}); },
	     [&](JoinedClient& x)
	     {
		     const auto m = x.waitFor<ProtocolMsg::ChatMessageToClient>();
		     EXPECT_EQ(m.sender_name, "alice");
		     EXPECT_EQ(m.text, "hello all");
	     },
	     INVALID_UID},
	    {"6000", [&] { a.send(ProtocolMsg::AvatarObjectRelayFromClient{42}); },
	     [&](JoinedClient& x)
	     {
		     const auto m = x.waitFor<ProtocolMsg::AvatarObjectRelayToClient>();
		     EXPECT_EQ(m.avatar_uid, me);
		     EXPECT_EQ(m.object_uid, 42u);
	     },
	     INVALID_UID},
	    {"6001", [&] { a.send(ProtocolMsg::AvatarObjectRelayEndFromClient{43}); },
	     [&](JoinedClient& x)
	     {
		     const auto m = x.waitFor<ProtocolMsg::AvatarObjectRelayEndToClient>();
		     EXPECT_EQ(m.avatar_uid, me);
		     EXPECT_EQ(m.object_uid, 43u);
	     },
	     INVALID_UID},
	    {"10020 renewing",
	     [&] {
		     a.send(ProtocolMsg::AudioStreamToServerStartedFromClient{1, 1, 3});
	     },
	     [&](JoinedClient& x)
	     {
		     const auto m = x.waitFor<ProtocolMsg::AudioStreamToServerStartedToClient>();
		     EXPECT_EQ(m.avatar_uid, me);
		     EXPECT_EQ(m.first_value, 1u);
		     EXPECT_EQ(m.flags, 1u);
		     EXPECT_EQ(m.third_value, 3u);
	     },
	     INVALID_UID},
	    {"10020",
	     [&] {
		     // Flags 6 is binary 110, so the lowest bit, which the renewing entry sets, is clear
		     // here, and the server prints renew_line.
		     a.send(ProtocolMsg::AudioStreamToServerStartedFromClient{4, 6, 5});
	     },
	     [&](JoinedClient& x)
	     {
		     const auto m = x.waitFor<ProtocolMsg::AudioStreamToServerStartedToClient>();
		     EXPECT_EQ(m.first_value, 4u);
		     EXPECT_EQ(m.flags, 6u);
		     EXPECT_EQ(m.third_value, 5u);
	     },
	     INVALID_UID},
	    {"10021", [&] { a.send(ProtocolMsg::AudioStreamToServerEndedFromClient()); },
	     [&](JoinedClient& x) { EXPECT_EQ(x.waitFor<ProtocolMsg::AudioStreamToServerEndedToClient>().uid, me); },
	     INVALID_UID},
	};

	const std::string renew_line = "WorkerThread: received Protocol::AudioStreamToServerStarted without renew flag";
	// Turns true at the entry named exactly "10020" and stays true, so the expected count is 0 up
	// to "10020 renewing" and 1 for "10020" and "10021".
	bool flags_0_sent = false;
	for(const Case& k : cases)
	{
		SCOPED_TRACE(k.what);
		flags_0_sent = flags_0_sent || k.what == "10020";
		k.send();
		for(JoinedClient* x : {&a, &b, &c})
			k.received(*x);
		// Read without waiting once the three clients have the relay, so this relies on the worker
		// storing the vehicle before it relays. The line count below relies on the same order.
		EXPECT_EQ(vehicle(), k.vehicle_after);
		EXPECT_EQ(countLines(s, renew_line), flags_0_sent ? 1u : 0u);
	}

	EXPECT_EQ(upload_worker->queuedByteCount(), 0u) << "an upload connection is never queued to";
	EXPECT_TRUE(s.console.waitForLine("WorkerThread: Received chat message: 'hello all'", T));
	EXPECT_TRUE(s.console.waitForLine("WorkerThread: AvatarEnteredVehicle", T));
	EXPECT_TRUE(s.console.waitForLine("WorkerThread: AvatarExitedVehicle", T));
	EXPECT_TRUE(s.console.waitForLine("WorkerThread: received Protocol::AudioStreamToServerEnded", T));
}

TEST(WorkerThreadRelayTest, ChatBeforeLogInIsRefusedAndNotRelayed)
{
	WorldUpdatesTestServer s;
	JoinedClient a = s.join("");
	JoinedClient b = s.join("");
	a.send(ProtocolMsg::ChatMessageFromClient{"anyone?"});
	EXPECT_EQ(a.waitFor<ProtocolMsg::ErrorMessage>().text, "You must be logged in to chat.");
	// The marker comes after the chat on the same connection, so a relayed chat would stand before
	// it in both clients' streams. Its absence there shows that nothing was relayed, with no timed
	// wait.
	a.sendMarker(1);
	for(JoinedClient* x : {&a, &b})
	{
		const std::vector<uint32_t> before = x->framesBeforeMarker(1);
		EXPECT_EQ(std::count(before.begin(), before.end(), Protocol::ChatMessage), 0);
	}
	// The chat is printed on arrival even though it is then refused.
	EXPECT_TRUE(s.console.waitForLine("WorkerThread: Received chat message: 'anyone?'", T));
}
