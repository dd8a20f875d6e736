#pragma once

#include "foundation/AABBox.h"
#include "foundation/Matrix4f.h"
#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "foundation/TimeStamp.h"
#include "foundation/Vec3.h"
#include "foundation/Vec4f.h"
#include "world/DatabaseKey.h"
#include "world/ObjectEventHandlers.h"
#include "world/ObjectScriptEvaluator.h"
#include "world/UID.h"
#include "world/Voxel.h"
#include "world/WorldMaterial.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

class RandomAccessInStream;
class RandomAccessOutStream;

// Version written by writeWorldObjectToStream; the reader accepts every version up to it.
inline constexpr uint32_t WORLD_OBJECT_SERIALISATION_VERSION = 21;

inline constexpr uint32_t MAX_NUM_WORLD_OBJECT_MATERIALS = 2048;
inline constexpr size_t MAX_WORLD_OBJECT_URL_LENGTH = 1000;
inline constexpr size_t MAX_WORLD_OBJECT_TEXT_LENGTH = 10000; // script, content, creator name
inline constexpr uint32_t MAX_NUM_RAW_VOXELS = 1000000;       // stored versions 9 to 11
inline constexpr uint32_t MAX_COMPRESSED_VOXEL_DATA_SIZE = 1000000;

// One placed thing of a world: a model with materials, a voxel group, a scripted object, a vehicle.
// Held through RefCountedPtr (the count is atomic, so any thread may hold references); every field
// is guarded by the world-state mutex.
class WorldObject : public ThreadSafeRefCounted
{
public:
	WorldObject();
	~WorldObject() override;

	enum ObjectType : uint32_t
	{
		ObjectType_VoxelGroup = 2 // the only type the server treats specially
	};

	// Bits of flags.
	static constexpr uint32_t COLLIDABLE_FLAG = 0x1;
	// Carried only: cleared whenever the object is loaded from the world-state file.
	static constexpr uint32_t CLEARED_ON_LOAD_FLAG = 0x2;
	static constexpr uint32_t DYNAMIC_FLAG = 0x8;
	static constexpr uint32_t SUMMONED_FLAG = 0x10;
	static constexpr uint32_t VIDEO_AUTOPLAY_FLAG = 0x20;
	static constexpr uint32_t VIDEO_LOOP_FLAG = 0x40;
	static constexpr uint32_t VIDEO_MUTED_FLAG = 0x80;
	static constexpr uint32_t SENSOR_FLAG = 0x100;
	static constexpr uint32_t EXCLUDE_FROM_LOD_CHUNK_MESH = 0x200;

	enum State : uint32_t
	{
		State_JustCreated = 0, // not yet announced to clients
		State_Alive = 2,
		State_Dead = 3 // to be announced as destroyed and removed
	};

	// Copies the fields a client may change; materials are shared, not duplicated. Leaves uid,
	// state, the replication flags, database_key, voxel_group, the script references, the
	// transform-update fields, the velocities and the derived bounds unchanged.
	void copyReplicatedFieldsFrom(const WorldObject& other);

	// The script event handler lists, made (empty) on first use.
	RefCountedPtr<ObjectEventHandlers> getOrCreateEventHandlers();

	// Resource URLs the object depends on (defined with the dependency URLs).
	std::set<std::string> collectDependencyURLs(bool include_lightmap) const;
	std::set<std::string> collectDependencyURLsAllLODLevels() const;

	// Derived from the bounds and the transform (see setAABBOSAndDerivedValues).
	Vec4f centre_ws;
	float aabb_longest_length;
	float biased_aabb_length;
	AABBox aabb_os;

	UID uid;
	uint32_t object_type;
	std::string model_url;
	std::vector<RefCountedPtr<WorldMaterial>> materials;
	std::string lightmap_url;
	std::string script;
	std::string content;
	std::string target_url;

	Vec3d pos;
	Vec3f axis;  // need not be normalised
	float angle; // radians
	Vec3f scale;

	uint32_t flags;

	TimeStamp created_time;
	TimeStamp last_modified_time;
	UserID creator_id;
	std::string creator_name; // not stored; filled in from the user table and carried in the network form

	int32_t max_model_lod_level; // highest level-of-detail model that exists for model_url; 0: none

	float mass;
	float friction;
	float restitution;
	Vec3f centre_of_mass_offset_os;
	uint32_t extra_values[4]; // carried unchanged

	uint32_t physics_owner_id;
	double last_physics_ownership_change_time;

	std::string audio_source_url;
	float audio_volume;

	uint32_t state;

	// Replication flags: set with the object put into its world's changed_objects; read and cleared
	// by the main loop.
	bool transform_dirty;
	bool physics_transform_dirty;
	bool other_dirty;
	bool lightmap_url_dirty;
	bool model_url_dirty;
	bool content_dirty;
	bool flags_dirty;

	uint32_t last_transform_update_avatar_uid; // low 32 bits of the avatar's UID
	double last_transform_client_time;

	DatabaseKey database_key;

	Vec4f linear_velocity;
	Vec4f angular_velocity;

	RefCountedPtr<ObjectScriptEvaluator> script_evaluator;
	RefCountedPtr<ObjectEventHandlers> event_handlers;

	std::vector<Voxel> voxel_group;         // raw voxels of stored versions 9 to 11
	std::vector<uint8_t> compressed_voxels; // voxel groups only; stored and forwarded as clients send it

	// Where the object's triangles lie in its chunk's combined mesh, as the chunk builder last
	// stored them. In memory only: the stored and network forms have no place for them.
	uint32_t chunk_batch0_start = 0;
	uint32_t chunk_batch0_end = 0;
	uint32_t chunk_batch1_start = 0;
	uint32_t chunk_batch1_end = 0;
	// The chunk the membership pass last counted the object in (in memory; none after a restart
	// and while the object is excluded), so that the chunk it left is rebuilt too.
	std::optional<Vec3i> lod_chunk_counted_in;
};

// The object-to-world transform: rotation about the normalised axis, each scale component
// clamped away from 0 to at least 1e-6 in magnitude, then translation to pos.
Matrix4f computeObjectToWorldMatrix(const WorldObject& ob);

// Sets aabb_os to (min, max) (each with w = 1, a non-finite component making both (0, 0, 0, 1)) and
// recomputes centre_ws, aabb_longest_length and biased_aabb_length from pos, axis, angle, scale,
// object_type and flags.
void setAABBOSAndDerivedValues(WorldObject& ob, const Vec3f& min, const Vec3f& max);

// Stored form (world-state file). The reader accepts versions 0 to 21 and fills the object it is
// given: fields a version lacks keep their values, and state becomes alive. Throws
// quelm::Exception; a failed read leaves the object partly filled, so pass a fresh one.
void readWorldObjectFromStream(RandomAccessInStream& stream, WorldObject& ob);
void writeWorldObjectToStream(const WorldObject& ob, RandomAccessOutStream& stream);

// Network form (client protocol). The reader starts after the UID, which the caller has read and
// set; the trailing physics groups are read only when present. The writer writes the UID first.
void readWorldObjectFromNetworkStream(RandomAccessInStream& stream, WorldObject& ob);
void writeWorldObjectToNetworkStream(const WorldObject& ob, RandomAccessOutStream& stream);
