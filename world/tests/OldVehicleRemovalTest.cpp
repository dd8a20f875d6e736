/*
 * Tests the maintenance pass that retires summoned vehicles left unmodified for a day. vehicle()
 * builds an object resembling one of three stock models, and the case table then varies its age,
 * flags, model URL, colours or texture, since a vehicle goes only when all of these fit. The
 * fixture pins the clock and captures standard output, so the tests can compare the exact log as
 * well as the object state. Removal shows as the object being marked dead and queued in its
 * world's changed_objects.
 */
#include "world/OldVehicleRemoval.h"

#include "world/TimeAndRandomSource.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{
// The largest float below 1, which is 1 - 2^-24 or about 0.99999994. Colours are matched on exact
// values, so 1.0 in its place no longer counts as the stock vehicle.
const float just_below_one = 0x1.fffffep-1f; // bits 0x3F7FFFFF

// The stock colours, each r = g = b unless given.
const std::vector<Colour3f> stock_bike = {
    {0.20655301f, 0.20655301f, 0.20655301f},
    {0.04653936f, 0.04653936f, 0.04653936f},
    {just_below_one, just_below_one, just_below_one},
    {0.3999135f, 0.3999135f, 0.3999135f},
    {0.52657396f, 0.52657396f, 0.52657396f},
    {0, 0, 0},
    {0.039884407f, 0.039884407f, 0.039884407f},
    {0.039884407f, 0.039884407f, 0.039884407f},
    {0, 0, 0},
    {0.37322617f, 0.37322617f, 0.37322617f},
    {0.079864554f, 0.079864554f, 0.079864554f},
    {just_below_one, just_below_one, just_below_one},
};
const std::vector<Colour3f> stock_hovercar = {{0.5866589f, 0.5866589f, 0.5866589f},
                                              {just_below_one, just_below_one, just_below_one},
                                              {just_below_one, just_below_one, just_below_one},
                                              {just_below_one, just_below_one, just_below_one}};
const std::vector<Colour3f> stock_boat = {{0.4f, 0.88f, 1.0f}, {0.98f, 0.98f, 0.98f}};

const char* bike_url = "optimized_dressed_fix7_offset4_glb_4474648345850208925.bmesh";
const char* hovercar_url = "peugot_closed_glb_2887717763908023194.bmesh";
const char* boat_url = "poweryacht3_2_glb_17116251394697619807.bmesh";
const char* boat_texture = "Image_1_1_8863066029431458469_jpg_8863066029431458469.jpg";

const uint64_t day = 86400;

WorldObjectRef vehicle(UID uid, const char* url, const std::vector<Colour3f>& colours, uint64_t last_modified)
{
	WorldObjectRef ob = new WorldObject();
	ob->uid = uid;
	ob->model_url = url;
	// SUMMONED_FLAG is what makes the vehicle a candidate for removal; the case without it must
	// stay.
	ob->flags = WorldObject::COLLIDABLE_FLAG | WorldObject::SUMMONED_FLAG;
	ob->state = WorldObject::State_Alive;
	ob->last_modified_time = TimeStamp(last_modified);
	for(const Colour3f& c : colours)
	{
		RefCountedPtr<WorldMaterial> mat = new WorldMaterial();
		mat->colour_rgb = c;
		ob->materials.push_back(mat);
	}
	// The stock boat also needs its texture on material 1. The size check lets a boat without
	// materials be built for its own case.
	if(std::string(url) == boat_url && ob->materials.size() > 1) ob->materials[1]->colour_texture_url = boat_texture;
	return ob;
}

class OldVehicleRemovalTest : public testing::Test
{
protected:
	void SetUp() override
	{
		// The test clock is fixed at one reading, so an age of exactly one day stays exact however
		// long the test takes.
		now = TimeStamp::now().time;
		TimeAndRandomSource::setClockForTesting([this] { return TimeStamp(now); });
	}
	// The clock function captures this fixture, so it has to be dropped before the fixture is
	// destroyed.
	void TearDown() override { TimeAndRandomSource::setClockForTesting({}); }

