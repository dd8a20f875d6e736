// The state of one world: its settings, parcels, objects, avatars and level-of-detail chunks.
// Every member is guarded by the world-state mutex (WorldStateStore::mutex).
#pragma once

#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "foundation/Vec3.h"
#include "world/Avatar.h"
#include "world/LODChunk.h"
#include "world/Parcel.h"
#include "world/UID.h"
#include "world/WorldObject.h"
#include "world/WorldSettings.h"

#include <map>
#include <unordered_set>

using WorldObjectRef = RefCountedPtr<WorldObject>;

class PerWorldState : public ThreadSafeRefCounted
{
public:
	PerWorldState();
	~PerWorldState() override;

	// REQUIRES: the world-state mutex is held. They do not set the store's changed flag: the
	// caller does.
	void addWorldObjectAsDBDirty(const WorldObjectRef& ob) { db_dirty_world_objects.insert(ob); }
	void addParcelAsDBDirty(const ParcelRef& parcel) { db_dirty_parcels.insert(parcel); }

	// REQUIRES: the world-state mutex is held. Sets needs_rebuild on the chunk holding the object's
	// centre_ws (lodChunkCoordsForPoint), when the world has that chunk, and logs it.
	void setLODChunkNeedsRebuildForObject(const WorldObject& ob);

	WorldSettings world_settings; // carries its own database_key and save flag
	std::map<ParcelID, ParcelRef> parcels;
	std::map<UID, WorldObjectRef> objects;
	std::unordered_set<WorldObjectRef> changed_objects; // since the main loop's last broadcast
	std::map<UID, AvatarRef> avatars;                   // present avatars; not stored
	std::map<Vec3i, LODChunkRef> lod_chunks;

	// To save.
	std::unordered_set<WorldObjectRef> db_dirty_world_objects;
	std::unordered_set<ParcelRef> db_dirty_parcels;
	std::unordered_set<LODChunkRef> db_dirty_lod_chunks;
};

using PerWorldStateRef = RefCountedPtr<PerWorldState>;
