// The in-world presence of one connected client. Avatars live only in memory (no stored record):
// created when a client enters a world, broadcast by the main loop, removed once dead.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "foundation/Vec3.h"
#include "world/AvatarSettings.h"
#include "world/UID.h"

#include <cstdint>
#include <string>

class RandomAccessInStream;
class RandomAccessOutStream;

inline constexpr size_t AVATAR_MAX_NAME_LENGTH = 10000;

// Read and changed only under the world-state mutex (by the owning client worker, the main loop and
// scripts); the dirty flags are set under it and cleared by the main loop.
class Avatar : public ThreadSafeRefCounted
{
public:
	// Not the world object values: an alive object is 2.
	enum State : uint32_t
	{
		State_JustCreated = 0,
		State_Alive = 1,
		State_Dead = 2
	};

	Avatar();

	// name, pos, rotation and avatar_settings (material references shared, not duplicated).
	void copyReplicatedFieldsFrom(const Avatar& other);

	UID uid;
	std::string name;
	AvatarSettings avatar_settings;
	Vec3d pos;
	Vec3f rotation; // three float32 values as the client sends them
	uint32_t anim_state;
	uint32_t state; // State
	bool transform_dirty;
	bool other_dirty;   // anything else changed, or created or destroyed
	UID vehicle_inside; // INVALID_UID when none
};

using AvatarRef = RefCountedPtr<Avatar>;

// Avatar form after the UID, which the caller reads first: name, pos, rotation, settings.
// A failed read leaves the avatar partly filled; callers read into a temporary.
void readAvatarFromNetworkStream(RandomAccessInStream& stream, Avatar& avatar);
// Writes the UID too.
void writeAvatarToNetworkStream(const Avatar& avatar, RandomAccessOutStream& stream);
