// Who may change what in a world: the rules that the client worker's object, parcel and
// world-settings handlers share. User id 0 is the server administrator; a world other than the
// root world belongs to the user of the same name, who may do anything there.
//
// REQUIRES for all of them: the world-state mutex is held. The user id, user name and world name
// are the connection's (INVALID_USER_ID and "" when not logged in).
#pragma once

#include "world/Parcel.h"
#include "world/PerWorldState.h"
#include "world/UID.h"
#include "world/WorldObject.h"

#include <string>

// The light-mapper bot logs in under this name.
inline constexpr const char* LightMapperBotUserName = "lightmapperbot";

// The most audio volume a user may give an object in the world, and what everyone else gets.
inline constexpr float MaxAudioVolumeOwnWorld = 1000.0f;
inline constexpr float MaxAudioVolumeOtherwise = 4.0f;

// The world name is not empty and equals the user name.
bool isUsersPersonalWorld(const std::string& user_name, const std::string& world_name);

// Some parcel of the world holds the object's position (as float32, bounds included) and is
// writeable by the user.
bool objectIsInParcelWriteableByUser(const WorldObject& ob, UserID user_id, const PerWorldState& world);

// Never for a user who is not logged in. The creator, the administrator, the light-mapper bot when
// allow_light_mapper_bot_full_perms is set, anyone in their own world, else a writer of a parcel
// holding the object.
bool userHasObjectWritePermission(const WorldObject& ob, UserID user_id, const std::string& user_name,
                                  const std::string& world_name, const PerWorldState& world,
                                  bool allow_light_mapper_bot_full_perms);

// As write permission, without the creator and light-mapper rules (the object is being created).
bool userHasObjectCreatePermission(const WorldObject& ob, UserID user_id, const std::string& user_name,
                                   const std::string& world_name, const PerWorldState& world);

// The parcel's owner or the administrator; never a user who is not logged in.
bool userHasParcelWritePermission(const Parcel& parcel, UserID user_id);

// The administrator, or anyone in their own world.
bool userMaySetWorldSettings(UserID user_id, const std::string& user_name, const std::string& world_name);

// MaxAudioVolumeOwnWorld for the administrator and in the user's own world, else
// MaxAudioVolumeOtherwise.
float maxAudioVolumeForUser(UserID user_id, const std::string& user_name, const std::string& world_name);

// v within [0, max_volume]; NaN and negative values give 0.
float clampAudioVolume(float v, float max_volume);
