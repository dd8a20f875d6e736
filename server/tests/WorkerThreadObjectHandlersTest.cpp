// The object messages over the TLS test client, as a table of message x actor: what the sender
// gets, what another client of the world and a client of another world get after a main-loop pass,
// and what the store holds, before and after a save and reload.
#include "server/tests/ObjectHandlersFixture.h"

#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

using namespace ObjectTest;

namespace
{

// Drives the object messages through one routine: a table row names the actor, the world, the
// message and the expected results, and runRow plays it against a fresh Fixture. Small factories
// build the two closures of a row, one that sends the message and one that checks a store. The
// check runs twice, on the live store and on the one read back after a save, so it is told which
// it has. Closures capture by value because they outlive the factory call that made them.
struct Row
{
	std::string what;
	std::string user;  // Anonymous or a user name
	std::string world; // "" is the root world
	std::function<void(ProtocolTestClient&)> send;
	std::string error;      // the exact text the sender gets; "" for none
	uint32_t broadcast = 0; // what the world's other client gets; 0 for nothing
	// Looked at only when broadcast is not 0.
	bool to_every_world = false;
	// Checked on the live store and on the store read back from the file.
	std::function<void(WorldStateStore& store, bool reloaded)> check;
	// Runs on the new fixture before any client joins, so a setting made here is in force for the
	// whole row.
	std::function<void(Fixture&)> before = nullptr;
};

// Returns null when the world has no object with this UID. The world itself must exist in the
// store, since its entry is dereferenced at once. The pointer is borrowed: use it only while
// holding the store's mutex.
WorldObject* find(WorldStateStore& store, UID uid, const std::string& world = "")
{
	auto& objects = store.world_states[world]->objects;
	const auto it = objects.find(uid);
	return it == objects.end() ? nullptr : it->second.ptr();
}

bool contains(const std::vector<uint32_t>& ids, uint32_t id)
{
	return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Joins three clients, sends the row's message, then compares errors, broadcasts and stored state
// in that order. The client elsewhere sits in a world other than the row's: erin when the row
// plays in the root world, the root world otherwise.
void runRow(const Row& row)
{
	SCOPED_TRACE(row.what);
	Fixture f;
	if(row.before) row.before(f);
	auto sender = f.join(row.world, row.user);
	auto observer = f.join(row.world, "eve");
	auto elsewhere = f.join(row.world.empty() ? "erin" : "", Anonymous);
	uint64_t next_uid;
	{
		WorldStateLock lock(f.store().mutex);
		next_uid = f.store().next_object_uid;
	}

	row.send(*sender);
	if(!row.error.empty())
	{
		EXPECT_EQ(sender->waitFor<ProtocolMsg::ErrorMessage>(TIMEOUT_S).text, row.error);
	}
	// An expected error has been consumed above, so this catches a second one, or any error in a
	// row that expects none. The round trip also makes sure the message has been handled before
	// the main loop runs.
	EXPECT_FALSE(contains(f.roundTrip(*sender), Protocol::ErrorMessage));

	// Must come before the other clients' frames are collected, because changes to objects reach
	// them through the main loop.
	f.runMainLoopPass();
	const std::vector<uint32_t> seen = f.framesQueuedSoFar(*observer);
	const std::vector<uint32_t> seen_elsewhere = f.framesQueuedSoFar(*elsewhere);
	if(row.broadcast)
	{
		EXPECT_TRUE(contains(seen, row.broadcast));
		EXPECT_EQ(contains(seen_elsewhere, row.broadcast), row.to_every_world);
		// A change meant for one world must leave the other world without any change or error
		// message, not just without this one.
		if(!row.to_every_world)
		{
			EXPECT_FALSE(containsChangeOrError(seen_elsewhere));
		}
	}
	else
	{
		EXPECT_FALSE(containsChangeOrError(seen));
		EXPECT_FALSE(containsChangeOrError(seen_elsewhere));
	}

	{
		WorldStateLock lock(f.store().mutex);
		row.check(f.store(), false);
		// A refused message must not use up an object UID. For a refused creation the counter
		// stays where it was, so the next accepted object still gets that number.
		if(!row.error.empty() && row.broadcast == 0)
		{
			EXPECT_EQ(f.store().next_object_uid, next_uid);
		}
	}
	// Called after the block above has released the live store's mutex. The store read back has a
	// mutex of its own, locked next.
	RefCountedPtr<WorldStateStore> reread = f.saveAndReload();
	WorldStateLock lock(reread->mutex);
	row.check(*reread, true);
}

void readOnly(Fixture& f)
{
	WorldStateLock lock(f.store().mutex);
	f.store().read_only_mode = true;
}

void botSetting(Fixture& f)
{
	f.server.config.allow_light_mapper_bot_full_perms = true;
}

// Inside the parcel, and different from the starting place of the objects that use it, so a
// refused move can be told from an accepted one.
const Vec3d MovedTo(55, 55, 10);

std::function<void(ProtocolTestClient&)> transform(UID uid)
{
	return [uid](ProtocolTestClient& c)
	{
		ProtocolMsg::ObjectTransformUpdateFromClient m;
		m.object_uid = uid;
		m.pos = MovedTo;
		m.axis = Vec3f(0, 0, 1);
		m.angle = 0.5f;
		m.scale = Vec3f(2, 2, 2);
		c.send(m);
	};
}

// With expected false, both position and scale must differ from what was sent, so a half-applied
// update fails too. ASSERT_TRUE leaves the closure before a missing object is dereferenced.
std::function<void(WorldStateStore&, bool)> moved(UID uid, bool expected, const std::string& world = "")
{
	return [=](WorldStateStore& s, bool)
	{
		WorldObject* ob = find(s, uid, world);
		ASSERT_TRUE(ob);
		EXPECT_EQ(ob->pos == MovedTo, expected);
		EXPECT_EQ(ob->scale == Vec3f(2, 2, 2), expected);
	};
}

} // namespace

TEST(WorkerThreadObjectHandlersTest, TransformUpdateByActor)
{
	const std::string owner_text = "You must be the owner of this object to change it.";
	// Rights follow the place where the object stands, not the place it is sent to. Owen owns the
	// parcel and MovedTo lies in it, yet he may not move ObOutside there from x = 150. An unknown
	// UID is dropped without an error, even for the administrator, and nothing is broadcast.
	for(const Row& row : {
	        Row{"anonymous", Anonymous, "", transform(ObInside), "You must be logged in to modify an object.", 0, false,
	            moved(ObInside, false)},
	        Row{"creator outside any parcel", "carol", "", transform(ObOutside), "", 3002, false,
	            moved(ObOutside, true)},
	        Row{"administrator", "admin", "", transform(ObOutside), "", 3002, false, moved(ObOutside, true)},
	        Row{"parcel owner inside", "owen", "", transform(ObInside), "", 3002, false, moved(ObInside, true)},
	        Row{"parcel owner outside", "owen", "", transform(ObOutside), owner_text, 0, false,
	            moved(ObOutside, false)},
	        Row{"parcel writer inside", "wendy", "", transform(ObInside), "", 3002, false, moved(ObInside, true)},
	        Row{"parcel writer outside", "wendy", "", transform(ObOutside), owner_text, 0, false,
	            moved(ObOutside, false)},
	        Row{"no rights", "eve", "", transform(ObInside), owner_text, 0, false, moved(ObInside, false)},
	        Row{"bot without the setting", "lightmapperbot", "", transform(ObOutside), owner_text, 0, false,
	            moved(ObOutside, false)},
	        Row{"bot with the setting", "lightmapperbot", "", transform(ObOutside), "", 3002, false,
	            moved(ObOutside, true), botSetting},
	        Row{"user in his own world", "dave", "dave", transform(ObInDavesWorld), "", 3002, false,
	            moved(ObInDavesWorld, true, "dave")},
	        Row{"user in the root world", "dave", "", transform(ObInside), owner_text, 0, false,
	            moved(ObInside, false)},
	        Row{"read-only", "carol", "", transform(ObInside),
	            "Server is in read-only mode, you can't modify an object right now.", 0, false, moved(ObInside, false),
	            readOnly},
	        Row{"unknown object", "admin", "", transform(4242), "", 0, false, moved(ObInside, false)},
	    })
		runRow(row);
}

namespace
{

// A full update that also tries to plant a script, hand the object to Eve and raise the volume.
std::function<void(ProtocolTestClient&)> fullUpdate(UID uid, float volume)
{
	return [=](ProtocolTestClient& c)
	{
		ProtocolMsg::ObjectFullUpdate m;
		m.object = new WorldObject();
		m.object->uid = uid;
		m.object->pos = Vec3d(50, 50, 10);
		m.object->content = "new content";
		m.object->script = "--lua planted";
		// The ID and the name disagree on purpose. If the server takes the ID, the name must
		// become "eve" from its own records, and "mallory" must not appear in either case.
		m.object->creator_id = Eve;
		m.object->creator_name = "mallory";
		m.object->created_time = TimeStamp(5);
		m.object->audio_volume = volume;
		c.send(m);
	};
}

struct FullUpdateExpect
{
	// Concerns the plain fields, tested through the content. The script has its own flag because
	// an accepted update may still leave it as it was.
	bool applied;
	bool script_changed;
	UserID creator;
	float volume;
};

std::function<void(WorldStateStore&, bool)> fullUpdated(UID uid, FullUpdateExpect e, const std::string& world = "")
{
	return [=](WorldStateStore& s, bool reloaded)
	{
		WorldObject* ob = find(s, uid, world);
		ASSERT_TRUE(ob);
		EXPECT_EQ(ob->content, e.applied ? "new content" : "original content");
		EXPECT_EQ(ob->script, e.script_changed ? "--lua planted" : "--lua original");
		EXPECT_EQ(ob->creator_id, e.creator);
		EXPECT_EQ(ob->created_time.time, e.creator == Eve ? 5u : 1000u); // the administrator's is taken
		// The name comes from the user table, never from the client.
		if(!reloaded)
		{
			EXPECT_EQ(ob->creator_name, e.creator == Eve ? "eve" : "carol");
		}
		EXPECT_EQ(ob->audio_volume, e.volume);
		// Only a script its creator or the administrator sets starts running; a reload starts none.
		EXPECT_EQ(ob->script_evaluator.isNull(), reloaded || !e.script_changed);
	};
}

} // namespace

TEST(WorkerThreadObjectHandlersTest, FullUpdateByActorKeepsScriptAndCreatorFromOthers)
{
	const float nan = std::numeric_limits<float>::quiet_NaN();
	// The volumes trace the limits. Wendy's 10 is cut to 4 in the root world, while Dave keeps 10
	// in his own world and has 5000 cut to 1000. The administrator keeps 10 in the root world.
	// Below the range, -1 becomes 0, and so does NaN. Refused rows keep the original volume of 1.
	// Creator and creation time change only for the administrator.
	for(const Row& row : {
	        Row{"anonymous", Anonymous, "", fullUpdate(ObInside, 1), "You must be logged in to modify an object.", 0,
	            false, fullUpdated(ObInside, {false, false, Carol, 1})},
	        Row{"parcel writer", "wendy", "", fullUpdate(ObInside, 10), "", 3003, false,
	            fullUpdated(ObInside, {true, false, Carol, 4})},
	        Row{"world owner", "dave", "dave", fullUpdate(ObInDavesWorld, 10), "", 3003, false,
	            fullUpdated(ObInDavesWorld, {true, false, Carol, 10}, "dave")},
	        Row{"world owner, volume 5000", "dave", "dave", fullUpdate(ObInDavesWorld, 5000), "", 3003, false,
	            fullUpdated(ObInDavesWorld, {true, false, Carol, 1000}, "dave")},
	        Row{"bot with the setting", "lightmapperbot", "", fullUpdate(ObOutside, -1), "", 3003, false,
	            fullUpdated(ObOutside, {true, false, Carol, 0}), botSetting},
	        Row{"creator", "carol", "", fullUpdate(ObOutside, nan), "", 3003, false,
	            fullUpdated(ObOutside, {true, true, Carol, 0})},
	        Row{"administrator hands the object to eve", "admin", "", fullUpdate(ObOutside, 10), "", 3003, false,
	            fullUpdated(ObOutside, {true, true, Eve, 10})},
	        Row{"no rights", "eve", "", fullUpdate(ObInside, 1), "You must be the owner of this object to change it.",
	            0, false, fullUpdated(ObInside, {false, false, Carol, 1})},
	    })
		runRow(row);
}

namespace
{

std::function<void(ProtocolTestClient&)> create(const Vec3d& pos, float volume)
{
	return [=](ProtocolTestClient& c)
	{
		ProtocolMsg::CreateObject m;
		m.object = new WorldObject();
		// A UID and a creator chosen by the client. The server must ignore both: created() looks
		// for 1000 and for the user who sent the message.
		m.object->uid = 77;
		m.object->pos = pos;
		m.object->model_url = "new.bmesh";
		m.object->creator_id = Admin;
		m.object->audio_volume = volume;
		c.send(m);
	};
}

// The object the server made (UID 1000, the next one), or none.
std::function<void(WorldStateStore&, bool)> created(bool expected, UserID creator = Wendy, float volume = 0)
{
	return [=](WorldStateStore& s, bool)
	{
		EXPECT_FALSE(find(s, 77));
		WorldObject* ob = find(s, 1000);
		ASSERT_EQ(ob != nullptr, expected);
		// A refused creation ends here, as there is no object to compare.
		if(!ob) return;
		EXPECT_EQ(ob->creator_id, creator);
		EXPECT_EQ(ob->model_url, "new.bmesh");
		EXPECT_EQ(ob->audio_volume, volume);
	};
}

} // namespace

TEST(WorkerThreadObjectHandlersTest, CreateByActor)
{
	const Vec3d inside(40, 40, 5), outside(140, 40, 5);
	const std::string denied = "You do not have the permissions to create the object with this position.";
	// The parcel ends at x = 100, so (140, 40, 5) is outside it, while (100, 100, 50) on its edge
	// still counts as inside. Dave needs no parcel in his own world and may create at the outside
	// position. His row has its own check because created() looks only in the root world.
	for(const Row& row :
	    {
	        Row{"anonymous", Anonymous, "", create(inside, 1), "You must be logged in to create an object.", 0, false,
	            created(false)},
	        Row{"no rights", "eve", "", create(inside, 1), denied, 0, false, created(false)},
	        Row{"parcel writer outside", "wendy", "", create(outside, 1), denied, 0, false, created(false)},
	        Row{"parcel writer inside, volume 10", "wendy", "", create(inside, 10), "", 3000, false,
	            created(true, Wendy, 4)},
	        Row{"parcel writer inside, volume NaN", "wendy", "",
	            create(inside, std::numeric_limits<float>::quiet_NaN()), "", 3000, false, created(true, Wendy, 0)},
	        Row{"parcel owner on the boundary", "owen", "", create(Vec3d(100, 100, 50), 2), "", 3000, false,
	            created(true, Owen, 2)},
	        Row{"user in his own world", "dave", "dave", create(outside, 10), "", 3000, false,
	            [](WorldStateStore&s, bool) { EXPECT_EQ(find(s, 1000, "dave")->audio_volume, 10); }},
	        Row{"read-only", "admin", "", create(inside, 1),
	            "Server is in read-only mode, you can't create an object right now.", 0, false, created(false),
	            readOnly},
	    })
		runRow(row);
}

namespace
{

std::function<void(ProtocolTestClient&)> destroy(UID uid)
{
	return [=](ProtocolTestClient& c) { c.send(ProtocolMsg::DestroyObject{uid}); };
}

// An object counts as destroyed when it is gone or when it is still in the map but marked dead, so
// the check does not depend on when the server drops the entry.
std::function<void(WorldStateStore&, bool)> destroyed(UID uid, bool expected)
{
	return [=](WorldStateStore& s, bool)
	{
		WorldObject* ob = find(s, uid);
		EXPECT_EQ(!ob || ob->state == WorldObject::State_Dead, expected);
	};
}

// Keeps its own copy of the message, so several rows can share one constant.
template <class Msg> std::function<void(ProtocolTestClient&)> sendMsg(Msg m)
{
	return [=](ProtocolTestClient& c) { c.send(m); };
}

// Finds the object in the root world and hands it to f, which is not called when the object is
// missing.
std::function<void(WorldStateStore&, bool)> field(UID uid, std::function<void(WorldObject&, bool)> f)
{
	return [=](WorldStateStore& s, bool reloaded)
	{
		WorldObject* ob = find(s, uid);
		ASSERT_TRUE(ob);
		f(*ob, reloaded);
	};
}

} // namespace

TEST(WorkerThreadObjectHandlersTest, DestroyLightmapFlagsAndModelByActor)
{
	const ProtocolMsg::ObjectLightmapURLChanged lightmap{ObInside, "baked.png"};
	const ProtocolMsg::ObjectFlagsChanged flags{ObInside, 0x201};
	const ProtocolMsg::ObjectModelURLChanged model{ObInside, "other.bmesh"};
	auto lightmapIs = [](const std::string& url)
	{ return field(ObInside, [=](WorldObject& ob, bool) { EXPECT_EQ(ob.lightmap_url, url); }); };
	// The objects start with flags 1. An accepted change stores 0x201 as sent, which keeps that
	// bit and adds 0x200.
	auto flagsAre = [](uint32_t v) { return field(ObInside, [=](WorldObject& ob, bool) { EXPECT_EQ(ob.flags, v); }); };
	auto modelIs = [](const std::string& url)
	{ return field(ObInside, [=](WorldObject& ob, bool) { EXPECT_EQ(ob.model_url, url); }); };
	// The light mapper bot may set a light map without the extra setting, but a model change from
	// it is dropped. Destroying has an error text for each refusal, while refused light map, flags
	// and model changes can be seen only in the missing broadcast and the unchanged field.
	for(const Row& row : {
	        Row{"destroy: anonymous", Anonymous, "", destroy(ObInside), "You must be logged in to destroy an object.",
	            0, false, destroyed(ObInside, false)},
	        Row{"destroy: parcel owner", "owen", "", destroy(ObInside), "", 3001, false, destroyed(ObInside, true)},
	        Row{"destroy: no rights", "eve", "", destroy(ObInside),
	            "You must be the owner of this object to destroy it.", 0, false, destroyed(ObInside, false)},
	        Row{"destroy: read-only", "carol", "", destroy(ObInside),
	            "Server is in read-only mode, you can't destroy an object right now.", 0, false,
	            destroyed(ObInside, false), readOnly},
	        // A refusal of 3010 to 3012 sends nothing.
	        Row{"lightmap: anonymous", Anonymous, "", sendMsg(lightmap), "", 0, false, lightmapIs("")},
	        Row{"lightmap: no rights", "eve", "", sendMsg(lightmap), "", 0, false, lightmapIs("")},
	        Row{"lightmap: creator", "carol", "", sendMsg(lightmap), "", 3010, false, lightmapIs("baked.png")},
	        Row{"lightmap: bot without the setting", "lightmapperbot", "", sendMsg(lightmap), "", 3010, false,
	            lightmapIs("baked.png")},
	        Row{"lightmap: read-only", "carol", "", sendMsg(lightmap), "", 0, false, lightmapIs(""), readOnly},
	        Row{"flags: anonymous", Anonymous, "", sendMsg(flags), "", 0, false, flagsAre(1)},
	        Row{"flags: no rights", "eve", "", sendMsg(flags), "", 0, false, flagsAre(1)},
	        Row{"flags: parcel writer", "wendy", "", sendMsg(flags), "", 3011, false, flagsAre(0x201)},
	        Row{"model: anonymous", Anonymous, "", sendMsg(model), "", 0, false, modelIs("model.bmesh")},
	        Row{"model: bot without the setting", "lightmapperbot", "", sendMsg(model), "", 0, false,
	            modelIs("model.bmesh")},
	        Row{"model: administrator", "admin", "", sendMsg(model), "", 3012, false, modelIs("other.bmesh")},
	    })
		runRow(row);
}

TEST(WorkerThreadObjectHandlersTest, PhysicsOwnershipTransformAndSummon)
{
	const ProtocolMsg::ObjectPhysicsOwnershipTaken ownership{ObDynamic, 77, 12.5, 9};
	ProtocolMsg::ObjectPhysicsOwnershipTaken ownership_of_nothing = ownership;
	// No object has this UID. The message is still relayed, and ObDynamic must keep its own owner
	// value.
	ownership_of_nothing.object_uid = 4242;
	ProtocolMsg::ObjectPhysicsTransformUpdateFromClient physics;
	physics.object_uid = ObDynamic;
	physics.pos = Vec3d(61, 62, 11);
	physics.rot[3] = 1;
	physics.client_time = 3.5;
	ProtocolMsg::ObjectPhysicsTransformUpdateFromClient physics_static = physics;
	// ObInside is not dynamic, so the server drops this update without an error.
	physics_static.object_uid = ObInside;
	const ProtocolMsg::SummonObjectFromClient summon{ObSummoned, Vec3d(80, 81, 12), Vec3f(0, 1, 0), 1.5f};
	ProtocolMsg::SummonObjectFromClient summon_unflagged = summon;
	summon_unflagged.object_uid = ObInside;

	// Ownership lives only in memory. The live store shows the value passed in, and the reloaded
	// one shows 0xFFFFFFFF, the same value as when nobody has taken the object.
	auto owner = [](uint32_t live)
	{
		return field(ObDynamic, [=](WorldObject& ob, bool reloaded)
		             { EXPECT_EQ(ob.physics_owner_id, reloaded ? 0xFFFFFFFFu : live); });
	};
	auto at = [](UID uid, const Vec3d& pos)
	{ return field(uid, [=](WorldObject& ob, bool) { EXPECT_EQ(ob.pos, pos); }); };
	// Physics messages need no login: an anonymous client may take ownership and move a dynamic
	// object, and that position survives the reload. Summoning is stricter than moving, since the
	// parcel's owner is refused here though he may move objects inside his parcel. In read-only
	// mode an ownership message is dropped silently, while the physics and summon messages get an
	// error text.
	for(const Row& row : {
	        // Relays to every client, not saved.
	        Row{"ownership: anonymous", Anonymous, "", sendMsg(ownership), "", 3013, true, owner(77)},
	        Row{"ownership of an unknown object", Anonymous, "", sendMsg(ownership_of_nothing), "", 3013, true,
	            owner(0xFFFFFFFF)},
	        Row{"ownership: read-only", "carol", "", sendMsg(ownership), "", 0, false, owner(0xFFFFFFFF), readOnly},
	        Row{"physics: anonymous, dynamic", Anonymous, "", sendMsg(physics), "", 3016, false,
	            at(ObDynamic, physics.pos)},
	        Row{"physics: not dynamic", "carol", "", sendMsg(physics_static), "", 0, false,
	            at(ObInside, Vec3d(50, 50, 10))},
	        Row{"physics: read-only", "carol", "", sendMsg(physics),
	            "Server is in read-only mode, you can't modify an object right now.", 0, false,
	            at(ObDynamic, Vec3d(60, 60, 10)), readOnly},
	        Row{"summon: anonymous", Anonymous, "", sendMsg(summon), "You must be logged in to summon an object.", 0,
	            false, at(ObSummoned, Vec3d(70, 70, 10))},
	        Row{"summon: parcel owner", "owen", "", sendMsg(summon),
	            "You must be the owner of this object to summon it.", 0, false, at(ObSummoned, Vec3d(70, 70, 10))},
	        Row{"summon: flag clear", "carol", "", sendMsg(summon_unflagged),
	            "Object must have summoned flag set to summon it.", 0, false, at(ObInside, Vec3d(50, 50, 10))},
	        Row{"summon: read-only", "carol", "", sendMsg(summon),
	            "Server is in read-only mode, you can't modify an object right now.", 0, false,
	            at(ObSummoned, Vec3d(70, 70, 10)), readOnly},
	        Row{"summon: creator", "carol", "", sendMsg(summon), "", 3030, true, at(ObSummoned, summon.pos)},
	    })
		runRow(row);
}
