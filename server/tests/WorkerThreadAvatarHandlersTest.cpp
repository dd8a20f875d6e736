// The connection's avatar over the TLS test client, against a Server whose main loop runs and
// broadcasts: creation, updates and their reach, the user's stored look, disappearance, messages
// naming another avatar, the resource requests of a new look and UDP registration.
#include "server/WorkerThread.h"

#include "server/tests/support/WorldUpdatesTestServer.h"
#include "world/DependencyURLs.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{

constexpr double T = WORLD_UPDATES_TEST_TIMEOUT_S;

// A body of the avatar network form for messages 1003 and 1004.
AvatarRef avatarForm(UID uid, const std::string& name, const std::string& model_url, Vec3d pos = Vec3d(1, 2, 3))
{
	AvatarRef a = new Avatar();
	a->uid = uid;
	a->name = name;
	a->pos = pos;
	a->rotation = Vec3f(0.5f, 0, 1);
	a->avatar_settings.model_url = model_url;
	return a;
}

void createAvatar(JoinedClient& c, const std::string& name, const std::string& model_url = "https://example.test/a.glb")
{
	ProtocolMsg::CreateAvatar m;
	m.avatar = avatarForm(12345, name, model_url); // the UID is the server's to choose
	c.send(m);
}

// The next AvatarCreated for uid.
AvatarRef waitForCreated(JoinedClient& c, UID uid)
{
	// Creations of other avatars are skipped. After 100 of them the result is null, which the
	// callers check before using it.
	for(int i = 0; i < 100; ++i)
	{
		const auto m = c.waitFor<ProtocolMsg::AvatarCreated>();
		if(m.avatar->uid == uid) return m.avatar;
	}
	return nullptr;
}

// Takes the store's lock itself, so call it before taking that lock in a test. The world must
// already exist. The returned reference keeps the avatar alive after the lock is released, but
// reading its fields while the server may change them needs the lock again.
AvatarRef storedAvatar(WorldUpdatesTestServer& s, const std::string& world, UID uid)
{
	WorldStateLock lock(s.store().mutex);
	auto& avatars = s.store().world_states[world]->avatars;
	const auto it = avatars.find(uid);
	return it == avatars.end() ? nullptr : it->second;
}

// Counts whole-line matches among the lines printed so far, so first wait for something that
// proves the server has got past the point in question.
size_t countLines(WorldUpdatesTestServer& s, const std::string& line)
{
	const std::vector<std::string> lines = s.console.lines();
	return (size_t)std::count(lines.begin(), lines.end(), line);
}

bool contains(const std::vector<uint32_t>& ids, uint32_t id)
{
	return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A and B share a world and C is in another, which lets one test check both who is reached and who
// is not. The server is declared before the clients, so the clients are destroyed first.
struct ThreeClients
{
	ThreeClients()
	{
		s.addUser(0, "alice", "alicepass");
		s.addUser(1, "carol", "carolpass");
		a = s.join("");
		b = s.join("");
		c = s.join("carol"); // carol's personal world
	}
	WorldUpdatesTestServer s;
	JoinedClient a, b, c;
};

} // namespace

