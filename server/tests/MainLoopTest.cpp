// The main loop, one pass at a time: change flags on records become the bytes that test
// connections in two worlds receive; event messages, timers, the periodic jobs and the save timer.
#include "server/MainLoop.h"

#include "foundation/Clock.h"
#include "foundation/SocketBufferOutStream.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "server/ClientConnectionThread.h"
#include "server/Server.h"
#include "server/ServerProcess.h"
#include "server/ThreadMessages.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

// Little-endian values typed out one by one.
struct Bytes
{
	std::string s;
	template <class T> Bytes& raw(T x)
	{
		// Copies the value as it lies in memory, which is little-endian on a little-endian host.
		// It suits plain numbers, which have no padding.
		s.append(reinterpret_cast<const char*>(&x), sizeof(x));
		return *this;
	}
	Bytes& u32(uint32_t x) { return raw(x); }
	Bytes& u64(uint64_t x) { return raw(x); }
	Bytes& f32(float x) { return raw(x); }
	Bytes& f64(double x) { return raw(x); }
	Bytes& str(const std::string& t)
	{
		// A string is sent as a four-byte length and its bytes without a terminator: "hi" becomes
		// 02 00 00 00 68 69.
		u32((uint32_t)t.size());
		s += t;
		return *this;
	}
	// Adds bytes that are already encoded, without the length that str() puts in front.
	Bytes& append(const std::string& t)
	{
		s += t;
		return *this;
	}
};

// A connection stand-in: no socket; it waits for its kill message. Tests read its queue.
class TestConnection : public ClientConnectionThread
{
public:
	TestConnection() : ClientConnectionThread(nullptr) {}
	void threadMain() override
	{
		// Messages of other types are taken out and ignored, so only the kill message ends the
		// thread.
		while(!queue.dequeue().isType<KillThreadMessage>())
		{
		}
	}
	std::string take()
	{
		std::vector<uint8_t> buf;
		// Empties the connection's queue, so each call returns just what was sent since the call
		// before. Tests rely on this to tell one pass from the next.
		takeQueuedBytes(buf);
		return std::string(buf.begin(), buf.end());
	}
};

// Uses the server's own writer, so comparisons with it check the message id, the length and the
// choice of message, not the layout of the avatar itself.
std::string avatarForm(const Avatar& a)
{
	SocketBufferOutStream out(true);
	writeAvatarToNetworkStream(a, out);
	return std::string(out.buf.begin(), out.buf.end());
}

// Works like avatarForm. The smaller object messages have their bytes typed out in the tests
// instead.
std::string objectForm(const WorldObject& ob)
{
	SocketBufferOutStream out(true);
	writeWorldObjectToNetworkStream(ob, out);
	return std::string(out.buf.begin(), out.buf.end());
}

// The header typed out: id, then the total length.
std::string frame(uint32_t id, const std::string& body)
{
	// The length counts the 8 header bytes too: a body holding just a 64-bit UID gives 16.
	return Bytes().u32(id).u32((uint32_t)(8 + body.size())).append(body).s;
}

// The ids of the frames in a byte string.
std::vector<uint32_t> frameIds(const std::string& bytes)
{
	std::vector<uint32_t> ids;
	size_t i = 0;
	// Needs room for a whole header, so a cut-off tail shorter than 8 bytes ends the walk.
	while(i + 8 <= bytes.size())
	{
		uint32_t id, len;
		// Copied with memcpy because a frame may start at an offset that is not aligned for a
		// 32-bit read.
		std::memcpy(&id, bytes.data() + i, 4);
		std::memcpy(&len, bytes.data() + i + 4, 4);
		ids.push_back(id);
		// A length below 8 cannot cover its own header, and a length of 0 would keep the loop at
		// the same place forever. The id is recorded first, so a damaged frame still shows up in
		// the comparison.
		if(len < 8) break;
		i += len;
	}
	return ids;
}

