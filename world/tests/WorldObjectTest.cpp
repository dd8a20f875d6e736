/*
 * Checks the stored and network forms of a world object, the values derived from its bounds and
 * transform, and the copying of replicated fields. storedObject() builds a record for a chosen
 * version and networkObjectBody() one without version or UID; readStored() and readNetwork() turn
 * such bytes into an object and require that nothing is left over. Both builders use the same
 * fixture transform and object-space box, so expectBoundsOfFixture() serves either path. Stored
 * records depend on a version number, while the network form may end early between its trailing
 * groups.
 */
#include "world/WorldObject.h"

#include "foundation/BufferOutStream.h"
#include "world/tests/WorldRecordTestBytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
// All eight bytes differ, so a shifted or byte-swapped read cannot yield the same number.
constexpr uint64_t fixture_uid = 0x0102030405060708ull;
const Vec3d fixture_pos(1.5, -2.5, 3.25);
// Powers of two, so that converting world-space bounds back is exact.
const Vec3f fixture_scale(2, 4, 0.5f);

// Version-8 material with a recognisable colour.
TestBytes materialBytes(float red)
{
	// The material's size is patched at offset 4 of its own buffer, before the block is appended
	// to an object, where that offset would point elsewhere.
	TestBytes b;
	b.u32(8).u32(0);
	b.f32(red).f32(0.2f).f32(0.3f).str("mat.png");
	b.f32(0).f32(0).f32(0).str("");
	b.f32(0.5f).str("").f32(0).str("").f32(1).str("");
	b.f32(1).f32(0).f32(0).f32(1).f32(0).u32(0).str("");
	b.patchU32(4, (uint32_t)b.size());
	return b;
}

// Stored form of the given version, built from the field table ("From version" column).
TestBytes storedObject(uint32_t v, uint32_t object_type)
{
	// The layout grows with the version, and fields are added in the middle as well as at the end.
	// The conditions therefore have to stay in stream order; moving one would shift every field
	// after it.
	TestBytes b;
	b.u32(v).u64(fixture_uid);
	if(v >= 7) b.u32(object_type);
	b.str("model.bmesh");
	if(v >= 2) b.u32(1).append(materialBytes(0.1f));
	if(v >= 13) b.str("lightmap.exr");
	// Versions 4 to 9 have a string in this place that the reader must consume without storing, so
	// script stays empty for them. From version 10 the string is the script.
	if(v >= 10)
		b.str("--lua print(1)");
	else if(v >= 4)
		b.str("discarded");
	if(v >= 6) b.str("content text");
	if(v >= 8) b.str("https://t.example/");
	if(v >= 16) b.str("sound.mp3").f32(0.75f);
	b.f64(fixture_pos.x).f64(fixture_pos.y).f64(fixture_pos.z);
	b.f32(0).f32(0).f32(2); // axis, not normalised
	b.f32(0);               // angle
	if(v >= 3) b.f32(fixture_scale.x).f32(fixture_scale.y).f32(fixture_scale.z);
	if(v >= 5) b.timeStamp(1600000000);
	if(v >= 19) b.timeStamp(1700000000);
	if(v >= 5) b.u32(42);
	if(v >= 11) b.u32(0x201);
	// Worked out for the fixture: min.x is 1.5 + 2 * -1 = -0.5, min.y is -2.5 + 4 * -1 = -6.5 and
	// max.z is 3.25 + 0.5 * 3 = 4.75. Converting this box back must give the same object-space
	// corners as the newer form stores directly.
	if(v >= 18) // object space
		b.f32(-1).f32(-1).f32(-1).f32(1).f32(2).f32(3);
	else if(v >= 14) // world space: pos + scale * the object-space corners, angle 0
		b.f32(-0.5f).f32(-6.5f).f32(2.75f).f32(3.5f).f32(5.5f).f32(4.75f);
	if(v >= 15) b.i32(2);
	// Voxel groups exist from version 7 but carry voxel data only from version 9. Up to version 11
	// it is a voxel count with four 32-bit integers per voxel; from version 12 it is a byte count
	// and a compressed block.
	if(v >= 9 && object_type == 2)
	{
		if(v <= 11)
			b.u32(2).i32(1).i32(2).i32(3).i32(0).i32(-4).i32(5).i32(-6).i32(0);
		else
			b.u32(5).raw("\x01\x02\x03\x04\x05", 5);
	}
	if(v >= 17) b.f32(10).f32(0.25f).f32(0.125f);
	if(v >= 20) b.f32(0.5f).f32(0.25f).f32(-0.5f);
	if(v >= 21) b.u32(7).u32(8).u32(9).u32(10);
	return b;
}