TEST(WorkerThreadAvatarTest, CreatedAvatarReachesItsWorldOnlyUnderTheServersName)
{
	struct Case
	{
		bool logged_in;
		std::string expected_name;
	};
	// Each case gets its own server and connections, so nothing from the logged-out run is left
	// over for the logged-in one.
	for(const Case& k : {Case{false, "Anonymous"}, Case{true, "alice"}})
	{
		ThreeClients t;
		if(k.logged_in) t.a.logIn("alice", "alicepass");
		// The name sent matches neither expected name, so a server that took it from the message
		// would fail in both cases.
		createAvatar(t.a, "Mallory");
		const AvatarRef seen = waitForCreated(t.b, t.a.avatar_uid);
		ASSERT_TRUE(seen.nonNull());
		EXPECT_EQ(seen->name, k.expected_name);
		EXPECT_EQ(seen->pos, Vec3d(1, 2, 3));
		EXPECT_EQ(storedAvatar(t.s, "", t.a.avatar_uid)->name, k.expected_name);

		// C, in another world, got nothing of it before a relay sent after B had it.
		t.a.sendMarker(1);
		EXPECT_FALSE(contains(t.c.framesBeforeMarker(1), Protocol::AvatarCreated));
		EXPECT_TRUE(t.s.console.waitForLine("WorkerThread: New Avatar creation: username: '" + k.expected_name +
		                                        "', model_url: 'https://example.test/a.glb'",
		                                    T));

		// Transform updates follow through the loop.
		for(int i = 1; i <= 3; ++i)
		{
			ProtocolMsg::AvatarTransformUpdate m;
			m.avatar_uid = t.a.avatar_uid;
			m.pos = Vec3d(10, 20, 30 + i);
			m.rotation = Vec3f(0, 0, (float)i);
			m.anim_state = 7;
			t.a.send(m);
		}
		bool last_seen = false;
		// Only the last of the three updates has to arrive, as the loop may send just the newest
		// state. For i = 3 that is z = 30 + 3 = 33 with a rotation of 3 about the last axis.
		for(int i = 0; i < 100 && !last_seen; ++i)
		{
			const auto m = t.b.waitFor<ProtocolMsg::AvatarTransformUpdate>();
			EXPECT_EQ(m.avatar_uid, t.a.avatar_uid);
			EXPECT_EQ(m.anim_state, 7u);
			last_seen = m.pos == Vec3d(10, 20, 33) && m.rotation == Vec3f(0, 0, 3);
		}
		EXPECT_TRUE(last_seen);

		// A full update shows the connection's name, whatever was sent.
		ProtocolMsg::AvatarFullUpdate full;
		full.avatar = avatarForm(t.a.avatar_uid, "Mallory", "https://example.test/b.glb", Vec3d(4, 5, 6));
		t.a.send(full);
		for(int i = 0; i < 100; ++i)
		{
			// Updates for other avatars are passed over; the checks apply to the first one that
			// carries A's UID.
			const auto m = t.b.waitFor<ProtocolMsg::AvatarFullUpdate>();
			if(m.avatar->uid != t.a.avatar_uid) continue;
			EXPECT_EQ(m.avatar->name, k.expected_name);
			EXPECT_EQ(m.avatar->pos, Vec3d(4, 5, 6));
			EXPECT_EQ(m.avatar->avatar_settings.model_url, "https://example.test/b.glb");
			break;
		}
	}
}

TEST(WorkerThreadAvatarTest, CreateAvatarTwiceMakesOneAvatar)
{
	WorldUpdatesTestServer s;
	JoinedClient a = s.join("");
	createAvatar(a, "first");
	createAvatar(a, "second");
	a.sendMarker(1);
	// Messages of one connection are handled in order, so once A's own marker is back, both
	// creations have been dealt with.
	a.framesBeforeMarker(1);
	{
		WorldStateLock lock(s.store().mutex);
		const auto& avatars = s.store().world_states[""]->avatars;
		ASSERT_EQ(avatars.size(), 1u);
		EXPECT_EQ(avatars.begin()->first, a.avatar_uid);
	}
	// The two counts differ on purpose: each request is logged, but only the first adds an avatar
	// to the world.
	EXPECT_EQ(countLines(s, "WorkerThread: created new avatar"), 1u);
	EXPECT_EQ(countLines(s, "WorkerThread: New Avatar creation: username: 'Anonymous', model_url: "
	                        "'https://example.test/a.glb'"),
	          2u);
}