class MainLoopTest : public testing::Test
{
protected:
	void SetUp() override
	{
		dir = NetTest::makeTempDir();
		store().resource_manager = new ResourceManager(dir + "/res");
		store().createNewDatabase(dir + "/server_state.bin");
		// With no flags set, scripts and world maintenance stay off until a test turns them on.
		store().feature_flag_info.feature_flags = 0;
		// The loop reads its time through these two hooks, so a test moves time forward by
		// assigning clock_s or script_s.
		loop.save_clock = [this] { return clock_s; };
		loop.script_clock = [this] { return script_s; };

		// Two connections share one world to show that both get the same bytes, and a third is in
		// another world to show that nothing leaks across.
		root_a = new TestConnection();
		root_b = new TestConnection();
		alice = new TestConnection();
		// This one is not given a world name, so no message may reach it, not even those meant for
		// everyone who has joined.
		unjoined = new TestConnection();
		root_a->setWorldName("");
		root_b->setWorldName("");
		alice->setWorldName("alice");
		for(TestConnection* c : {root_a.ptr(), root_b.ptr(), alice.ptr(), unjoined.ptr()})
			server.client_worker_threads.addAndLaunch(c);
		alice_world = store().getOrCreateWorldState("alice");
		root_world = store().getRootWorldState();
		// Pass 0 sends a time sync; start from pass 1 so that tests see only their own messages.
		pass();
		takeAll();
	}

	// The connection threads must have ended before the members they use are destroyed.
	void TearDown() override { server.client_worker_threads.stopAllAndWait(); }

	WorldStateStore& store() { return *server.world_state; }

	// One pass; its console output in console.
	void pass()
	{
		// GoogleTest allows one stdout capture at a time, so pass() must not be called while a
		// test holds its own capture.
		testing::internal::CaptureStdout();
		loop.runPass();
		console = testing::internal::GetCapturedStdout();
	}

	void takeAll()
	{
		for(TestConnection* c : {root_a.ptr(), root_b.ptr(), alice.ptr(), unjoined.ptr()})
			c->take();
	}

	AvatarRef addAvatar(PerWorldState& world, UID uid, uint32_t state)
	{
		WorldStateLock lock(store().mutex);
		AvatarRef a = new Avatar();
		a->uid = uid;
		a->name = "av" + std::to_string(uid);
		// These values are exact in binary, so the expected bytes can be compared without rounding
		// differences.
		a->pos = Vec3d(1.5, -2.25, 3.0);
		a->rotation = Vec3f(0.5f, 0.25f, -1.0f);
		a->anim_state = 0x01020304;
		a->state = state;
		world.avatars[uid] = a;
		return a;
	}

	WorldObjectRef addObject(PerWorldState& world, UID uid, uint32_t state)
	{
		WorldStateLock lock(store().mutex);
		WorldObjectRef ob = new WorldObject();
		ob->uid = uid;
		ob->state = state;
		ob->pos = Vec3d(10.0, 20.5, -30.25);
		ob->axis = Vec3f(0, 0, 1);
		ob->angle = (float)(M_PI / 2);
		ob->scale = Vec3f(1, 2, 3);
		ob->last_transform_update_avatar_uid = 77;
		ob->last_transform_client_time = 12.5;
		// The fourth components are 99 so that they would stand out if sent; the expected physics
		// message holds only the first three of each vector.
		ob->linear_velocity = Vec4f(1, 2, 3, 99);
		ob->angular_velocity = Vec4f(4, 5, 6, 99);
		ob->lightmap_url = "lightmap.ktx2";
		ob->model_url = "model.bmesh";
		ob->content = "hello content";
		ob->flags = 0xA5;
		// An object already stored under this UID is replaced. Adding the object does not put it
		// among the changed ones; markChanged does that.
		world.objects[uid] = ob;
		return ob;
	}

	void markChanged(PerWorldState& world, const WorldObjectRef& ob, const std::function<void(WorldObject&)>& set)
	{
		// The flags and the entry in the changed set are made under one hold of the mutex, so
		// another holder cannot see a flagged object that is missing from the set.
		WorldStateLock lock(store().mutex);
		set(*ob);
		world.changed_objects.insert(ob);
	}

	std::string dir;
	Server server;
	std::atomic<int> stop{0};
	// Built from the server and the stop flag, so both must be declared before it.
	MainLoop loop{server, stop};
	double clock_s = 0, script_s = 0;
	RefCountedPtr<TestConnection> root_a, root_b, alice, unjoined;
	PerWorldStateRef root_world, alice_world;
	std::string console;
};

} // namespace