// Network form after the UID, built from the network table; `groups` trailing groups (0 to 5).
TestBytes networkObjectBody(uint32_t object_type, int groups = 5)
{
	// Unlike the stored form, the network form has no version word and carries creator_name. The
	// writer puts the UID in front, but the reader expects to start behind it.
	TestBytes b;
	b.u32(object_type).str("model.bmesh").u32(1).append(materialBytes(0.1f));
	b.str("lightmap.exr").str("--lua print(1)").str("content text").str("https://t.example/");
	b.str("sound.mp3").f32(0.75f);
	b.f64(fixture_pos.x).f64(fixture_pos.y).f64(fixture_pos.z);
	b.f32(0).f32(0).f32(2).f32(0);
	b.f32(fixture_scale.x).f32(fixture_scale.y).f32(fixture_scale.z);
	b.timeStamp(1600000000).timeStamp(1700000000).u32(42).u32(0x201).str("creator");
	b.f32(-1).f32(-1).f32(-1).f32(1).f32(2).f32(3);
	b.i32(2);
	// Voxel data is present for type 2 alone. For another type not even a size word is sent, so
	// the trailing groups follow the level number directly.
	if(object_type == 2) b.u32(5).raw("\x01\x02\x03\x04\x05", 5);
	// The groups have a fixed order and no tags, so a group can be present only if all those
	// before it are.
	if(groups >= 1) b.f32(10).f32(0.25f).f32(0.125f);
	if(groups >= 2) b.u32(1234);
	if(groups >= 3) b.f64(99.5);
	if(groups >= 4) b.f32(0.5f).f32(0.25f).f32(-0.5f);
	if(groups >= 5) b.u32(7).u32(8).u32(9).u32(10);
	return b;
}

std::vector<uint8_t> bytesOf(const BufferOutStream& s)
{
	return std::vector<uint8_t>(s.buf.data(), s.buf.data() + s.buf.size());
}

void expectBoundsOfFixture(const WorldObject& ob)
{
	EXPECT_EQ(ob.aabb_os, AABBox(Vec4f(-1, -1, -1, 1), Vec4f(1, 2, 3, 1)));
	// centre: scale * (0, 0.5, 1) + pos
	EXPECT_EQ(ob.centre_ws, Vec4f(1.5f, -0.5f, 3.75f, 1));
	// The scaled extents are 2 * 2 = 4, 4 * 3 = 12 and 0.5 * 4 = 2, of which the y extent is the
	// longest. A voxel group doubles the result to 24.
	EXPECT_EQ(ob.aabb_longest_length, 12.0f); // 4 * (2 - -1)
	EXPECT_EQ(ob.biased_aabb_length, ob.object_type == 2 ? 24.0f : 12.0f);
}

RefCountedPtr<WorldObject> readStored(const TestBytes& b)
{
	RefCountedPtr<WorldObject> ob = new WorldObject();
	BufferViewInStream s = b.stream();
	readWorldObjectFromStream(s, *ob);
	// Callers can rely on the whole record having been consumed, for any version they pass.
	EXPECT_TRUE(s.endOfStream());
	return ob;
}

RefCountedPtr<WorldObject> readNetwork(const TestBytes& b)
{
	RefCountedPtr<WorldObject> ob = new WorldObject();
	BufferViewInStream s = b.stream();
	readWorldObjectFromNetworkStream(s, *ob);
	EXPECT_TRUE(s.endOfStream());
	return ob;
}

const float f_nan = std::numeric_limits<float>::quiet_NaN();
const float f_inf = std::numeric_limits<float>::infinity();
} // namespace

TEST(WorldObjectTest, Defaults)
{
	const WorldObject ob;
	EXPECT_EQ(ob.uid, INVALID_UID);
	EXPECT_EQ(ob.flags, 1u);
	EXPECT_EQ(ob.creator_id, 0xFFFFFFFFu);
	// -1 marks a length that has not been computed, as opposed to 0 for a box without extent.
	EXPECT_EQ(ob.aabb_longest_length, -1.0f);
	EXPECT_EQ(ob.biased_aabb_length, -1.0f);
	EXPECT_TRUE(ob.aabb_os.isEmpty());
	EXPECT_EQ(ob.mass, 50.0f);
	EXPECT_EQ(ob.friction, 0.5f);
	EXPECT_EQ(ob.restitution, 0.2f);
	EXPECT_EQ(ob.audio_volume, 1.0f);
	EXPECT_EQ(ob.physics_owner_id, 0xFFFFFFFFu);
	EXPECT_EQ(ob.database_key, NOT_SAVED_DATABASE_KEY);
	EXPECT_EQ(ob.created_time.time, 0u);
	EXPECT_TRUE(ob.script_evaluator.isNull());
	EXPECT_TRUE(ob.event_handlers.isNull());
	// The object's alignment has to remain a multiple of 16 bytes.
	EXPECT_EQ(alignof(WorldObject) % 16, 0u);
}

