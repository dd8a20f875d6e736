// The permission rules as a table of rule x actor.
#include "server/ObjectPermissions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace
{

constexpr UserID Creator = 5, Owner = 7, Writer = 8, Dave = 9, Bot = 12;

// The root world's parcel 1 spans (0, 0, 0) to (100, 100, 50), owned by 7 with writer 8; parcel 2
// spans (200, 0, 0) to (300, 100, 50) and has no owner.
struct World
{
	World()
	{
		// Returns a reference to the same parcel that was put in the map, so the caller can still
		// add writers to it.
		auto add = [&](ParcelID id, double x0, UserID owner)
		{
			ParcelRef p = new Parcel();
			p->id = id;
			p->owner_id = owner;
			p->verts[0] = Vec2d(x0, 0);
			p->verts[1] = Vec2d(x0 + 100, 0);
			p->verts[2] = Vec2d(x0 + 100, 100);
			p->verts[3] = Vec2d(x0, 100);
			p->zbounds = Vec2d(0, 50);
			p->computeAABB();
			world.parcels[id] = p;
			return p;
		};
		add(1, 0, Owner)->writer_ids.push_back(Writer);
		// The owner is the same invalid id that anonymous visitors carry, so a bare comparison of
		// ids would make every visitor the owner of parcel 2.
		add(2, 200, INVALID_USER_ID);
	}
	PerWorldState world;
};

// The label what appears only in failure messages; the other three fields are the arguments handed
// to the permission functions.
struct Actor
{
	std::string what;
	UserID id;
	std::string name;
	std::string world_name;
};

const Actor anonymous{"anonymous", INVALID_USER_ID, "", ""};
// Has no user name to match the world's name, so being in dave's world must give no rights there.
const Actor anonymous_in_daves_world{"anonymous in dave's world", INVALID_USER_ID, "", "dave"};
const Actor creator{"creator", Creator, "carol", ""};
const Actor admin{"administrator", 0, "admin", ""};
const Actor owner{"parcel owner", Owner, "owen", ""};
const Actor writer{"parcel writer", Writer, "wendy", ""};
// Here the user name equals the world name, which is what makes the world his own. The next two
// actors keep the user and change only the world.
const Actor dave_home{"dave in his own world", Dave, "dave", "dave"};
const Actor dave_away{"dave in erin's world", Dave, "dave", "erin"};
const Actor dave_root{"dave in the root world", Dave, "dave", ""};
const Actor bot{"lightmapperbot", Bot, "lightmapperbot", ""};

// The boundary point is the far corner of parcel 1, at its limit on all three axes; outside passes
// the x limit of 100 by only 0.01.
const Vec3d inside(50, 50, 10), boundary(100, 100, 50), outside(100.01, 50, 10), unowned_parcel(250, 50, 10);

} // namespace

// Write and create are checked side by side because they differ: the creator may change an
// existing object anywhere but may not create one, even inside parcel 1.
TEST(ObjectPermissionsTest, ObjectWriteAndCreateByActorAndPosition)
{
	struct Case
	{
		Actor actor;
		Vec3d pos;
		bool bot_setting;
		bool write;
		bool create;
	};
	// Columns are actor, position, bot setting, expected write and expected create. The setting is
	// passed to the write check alone, so the bot's row with it on expects true for write and
	// false for create.
	for(const Case& c : {
	        Case{anonymous, inside, false, false, false},
	        Case{anonymous, unowned_parcel, false, false, false},
	        Case{anonymous_in_daves_world, inside, false, false, false},
	        Case{creator, outside, false, true, false}, // creating is not writing one's own object
	        Case{creator, inside, false, true, false},
	        Case{admin, outside, false, true, true},
	        Case{owner, inside, false, true, true},
	        Case{owner, boundary, false, true, true},
	        Case{owner, outside, false, false, false},
	        Case{writer, inside, false, true, true},
	        Case{writer, boundary, false, true, true},
	        Case{writer, outside, false, false, false},
	        Case{dave_root, unowned_parcel, false, false, false},
	        Case{dave_root, inside, false, false, false},
	        Case{dave_home, outside, false, true, true},
	        Case{dave_away, outside, false, false, false},
	        Case{bot, outside, false, false, false},
	        Case{bot, outside, true, true, false},
	        Case{dave_root, outside, true, false, false}, // the setting is for the bot only
	    })
	{
		// A fresh world and object for each row, so no row can depend on an earlier one.
		World w;
		WorldObject ob;
		ob.creator_id = Creator;
		ob.pos = c.pos;
		const std::string what = c.actor.what + " at " + c.pos.toString() + (c.bot_setting ? " with the setting" : "");
		EXPECT_EQ(
		    userHasObjectWritePermission(ob, c.actor.id, c.actor.name, c.actor.world_name, w.world, c.bot_setting),
		    c.write)
		    << what;
		EXPECT_EQ(userHasObjectCreatePermission(ob, c.actor.id, c.actor.name, c.actor.world_name, w.world), c.create)
		    << what;
	}
}