TEST_F(MainLoopTest, AvatarRowsAreSentAsTheirBytes)
{
	AvatarRef a = addAvatar(*root_world, 9, Avatar::State_JustCreated);
	a->other_dirty = true;
	a->transform_dirty = true;
	pass();
	// Both flags were set, yet one frame goes out: the creation message carries the full form and
	// so covers both changes.
	EXPECT_EQ(root_a->take(), frame(1000, avatarForm(*a)));
	EXPECT_EQ(a->state, Avatar::State_Alive);
	EXPECT_FALSE(a->other_dirty || a->transform_dirty);

	a->other_dirty = true;
	pass();
	// The same full form, but under the update id, because the avatar is now alive.
	EXPECT_EQ(root_a->take(), frame(1003, avatarForm(*a)));

	a->transform_dirty = true;
	pass();
	// The 56 bytes are 8 for the header, 8 for the UID, 24 for the position, 12 for the rotation
	// and 4 for the animation state.
	const std::string expected_1002 =
	    Bytes().u32(1002).u32(56).u64(9).f64(1.5).f64(-2.25).f64(3.0).f32(0.5f).f32(0.25f).f32(-1.0f).u32(0x01020304).s;
	EXPECT_EQ(root_a->take(), expected_1002);
	EXPECT_FALSE(a->transform_dirty);

	pass();
	EXPECT_EQ(root_a->take(), "") << "nothing changed";

	// Death has to be announced before the record goes, so the pass sends the UID and then takes
	// the avatar out of the world.
	a->state = Avatar::State_Dead;
	a->other_dirty = true;
	pass();
	EXPECT_EQ(root_a->take(), Bytes().u32(1001).u32(16).u64(9).s);
	EXPECT_EQ(root_world->avatars.count(9), 0u);
	EXPECT_NE(console.find("Removed avatar from world_state->avatars\n"), std::string::npos) << console;
	EXPECT_EQ(store().changed.load(), 0u) << "avatars are not stored";
}

TEST_F(MainLoopTest, AvatarCreatedAndDestroyedBeforeAPassGivesOnlyDestroyed)
{
	// The dead state wins over both dirty flags, so clients get the removal without a creation or
	// an update before it.
	AvatarRef a = addAvatar(*root_world, 4, Avatar::State_Dead);
	a->other_dirty = true;
	a->transform_dirty = true;
	pass();
	EXPECT_EQ(root_a->take(), Bytes().u32(1001).u32(16).u64(4).s);
}

