/*
 * Decides each permission by a chain of early returns that ends, for objects, in a search of the
 * world's parcels. The cheap identity tests come first, so the search runs only when none of them
 * settles the matter. The functions keep no state and change nothing.
 */
#include "server/ObjectPermissions.h"

#include "foundation/Vec4f.h"

bool isUsersPersonalWorld(const std::string& user_name, const std::string& world_name)
{
	return !world_name.empty() && world_name == user_name;
}

bool objectIsInParcelWriteableByUser(const WorldObject& ob, UserID user_id, const PerWorldState& world)
{
	const Vec4f p((float)ob.pos.x, (float)ob.pos.y, (float)ob.pos.z, 1.0f);
	// One match is enough: where parcels overlap, write access to either of them will do.
	for(const auto& entry : world.parcels)
		if(entry.second->aabb.containsPoint(p) && entry.second->isWriteableByUser(user_id)) return true;
	return false;
}

bool userHasObjectWritePermission(const WorldObject& ob, UserID user_id, const std::string& user_name,
                                  const std::string& world_name, const PerWorldState& world,
                                  bool allow_light_mapper_bot_full_perms)
{
	// Must come before the creator test, or an object whose creator_id is INVALID_USER_ID would
	// match a user who is not logged in.
	if(user_id == INVALID_USER_ID) return false;
	if(user_id == ob.creator_id || user_id == 0) return true;
	if(allow_light_mapper_bot_full_perms && user_name == LightMapperBotUserName) return true;
	if(isUsersPersonalWorld(user_name, world_name)) return true;
	return objectIsInParcelWriteableByUser(ob, user_id, world);
}

bool userHasObjectCreatePermission(const WorldObject& ob, UserID user_id, const std::string& user_name,
                                   const std::string& world_name, const PerWorldState& world)
{
	if(user_id == INVALID_USER_ID) return false;
	if(user_id == 0) return true;
	if(isUsersPersonalWorld(user_name, world_name)) return true;
	return objectIsInParcelWriteableByUser(ob, user_id, world);
}

bool userHasParcelWritePermission(const Parcel& parcel, UserID user_id)
{
	if(user_id == INVALID_USER_ID) return false;
	return user_id == parcel.owner_id || user_id == 0;
}

bool userMaySetWorldSettings(UserID user_id, const std::string& user_name, const std::string& world_name)
{
	if(user_id == 0) return true;
	return user_id != INVALID_USER_ID && isUsersPersonalWorld(user_name, world_name);
}

float maxAudioVolumeForUser(UserID user_id, const std::string& user_name, const std::string& world_name)
{
	if(user_id == 0 || (user_id != INVALID_USER_ID && isUsersPersonalWorld(user_name, world_name)))
		return MaxAudioVolumeOwnWorld;
	return MaxAudioVolumeOtherwise;
}

float clampAudioVolume(float v, float max_volume)
{
	// NaN fails both comparisons and falls through to 0. With a maximum of 4, 2.5 stays 2.5, 9
	// becomes 4 and -1 becomes 0.
	if(v >= 0 && v <= max_volume) return v;
	if(v > max_volume) return max_volume;
	return 0; // negative or NaN
}