	std::string removeAndCapture(WorldStateStore& store)
	{
		testing::internal::CaptureStdout();
		WorldMaintenance::removeOldVehicles(store);
		return testing::internal::GetCapturedStdout();
	}

	uint64_t now = 0;
};
} // namespace

TEST_F(OldVehicleRemovalTest, CaseTable)
{
	struct Case
	{
		const char* name;
		// Called with the fixture's fixed time, so each case states its age relative to the same
		// now that the removal sees.
		std::function<WorldObjectRef(uint64_t now)> make;
		const char* removed_as; // nullptr: stays
	};
	// The age limit is inclusive: 86400 seconds goes, 86399 stays. A time in the future must not
	// count as old either, although the difference of two unsigned times would wrap to a huge
	// number.
	const Case cases[] = {
	    {"bike exactly a day old", [](uint64_t t) { return vehicle(1, bike_url, stock_bike, t - day); }, "bike"},
	    {"bike a second short of a day", [](uint64_t t) { return vehicle(1, bike_url, stock_bike, t - day + 1); },
	     nullptr},
	    {"bike a year old", [](uint64_t t) { return vehicle(1, bike_url, stock_bike, t - 365 * day); }, "bike"},
	    {"bike modified in the future", [](uint64_t t) { return vehicle(1, bike_url, stock_bike, t + 5 * day); },
	     nullptr},
	    {"bike not summoned",
	     [](uint64_t t)
	     {
		     WorldObjectRef ob = vehicle(1, bike_url, stock_bike, t - 2 * day);
		     ob->flags = WorldObject::COLLIDABLE_FLAG;
		     return ob;
	     },
	     nullptr},
	    {"bike with one material recoloured",
	     [](uint64_t t)
	     {
		     WorldObjectRef ob = vehicle(1, bike_url, stock_bike, t - 2 * day);
		     // One channel of one material is enough: green goes from 0.52657396 to 0.5 while red
		     // and blue stay.
		     ob->materials[4]->colour_rgb.g = 0.5f;
		     return ob;
	     },
	     nullptr},
	    {"bike with a thirteenth material",
	     [](uint64_t t)
	     {
		     std::vector<Colour3f> colours = stock_bike;
		     // The first twelve colours still match, so the number of materials has to be compared
		     // too.
		     colours.push_back({0, 0, 0});
		     return vehicle(1, bike_url, colours, t - 2 * day);
	     },
	     nullptr},
	    {"bike with eleven materials",
	     [](uint64_t t)
	     {
		     std::vector<Colour3f> colours = stock_bike;
		     colours.pop_back();
		     return vehicle(1, bike_url, colours, t - 2 * day);
	     },
	     nullptr},
	    {"bike colours on another model",
	     [](uint64_t t) {
		     // The extra 2 at the end shows that a URL merely starting with the stock one is not
		     // enough.
		     return vehicle(1, "optimized_dressed_fix7_offset4_glb_4474648345850208925.bmesh2", stock_bike,
		                    t - 2 * day);
	     },
	     nullptr},
	    {"hovercar", [](uint64_t t) { return vehicle(1, hovercar_url, stock_hovercar, t - 2 * day); }, "hovercar"},
	    {"hovercar with colours of 1.0",
	     [](uint64_t t)
	     {
		     return vehicle(1, hovercar_url, {{0.5866589f, 0.5866589f, 0.5866589f}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
		                    t - 2 * day);
	     },
	     nullptr},
	    {"boat", [](uint64_t t) { return vehicle(1, boat_url, stock_boat, t - 2 * day); }, "boat"},
	    {"boat with another colour texture",
	     [](uint64_t t)
	     {
		     WorldObjectRef ob = vehicle(1, boat_url, stock_boat, t - 2 * day);
		     ob->materials[1]->colour_texture_url = "other.jpg";
		     return ob;
	     },
	     nullptr},
	    {"boat with its colour texture on material 0",
	     [](uint64_t t)
	     {
		     WorldObjectRef ob = vehicle(1, boat_url, stock_boat, t - 2 * day);
		     ob->materials[1]->colour_texture_url = "";
		     ob->materials[0]->colour_texture_url = boat_texture;
		     return ob;
	     },
	     nullptr},
	    {"boat with blue of 0.99999994",
	     [](uint64_t t) {
		     // The counterpart of the hovercar case: here the stock blue is exactly 1.0 and its
		     // nearest neighbour must not match.
		     return vehicle(1, boat_url, {{0.4f, 0.88f, just_below_one}, {0.98f, 0.98f, 0.98f}}, t - 2 * day);
	     },
	     nullptr},
	    {"boat with no materials", [](uint64_t t) { return vehicle(1, boat_url, {}, t - 2 * day); }, nullptr},
	};

	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Each case gets its own store, so UID 1 can be reused and no changed object carries over.
		RefCountedPtr<WorldStateStore> store = new WorldStateStore();
		RefCountedPtr<PerWorldState> world = store->getOrCreateWorldState("someone");
		WorldObjectRef ob = c.make(now);
		world->objects[ob->uid] = ob;

		const std::string log = removeAndCapture(*store);

		if(c.removed_as)
		{
			const std::string kind = c.removed_as;
			EXPECT_EQ(ob->state, WorldObject::State_Dead);
			EXPECT_TRUE(ob->other_dirty);
			EXPECT_TRUE(world->changed_objects.count(ob));
			// The summary names all three kinds, with zeros for those not removed, and is printed
			// only if something was removed.
			const std::string summary = std::string("WorldMaintenance::removeOldVehicles(): removed ") +
			                            (kind == "bike" ? "1" : "0") + " bike(s), " + (kind == "hovercar" ? "1" : "0") +
			                            " hovercar(s) and " + (kind == "boat" ? "1" : "0") + " boat(s).\n";
			EXPECT_EQ(log, "WorldMaintenance::removeOldVehicles(): Removing " + kind +
			                   " with UID: 1. (Last modified: " + ob->last_modified_time.describeTimeAgo() + ")\n" +
			                   summary);
		}
		else
		{
			EXPECT_EQ(ob->state, WorldObject::State_Alive);
			EXPECT_FALSE(ob->other_dirty);
			EXPECT_TRUE(world->changed_objects.empty());
			EXPECT_EQ(log, "");
		}
		// db_dirty_world_objects is empty in both outcomes, so the removal itself queues nothing
		// there.
		EXPECT_TRUE(world->db_dirty_world_objects.empty());
	}
}