TEST_F(MainLoopTest, EachObjectRowIsSentAsItsBytes)
{
	struct Row
	{
		const char* name;
		uint32_t state;
		std::function<void(WorldObject&)> set;
		std::function<std::string(const WorldObject&)> expected;
		// Returns true when the pass left something behind that it should have cleared, so the
		// loop below expects false.
		std::function<bool(const WorldObject&)> flag_left;
	};
	// A rotation quaternion uses half the angle, so a turn of pi/2 needs the sine and cosine of
	// pi/4.
	const float h = (float)(M_PI / 2) / 2;
	// Each row sets flags on a fresh object and names the one message that must result. In the
	// full update row two flags share one message. The physics row's 92 bytes are 8 for the
	// header, 8 for the UID, 24 for the position, 16 for the quaternion, 24 for the two
	// velocities, 4 for the avatar UID and 8 for the client time.
	const std::vector<Row> rows = {
	    {"created", WorldObject::State_JustCreated, [](WorldObject& o) { o.other_dirty = true; },
	     [](const WorldObject& o) { return frame(3000, objectForm(o)); },
	     [](const WorldObject& o) { return o.other_dirty || o.state != WorldObject::State_Alive; }},
	    {"full update", WorldObject::State_Alive, [](WorldObject& o) { o.other_dirty = o.transform_dirty = true; },
	     [](const WorldObject& o) { return frame(3003, objectForm(o)); },
	     [](const WorldObject& o) { return o.other_dirty || o.transform_dirty; }},
	    {"transform", WorldObject::State_Alive, [](WorldObject& o) { o.transform_dirty = true; },
	     [](const WorldObject&)
	     {
		     // The 72 bytes are 8 for the header, 8 for the UID, 24 for the position, 12 for the
		     // axis, 4 for the angle, 12 for the scale and 4 for the avatar UID.
		     return Bytes()
		         .u32(3002)
		         .u32(72)
		         .u64(100)
		         .f64(10.0)
		         .f64(20.5)
		         .f64(-30.25)
		         .f32(0)
		         .f32(0)
		         .f32(1)
		         .f32((float)(M_PI / 2))
		         .f32(1)
		         .f32(2)
		         .f32(3)
		         .u32(77)
		         .s;
	     },
	     [](const WorldObject& o) { return o.transform_dirty; }},
	    {"physics transform", WorldObject::State_Alive, [](WorldObject& o) { o.physics_transform_dirty = true; },
	     [h](const WorldObject&)
	     {
		     // Axis (0,0,1), angle pi/2: the quaternion (0, 0, sin(pi/4), cos(pi/4)).
		     return Bytes()
		         .u32(3016)
		         .u32(92)
		         .u64(100)
		         .f64(10.0)
		         .f64(20.5)
		         .f64(-30.25)
		         .f32(0)
		         .f32(0)
		         .f32(std::sin(h))
		         .f32(std::cos(h))
		         .f32(1)
		         .f32(2)
		         .f32(3)
		         .f32(4)
		         .f32(5)
		         .f32(6)
		         .u32(77)
		         .f64(12.5)
		         .s;
	     },
	     [](const WorldObject& o) { return o.physics_transform_dirty; }},
	    {"lightmap URL", WorldObject::State_Alive, [](WorldObject& o) { o.lightmap_url_dirty = true; },
	     [](const WorldObject&) { return frame(3010, Bytes().u64(100).str("lightmap.ktx2").s); },
	     [](const WorldObject& o) { return o.lightmap_url_dirty; }},
	    {"model URL", WorldObject::State_Alive, [](WorldObject& o) { o.model_url_dirty = true; },
	     [](const WorldObject&) { return frame(3012, Bytes().u64(100).str("model.bmesh").s); },
	     [](const WorldObject& o) { return o.model_url_dirty; }},
	    {"content", WorldObject::State_Alive, [](WorldObject& o) { o.content_dirty = true; },
	     [](const WorldObject&) { return frame(3017, Bytes().u64(100).str("hello content").s); },
	     [](const WorldObject& o) { return o.content_dirty; }},
	    {"flags", WorldObject::State_Alive, [](WorldObject& o) { o.flags_dirty = true; },
	     [](const WorldObject&) { return Bytes().u32(3011).u32(20).u64(100).u32(0xA5).s; },
	     [](const WorldObject& o) { return o.flags_dirty; }},
	};
	// Checks the half angle against a typed-out number, so the physics row does not rest on the
	// formula alone.
	EXPECT_FLOAT_EQ(std::sin(h), 0.70710677f);
	for(const Row& row : rows)
	{
		SCOPED_TRACE(row.name);
		// Takes the place of the previous row's object under the same UID, so no flag carries over
		// between rows.
		WorldObjectRef ob = addObject(*root_world, 100, row.state);
		// Reset for each row, so the non-zero check below can only be met by this row's own pass.
		store().changed.store(0);
		markChanged(*root_world, ob, row.set);
		const std::string expected = row.expected(*ob); // the form as it is before the pass
		pass();
		EXPECT_EQ(root_a->take(), expected);
		EXPECT_EQ(root_b->take(), expected);
		EXPECT_EQ(alice->take(), "");
		EXPECT_EQ(unjoined->take(), "");
		EXPECT_FALSE(row.flag_left(*ob));
		EXPECT_NE(store().changed.load(), 0u);
		EXPECT_TRUE(root_world->changed_objects.empty());
	}
}

TEST_F(MainLoopTest, DestroyedObjectLeavesItsWorldAndItsKeyIsQueuedForDeletion)
{
	WorldObjectRef ob = addObject(*root_world, 5, WorldObject::State_Dead);
	// A database key means there is a stored record, which has to be deleted as well as the object
	// in memory.
	ob->database_key = 1234;
	{
		WorldStateLock lock(store().mutex);
		// The object is also waiting to be saved. The pass must take it out of that set, so that a
		// later save has no dead object to write.
		root_world->addWorldObjectAsDBDirty(ob);
	}
	store().changed.store(0);
	markChanged(*root_world, ob, [](WorldObject& o) { o.other_dirty = true; });
	pass();
	const std::string expected = Bytes().u32(3001).u32(16).u64(5).s;
	EXPECT_EQ(root_a->take(), expected);
	EXPECT_EQ(root_b->take(), expected);
	EXPECT_EQ(root_world->objects.count(5), 0u);
	EXPECT_EQ(root_world->db_dirty_world_objects.count(ob), 0u);
	EXPECT_EQ(store().db_records_to_delete.count(1234), 1u);
	EXPECT_TRUE(root_world->changed_objects.empty());
	EXPECT_NE(console.find("Removed object from world_state->objects\n"), std::string::npos);
}