// An object whose creator is unknown carries the invalid id: that must not make every visitor its
// creator.
TEST(ObjectPermissionsTest, NoCreatorIsNobodysObject)
{
	World w;
	WorldObject ob;
	ob.creator_id = INVALID_USER_ID;
	// Creator and parcel owner are both the invalid id here, so either comparison could wrongly
	// let an anonymous visitor in.
	ob.pos = unowned_parcel;
	for(const Actor& a : {anonymous, anonymous_in_daves_world})
	{
		// The bot setting is on, to show that it doesn't open the object to visitors either.
		EXPECT_FALSE(userHasObjectWritePermission(ob, a.id, a.name, a.world_name, w.world, true)) << a.what;
		EXPECT_FALSE(userHasObjectCreatePermission(ob, a.id, a.name, a.world_name, w.world)) << a.what;
	}
	// The administrator's right depends on neither creator nor parcel.
	EXPECT_TRUE(userHasObjectWritePermission(ob, admin.id, admin.name, admin.world_name, w.world, false));
}

// Near 100, neighbouring float32 values are about 0.0000076 apart. So 100.000001 rounds to 100 and
// counts as inside, while 100.0001 stays above 100 and is outside. NaN compares false with any
// bound and must be outside too.
TEST(ObjectPermissionsTest, ParcelInsideTestUsesFloat32Bounds)
{
	World w;
	// 100 + 1e-6 rounds to 100 as float32, so it lies on the boundary.
	for(const auto& [x, expected] : {std::pair{100.000001, true}, std::pair{100.0001, false},
	                                 std::pair{std::numeric_limits<double>::quiet_NaN(), false}})
	{
		WorldObject ob;
		ob.pos = Vec3d(x, 50, 10);
		// Writer has rights in parcel 1, and y = 50 and z = 10 are well within it, so the result
		// depends on x alone.
		EXPECT_EQ(objectIsInParcelWriteableByUser(ob, Writer, w.world), expected) << x;
	}
}

// Parcel write is narrower than object write: the writer of parcel 1 may change objects in it but
// not the parcel itself. In this table the limit of 1000 goes to exactly the actors who may set
// world settings; the others get 4.
TEST(ObjectPermissionsTest, ParcelWriteSettingsAndAudioByActor)
{
	struct Case
	{
		Actor actor;
		bool parcel_1_write; // owned by 7
		bool parcel_2_write; // unowned
		bool world_settings;
		float max_volume;
	};
	for(const Case& c : {
	        Case{anonymous, false, false, false, 4},
	        Case{anonymous_in_daves_world, false, false, false, 4},
	        Case{admin, true, true, true, 1000},
	        Case{owner, true, false, false, 4},
	        Case{writer, false, false, false, 4},
	        Case{dave_home, false, false, true, 1000},
	        Case{dave_away, false, false, false, 4},
	        Case{bot, false, false, false, 4},
	    })
	{
		World w;
		EXPECT_EQ(userHasParcelWritePermission(*w.world.parcels[1], c.actor.id), c.parcel_1_write) << c.actor.what;
		EXPECT_EQ(userHasParcelWritePermission(*w.world.parcels[2], c.actor.id), c.parcel_2_write) << c.actor.what;
		EXPECT_EQ(userMaySetWorldSettings(c.actor.id, c.actor.name, c.actor.world_name), c.world_settings)
		    << c.actor.what;
		EXPECT_EQ(maxAudioVolumeForUser(c.actor.id, c.actor.name, c.actor.world_name), c.max_volume) << c.actor.what;
	}
}

// Results must lie in 0 to max for every input, including NaN, which becomes 0. For example, 5000
// with max 1000 gives 1000, -1 gives 0, and 0.25 passes unchanged.
TEST(ObjectPermissionsTest, AudioVolumeClamp)
{
	const float nan = std::numeric_limits<float>::quiet_NaN();
	const float inf = std::numeric_limits<float>::infinity();
	struct Case
	{
		float v, max, expected;
	};
	for(const Case& c :
	    {Case{10, 4, 4}, Case{4, 4, 4}, Case{0, 4, 0}, Case{-1, 4, 0}, Case{-0.0f, 4, 0}, Case{nan, 4, 0},
	     Case{inf, 4, 4}, Case{-inf, 1000, 0}, Case{10, 1000, 10}, Case{5000, 1000, 1000}, Case{0.25f, 1000, 0.25f}})
	{
		const float got = clampAudioVolume(c.v, c.max);
		EXPECT_FALSE(std::isnan(got));
		// Exact comparison works because the result is either a bound or the input itself. Since
		// -0.0 equals 0, the sign of a zero result is not checked.
		EXPECT_EQ(got, c.expected) << c.v << " max " << c.max;
	}
}
