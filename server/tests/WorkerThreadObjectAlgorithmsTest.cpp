// The object handlers' algorithms over the TLS test client: the physics quaternion, the summon
// relay's bytes, the chunks a move flags, and the GetFile requests for models the server lacks.
#include "server/tests/ObjectHandlersFixture.h"

#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>

using namespace ObjectTest;

// Checks how the server turns received object messages into stored state, relayed bytes, rebuild
// flags, file requests and script errors. Each test builds its own Fixture, joins clients over the
// network and sends typed messages. It then looks at the shared store, at the frames a client
// receives or at the console. Where the store is read after a send, a round trip comes first so
// that the message has been handled, and the store's mutex is locked only for the reading.
TEST(WorkerThreadObjectAlgorithmsTest, PhysicsQuaternionBecomesAxisAndAngle)
{
	struct Case
	{
		float rot[4];
		Vec3f axis;
		float angle;
	};
	const float s = std::sin(0.5f), c = std::cos(0.5f);
	// With no vector part the axis falls back to (1, 0, 0), and w = -1 gives the full turn 2 *
	// acos(-1). In the last case the vector part is three times too long: the axis is scaled to
	// unit length, but the angle comes from w as received, so it is 2 * acos(cos 0.5), about 1.
	// Normalising the whole quaternion first would give about 2.05.
	for(const Case& k :
	    {Case{{0, 0, 0, 1}, Vec3f(1, 0, 0), 0}, Case{{0, 0, 0, -1}, Vec3f(1, 0, 0), 2 * std::acos(-1.0f)},
	     Case{{0, s, 0, c}, Vec3f(0, 1, 0), 2 * std::acos(c)},
	     Case{{0, 0, -3 * s, c}, Vec3f(0, 0, -1), 2 * std::acos(c)}})
	{
		Fixture f;
		auto client = f.join("", Anonymous);
		ProtocolMsg::ObjectPhysicsTransformUpdateFromClient m;
		m.object_uid = ObDynamic;
		m.pos = Vec3d(1, 2, 3);
		for(int i = 0; i < 4; ++i)
			m.rot[i] = k.rot[i];
		m.linear_velocity = Vec3f(4, 5, 6);
		m.angular_velocity = Vec3f(7, 8, 9);
		m.client_time = 42.25;
		client->send(m);
		f.roundTrip(*client);
		WorldStateLock lock(f.store().mutex);
		const WorldObject* ob = f.store().world_states[""]->objects[ObDynamic].ptr();
		EXPECT_EQ(ob->axis, k.axis) << k.rot[1];
		EXPECT_EQ(ob->angle, k.angle) << k.rot[1];
		EXPECT_EQ(ob->pos, Vec3d(1, 2, 3));
		EXPECT_EQ(ob->linear_velocity.y, 5);
		EXPECT_EQ(ob->angular_velocity.z, 9);
		EXPECT_EQ(ob->last_transform_client_time, 42.25);
		EXPECT_EQ(ob->last_transform_update_avatar_uid, (uint32_t)f.last_avatar_uid);
	}
}

TEST(WorkerThreadObjectAlgorithmsTest, SummonRelayIsTheReceivedBytesAndTheAvatarId)
{
	Fixture f;
	auto sender = f.join("", "carol");
	// Copied before the second join, while the fixture's last avatar is still Carol's.
	const UID avatar = f.last_avatar_uid;
	auto elsewhere = f.join("dave", Anonymous);
	ProtocolMsg::SummonObjectFromClient m{ObSummoned, Vec3d(80.5, -81.25, 1e10), Vec3f(0, 0.6f, 0.8f), -1.5f};
	sender->send(m);
	// Both the sender and a client of another world must get the relay.
	for(ProtocolTestClient* c : {sender.get(), elsewhere.get()})
	{
		BufferInStream& relay = c->waitForMessage(Protocol::SummonObject, TIMEOUT_S);
		// The frame is an 8-byte header, the 48-byte body as sent and a 4-byte avatar ID. The body
		// therefore starts at offset 8 and the ID at 8 + 48 = 56.
		ASSERT_EQ(relay.buf.size(), 8u + 48 + 4);
		SocketBufferOutStream expected(true);
		m.write(expected, Protocol::ServerProtocolVersion);
		EXPECT_TRUE(std::equal(expected.buf.begin(), expected.buf.end(), relay.buf.begin() + 8));
		uint32_t id;
		std::memcpy(&id, relay.buf.data() + 56, 4);
		EXPECT_EQ(id, (uint32_t)avatar);
	}
	EXPECT_TRUE(f.console.waitForLine("WorkerThread: Broadcasting SummonObject message", TIMEOUT_S));
}

TEST(WorkerThreadObjectAlgorithmsTest, MoveFlagsTheChunkLeftAndTheChunkEntered)
{
	struct Case
	{
		double x;
		std::vector<int> flagged;
	};
	// The object starts at x = 50 (chunk 0).
	for(const Case& c : {Case{-0.5, {-1, 0}}, Case{127.9, {0}}, Case{128, {0, 1}}, Case{1e30, {0}}})
	{
		Fixture f;
		std::map<int, LODChunkRef> chunks;
		{
			WorldStateLock lock(f.store().mutex);
			for(int x : {-1, 0, 1})
			{
				LODChunkRef chunk = new LODChunk();
				chunk->coords = Vec3i(x, 0, 0);
				// Cleared here, so a set flag at the end can only come from the move.
				chunk->needs_rebuild = false;
				f.store().world_states[""]->lod_chunks[chunk->coords] = chunk;
				chunks[x] = chunk;
			}
		}
		auto client = f.join("", "carol");
		ProtocolMsg::ObjectTransformUpdateFromClient m;
		m.object_uid = ObInside;
		m.pos = Vec3d(c.x, 50, 10);
		m.axis = Vec3f(0, 0, 1);
		m.scale = Vec3f(1, 1, 1);
		client->send(m);
		f.roundTrip(*client);
		WorldStateLock lock(f.store().mutex);
		// Looks at all three chunks, so flagging a neighbour by mistake fails as well.
		for(int x : {-1, 0, 1})
			EXPECT_EQ(chunks[x]->needs_rebuild, std::count(c.flagged.begin(), c.flagged.end(), x) == 1)
			    << c.x << " chunk " << x;
	}
}