// Every stored version from the oldest to the newest, for a plain object and (from version 7, the
// first that stores the type) a voxel group.
TEST(WorldObjectTest, ReadsEveryStoredVersion)
{
	for(uint32_t v = 0; v <= 21; ++v)
	{
		for(uint32_t type : {0u, 2u})
		{
			// Before version 7 the type is not in the record, so a voxel group cannot be expressed
			// and type 0 results.
			if(type == 2 && v < 7) continue;
			SCOPED_TRACE("version " + std::to_string(v) + " type " + std::to_string(type));
			// Records before version 5 have no creation time and get the current one. Taking the
			// clock on both sides of the read gives bounds for it without depending on an exact
			// value.
			const uint64_t before = TimeStamp::now().time;
			const RefCountedPtr<WorldObject> ob = readStored(storedObject(v, type));
			const uint64_t after = TimeStamp::now().time;

			EXPECT_EQ(ob->uid, fixture_uid);
			EXPECT_EQ(ob->object_type, v >= 7 ? type : 0u);
			EXPECT_EQ(ob->model_url, "model.bmesh");
			// A fatal check, because the lines below index into the list.
			ASSERT_EQ(ob->materials.size(), v >= 2 ? 1u : 0u);
			if(v >= 2)
			{
				EXPECT_EQ(ob->materials[0]->colour_rgb, Colour3f(0.1f, 0.2f, 0.3f));
				EXPECT_EQ(ob->materials[0]->colour_texture_url, "mat.png");
			}
			EXPECT_EQ(ob->lightmap_url, v >= 13 ? "lightmap.exr" : "");
			EXPECT_EQ(ob->script, v >= 10 ? "--lua print(1)" : "");
			EXPECT_EQ(ob->content, v >= 6 ? "content text" : "");
			EXPECT_EQ(ob->target_url, v >= 8 ? "https://t.example/" : "");
			EXPECT_EQ(ob->audio_source_url, v >= 16 ? "sound.mp3" : "");
			EXPECT_EQ(ob->audio_volume, v >= 16 ? 0.75f : 1.0f);
			EXPECT_EQ(ob->pos, fixture_pos);
			EXPECT_EQ(ob->axis, Vec3f(0, 0, 2));
			EXPECT_EQ(ob->angle, 0.0f);
			EXPECT_EQ(ob->scale, v >= 3 ? fixture_scale : Vec3f(1, 1, 1));
			if(v >= 5)
				EXPECT_EQ(ob->created_time.time, 1600000000u);
			else
			{
				EXPECT_GE(ob->created_time.time, before);
				EXPECT_LE(ob->created_time.time, after);
			}
			// Versions 5 to 18 store no modification time and take over the creation time. Before
			// version 5 it stays 0, even though the creation time is then set from the clock.
			EXPECT_EQ(ob->last_modified_time.time, v >= 19 ? 1700000000u : (v >= 5 ? 1600000000u : 0u));
			EXPECT_EQ(ob->creator_id, v >= 5 ? 42u : 0xFFFFFFFFu);
			EXPECT_EQ(ob->flags, v >= 11 ? 0x201u : 1u);
			// Before version 14 there are no bounds in the record, so the box stays empty and the
			// length stays at its unset value of -1.
			if(v >= 14)
				expectBoundsOfFixture(*ob);
			else
			{
				EXPECT_TRUE(ob->aabb_os.isEmpty());
				EXPECT_EQ(ob->aabb_longest_length, -1.0f);
			}
			EXPECT_EQ(ob->max_model_lod_level, v >= 15 ? 2 : 0);
			// In versions 9 to 11 the voxels are stored raw and land in voxel_group. Later
			// versions fill compressed_voxels instead, and the reader keeps those bytes as they
			// are: the five here are not a valid compressed block, yet reading succeeds.
			if(type == 2 && v >= 9 && v <= 11)
			{
				ASSERT_EQ(ob->voxel_group.size(), 2u);
				EXPECT_EQ(ob->voxel_group[1], (Voxel{-4, 5, -6, 0}));
			}
			else
				EXPECT_TRUE(ob->voxel_group.empty());
			const std::vector<uint8_t> expected_voxel_bytes =
			    (type == 2 && v >= 12) ? std::vector<uint8_t>{1, 2, 3, 4, 5} : std::vector<uint8_t>{};
			EXPECT_EQ(ob->compressed_voxels, expected_voxel_bytes);
			EXPECT_EQ(ob->mass, v >= 17 ? 10.0f : 50.0f);
			EXPECT_EQ(ob->friction, v >= 17 ? 0.25f : 0.5f);
			EXPECT_EQ(ob->restitution, v >= 17 ? 0.125f : 0.2f);
			EXPECT_EQ(ob->centre_of_mass_offset_os, v >= 20 ? Vec3f(0.5f, 0.25f, -0.5f) : Vec3f(0, 0, 0));
			EXPECT_EQ(ob->extra_values[3], v >= 21 ? 10u : 0u);
			// Reading from storage marks the object as alive; reading from the network leaves its
			// state to the caller.
			EXPECT_EQ(ob->state, (uint32_t)WorldObject::State_Alive);
		}
	}
}

TEST(WorldObjectTest, NewerVersionIsRefused)
{
	// The builder gives version 22 the same fields as version 21, so the version number alone
	// causes the refusal. Object records have no size to skip by, unlike materials, where a newer
	// version is accepted.
	const TestBytes b = storedObject(22, 0);
	BufferViewInStream s = b.stream();
	WorldObject ob;
	expectThrowsMessage([&] { readWorldObjectFromStream(s, ob); }, "Unsupported version 22, expected 21.");
}

// The writer gives back exactly the hand-built newest form, so reading and writing lose nothing.
TEST(WorldObjectTest, NewestVersionRoundTripsByteForByte)
{
	for(uint32_t type : {0u, 2u})
	{
		SCOPED_TRACE(type);
		// Comparing whole buffers also catches a field that reader and writer mix up in the same
		// way, which a comparison of loaded values would miss.
		const TestBytes fixture = storedObject(21, type);
		const RefCountedPtr<WorldObject> ob = readStored(fixture);
		BufferOutStream out;
		writeWorldObjectToStream(*ob, out);
		EXPECT_EQ(bytesOf(out), fixture.data);
	}
}