TEST(WorkerThreadAvatarTest, FullUpdateStoresANewLookForTheUser)
{
	struct Case
	{
		std::string what;
		bool logged_in, read_only;
		std::string model_url; // the user's look is "https://example.test/old.glb"
		bool user_changes;
	};
	// The user's look changes only when the client is logged in, the store is writable and the new
	// URL differs from the old one. Each of the last three cases breaks exactly one of these
	// conditions.
	for(const Case& k : {Case{"new look", true, false, "https://example.test/new.glb", true},
	                     Case{"read-only", true, true, "https://example.test/new.glb", false},
	                     Case{"equal look", true, false, "https://example.test/old.glb", false},
	                     Case{"logged out", false, false, "https://example.test/new.glb", false}})
	{
		WorldUpdatesTestServer s;
		UserRef alice = s.addUser(0, "alice", "alicepass");
		{
			WorldStateLock lock(s.store().mutex);
			alice->avatar_settings.model_url = "https://example.test/old.glb";
		}
		JoinedClient a = s.join("");
		if(k.logged_in) a.logIn("alice", "alicepass");
		// The avatar starts with a.glb, not the user's old.glb. The cases that expect the user to
		// be unchanged therefore also show that creating an avatar leaves the stored look alone.
		createAvatar(a, "x");
		{
			WorldStateLock lock(s.store().mutex);
			// Switched on only after log-in and creation, so that the full update is the message
			// under test in this mode.
			s.store().read_only_mode = k.read_only;
		}

		ProtocolMsg::AvatarFullUpdate full;
		full.avatar = avatarForm(a.avatar_uid, "x", k.model_url, Vec3d(4, 5, 6));
		a.send(full);
		a.sendMarker(1);
		a.framesBeforeMarker(1);

		// Fetched before the lock below is taken, because the helper locks the same mutex.
		const AvatarRef stored = storedAvatar(s, "", a.avatar_uid);
		WorldStateLock lock(s.store().mutex);
		ASSERT_TRUE(stored.nonNull()) << k.what;
		EXPECT_EQ(stored->avatar_settings.model_url, k.model_url) << k.what << ": the avatar always changes";
		EXPECT_EQ(stored->pos, Vec3d(4, 5, 6)) << k.what;
		EXPECT_EQ(alice->avatar_settings.model_url, k.user_changes ? k.model_url : "https://example.test/old.glb")
		    << k.what;
		// The dirty set marks users waiting to be saved, so an unchanged look must not put the
		// user there.
		EXPECT_EQ(s.store().db_dirty_users.count(alice), k.user_changes ? 1u : 0u) << k.what;
		EXPECT_EQ(countLines(s, "WorkerThread: Updated user avatar settings.  model_url: " + k.model_url),
		          k.user_changes ? 1u : 0u)
		    << k.what;
	}

	// The new look reaches the database file.
	WorldUpdatesTestServer s;
	s.addUser(0, "alice", "alicepass");
	JoinedClient a = s.join("");
	a.logIn("alice", "alicepass");
	createAvatar(a, "x");
	ProtocolMsg::AvatarFullUpdate full;
	full.avatar = avatarForm(a.avatar_uid, "x", "https://example.test/new.glb");
	a.send(full);
	a.sendMarker(1);
	a.framesBeforeMarker(1);
	// The save comes after the marker, when the update is known to have reached the store; an
	// earlier save could miss it.
	ASSERT_TRUE(s.saveAndWait());
	WorldStateStoreRef loaded = s.loadSavedCopy();
	// The count is checked first because the [] below would insert an empty entry for a missing
	// user.
	ASSERT_EQ(loaded->user_id_to_users.count(0), 1u);
	EXPECT_EQ(loaded->user_id_to_users[0]->avatar_settings.model_url, "https://example.test/new.glb");
}

TEST(WorkerThreadAvatarTest, DestroyCloseAndGoodbyeEachRemoveTheAvatarFromOthers)
{
	for(const std::string how : {"AvatarDestroyed", "close", "VindraloreGoodbye"})
	{
		WorldUpdatesTestServer s;
		JoinedClient a = s.join("");
		JoinedClient b = s.join("");
		createAvatar(a, "x");
		// B must have seen the avatar appear, so that the later removal message is about something
		// it knows.
		ASSERT_TRUE(waitForCreated(b, a.avatar_uid).nonNull()) << how;

		if(how == "AvatarDestroyed")
		{
			ProtocolMsg::AvatarDestroyed m;
			m.uid = a.avatar_uid;
			a.send(m);
		}
		else if(how == "close")
			a.client.reset();
		else
		{
			a.send(ProtocolMsg::VindraloreGoodbye());
			// The server stops sending: the client sees the end of the stream, then closes.
			// (It waits for a message that never comes.)
			EXPECT_NE(NetTest::exceptionText([&] { a.waitFor<ProtocolMsg::SignedUpMessage>(); }).find("closed"),
			          std::string::npos);
			a.client.reset();
			EXPECT_TRUE(
			    s.console.waitForLine("WorkerThread: received VindraloreGoodbye, starting graceful shutdown..", T));
			EXPECT_TRUE(s.console.waitForLine("WorkerThread: waitForGracefulDisconnect done.", T));
		}

		// Removals of other avatars do not count; B has up to 100 messages in which to see A's.
		bool destroyed = false;
		for(int i = 0; i < 100 && !destroyed; ++i)
			destroyed = b.waitFor<ProtocolMsg::AvatarDestroyed>().uid == a.avatar_uid;
		EXPECT_TRUE(destroyed) << how;
		// Polled, because the avatar may leave the store at a slightly different moment from when
		// B gets the message.
		EXPECT_TRUE(waitForCondition([&] { return storedAvatar(s, "", a.avatar_uid).isNull(); })) << how;
	}
}