TEST_F(MainLoopTest, AvatarsComeBeforeObjectsInUIDOrderAndEachWorldGetsOnlyItsOwn)
{
	// The object is marked before the avatars are added, yet its message must come last.
	WorldObjectRef ob = addObject(*root_world, 50, WorldObject::State_Alive);
	markChanged(*root_world, ob, [](WorldObject& o) { o.flags_dirty = true; });
	// UID 8 goes in before UID 3, so sending in order of insertion would fail the check on the
	// first UID.
	addAvatar(*root_world, 8, Avatar::State_Alive)->transform_dirty = true;
	addAvatar(*root_world, 3, Avatar::State_Alive)->transform_dirty = true;
	WorldObjectRef alice_ob = addObject(*alice_world, 60, WorldObject::State_Alive);
	markChanged(*alice_world, alice_ob, [](WorldObject& o) { o.content_dirty = true; });
	pass();

	const std::string root_bytes = root_a->take();
	EXPECT_EQ(frameIds(root_bytes), (std::vector<uint32_t>{1002, 1002, 3011}));
	uint64_t first_uid = 0;
	// Skips the 8 header bytes; the body begins with the UID.
	std::memcpy(&first_uid, root_bytes.data() + 8, 8);
	EXPECT_EQ(first_uid, 3u);
	EXPECT_EQ(root_b->take(), root_bytes);
	EXPECT_EQ(alice->take(), frame(3017, Bytes().u64(60).str("hello content").s));
	EXPECT_EQ(unjoined->take(), "");
	EXPECT_EQ(unjoined->queuedByteCount(), 0u);
}

TEST_F(MainLoopTest, ChangeThatLostToAnEarlierRuleGoesOutOnTheNextPass)
{
	WorldObjectRef ob = addObject(*root_world, 7, WorldObject::State_Alive);
	// Two changes are pending, but an object gets one message per pass. The transform is tested
	// before the content, so it goes first.
	markChanged(*root_world, ob, [](WorldObject& o) { o.transform_dirty = o.content_dirty = true; });
	pass();
	EXPECT_EQ(frameIds(root_a->take()), std::vector<uint32_t>{3002});
	EXPECT_TRUE(ob->content_dirty);
	// The object stays in the set while a flag is left; without that, the next pass would not come
	// back to its content.
	EXPECT_EQ(root_world->changed_objects.count(ob), 1u);

	pass(); // no new change
	EXPECT_EQ(root_a->take(), frame(3017, Bytes().u64(7).str("hello content").s));
	EXPECT_TRUE(root_world->changed_objects.empty());

	pass();
	EXPECT_EQ(root_a->take(), "");
}

TEST_F(MainLoopTest, PhysicsOnlyObjectGetsOneUpdatePerPass)
{
	WorldObjectRef ob = addObject(*root_world, 7, WorldObject::State_Alive);
	// The object is marked again in each round because the pass clears the flag. Exactly one frame
	// per round shows that updates neither pile up nor repeat.
	for(int i = 0; i < 3; ++i)
	{
		markChanged(*root_world, ob, [](WorldObject& o) { o.physics_transform_dirty = true; });
		pass();
		EXPECT_EQ(frameIds(root_a->take()), std::vector<uint32_t>{3016});
		EXPECT_FALSE(ob->physics_transform_dirty);
	}
}

TEST_F(MainLoopTest, InvalidStateObjectIsReportedLeftUnchangedAndLeavesTheSet)
{
	// State 1 is one the loop does not accept, which leads to the error line checked below.
	WorldObjectRef ob = addObject(*root_world, 7, 1);
	store().changed.store(0);
	markChanged(*root_world, ob, [](WorldObject& o) { o.other_dirty = o.content_dirty = true; });
	pass();
	EXPECT_EQ(root_a->take(), "");
	EXPECT_NE(console.find("ERROR: invalid object state (ob->state=1)\n"), std::string::npos) << console;
	// Nothing was sent, so the flags still describe unsent changes and are kept.
	EXPECT_TRUE(ob->other_dirty && ob->content_dirty);
	EXPECT_EQ(ob->state, 1u);
	// Leaving the set keeps the same error from being printed again on each pass, while the object
	// itself stays in its world.
	EXPECT_TRUE(root_world->changed_objects.empty());
	EXPECT_EQ(root_world->objects.count(7), 1u);
	// A rejected object does not count as a change, so it does not cause a save.
	EXPECT_EQ(store().changed.load(), 0u);
}

TEST_F(MainLoopTest, AdminMessageGoesToEveryJoinedConnectionOnce)
{
	{
		WorldStateLock lock(store().mutex);
		store().server_admin_message = "Maintenance at noon";
		store().server_admin_message_changed = true;
	}
	pass();
	// The text has 19 characters, so the frame is 8 + 4 + 19 = 31 bytes long.
	const std::string expected = frame(7010, Bytes().str("Maintenance at noon").s);
	EXPECT_EQ(root_a->take(), expected);
	EXPECT_EQ(alice->take(), expected);
	EXPECT_EQ(unjoined->take(), "");
	EXPECT_NE(console.find("Sending ServerAdminMessages to clients...\n"), std::string::npos);
	// The pass clears the flag, which is why the second pass sends nothing.
	EXPECT_FALSE(store().server_admin_message_changed);
	pass();
	EXPECT_EQ(root_a->take(), "");
}