TEST(WorldObjectTest, StoredFormLeavesNetworkOnlyFieldsAlone)
{
	WorldObject src;
	src.uid = 77;
	src.creator_name = "alice";
	src.physics_owner_id = 5;
	src.last_physics_ownership_change_time = 3.5;
	src.extra_values[0] = 99;
	BufferOutStream out;
	writeWorldObjectToStream(src, out);

	WorldObject ob;
	// These presets differ from both the defaults and the source's values, so resetting a field
	// would show up as clearly as reading it.
	ob.creator_name = "before";
	ob.physics_owner_id = 11;
	ob.last_physics_ownership_change_time = 1.25;
	BufferViewInStream s(out.buf.data(), out.buf.size());
	readWorldObjectFromStream(s, ob);
	EXPECT_EQ(ob.uid, 77u);
	EXPECT_EQ(ob.extra_values[0], 99u);
	EXPECT_EQ(ob.creator_name, "before");
	EXPECT_EQ(ob.physics_owner_id, 11u);
	EXPECT_EQ(ob.last_physics_ownership_change_time, 1.25);
}

TEST(WorldObjectTest, Version8VoxelGroupEndsAfterCreator)
{
	TestBytes b = storedObject(8, 2);
	// The record ends after creator_id: nothing follows it.
	BufferViewInStream s = b.stream();
	WorldObject ob;
	readWorldObjectFromStream(s, ob);
	EXPECT_TRUE(s.endOfStream());
	// The creator is the last thing a version 8 record holds, so a correct value together with the
	// end of the stream shows that no voxel size was looked for.
	EXPECT_EQ(ob.creator_id, 42u);
	EXPECT_EQ(ob.object_type, 2u);
	EXPECT_TRUE(ob.voxel_group.empty());
}

TEST(WorldObjectTest, CountAndSizeLimits)
{
	struct Case
	{
		const char* name;
		std::function<TestBytes()> make;
		const char* error; // nullptr: accepted
	};
	auto storedWithMaterials = [](uint32_t n)
	{
		TestBytes b;
		b.u32(3).u64(1).str("m").u32(n);
		for(uint32_t i = 0; i < n; ++i)
			b.append(materialBytes(0.5f));
		// Position 0, then axis (1, 0, 0) with angle 0, then scale 1. Version 3 ends with the
		// scale, so the accepted case can check for the end of the stream.
		b.f64(0).f64(0).f64(0).f32(1).f32(0).f32(0).f32(0).f32(1).f32(1).f32(1);
		return b;
	};
	auto storedVoxelGroup = [](uint32_t v, uint32_t size, bool with_data)
	{
		TestBytes b;
		b.u32(v).u64(1).u32(2).str("").u32(0).str("").str("").str("").f64(0).f64(0).f64(0);
		b.f32(1).f32(0).f32(0).f32(0).f32(1).f32(1).f32(1).timeStamp(0).u32(0).u32(1);
		if(v >= 14) b.zeros(24);
		if(v >= 15) b.i32(0);
		b.u32(size);
		// A raw voxel takes 16 bytes, so a million of them need 16,000,000, while from version 12
		// the same limit counts bytes. Cases that are to be refused leave the data out: the limit
		// must be checked before any data is read, or the error would be about the end of the
		// buffer.
		if(with_data) b.zeros(v <= 11 ? (size_t)size * 16 : size);
		return b;
	};
	// Ends right after the size word, because the only size passed in is over the limit and must
	// be refused before its data is touched.
	auto networkVoxelGroup = [](uint32_t size)
	{
		TestBytes b;
		b.u32(2).str("").u32(0).str("").str("").str("").str("").str("").f32(1).f64(0).f64(0).f64(0);
		b.f32(1).f32(0).f32(0).f32(0).f32(1).f32(1).f32(1).timeStamp(0).timeStamp(0).u32(0).u32(1).str("");
		b.zeros(24).i32(0).u32(size);
		return b;
	};
	const Case cases[] = {
	    {"2048 materials", [&] { return storedWithMaterials(2048); }, nullptr},
	    {"2049 materials", [&] { return storedWithMaterials(2049); }, "Too many materials: 2049"},
	    {"network 2049 materials",
	     []
	     {
		     TestBytes b;
		     b.u32(0).str("").u32(2049);
		     return b;
	     },
	     "Too many materials: 2049"},
	    {"model_url 1001", [] { return TestBytes().u32(21).u64(1).u32(0).str(std::string(1001, 'm')); },
	     "String length too long (length=1001)"},
	    {"raw voxels 1000000", [&] { return storedVoxelGroup(11, 1000000, true); }, nullptr},
	    {"raw voxels 1000001", [&] { return storedVoxelGroup(11, 1000001, false); }, "Invalid num voxels: 1000001"},
	    {"voxel data 1000000", [&] { return storedVoxelGroup(12, 1000000, true); }, nullptr},
	    {"voxel data 1000001", [&] { return storedVoxelGroup(12, 1000001, false); },
	     "Invalid voxel_data_size: 1000001"},
	    {"network voxel data 1000001", [&] { return networkVoxelGroup(1000001); },
	     "Invalid voxel_data_size (too large): 1000001"},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const TestBytes b = c.make();
		BufferViewInStream s = b.stream();
		WorldObject ob;
		// The case's name chooses the reader: names starting with "network" use the network form.
		// Renaming a case can therefore send its bytes to the wrong reader.
		const bool network = std::string(c.name).rfind("network", 0) == 0;
		auto read = [&]
		{
			if(network)
				readWorldObjectFromNetworkStream(s, ob);
			else
				readWorldObjectFromStream(s, ob);
		};
		if(c.error)
			expectThrowsMessage(read, c.error);
		else
		{
			read();
			EXPECT_TRUE(s.endOfStream());
		}
	}
}