TEST_F(OldVehicleRemovalTest, EveryWorldIsSearchedAndTheSummaryCountsEachKind)
{
	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	RefCountedPtr<PerWorldState> root = store->getRootWorldState();
	RefCountedPtr<PerWorldState> other = store->getOrCreateWorldState("bob");
	// UID 30 is inserted before 10, yet the log lists 10 first.
	root->objects[30] = vehicle(30, boat_url, stock_boat, now - 3 * day);
	root->objects[10] = vehicle(10, bike_url, stock_bike, now - 3 * day);
	root->objects[11] = vehicle(11, bike_url, stock_bike, now - 10); // recent
	other->objects[4] = vehicle(4, bike_url, stock_bike, now - day);
	// Nine days old, but its model is not one of the three, so age alone does not remove it.
	other->objects[5] = vehicle(5, "house.bmesh", {}, now - 9 * day);

	const std::string log = removeAndCapture(*store);

	// Worlds in name order, objects in UID order.
	const std::string prefix = "WorldMaintenance::removeOldVehicles(): ";
	EXPECT_EQ(log, prefix + "Removing bike with UID: 10. (Last modified: 3 days ago)\n" + prefix +
	                   "Removing boat with UID: 30. (Last modified: 3 days ago)\n" + prefix +
	                   "Removing bike with UID: 4. (Last modified: 1 day ago)\n" + prefix +
	                   "removed 2 bike(s), 0 hovercar(s) and 1 boat(s).\n");
	// The two in the first world are 10 and 30; the ten-second-old bike 11 is not queued.
	EXPECT_EQ(root->changed_objects.size(), 2u);
	EXPECT_EQ(other->changed_objects.size(), 1u);
	EXPECT_EQ(root->objects.at(11)->state, WorldObject::State_Alive);
	EXPECT_EQ(other->objects.at(5)->state, WorldObject::State_Alive);
}