TEST_F(MainLoopTest, TimeSyncOnPasses0_40_80)
{
	// SetUp ran pass 0.
	for(uint64_t n = 1; n <= 81; ++n)
	{
		// The time is read on both sides of the pass, and the time sent must lie between the two
		// readings.
		const double before = server.getCurrentGlobalTime();
		pass();
		const double after = server.getCurrentGlobalTime();
		const std::string bytes = alice->take();
		// n matches the loop's own pass number, since SetUp used up pass 0. Within 1 to 81 the
		// sync is therefore due at 40 and 80.
		if(n % 40 != 0)
		{
			ASSERT_EQ(bytes, "") << "pass " << n;
			continue;
		}
		// 8 header bytes and one 64-bit floating-point time.
		ASSERT_EQ(bytes.size(), 16u) << "pass " << n;
		EXPECT_EQ(bytes.substr(0, 8), Bytes().u32(9000).u32(16).s);
		double t;
		std::memcpy(&t, bytes.data() + 8, 8);
		EXPECT_GE(t, before);
		EXPECT_LE(t, after);
		EXPECT_EQ(unjoined->take(), "");
	}
}

TEST_F(MainLoopTest, ParcelSalesRunOnPasses0And512OnlyWhenConfigured)
{
	for(bool configured : {true, false})
	{
		SCOPED_TRACE(configured);
		// A new server and loop for each case, so that the pass count starts at 0 again.
		Server s;
		s.config.update_parcel_sales = configured;
		MainLoop l(s, stop);
		std::vector<uint64_t> runs;
		// Takes the place of the real job and notes the number of the pass it was called in.
		l.parcel_sales_job = [&](WorldStateStore&) { runs.push_back(l.passCount()); };
		// 1025 passes are numbered 0 to 1024, just enough to include the third run.
		for(int i = 0; i < 1025; ++i)
			l.runPass();
		EXPECT_EQ(runs, configured ? (std::vector<uint64_t>{0, 512, 1024}) : std::vector<uint64_t>{});
	}
}

TEST_F(MainLoopTest, MaintenanceRunsOnPasses64And1088OnlyWithBit2)
{
	// The second value sets other bits but not the maintenance one, so a loop that merely tested
	// for non-zero flags would fail here.
	for(uint64_t flags : {DO_WORLD_MAINTENANCE_FEATURE_FLAG, SERVER_SCRIPT_EXEC_FEATURE_FLAG | 2})
	{
		SCOPED_TRACE(flags);
		Server s;
		s.world_state->feature_flag_info.feature_flags = flags;
		MainLoop l(s, stop);
		std::vector<uint64_t> runs;
		l.maintenance_job = [&](WorldStateStore&) { runs.push_back(l.passCount()); };
		// The passes run from 0 to 1099. After 64 the next run is at 64 + 1024 = 1088, and the one
		// after that lies beyond the range.
		for(int i = 0; i < 1100; ++i)
			l.runPass();
		EXPECT_EQ(runs, flags == DO_WORLD_MAINTENANCE_FEATURE_FLAG ? (std::vector<uint64_t>{64, 1088})
		                                                           : std::vector<uint64_t>{});
	}
}

TEST_F(MainLoopTest, SavesOnlyAfterAChangeAndMoreThan10Seconds)
{
	int saves = 0;
	store().fault_hook_for_testing = [&](WorldStateStore::FaultPoint p)
	{
		// Counts attempts at one fixed point in the save, so each save adds one.
		if(p == WorldStateStore::FaultPoint::BeforeSaveFlush) ++saves;
	};
	store().changed.store(0);
	clock_s = 100; // the loop's clock started at 0, in SetUp's pass
	pass();
	EXPECT_EQ(saves, 0) << "nothing changed";

	store().setChanged();
	// The clock has not moved since the pass that had nothing to save. Saving now shows that the
	// idle pass did not restart the timer: it still counts 100 - 0 = 100 s.
	clock_s = 100;
	pass();
	EXPECT_EQ(saves, 1) << "first change, more than 10 s after the loop started";
	EXPECT_EQ(store().changed.load(), 0u);
	EXPECT_NE(console.find("Saved "), std::string::npos) << console;

	store().setChanged();
	// The last save was at 100, so 110 - 100 is exactly the limit, and the comparison is strict.
	clock_s = 110;
	pass();
	EXPECT_EQ(saves, 1) << "exactly 10 s is not more than 10 s";
	clock_s = 110.001;
	pass();
	EXPECT_EQ(saves, 2);
}