TEST(WorkerThreadAvatarTest, MessagesNamingAnotherAvatarChangeNothingAndRelayNothing)
{
	// Message 1101 needs a B that is already in a vehicle, as leaving would otherwise change
	// nothing visible. The other cases start outside, so a wrongly accepted 1100 would show up as
	// vehicle 77 instead of INVALID_UID.
	const UID vehicle_before_exit = 55;
	struct Case
	{
		uint32_t id;
		UID vehicle_before; // B's vehicle_inside when the message arrives
	};
	for(const Case& k :
	    {Case{1001, INVALID_UID}, Case{1002, INVALID_UID}, Case{1003, INVALID_UID}, Case{1010, INVALID_UID},
	     Case{1011, INVALID_UID}, Case{1100, INVALID_UID}, Case{1101, vehicle_before_exit}})
	{
		WorldUpdatesTestServer s;
		JoinedClient a = s.join("");
		JoinedClient b = s.join("");
		createAvatar(b, "bee");
		ASSERT_TRUE(waitForCreated(a, b.avatar_uid).nonNull());
		// Holding a reference keeps the avatar readable at the end even if a wrongly accepted
		// message had taken it out of the world.
		const AvatarRef bee = storedAvatar(s, "", b.avatar_uid);
		{
			WorldStateLock lock(s.store().mutex);
			bee->vehicle_inside = k.vehicle_before;
		}

		const UID target = b.avatar_uid;
		// Each message is one its owner could validly send; only the sender is wrong. The values,
		// such as position 9, 9, 9, differ from B's own, so that any effect can be seen.
		switch(k.id)
		{
		case 1001:
			a.send(ProtocolMsg::AvatarDestroyed{target});
			break;
		case 1002:
		{
			ProtocolMsg::AvatarTransformUpdate m;
			m.avatar_uid = target;
			m.pos = Vec3d(9, 9, 9);
			a.send(m);
			break;
		}
		case 1003:
		{
			ProtocolMsg::AvatarFullUpdate m;
			m.avatar = avatarForm(target, "Mallory", "https://example.test/m.glb", Vec3d(9, 9, 9));
			a.send(m);
			break;
		}
		case 1010:
			a.send(ProtocolMsg::AvatarTextRelay{target, "impostor"});
			break;
		case 1011:
			a.send(ProtocolMsg::AvatarTextRelayEnd{target});
			break;
		case 1100:
		{
			ProtocolMsg::AvatarEnteredVehicle m;
			m.avatar_uid = target;
			m.vehicle_uid = 77;
			a.send(m);
			break;
		}
		case 1101:
			a.send(ProtocolMsg::AvatarExitedVehicle{target});
			break;
		}
		a.sendMarker(1);
		// The marker is sent by A after the message, so anything relayed directly for it would
		// reach B first. Messages 1001 to 1003 are left out of this check and judged by the stored
		// avatar below.
		const std::vector<uint32_t> before = b.framesBeforeMarker(1);
		for(uint32_t relayed : {1010u, 1011u, 1100u, 1101u})
			EXPECT_FALSE(contains(before, relayed)) << k.id;

		WorldStateLock lock(s.store().mutex);
		EXPECT_EQ(s.store().world_states[""]->avatars.count(target), 1u) << k.id;
		EXPECT_EQ(bee->state, (uint32_t)Avatar::State_Alive) << k.id;
		// A set flag would mean a change is still waiting to be broadcast, which the frames B has
		// received so far could not show.
		EXPECT_FALSE(bee->other_dirty) << k.id;
		EXPECT_FALSE(bee->transform_dirty) << k.id;
		EXPECT_EQ(bee->pos, Vec3d(1, 2, 3)) << k.id;
		EXPECT_EQ(bee->name, "Anonymous") << k.id;
		EXPECT_EQ(bee->avatar_settings.model_url, "https://example.test/a.glb") << k.id;
		EXPECT_EQ(bee->vehicle_inside, k.vehicle_before) << k.id;
	}
}

