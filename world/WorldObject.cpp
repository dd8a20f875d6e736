/*
 * Builds world objects, derives their transform and bounds, and converts them to and from two
 * binary forms, one stored and one for the network. The stored form begins with a version, and its
 * reader takes each field only from versions that have it; the network form has no version and
 * instead lets its tail be cut short. Both readers load type, transform and flags before the
 * bounds, because the bounds helpers compute the world-space centre and the size figures from
 * them. Writers share two runs of fields, so a change there alters both forms and needs matching
 * changes in both readers.
 */
#include "world/WorldObject.h"

#include "foundation/Exception.h"
#include "foundation/RandomAccessInStream.h"
#include "foundation/RandomAccessOutStream.h"
#include "foundation/StringUtils.h"

#include <algorithm>
#include <cmath>

// Readers leave absent fields alone, so these defaults show through when an old record is read
// into a new object. A version 10 record has no flags, mass or friction, and so yields
// COLLIDABLE_FLAG, 50 and 0.5.
WorldObject::WorldObject()
    : centre_ws(0, 0, 0, 1), aabb_longest_length(-1.0f), biased_aabb_length(-1.0f), aabb_os(AABBox::emptyAABBox()),
      uid(INVALID_UID), object_type(0), pos(0, 0, 0), axis(0, 0, 1), angle(0), scale(1, 1, 1), flags(COLLIDABLE_FLAG),
      created_time(0), last_modified_time(0), creator_id(INVALID_USER_ID), max_model_lod_level(0), mass(50.0f),
      friction(0.5f), restitution(0.2f), centre_of_mass_offset_os(0, 0, 0), extra_values{0, 0, 0, 0},
      physics_owner_id(0xFFFFFFFFu), last_physics_ownership_change_time(0), audio_volume(1.0f),
      state(State_JustCreated), transform_dirty(false), physics_transform_dirty(false), other_dirty(false),
      lightmap_url_dirty(false), model_url_dirty(false), content_dirty(false), flags_dirty(false),
      last_transform_update_avatar_uid(0xFFFFFFFFu), last_transform_client_time(0),
      database_key(NOT_SAVED_DATABASE_KEY), linear_velocity(0, 0, 0, 0), angular_velocity(0, 0, 0, 0)
{
}

// Members go in reverse order: voxel data, handler lists, evaluator, strings, then materials.
WorldObject::~WorldObject() = default;

// Copies the materials as pointers, so both objects then share the same WorldMaterial instances.
// The uid, state, dirty flags and voxel_group stay as they are, and so do centre_ws and the two
// length values, which setAABBOSAndDerivedValues recomputes from the copied transform and box.
void WorldObject::copyReplicatedFieldsFrom(const WorldObject& other)
{
	if(this == &other) return;

	object_type = other.object_type;
	model_url = other.model_url;
	materials = other.materials;
	lightmap_url = other.lightmap_url;
	script = other.script;
	content = other.content;
	target_url = other.target_url;
	audio_source_url = other.audio_source_url;
	audio_volume = other.audio_volume;
	pos = other.pos;
	axis = other.axis;
	angle = other.angle;
	scale = other.scale;
	created_time = other.created_time;
	last_modified_time = other.last_modified_time;
	creator_id = other.creator_id;
	flags = other.flags;
	creator_name = other.creator_name;
	compressed_voxels = other.compressed_voxels;
	aabb_os = other.aabb_os;
	max_model_lod_level = other.max_model_lod_level;
	mass = other.mass;
	friction = other.friction;
	restitution = other.restitution;
	centre_of_mass_offset_os = other.centre_of_mass_offset_os;
	for(int i = 0; i < 4; ++i)
		extra_values[i] = other.extra_values[i];
	physics_owner_id = other.physics_owner_id;
	last_physics_ownership_change_time = other.last_physics_ownership_change_time;
}

RefCountedPtr<ObjectEventHandlers> WorldObject::getOrCreateEventHandlers()
{
	// Created on first use; later calls hand out the same handlers, which the object also keeps.
	if(event_handlers.isNull()) event_handlers = new ObjectEventHandlers();
	return event_handlers;
}