TEST_F(MainLoopTest, FailedSaveIsRetriedAfterAnother10Seconds)
{
	int attempts = 0;
	store().fault_hook_for_testing = [&](WorldStateStore::FaultPoint p)
	{
		// The increment counts each attempt, while only the first one throws.
		if(p == WorldStateStore::FaultPoint::BeforeSaveFlush && attempts++ == 0)
			throw quelm::Exception("disk full (test)");
	};
	WorldObjectRef ob = addObject(*root_world, 11, WorldObject::State_Alive);
	{
		WorldStateLock lock(store().mutex);
		root_world->addWorldObjectAsDBDirty(ob);
	}
	store().setChanged();
	// 20 s after the loop's start at 0, so the first attempt is due.
	clock_s = 20;
	pass();
	EXPECT_EQ(attempts, 1);
	EXPECT_NE(console.find("Warning: saving world state to disk failed: disk full (test)\n"), std::string::npos)
	    << console;
	// The change stays marked after the failure; otherwise no later pass would try again.
	EXPECT_NE(store().changed.load(), 0u);

	clock_s = 30;
	pass();
	EXPECT_EQ(attempts, 1) << "the timer restarted at the failure";
	// The failed attempt was at 20, so 30 is exactly 10 s later and 30.5 is the first time tried
	// here that is past the limit.
	clock_s = 30.5;
	pass();
	EXPECT_EQ(attempts, 2);
	EXPECT_EQ(store().changed.load(), 0u);
	// The object that was waiting when the first save failed has been written by the second one.
	EXPECT_TRUE(root_world->db_dirty_world_objects.empty());
}

TEST_F(MainLoopTest, ParcelEntryWithoutObjectAddsTheUserToCurrentEventsOnce)
{
	// One reading of the clock serves all three events, so their start and end times are measured
	// from the same moment.
	const TimeStamp now = TimeStamp::now();
	auto event = [&](uint64_t id, ParcelID parcel, int64_t from, int64_t to)
	{
		OrvEventRef e = new OrvEvent();
		e->id = id;
		e->parcel_id = parcel;
		e->start_time = TimeStamp(now.time + from);
		e->end_time = TimeStamp(now.time + to);
		store().events[id] = e;
		return e;
	};
	// Of the three events only this one fits: the second is on the same parcel but over, and the
	// third is running on another parcel.
	OrvEventRef running = event(1, 7, -3600, 3600);
	OrvEventRef over = event(2, 7, -7200, -3600);
	OrvEventRef elsewhere = event(3, 8, -3600, 3600);

	auto post = [&](UserID user, UID object)
	{
		RefCountedPtr<UserEnteredParcelThreadMessage> m = new UserEnteredParcelThreadMessage();
		m->avatar_uid = 1;
		m->user_id = user;
		m->world = root_world;
		m->object_uid = object;
		m->parcel_id = 7;
		server.enqueueMessage(m);
	};
	post(42, INVALID_UID);
	// An entry without a valid user must not add the invalid id to the attendees.
	post(INVALID_USER_ID, INVALID_UID);
	post(43, 999); // about an object (not in the world): no attendance
	pass();
	EXPECT_EQ(running->attendee_ids, std::unordered_set<UserID>{42});
	EXPECT_TRUE(over->attendee_ids.empty());
	EXPECT_TRUE(elsewhere->attendee_ids.empty());
	// Only the event that gained an attendee needs saving.
	EXPECT_EQ(store().db_dirty_events, std::unordered_set<OrvEventRef>{running});
	EXPECT_TRUE(server.message_queue.empty());

	// Cleared by hand, so that a needless second marking of the same event would be noticed.
	store().db_dirty_events.clear();
	post(42, INVALID_UID);
	pass();
	EXPECT_EQ(running->attendee_ids.size(), 1u);
	EXPECT_TRUE(store().db_dirty_events.empty()) << "already attending";
}