TEST(WorldObjectTest, MaterialsAreReadIntoInPlace)
{
	// The list starts with a shared material, an empty slot and one material too many, to cover
	// reuse, creation and removal in a single read.
	WorldObject ob;
	RefCountedPtr<WorldMaterial> shared = new WorldMaterial();
	ob.materials.push_back(shared);
	ob.materials.push_back(nullptr);
	ob.materials.push_back(new WorldMaterial());

	TestBytes b;
	b.u32(3).u64(1).str("m").u32(2).append(materialBytes(0.25f)).append(materialBytes(0.75f));
	b.f64(0).f64(0).f64(0).f32(1).f32(0).f32(0).f32(0).f32(1).f32(1).f32(1);
	BufferViewInStream s = b.stream();
	readWorldObjectFromStream(s, ob);
	EXPECT_TRUE(s.endOfStream());

	ASSERT_EQ(ob.materials.size(), 2u);
	// The slot must still hold the same material, now with new values, so that other holders of
	// the pointer see the update. The empty slot gets a material of its own, and the third is
	// dropped because the record has two.
	EXPECT_TRUE(ob.materials[0] == shared);
	EXPECT_EQ(shared->colour_rgb.r, 0.25f);
	ASSERT_TRUE(ob.materials[1].nonNull());
	EXPECT_EQ(ob.materials[1]->colour_rgb.r, 0.75f);
}

TEST(WorldObjectTest, NonFiniteObjectSpaceBoundsBecomeTheOrigin)
{
	for(float bad : {f_nan, f_inf, -f_inf})
	{
		TestBytes b = storedObject(21, 0);
		// Replace max.y of the bounds, which sit 4 + 16 + 12 + 12 bytes before the end.
		const size_t max_y_at = b.size() - (4 * 4 + 12 + 12 + 4 + 4 * 2);
		// The index is 52 bytes before the end: 16 for the extra values, 12 for the centre of
		// mass, 12 for the physics values, 4 for the level number, and 8 to step back over max.z
		// and max.y.
		TestBytes bad_bytes;
		bad_bytes.f32(bad);
		std::copy(bad_bytes.data.begin(), bad_bytes.data.end(), b.data.begin() + max_y_at);
		const RefCountedPtr<WorldObject> ob = readStored(b);
		// One non-finite component discards the whole box, not just that component; the result is
		// a point at the object's origin, whose centre in the world is the position.
		EXPECT_EQ(ob->aabb_os, AABBox(Vec4f(0, 0, 0, 1), Vec4f(0, 0, 0, 1)));
		EXPECT_EQ(ob->centre_ws, Vec4f(1.5f, -2.5f, 3.25f, 1)); // the position
		EXPECT_EQ(ob->aabb_longest_length, 0.0f);
		// The fields behind the bounds must still be read from their right places after the
		// replacement.
		EXPECT_EQ(ob->max_model_lod_level, 2);
	}
}

namespace
{
// A version-15 record (world-space bounds) with the given transform and bounds.
TestBytes version15WithBounds(const Vec3d& pos, const Vec3f& axis, float angle, const Vec3f& scale, const Vec3f& min,
                              const Vec3f& max)
{
	// The four empty strings are, in order, lightmap, script, content and target URL. Flag 0x10
	// marks the object as summoned, which matters for the biased length.
	TestBytes b;
	b.u32(15).u64(1).u32(0).str("").u32(0).str("").str("").str("").str("");
	b.f64(pos.x).f64(pos.y).f64(pos.z).f32(axis.x).f32(axis.y).f32(axis.z).f32(angle);
	b.f32(scale.x).f32(scale.y).f32(scale.z).timeStamp(5).u32(1).u32(0x10);
	b.f32(min.x).f32(min.y).f32(min.z).f32(max.x).f32(max.y).f32(max.z).i32(0);
	return b;
}
} // namespace

TEST(WorldObjectTest, WorldSpaceBoundsOfOldVersionsAreConvertedWithRotation)
{
	// A quarter turn about z maps object (x, y) to world (-y, x): object box (0,0,0)-(2,1,1) lies
	// at world (-1,0,0)-(0,2,1), shifted by pos.
	const float quarter = (float)(M_PI / 2);
	// Checking one corner: object (2, 1, 1) turns to (-1, 2, 1) and, moved by pos, lies at (9, 22,
	// 31). The given world box therefore spans x 9 to 10 and y 20 to 22.
	const RefCountedPtr<WorldObject> ob = readStored(version15WithBounds(
	    Vec3d(10, 20, 30), Vec3f(0, 0, 1), quarter, Vec3f(1, 1, 1), Vec3f(9, 20, 30), Vec3f(10, 22, 31)));
	const AABBox& box = ob->aabb_os;
	// Compared with a tolerance, since the cosine of the rounded quarter turn is not exactly 0.
	EXPECT_NEAR(box.min_.x, 0, 1e-5);
	EXPECT_NEAR(box.min_.y, 0, 1e-5);
	EXPECT_NEAR(box.min_.z, 0, 1e-5);
	EXPECT_NEAR(box.max_.x, 2, 1e-5);
	EXPECT_NEAR(box.max_.y, 1, 1e-5);
	EXPECT_NEAR(box.max_.z, 1, 1e-5);
	EXPECT_EQ(box.min_.w, 1.0f);
	// The centre is the middle of the world box, so x is (9 + 10) / 2 = 9.5 and y is (20 + 22) / 2
	// = 21.
	EXPECT_NEAR(ob->centre_ws.x, 9.5, 1e-5);
	EXPECT_NEAR(ob->centre_ws.y, 21, 1e-5);
	EXPECT_NEAR(ob->centre_ws.z, 30.5, 1e-5);
	EXPECT_NEAR(ob->aabb_longest_length, 2, 1e-5);
	// The longest extent of 2 is multiplied by 4 for a summoned object; it is not a voxel group,
	// so there is no further doubling.
	EXPECT_NEAR(ob->biased_aabb_length, 8, 1e-4); // summoned: x4
}