Matrix4f computeObjectToWorldMatrix(const WorldObject& ob)
{
	// The result is translation * rotation * scale, built by scaling the rotation's columns and
	// then setting the last one. The axis is normalised here, so it need not be stored with unit
	// length.
	const Vec3f a = ob.axis / ob.axis.length();
	Matrix4f m = Matrix4f::rotationAroundAxis(Vec4f(a.x, a.y, a.z, 0), ob.angle);

	// A zero scale would make the matrix singular.
	constexpr float min_scale = 1e-6f;
	// NaN fails the comparison and so becomes 1e-6 too, and a tiny negative scale such as -1e-9
	// comes out as positive 1e-6.
	for(int i = 0; i < 3; ++i)
	{
		const float s = ob.scale[i];
		m.cols[i] = m.cols[i] * (std::fabs(s) >= min_scale ? s : min_scale);
	}
	m.cols[3] = Vec4f((float)ob.pos.x, (float)ob.pos.y, (float)ob.pos.z, 1);
	return m;
}

namespace
{
bool isFinite(const Vec3f& v)
{
	return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// aabb_os := box, then the world-space centre and the extents from the current transform.
void setAABBOSAndDerivedValuesUnchecked(WorldObject& ob, const Vec4f& min, const Vec4f& max)
{
	ob.aabb_os = AABBox(min, max);

	const Matrix4f m = computeObjectToWorldMatrix(ob);
	// Both corners must have w = 1: their midpoint then has w = 1 as well, and the matrix's
	// translation applies to it.
	ob.centre_ws = m * ((min + max) / 2.0f);

	// The floor of 0 covers a box whose max lies below its min, which would otherwise give a
	// negative length.
	const float e = std::max(
	    std::max(std::max(ob.scale.x * (max.x - min.x), ob.scale.y * (max.y - min.y)), ob.scale.z * (max.z - min.z)),
	    0.0f);
	ob.aabb_longest_length = e;
	// The factors multiply: a summoned voxel group with a longest side of 3 gets 2 * 3 = 6, then 4
	// * 6 = 24, while aabb_longest_length stays 3. This is why object_type and flags must be set
	// before the bounds.
	float b = e;
	if(ob.object_type == WorldObject::ObjectType_VoxelGroup) b = 2 * e;
	if(ob.flags & WorldObject::SUMMONED_FLAG) b = 4 * b;
	ob.biased_aabb_length = b;
}

void readBoundsCorners(InStream& stream, Vec4f& min_out, Vec4f& max_out)
{
	Vec3f min, max;
	min.x = stream.readFloat();
	min.y = stream.readFloat();
	min.z = stream.readFloat();
	max.x = stream.readFloat();
	max.y = stream.readFloat();
	max.z = stream.readFloat();
	// One bad component discards both corners, leaving a zero-size box at the origin rather than a
	// half-valid one.
	if(!isFinite(min) || !isFinite(max)) min = max = Vec3f(0, 0, 0);
	min_out = Vec4f(min.x, min.y, min.z, 1);
	max_out = Vec4f(max.x, max.y, max.z, 1);
}

void readObjectSpaceBounds(InStream& stream, WorldObject& ob)
{
	Vec4f min, max;
	readBoundsCorners(stream, min, max);
	setAABBOSAndDerivedValuesUnchecked(ob, min, max);
}

// Stored versions 14 to 17 kept world-space bounds: bring them back to object space through the
// inverse of the object's (unclamped) transform.
void readWorldSpaceBounds(InStream& stream, WorldObject& ob)
{
	Vec4f ws_min, ws_max;
	readBoundsCorners(stream, ws_min, ws_max);

	// The corners are read before this test, so the stream moves past them either way. The results
	// are set directly because the shared helper would carry the non-finite transform into
	// centre_ws.
	if(!isFinite(ob.axis) || !std::isfinite(ob.angle) || !isFinite(ob.scale))
	{
		ob.aabb_os = AABBox(Vec4f(0, 0, 0, 1), Vec4f(0, 0, 0, 1));
		ob.centre_ws = Vec4f(0, 0, 0, 1);
		ob.aabb_longest_length = 0;
		ob.biased_aabb_length = 0;
		return;
	}

	// W = S^-1 R(a, -angle) T(-p)
	const Vec3f a = ob.axis / ob.axis.length();
	const Matrix4f r = Matrix4f::rotationAroundAxis(Vec4f(a.x, a.y, a.z, 0), -ob.angle);
	const Matrix4f inv_scale = Matrix4f::scaleMatrix(1 / ob.scale.x, 1 / ob.scale.y, 1 / ob.scale.z);
	const Matrix4f w =
	    inv_scale * r * Matrix4f::translationMatrix(-(float)ob.pos.x, -(float)ob.pos.y, -(float)ob.pos.z);

	// Bounds the transformed box without visiting its eight corners: each column contributes its
	// smaller and larger product per component, since a negative element swaps the two ends. With
	// no rotation, scale 2 and pos.x = 10, a world range of 10 to 14 becomes 5 to 7 after scaling
	// by 0.5, and adding the translation of -5 gives 0 to 2.
	Vec4f os_min(0, 0, 0, 0), os_max(0, 0, 0, 0);
	for(int j = 0; j < 3; ++j)
	{
		const Vec4f p = w.cols[j] * ws_min[j];
		const Vec4f q = w.cols[j] * ws_max[j];
		os_min += Vec4f(std::min(p.x, q.x), std::min(p.y, q.y), std::min(p.z, q.z), 0);
		os_max += Vec4f(std::max(p.x, q.x), std::max(p.y, q.y), std::max(p.z, q.z), 0);
	}
	os_min += w.cols[3];
	os_max += w.cols[3];
	os_min.w = 1;
	os_max.w = 1;

	setAABBOSAndDerivedValuesUnchecked(ob, os_min, os_max);
}

void writeBounds(const WorldObject& ob, OutStream& stream)
{
	stream.writeFloat(ob.aabb_os.min_.x);
	stream.writeFloat(ob.aabb_os.min_.y);
	stream.writeFloat(ob.aabb_os.min_.z);
	stream.writeFloat(ob.aabb_os.max_.x);
	stream.writeFloat(ob.aabb_os.max_.y);
	stream.writeFloat(ob.aabb_os.max_.z);
}

void readMaterials(RandomAccessInStream& stream, WorldObject& ob)
{
	const uint32_t num_mats = stream.readUInt32();
	if(num_mats > MAX_NUM_WORLD_OBJECT_MATERIALS)
		throw quelm::Exception("Too many materials: " + uint32ToString(num_mats));
	// Existing materials are read into in place; missing ones are made first.
	ob.materials.resize(num_mats);
	// A material shared with another holder changes for that holder too. If one record fails to
	// read, the materials before it keep their new contents.
	for(RefCountedPtr<WorldMaterial>& mat : ob.materials)
	{
		if(mat.isNull()) mat = new WorldMaterial();
		readWorldMaterialFromStream(stream, *mat);
	}
}

void writeMaterials(const WorldObject& ob, RandomAccessOutStream& stream)
{
	stream.writeUInt32((uint32_t)ob.materials.size());
	const WorldMaterial default_mat;
	// A null slot is written as a default material, so that the number of records matches the
	// count already written.
	for(const RefCountedPtr<WorldMaterial>& mat : ob.materials)
		writeWorldMaterialToStream(mat.nonNull() ? *mat : default_mat, stream);
}

Vec3d readVec3d(InStream& stream)
{
	Vec3d v;
	v.x = stream.readDouble();
	v.y = stream.readDouble();
	v.z = stream.readDouble();
	return v;
}

Vec3f readVec3f(InStream& stream)
{
	Vec3f v;
	v.x = stream.readFloat();
	v.y = stream.readFloat();
	v.z = stream.readFloat();
	return v;
}

void writeVec3d(const Vec3d& v, OutStream& stream)
{
	stream.writeDouble(v.x);
	stream.writeDouble(v.y);
	stream.writeDouble(v.z);
}

void writeVec3f(const Vec3f& v, OutStream& stream)
{
	stream.writeFloat(v.x);
	stream.writeFloat(v.y);
	stream.writeFloat(v.z);
}

// Raw 4 bytes: never byte-swapped, unlike readUInt32 on a stream in network order.
uint32_t readRawUInt32(InStream& stream)
{
	uint32_t x;
	stream.readData(&x, sizeof(x));
	return x;
}

void writeRawUInt32(uint32_t x, OutStream& stream)
{
	stream.writeData(&x, sizeof(x));
}

void readCompressedVoxels(InStream& stream, WorldObject& ob, const char* too_large_message)
{
	const uint32_t size = stream.readUInt32();
	// The size is checked before the buffer grows to it. The bytes stay compressed here; decoding
	// them is left to decompressVoxels.
	if(size > MAX_COMPRESSED_VOXEL_DATA_SIZE) throw quelm::Exception(too_large_message + uint32ToString(size));
	ob.compressed_voxels.resize(size);
	stream.readData(ob.compressed_voxels.data(), size);
}

void writeCompressedVoxels(const WorldObject& ob, OutStream& stream)
{
	stream.writeUInt32((uint32_t)ob.compressed_voxels.size());
	stream.writeData(ob.compressed_voxels.data(), ob.compressed_voxels.size());
}

void readExtraValues(InStream& stream, WorldObject& ob)
{
	for(int i = 0; i < 4; ++i)
		ob.extra_values[i] = stream.readUInt32();
}

void writeExtraValues(const WorldObject& ob, OutStream& stream)
{
	for(int i = 0; i < 4; ++i)
		stream.writeUInt32(ob.extra_values[i]);
}

// The two forms share these runs of fields; they differ in what comes before, between and after.
void writeFieldsFromUIDToFlags(const WorldObject& ob, RandomAccessOutStream& stream)
{
	// The stored reader takes the uid itself, but the network reader starts at object_type, so
	// whoever calls that one must have consumed the uid first.
	stream.writeUInt64(ob.uid);
	stream.writeUInt32(ob.object_type);
	stream.writeLengthPrefixedString(ob.model_url);
	writeMaterials(ob, stream);
	stream.writeLengthPrefixedString(ob.lightmap_url);
	stream.writeLengthPrefixedString(ob.script);
	stream.writeLengthPrefixedString(ob.content);
	stream.writeLengthPrefixedString(ob.target_url);
	stream.writeLengthPrefixedString(ob.audio_source_url);
	stream.writeFloat(ob.audio_volume);
	writeVec3d(ob.pos, stream);
	writeVec3f(ob.axis, stream);
	stream.writeFloat(ob.angle);
	writeVec3f(ob.scale, stream);
	ob.created_time.writeToStream(stream);
	ob.last_modified_time.writeToStream(stream);
	writeRawUInt32(ob.creator_id, stream);
	stream.writeUInt32(ob.flags);
}

void writeFieldsFromBoundsToRestitution(const WorldObject& ob, OutStream& stream)
{
	writeBounds(ob, stream);
	stream.writeInt32(ob.max_model_lod_level);
	// Nothing in the stream marks whether this block is present; readers decide from object_type,
	// which they have read earlier. The data comes from compressed_voxels, not from voxel_group.
	if(ob.object_type == WorldObject::ObjectType_VoxelGroup) writeCompressedVoxels(ob, stream);
	stream.writeFloat(ob.mass);
	stream.writeFloat(ob.friction);
	stream.writeFloat(ob.restitution);
}
} // namespace

void setAABBOSAndDerivedValues(WorldObject& ob, const Vec3f& min, const Vec3f& max)
{
	if(!isFinite(min) || !isFinite(max))
		setAABBOSAndDerivedValuesUnchecked(ob, Vec4f(0, 0, 0, 1), Vec4f(0, 0, 0, 1));
	else
		setAABBOSAndDerivedValuesUnchecked(ob, Vec4f(min.x, min.y, min.z, 1), Vec4f(max.x, max.y, max.z, 1));
}

void readWorldObjectFromStream(RandomAccessInStream& stream, WorldObject& ob)
{
	const uint32_t v = stream.readUInt32();
	if(v > WORLD_OBJECT_SERIALISATION_VERSION)
		throw quelm::Exception("Unsupported version " + uint32ToString(v) + ", expected " +
		                       uint32ToString(WORLD_OBJECT_SERIALISATION_VERSION) + ".");

	ob.uid = stream.readUInt64();
	if(v >= 7) ob.object_type = stream.readUInt32();
	ob.model_url = stream.readLengthPrefixedString(MAX_WORLD_OBJECT_URL_LENGTH);
	if(v >= 2) readMaterials(stream, ob);
	if(v >= 13) ob.lightmap_url = stream.readLengthPrefixedString(MAX_WORLD_OBJECT_URL_LENGTH);
	if(v >= 10)
		ob.script = stream.readLengthPrefixedString(MAX_WORLD_OBJECT_TEXT_LENGTH);
	else if(v >= 4)
		stream.readLengthPrefixedString(MAX_WORLD_OBJECT_URL_LENGTH); // an old field, no longer used
	if(v >= 6) ob.content = stream.readLengthPrefixedString(MAX_WORLD_OBJECT_TEXT_LENGTH);
	if(v >= 8) ob.target_url = stream.readLengthPrefixedString(MAX_WORLD_OBJECT_URL_LENGTH);
	if(v >= 16)
	{
		ob.audio_source_url = stream.readLengthPrefixedString(MAX_WORLD_OBJECT_URL_LENGTH);
		ob.audio_volume = stream.readFloat();
	}

	ob.pos = readVec3d(stream);
	ob.axis = readVec3f(stream);
	ob.angle = stream.readFloat();
	if(v >= 3)
		ob.scale = readVec3f(stream);
	else
		ob.scale = Vec3f(1, 1, 1);

	// Records before version 5 hold no times: creation becomes the moment of reading, and
	// last_modified_time keeps its value. Versions 5 to 18 hold only the creation time, which then
	// serves for both.
	if(v >= 5)
		ob.created_time.readFromStream(stream);
	else
		ob.created_time = TimeStamp::now();
	if(v >= 19)
		ob.last_modified_time.readFromStream(stream);
	else if(v >= 5)
		ob.last_modified_time = ob.created_time;

	if(v >= 5)
		ob.creator_id = readRawUInt32(stream);
	else
		ob.creator_id = INVALID_USER_ID;

	if(v >= 11) ob.flags = stream.readUInt32();

	// Records before version 14 have no bounds, so aabb_os and the values derived from it stay
	// untouched.
	if(v >= 18)
		readObjectSpaceBounds(stream, ob);
	else if(v >= 14)
		readWorldSpaceBounds(stream, ob);

	if(v >= 15) ob.max_model_lod_level = stream.readInt32();

	if(v >= 9 && ob.object_type == WorldObject::ObjectType_VoxelGroup)
	{
		// Versions 9 to 11 hold plain 16-byte Voxel structs, which go to voxel_group. Later ones
		// fill compressed_voxels instead and leave voxel_group as it was.
		if(v <= 11)
		{
			const uint32_t num_voxels = stream.readUInt32();
			if(num_voxels > MAX_NUM_RAW_VOXELS)
				throw quelm::Exception("Invalid num voxels: " + uint32ToString(num_voxels));
			ob.voxel_group.resize(num_voxels);
			stream.readData(ob.voxel_group.data(), (size_t)num_voxels * sizeof(Voxel));
		}
		else
			readCompressedVoxels(stream, ob, "Invalid voxel_data_size: ");
	}

	if(v >= 17)
	{
		ob.mass = stream.readFloat();
		ob.friction = stream.readFloat();
		ob.restitution = stream.readFloat();
	}
	if(v >= 20) ob.centre_of_mass_offset_os = readVec3f(stream);
	if(v >= 21) readExtraValues(stream, ob);

	// Set last, so an object whose read throws keeps its previous state.
	ob.state = WorldObject::State_Alive;
}

void writeWorldObjectToStream(const WorldObject& ob, RandomAccessOutStream& stream)
{
	stream.writeUInt32(WORLD_OBJECT_SERIALISATION_VERSION);
	writeFieldsFromUIDToFlags(ob, stream);
	writeFieldsFromBoundsToRestitution(ob, stream);
	writeVec3f(ob.centre_of_mass_offset_os, stream);
	writeExtraValues(ob, stream);
}

// Unlike the stored reader, this one leaves uid and state alone and takes creator_name from the
// stream.
void readWorldObjectFromNetworkStream(RandomAccessInStream& stream, WorldObject& ob)
{
	ob.object_type = stream.readUInt32();
	ob.model_url = stream.readLengthPrefixedString(MAX_WORLD_OBJECT_URL_LENGTH);
	readMaterials(stream, ob);
	ob.lightmap_url = stream.readLengthPrefixedString(MAX_WORLD_OBJECT_URL_LENGTH);
	ob.script = stream.readLengthPrefixedString(MAX_WORLD_OBJECT_TEXT_LENGTH);
	ob.content = stream.readLengthPrefixedString(MAX_WORLD_OBJECT_TEXT_LENGTH);
	ob.target_url = stream.readLengthPrefixedString(MAX_WORLD_OBJECT_URL_LENGTH);
	ob.audio_source_url = stream.readLengthPrefixedString(MAX_WORLD_OBJECT_URL_LENGTH);
	ob.audio_volume = stream.readFloat();

	ob.pos = readVec3d(stream);
	// One non-finite coordinate resets the whole position. These replacements have to come before
	// readObjectSpaceBounds, which builds a matrix from the transform.
	if(!std::isfinite(ob.pos.x) || !std::isfinite(ob.pos.y) || !std::isfinite(ob.pos.z)) ob.pos = Vec3d(0, 0, 0);
	ob.axis = readVec3f(stream);
	if(!isFinite(ob.axis)) ob.axis = Vec3f(1, 0, 0);
	ob.angle = stream.readFloat();
	if(!std::isfinite(ob.angle)) ob.angle = 0;
	ob.scale = readVec3f(stream);

	ob.created_time.readFromStream(stream);
	ob.last_modified_time.readFromStream(stream);
	ob.creator_id = readRawUInt32(stream);
	ob.flags = stream.readUInt32();
	ob.creator_name = stream.readLengthPrefixedString(MAX_WORLD_OBJECT_TEXT_LENGTH);

	readObjectSpaceBounds(stream, ob);
	ob.max_model_lod_level = stream.readInt32();

	if(ob.object_type == WorldObject::ObjectType_VoxelGroup)
		readCompressedVoxels(stream, ob, "Invalid voxel_data_size (too large): ");

	// Older clients end the form here, or after any of the groups below.
	if(!stream.endOfStream())
	{
		ob.mass = stream.readFloat();
		ob.friction = stream.readFloat();
		ob.restitution = stream.readFloat();
	}
	// Each group is tested separately, and those missing keep the object's values: a form ending
	// after restitution leaves the physics owner unchanged. As position alone identifies a group,
	// new ones can only go after the extra values.
	if(!stream.endOfStream()) ob.physics_owner_id = stream.readUInt32();
	if(!stream.endOfStream()) ob.last_physics_ownership_change_time = stream.readDouble();
	if(!stream.endOfStream()) ob.centre_of_mass_offset_os = readVec3f(stream);
	if(!stream.endOfStream()) readExtraValues(stream, ob);
}

void writeWorldObjectToNetworkStream(const WorldObject& ob, RandomAccessOutStream& stream)
{
	// No version is written, so the order here is the whole contract with the network reader.
	// creator_name falls between the two shared runs, which is why they are separate.
	writeFieldsFromUIDToFlags(ob, stream);
	stream.writeLengthPrefixedString(ob.creator_name);
	writeFieldsFromBoundsToRestitution(ob, stream);
	stream.writeUInt32(ob.physics_owner_id);
	stream.writeDouble(ob.last_physics_ownership_change_time);
	writeVec3f(ob.centre_of_mass_offset_os, stream);
	writeExtraValues(ob, stream);
}