TEST_F(MainLoopTest, ExpiredTimerWhoseScriptIsGoneIsDropped)
{
	RefCountedPtr<ScriptAliveFlag> gone = new ScriptAliveFlag();
	// The script is gone while its timers are still queued, which the loop can tell only from this
	// shared flag.
	gone->alive = false;
	LuaTimer expired;
	expired.trigger_time = 1.0;
	expired.repeating = true;
	expired.period = 0.5;
	expired.timer_index = 0;
	expired.timer_id = 3;
	expired.alive_flag = gone;
	// A copy that differs only in its trigger time, so it shares the dead flag too.
	LuaTimer later = expired;
	later.trigger_time = 5.0;
	{
		WorldStateLock lock(store().mutex);
		server.script_timer_queue.push(expired);
		server.script_timer_queue.push(later);
	}
	// Lies between the trigger times 1.0 and 5.0, so one timer has expired and the other has not.
	script_s = 2.0;
	pass();
	EXPECT_EQ(server.script_timer_queue.size(), 2u) << "scripts disabled: timers untouched";

	store().feature_flag_info.feature_flags = SERVER_SCRIPT_EXEC_FEATURE_FLAG;
	pass();
	// Had the loop treated the repeating timer as live, it would have been queued again and the
	// size would still be 2.
	EXPECT_EQ(server.script_timer_queue.size(), 1u) << "the repeating timer was not re-armed";
	std::vector<LuaTimer> left;
	{
		WorldStateLock lock(store().mutex);
		// Takes out whatever is left by using a time later than both triggers, to see which timer
		// stayed.
		server.script_timer_queue.popExpiredTimers(10.0, left);
	}
	ASSERT_EQ(left.size(), 1u);
	EXPECT_EQ(left[0].trigger_time, 5.0);
}

TEST_F(MainLoopTest, EventMessagesAboutMissingObjectsAreHandledAndDropped)
{
	RefCountedPtr<UserUsedObjectThreadMessage> used = new UserUsedObjectThreadMessage();
	used->world = root_world;
	// No object in the world has this UID, so the lookup finds nothing and the message must be
	// dropped quietly.
	used->object_uid = 12345;
	server.enqueueMessage(used);
	RefCountedPtr<UserExitedParcelThreadMessage> exited = new UserExitedParcelThreadMessage();
	server.enqueueMessage(exited); // no world at all
	// A message of the plain base type must also be taken off the queue without harm.
	server.enqueueMessage(new ThreadMessage());
	pass();
	EXPECT_TRUE(server.message_queue.empty());
}

// The whole main-thread sequence: a job that throws ends the loop, and the shut-down still saves
// what changed before it.
TEST(MainLoopProcessTest, ThrowingJobEndsTheLoopAndTheChangeBeforeItIsSaved)
{
	const std::string dir = NetTest::makeTempDir();
	ServerProcess process;
	process.server = std::make_unique<Server>();
	WorldStateStore& store = *process.server->world_state;
	store.resource_manager = new ResourceManager(dir + "/res");
	store.createNewDatabase(dir + "/server_state.bin");
	// Switches the job on; it is due on pass 0, so the loop fails on its very first pass.
	process.server->config.update_parcel_sales = true;

	// Stays 0, so only the exception can end the loop.
	std::atomic<int> never{0};
	MainLoop loop(*process.server, never);
	loop.parcel_sales_job = [&](WorldStateStore& s)
	{
		// Released as the exception leaves the job, so the save during shut-down can take the same
		// mutex.
		WorldStateLock lock(s.mutex);
		WorldObjectRef ob = new WorldObject();
		ob->uid = 4711;
		s.world_states[""]->objects[ob->uid] = ob;
		s.world_states[""]->addWorldObjectAsDBDirty(ob);
		// Comes before the throw, so the shut-down finds a change that still has to be written.
		s.setChanged();
		throw quelm::Exception("parcel sales failed (test)");
	};
	// The streams are captured separately because the error text is expected on stderr and the
	// closing message on stdout.
	testing::internal::CaptureStderr();
	testing::internal::CaptureStdout();
	const int status = process.runMainLoopAndShutDown(loop);
	const std::string out = testing::internal::GetCapturedStdout();
	const std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(status, 1);
	EXPECT_EQ(err, "quelm::Exception: parcel sales failed (test)\n");
	EXPECT_NE(out.find("Closing..."), std::string::npos);

	// A second store reads the file afresh, so the check sees what reached the disk and not what
	// is still in memory.
	RefCountedPtr<WorldStateStore> reread = new WorldStateStore();
	reread->resource_manager = new ResourceManager(dir + "/res");
	reread->readFromDisk(dir + "/server_state.bin");
	WorldStateLock lock(reread->mutex);
	EXPECT_EQ(reread->world_states[""]->objects.count(4711), 1u);
}