TEST(WorldObjectTest, WorldSpaceBoundsWithNonFiniteTransformGiveZeros)
{
	struct Case
	{
		Vec3f axis;
		float angle;
		Vec3f scale;
	};
	// Each case spoils one part of the transform, axis, angle or scale, and leaves the others
	// valid, so every one of these has to be checked.
	const Case cases[] = {{Vec3f(f_nan, 0, 1), 0, Vec3f(1, 1, 1)},
	                      {Vec3f(0, 0, 1), f_inf, Vec3f(1, 1, 1)},
	                      {Vec3f(0, 0, 1), 0, Vec3f(1, -f_inf, 1)}};
	for(const Case& c : cases)
	{
		const RefCountedPtr<WorldObject> ob =
		    readStored(version15WithBounds(Vec3d(1, 2, 3), c.axis, c.angle, c.scale, Vec3f(0, 0, 0), Vec3f(1, 1, 1)));
		EXPECT_EQ(ob->aabb_os, AABBox(Vec4f(0, 0, 0, 1), Vec4f(0, 0, 0, 1)));
		// The centre here is the world's origin, not the position (1, 2, 3). That differs from
		// non-finite object-space bounds, where the transform is usable and the centre falls on
		// the position.
		EXPECT_EQ(ob->centre_ws, Vec4f(0, 0, 0, 1));
		EXPECT_EQ(ob->aabb_longest_length, 0.0f);
		EXPECT_EQ(ob->biased_aabb_length, 0.0f);
	}
}

TEST(WorldObjectTest, DerivedExtents)
{
	WorldObject ob;
	ob.pos = Vec3d(0, 0, 0);
	ob.axis = Vec3f(1, 0, 0);
	ob.angle = 0;

	// A voxel group that can be summoned: 2 x 4 = 8 times the extent.
	ob.object_type = 2;
	ob.flags = WorldObject::SUMMONED_FLAG;
	ob.scale = Vec3f(1, 3, 1);
	// The derived values use the scale, type and flags the object has at the time of the call, so
	// these must be set first, and the call repeated after a change.
	setAABBOSAndDerivedValues(ob, Vec3f(0, 0, 0), Vec3f(1, 1, 1));
	// The scaled extents are 1, 3 and 1, so the longest is 3; doubled for the voxel group and
	// multiplied by 4 for the flag, it becomes 24.
	EXPECT_EQ(ob.aabb_longest_length, 3.0f);
	EXPECT_EQ(ob.biased_aabb_length, 24.0f);

	// Negative scales give negative extents; the length is still at least 0.
	ob.object_type = 0;
	ob.flags = 0;
	ob.scale = Vec3f(-1, -2, -3);
	setAABBOSAndDerivedValues(ob, Vec3f(0, 0, 0), Vec3f(1, 1, 1));
	EXPECT_EQ(ob.aabb_longest_length, 0.0f);
	EXPECT_EQ(ob.biased_aabb_length, 0.0f);
	ob.scale = Vec3f(-1, 0.5f, -3);
	setAABBOSAndDerivedValues(ob, Vec3f(0, 0, 0), Vec3f(1, 1, 1));
	// Extents keep their sign: of -1, 0.5 and -3 the largest is 0.5. Taking absolute values would
	// give 3.
	EXPECT_EQ(ob.aabb_longest_length, 0.5f);
}

TEST(WorldObjectTest, ObjectToWorldMatrix)
{
	WorldObject ob;
	ob.pos = Vec3d(10, 20, 30);
	ob.axis = Vec3f(0, 0, 2); // normalised before use
	ob.angle = (float)(M_PI / 2);
	ob.scale = Vec3f(2, 3, 0); // a zero scale becomes 1e-6
	const Matrix4f m = computeObjectToWorldMatrix(ob);
	// Scaling comes first, then rotation, then translation: (1, 0, 0) becomes (2, 0, 0), turns to
	// (0, 2, 0) and moves to (10, 22, 30).
	const Vec4f p = m * Vec4f(1, 0, 0, 1);
	EXPECT_NEAR(p.x, 10, 1e-5);
	EXPECT_NEAR(p.y, 22, 1e-5);
	EXPECT_NEAR(p.z, 30, 1e-5);
	EXPECT_FLOAT_EQ(m.cols[2].z, 1e-6f);
	// The last column is the bare position, unaffected by scale and rotation.
	EXPECT_EQ(m.cols[3], Vec4f(10, 20, 30, 1));
	ob.scale = Vec3f(-1e-7f, 1, 1);
	// After the quarter turn the x scale appears in the y component of column 0. A tiny negative
	// scale is replaced by positive 1e-6, so its sign is lost.
	EXPECT_FLOAT_EQ(computeObjectToWorldMatrix(ob).cols[0].y, 1e-6f);
}