TEST(WorkerThreadAvatarTest, ResourceURLsOfANewLook)
{
	struct Case
	{
		std::string what;
		std::string model_url;
		enum
		{
			NoRecord,
			NotPresent,
			AllPresent
		} resources;
		std::vector<std::string> requested; // GetFile URLs to this client, in order
	};
	// The model's own URL is expected twice and each of its two LOD files once, giving four
	// requests for three different URLs. A missing record and a record without a file lead to the
	// same requests.
	for(const Case& k : {Case{"web address", "https://example.test/a.glb", Case::NoRecord, {}},
	                     Case{"all present", "here.bmesh", Case::AllPresent, {}},
	                     Case{"no record",
	                          "gone.bmesh",
	                          Case::NoRecord,
	                          {"gone.bmesh", "gone.bmesh", "gone_lod1.bmesh", "gone_lod2.bmesh"}},
	                     Case{"not present",
	                          "later.bmesh",
	                          Case::NotPresent,
	                          {"later.bmesh", "later.bmesh", "later_lod1.bmesh", "later_lod2.bmesh"}}})
	{
		WorldUpdatesTestServer s;
		AvatarSettings look;
		look.model_url = k.model_url;
		// Taken from the same look the client will send, so the test prepares exactly the URLs the
		// avatar depends on.
		const std::set<std::string> urls = look.collectDependencyURLs();
		for(const std::string& url : urls)
		{
			// Resources are set up before anyone joins, so the server finds them in this state
			// when the avatar is created. NoRecord leaves the manager untouched.
			if(k.resources == Case::AllPresent) s.store().resource_manager->markResourcePresentForURL(url);
			if(k.resources == Case::NotPresent) s.store().resource_manager->findOrCreateResourceForURL(url);
		}
		JoinedClient a = s.join("");
		JoinedClient b = s.join("");
		createAvatar(a, "x", k.model_url);
		for(const std::string& url : k.requested)
			EXPECT_EQ(a.waitFor<ProtocolMsg::GetFile>().text, url) << k.what;
		a.sendMarker(1);
		// The expected requests were consumed above, so any GetFile still ahead of the marker is
		// one too many.
		EXPECT_FALSE(contains(a.framesBeforeMarker(1), Protocol::GetFile)) << k.what << ": no more requests";
		EXPECT_FALSE(contains(b.framesBeforeMarker(1), Protocol::GetFile)) << k.what << ": to this client only";

		for(const std::string& url : urls)
		{
			const std::string present = "WorkerThread: resource file with URL '" + url + "' already present on disk.";
			const std::string missing = "WorkerThread: resource file with URL '" + url +
			                            "' not present on disk, sending get file message to client.";
			// The web address and "no record" cases share the NoRecord setting; the empty request
			// list tells them apart. For a web address neither log line may appear.
			const bool web = k.resources == Case::NoRecord && k.requested.empty();
			EXPECT_EQ(countLines(s, present), k.resources == Case::AllPresent ? (url == k.model_url ? 2u : 1u) : 0u)
			    << k.what << " " << url;
			EXPECT_EQ(countLines(s, missing),
			          web || k.resources == Case::AllPresent ? 0u : (url == k.model_url ? 2u : 1u))
			    << k.what << " " << url;
		}
	}
}

TEST(WorkerThreadAvatarTest, ClientUDPSocketOpenRegistersThePeerUntilDisconnect)
{
	WorldUpdatesTestServer s;
	JoinedClient a = s.join("");
	a.send(ProtocolMsg::ClientUDPSocketOpen());
	// The server's table uses the worker's address as its key, the same one for adding and
	// removing the entry.
	MessageableThread* const key = a.worker.ptr();
	// Copies the entry out under the lock, so the checks below need no lock. When there is none,
	// out keeps its former value.
	auto entry = [&](ClientUDPInfo& out)
	{
		Lock lock(s.server.mutex);
		const auto it = s.server.client_udp_info.find(key);
		if(it == s.server.client_udp_info.end()) return false;
		out = it->second;
		return true;
	};
	ClientUDPInfo info;
	ASSERT_TRUE(waitForCondition([&] { return entry(info); }));
	// The address comes from the TCP peer and may be stored in another form than the parsed one,
	// so this helper is used instead of a plain comparison.
	EXPECT_TRUE(isSameClientAddress(info.ip_addr, NetTest::parseIP("127.0.0.1"))) << info.ip_addr.toString();
	EXPECT_EQ(info.client_avatar_uid, a.avatar_uid);
	// The message supplies no port; -1 stands until a registration datagram arrives, and this test
	// sends none.
	EXPECT_EQ(info.udp_port, -1);
	EXPECT_TRUE(s.console.waitForLine("WorkerThread: received Protocol::ClientUDPSocketOpen", T));

	a.client.reset();
	// Closing the connection is noticed by the worker in its own time, so the removal is polled
	// for as well.
	EXPECT_TRUE(waitForCondition([&] { return !entry(info); }));
}