// Flags and model changes alter what the chunk shows; a new light map does not.
TEST(WorkerThreadObjectAlgorithmsTest, FlagsAndModelChangesFlagTheObjectsChunk)
{
	struct Case
	{
		const char* name;
		std::function<void(ProtocolTestClient&)> send;
		bool flags_chunk;
	};
	for(const Case& c : {Case{"flags",
	                          [](ProtocolTestClient& cl) {
		                          cl.send(ProtocolMsg::ObjectFlagsChanged{ObInside, 0x201});
	                          },
	                          true},
	                     Case{"model",
	                          [](ProtocolTestClient& cl) {
		                          cl.send(ProtocolMsg::ObjectModelURLChanged{ObInside, "other.bmesh"});
	                          },
	                          true},
	                     Case{"lightmap",
	                          [](ProtocolTestClient& cl) {
		                          cl.send(ProtocolMsg::ObjectLightmapURLChanged{ObInside, "baked.png"});
	                          },
	                          false}})
	{
		Fixture f;
		LODChunkRef chunk = new LODChunk();
		{
			WorldStateLock lock(f.store().mutex);
			chunk->coords = Vec3i(0, 0, 0); // the object stands at x = 50
			chunk->needs_rebuild = false;
			f.store().world_states[""]->lod_chunks[chunk->coords] = chunk;
		}
		auto client = f.join("", "carol");
		c.send(*client);
		f.roundTrip(*client);
		WorldStateLock lock(f.store().mutex);
		EXPECT_EQ(chunk->needs_rebuild, c.flags_chunk) << c.name;
	}
}

TEST(WorkerThreadObjectAlgorithmsTest, MissingModelsAreAskedForWithGetFile)
{
	Fixture f;
	{
		WorldStateLock lock(f.store().mutex);
		// The resource must be marked present before the client names it, or the server would ask
		// for this file too.
		ResourceRef present = f.store().resource_manager->findOrCreateResourceForURL("present.bmesh");
		present->state = Resource::State_Present;
	}
	auto client = f.join("", "wendy");

	ProtocolMsg::CreateObject create;
	create.object = new WorldObject();
	create.object->pos = Vec3d(40, 40, 5);
	create.object->model_url = "missing_a.bmesh";
	client->send(create);
	// Waiting here, before the full update goes out, ties the first request to the creation and
	// the next one to the update.
	EXPECT_EQ(client->waitFor<ProtocolMsg::GetFile>(TIMEOUT_S).text, "missing_a.bmesh");

	ProtocolMsg::ObjectFullUpdate update;
	update.object = new WorldObject();
	update.object->uid = ObInside;
	update.object->pos = Vec3d(50, 50, 10);
	update.object->model_url = "missing_b.bmesh";
	client->send(update);
	EXPECT_EQ(client->waitFor<ProtocolMsg::GetFile>(TIMEOUT_S).text, "missing_b.bmesh");

	// Present files and web addresses are not asked for.
	create.object->model_url = "present.bmesh";
	client->send(create);
	update.object->model_url = "https://example.com/m.bmesh";
	client->send(update);
	const std::vector<uint32_t> ids = f.framesQueuedSoFar(*client);
	EXPECT_EQ(std::count(ids.begin(), ids.end(), Protocol::GetFile), 0) << ids.size();
	// This line shows that the creation got as far as the file check. Without it, the count of
	// zero above could also mean that the message had been refused early.
	EXPECT_TRUE(f.console.waitForLine("WorkerThread: resource file with URL 'present.bmesh' already present on disk.",
	                                  TIMEOUT_S));
}

// A creator's new script that fails is reported on the console and in the creator's script log, and
// the object is left without an evaluator.
TEST(WorkerThreadObjectAlgorithmsTest, CreatorsNewScriptFailsThroughTheScriptLog)
{
	Fixture f;
	auto client = f.join("", "carol");
	ProtocolMsg::ObjectFullUpdate update;
	update.object = new WorldObject();
	update.object->uid = ObOutside;
	update.object->pos = Vec3d(150, 50, 10);
	// Level 0 keeps Lua from putting a source position in front of the message, so the texts
	// expected below hold exactly "bad script".
	update.object->script = "--lua\nerror('bad script', 0)";
	client->send(update);
	f.roundTrip(*client);
	EXPECT_TRUE(f.console.waitForLine("Error creating LuaScriptEvaluator for ob 101: bad script", TIMEOUT_S));
	WorldStateLock lock(f.store().mutex);
	EXPECT_TRUE(f.object(ObOutside)->script_evaluator.isNull());
	// Asserted before the log is indexed, because indexing the map with a missing user would add
	// an entry.
	ASSERT_EQ(f.store().user_script_logs.count(Carol), 1u);
	UserScriptLog& log = *f.store().user_script_logs[Carol];
	Lock log_lock(log.mutex);
	ASSERT_EQ(log.messages.size(), 1u);
	const ScriptLogMessage m = log.messages.popFront();
	EXPECT_EQ(m.kind, ScriptLogKind_Error);
	EXPECT_EQ(m.script_ob_uid, ObOutside);
	EXPECT_EQ(m.msg, "Error: bad script\nScript will be disabled.");
}