TEST(WorldObjectTest, NetworkFormReadsAndRoundTrips)
{
	for(uint32_t type : {0u, 2u})
	{
		SCOPED_TRACE(type);
		const TestBytes body = networkObjectBody(type);
		const RefCountedPtr<WorldObject> ob = readNetwork(body);
		EXPECT_EQ(ob->object_type, type);
		EXPECT_EQ(ob->lightmap_url, "lightmap.exr");
		EXPECT_EQ(ob->script, "--lua print(1)");
		EXPECT_EQ(ob->audio_volume, 0.75f);
		EXPECT_EQ(ob->scale, fixture_scale);
		EXPECT_EQ(ob->last_modified_time.time, 1700000000u);
		EXPECT_EQ(ob->creator_id, 42u);
		EXPECT_EQ(ob->flags, 0x201u);
		EXPECT_EQ(ob->creator_name, "creator");
		expectBoundsOfFixture(*ob);
		EXPECT_EQ(ob->max_model_lod_level, 2);
		EXPECT_EQ(ob->compressed_voxels.size(), type == 2 ? 5u : 0u);
		EXPECT_EQ(ob->mass, 10.0f);
		EXPECT_EQ(ob->physics_owner_id, 1234u);
		EXPECT_EQ(ob->last_physics_ownership_change_time, 99.5);
		EXPECT_EQ(ob->centre_of_mass_offset_os, Vec3f(0.5f, 0.25f, -0.5f));
		EXPECT_EQ(ob->extra_values[0], 7u);
		EXPECT_EQ(ob->state, (uint32_t)WorldObject::State_JustCreated); // the caller decides

		// The reader does not set the UID, but the writer emits it first, so it has to be filled
		// in before the output can match.
		ob->uid = fixture_uid;
		BufferOutStream out;
		writeWorldObjectToNetworkStream(*ob, out);
		TestBytes expected;
		expected.u64(fixture_uid).append(body);
		EXPECT_EQ(bytesOf(out), expected.data);
	}
}

TEST(WorldObjectTest, NetworkFormWithoutTrailingGroupsLeavesThemAlone)
{
	for(int groups = 0; groups <= 5; ++groups)
	{
		SCOPED_TRACE(groups);
		const TestBytes b = networkObjectBody(2, groups);
		WorldObject ob;
		// The presets differ from the values in the body, so a group that is missing can be told
		// from one that was read, and from one reset to its default.
		ob.mass = 1;
		ob.friction = 2;
		ob.restitution = 3;
		ob.physics_owner_id = 4;
		ob.last_physics_ownership_change_time = 5;
		ob.centre_of_mass_offset_os = Vec3f(6, 6, 6);
		ob.extra_values[3] = 7;
		BufferViewInStream s = b.stream();
		readWorldObjectFromNetworkStream(s, ob);
		// Running out of data where a group would begin is a normal end, not an error.
		EXPECT_TRUE(s.endOfStream());
		// Voxel data comes before the optional groups and so must be complete even with none of
		// them.
		EXPECT_EQ(ob.compressed_voxels.size(), 5u);
		EXPECT_EQ(ob.mass, groups >= 1 ? 10.0f : 1.0f);
		EXPECT_EQ(ob.restitution, groups >= 1 ? 0.125f : 3.0f);
		EXPECT_EQ(ob.physics_owner_id, groups >= 2 ? 1234u : 4u);
		EXPECT_EQ(ob.last_physics_ownership_change_time, groups >= 3 ? 99.5 : 5.0);
		EXPECT_EQ(ob.centre_of_mass_offset_os, groups >= 4 ? Vec3f(0.5f, 0.25f, -0.5f) : Vec3f(6, 6, 6));
		EXPECT_EQ(ob.extra_values[3], groups >= 5 ? 10u : 7u);
	}
}

TEST(WorldObjectTest, NetworkGroupThatIsBegunMustBeComplete)
{
	TestBytes b = networkObjectBody(0, 0);
	// Eight of the group's twelve bytes are present. The end of the stream is accepted between
	// groups but not inside one.
	b.f32(10).f32(0.25f); // two of the three floats
	BufferViewInStream s = b.stream();
	WorldObject ob;
	expectThrowsMessage([&] { readWorldObjectFromNetworkStream(s, ob); }, "Read past end of buffer.");
}

TEST(WorldObjectTest, NetworkFormReplacesNonFiniteTransformValues)
{
	TestBytes b;
	b.u32(0).str("").u32(0).str("").str("").str("").str("").str("").f32(1);
	b.f64(1).f64(std::numeric_limits<double>::infinity()).f64(3); // pos
	b.f32(0).f32(-f_inf).f32(1);                                  // axis
	b.f32(f_nan);                                                 // angle
	b.f32(f_nan).f32(1).f32(1);                                   // scale: not checked
	b.timeStamp(0).timeStamp(0).u32(0).u32(0).str("");
	b.f32(0).f32(0).f32(f_nan).f32(1).f32(1).f32(1).i32(0);
	const RefCountedPtr<WorldObject> ob = readNetwork(b);
	// One infinite coordinate resets the entire position, including the valid 1 and 3; the axis
	// likewise becomes the x axis as a whole.
	EXPECT_EQ(ob->pos, Vec3d(0, 0, 0));
	EXPECT_EQ(ob->axis, Vec3f(1, 0, 0));
	EXPECT_EQ(ob->angle, 0.0f);
	// A NaN scale comes through unchanged, so code that uses a received object cannot take a
	// finite scale for granted.
	EXPECT_TRUE(std::isnan(ob->scale.x));
	EXPECT_EQ(ob->aabb_os, AABBox(Vec4f(0, 0, 0, 1), Vec4f(0, 0, 0, 1)));
}

