/*
 * Sweeps the world store for summoned objects that have sat unchanged for a day and still look
 * exactly like one of three stock vehicles, and marks them dead. A candidate passes the flag and
 * age tests first, then is compared with a model file name and a table of material colours; the
 * first kind that matches decides the log text and the counter. Matches are queued in their
 * world's changed set but stay in its object map.
 */
#include "world/OldVehicleRemoval.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/StringUtils.h"
#include "world/TimeAndRandomSource.h"
#include "world/WorldStateStore.h"

#include <cstddef>
#include <string_view>

namespace
{
inline constexpr uint64_t MIN_VEHICLE_AGE_SECONDS = 86400;

// Unchanged for at least a day; a time in the future is not old.
bool unchangedForADay(const TimeStamp& last_modified, const TimeStamp& now)
{
	// The times are compared before subtracting because the difference is tested as an unsigned
	// number: with now at 100 and last_modified at 200 it would wrap to a huge age. An age of
	// exactly 86400 counts as old.
	return now.time >= last_modified.time && now.time - last_modified.time >= MIN_VEHICLE_AGE_SECONDS;
}

// The float32 0x3F7FFFFF, one step below 1: what the stock models store, not 1.0.
inline constexpr float JUST_BELOW_ONE = 0x1.fffffep-1f;

constexpr Colour3f grey(float v)
{
	return Colour3f(v, v, v);
}

// Entry i belongs to material i, and the array length is also the number of materials a match
// requires.
const Colour3f bike_colours[] = {
    grey(0.20655301f), grey(0.04653936f), grey(JUST_BELOW_ONE), grey(0.3999135f),
    grey(0.52657396f), grey(0.0f),        grey(0.039884407f),   grey(0.039884407f),
    grey(0.0f),        grey(0.37322617f), grey(0.079864554f),   grey(JUST_BELOW_ONE),
};
const Colour3f hovercar_colours[] = {grey(0.5866589f), grey(JUST_BELOW_ONE), grey(JUST_BELOW_ONE),
                                     grey(JUST_BELOW_ONE)};
const Colour3f boat_colours[] = {Colour3f(0.4f, 0.88f, 1.0f), grey(0.98f)};

constexpr std::string_view BIKE_MODEL_URL = "optimized_dressed_fix7_offset4_glb_4474648345850208925.bmesh";
constexpr std::string_view HOVERCAR_MODEL_URL = "peugot_closed_glb_2887717763908023194.bmesh";
constexpr std::string_view BOAT_MODEL_URL = "poweryacht3_2_glb_17116251394697619807.bmesh";
constexpr std::string_view BOAT_MATERIAL_1_COLOUR_TEXTURE_URL =
    "Image_1_1_8863066029431458469_jpg_8863066029431458469.jpg";

template <size_t N> bool hasStockLook(const WorldObject& ob, std::string_view model_url, const Colour3f (&colours)[N])
{
	if(ob.model_url != model_url) return false;
	// Must come before the loop, which indexes the materials up to N - 1.
	if(ob.materials.size() != N) return false;
	for(size_t i = 0; i < N; ++i)
		if(ob.materials[i].isNull() || ob.materials[i]->colour_rgb != colours[i]) return false;
	return true;
}

bool isStockBike(const WorldObject& ob)
{
	return hasStockLook(ob, BIKE_MODEL_URL, bike_colours);
}

bool isStockHovercar(const WorldObject& ob)
{
	return hasStockLook(ob, HOVERCAR_MODEL_URL, hovercar_colours);
}

bool isStockBoat(const WorldObject& ob)
{
	// Indexing material 1 relies on hasStockLook having succeeded first: it establishes that there
	// are two materials and that neither is null.
	return hasStockLook(ob, BOAT_MODEL_URL, boat_colours) &&
	       ob.materials[1]->colour_texture_url == BOAT_MATERIAL_1_COLOUR_TEXTURE_URL;
}
} // namespace

namespace WorldMaintenance
{

void removeOldVehicles(WorldStateStore& store)
{
	WorldStateLock lock(store.mutex);

	// Read once, so that all objects are judged against the same moment.
	const TimeStamp now = TimeAndRandomSource::now();
	uint32_t num_bikes = 0;
	uint32_t num_hovercars = 0;
	uint32_t num_boats = 0;

	for(const auto& [world_name, world] : store.world_states)
		for(const auto& [uid, ob] : world->objects)
		{
			if((ob->flags & WorldObject::SUMMONED_FLAG) == 0 || !unchangedForADay(ob->last_modified_time, now))
				continue;

			const char* kind = nullptr;
			if(isStockBike(*ob))
			{
				kind = "bike";
				num_bikes++;
			}
			else if(isStockHovercar(*ob))
			{
				kind = "hovercar";
				num_hovercars++;
			}
			else if(isStockBoat(*ob))
			{
				kind = "boat";
				num_boats++;
			}
			else
				continue;

			conPrint("WorldMaintenance::removeOldVehicles(): Removing " + std::string(kind) + " with UID: " +
			         uint64ToString(uid) + ". (Last modified: " + ob->last_modified_time.describeTimeAgo() + ")");
			// Only marked here: erasing the object from world->objects would invalidate the
			// iterator of the running loop.
			ob->state = WorldObject::State_Dead;
			ob->other_dirty = true;
			world->changed_objects.insert(ob);
		}

	if(num_bikes > 0 || num_hovercars > 0 || num_boats > 0)
		conPrint("WorldMaintenance::removeOldVehicles(): removed " + uint32ToString(num_bikes) + " bike(s), " +
		         uint32ToString(num_hovercars) + " hovercar(s) and " + uint32ToString(num_boats) + " boat(s).");
}

} // namespace WorldMaintenance