TEST(WorldObjectTest, CopyReplicatedFields)
{
	const RefCountedPtr<WorldObject> src = readNetwork(networkObjectBody(2));
	src->uid = 1;
	// Source and destination states differ on purpose, to show that the destination keeps its own.
	src->state = WorldObject::State_Dead;

	WorldObject dst;
	dst.uid = 2;
	dst.state = WorldObject::State_Alive;
	dst.transform_dirty = true;
	dst.database_key = 9;
	dst.voxel_group.push_back(Voxel{1, 1, 1, 0});
	dst.last_transform_update_avatar_uid = 3;
	dst.last_transform_client_time = 4;
	dst.linear_velocity = Vec4f(1, 2, 3, 0);
	dst.centre_ws = Vec4f(7, 7, 7, 1);
	dst.aabb_longest_length = 5;
	RefCountedPtr<ObjectEventHandlers> handlers = dst.getOrCreateEventHandlers();

	dst.copyReplicatedFieldsFrom(*src);

	BufferOutStream src_bytes, dst_bytes;
	// The network form starts with the UID, so both must match before the buffers can be compared.
	// Comparing the written bytes covers the network fields in one go; a new one is included as
	// soon as the writer emits it.
	dst.uid = src->uid;
	writeWorldObjectToNetworkStream(*src, src_bytes);
	writeWorldObjectToNetworkStream(dst, dst_bytes);
	EXPECT_EQ(bytesOf(dst_bytes), bytesOf(src_bytes)); // every replicated field is copied
	ASSERT_EQ(dst.materials.size(), 1u);
	EXPECT_TRUE(dst.materials[0] == src->materials[0]); // shared, not duplicated

	EXPECT_EQ(dst.state, (uint32_t)WorldObject::State_Alive);
	EXPECT_TRUE(dst.transform_dirty);
	EXPECT_EQ(dst.database_key, 9u);
	// The raw voxel list is kept although the compressed bytes are replaced by the source's, so
	// the two may describe different voxels after a copy.
	EXPECT_EQ(dst.voxel_group.size(), 1u);
	EXPECT_EQ(dst.last_transform_update_avatar_uid, 3u);
	EXPECT_EQ(dst.last_transform_client_time, 4.0);
	EXPECT_EQ(dst.linear_velocity, Vec4f(1, 2, 3, 0));
	// The box itself is copied, but the centre and length derived from it are not; they keep their
	// old values until they are computed again.
	EXPECT_EQ(dst.centre_ws, Vec4f(7, 7, 7, 1));
	EXPECT_EQ(dst.aabb_longest_length, 5.0f);
	EXPECT_TRUE(dst.event_handlers == handlers);

	BufferOutStream before, after;
	writeWorldObjectToNetworkStream(dst, before);
	// Copying an object onto itself must not empty its strings, lists or material references.
	dst.copyReplicatedFieldsFrom(dst);
	writeWorldObjectToNetworkStream(dst, after);
	EXPECT_EQ(bytesOf(after), bytesOf(before));
}

namespace
{
// Counts destructions in an integer owned by the test, which must outlive the evaluator because
// only a reference to it is held.
struct CountingEvaluator : public ObjectScriptEvaluator
{
	explicit CountingEvaluator(int& destroyed_) : destroyed(destroyed_) {}
	~CountingEvaluator() override { ++destroyed; }
	int& destroyed;
};
} // namespace

TEST(WorldObjectTest, ScriptReferencesAreMadeOnceAndReleasedWithTheObject)
{
	RefCountedPtr<ScriptAliveFlag> flag = new ScriptAliveFlag();
	int evaluators_destroyed = 0;
	{
		RefCountedPtr<WorldObject> ob = new WorldObject();
		RefCountedPtr<ObjectEventHandlers> h = ob->getOrCreateEventHandlers();
		EXPECT_TRUE(ob->getOrCreateEventHandlers() == h);
		for(int k = 0; k < NUM_SCRIPT_EVENT_KINDS; ++k)
			EXPECT_TRUE(h->handlers((ScriptEventKind)k).empty());
		{
			// The inner scope ends the local entry, so its own reference to the flag is gone
			// before the count is checked.
			ScriptEventHandler entry;
			entry.alive_flag = flag;
			h->handlers(ScriptEvent_onUserExitedVehicle).push_back(entry);
		}
		// Dropping the local pointer leaves the object to keep the handlers alive by itself.
		h.release();
		ob->script_evaluator = new CountingEvaluator(evaluators_destroyed);
		// One reference is the test's own, the other belongs to the copy in the handler list.
		EXPECT_EQ(flag->getRefCount(), 2);
	}
	// Destroying the object frees its handlers, the entry in them and the evaluator, leaving the
	// test's reference alone.
	EXPECT_EQ(flag->getRefCount(), 1);
	EXPECT_EQ(evaluators_destroyed, 1);
}

TEST(WorldObjectTest, EveryTruncationOfAStoredRecordFailsCleanly)
{
	// A voxel group is used so that some cuts fall inside the voxel size and data as well.
	const TestBytes full = storedObject(21, 2);
	// The full length is excluded, since that record is valid. Unlike the network form, the stored
	// form has no place where an early end is accepted, so every shorter prefix must throw.
	for(size_t len = 0; len < full.size(); ++len)
	{
		SCOPED_TRACE(len);
		BufferViewInStream s(full.data.data(), len);
		WorldObject ob;
		EXPECT_THROW(readWorldObjectFromStream(s, ob), quelm::Exception);
	}
}
