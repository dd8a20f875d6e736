/*
 * Exercises how avatars and their settings are turned into bytes and back, compared, and copied.
 * Expected bytes are built by hand with TestBytes or produced by the writer, then read through a
 * BufferViewInStream into fresh or already filled objects. The writer puts the uid first but the
 * reader does not consume it, so a test that reads network bytes has to take those 8 bytes off
 * before calling readAvatarFromNetworkStream. Materials are held by reference count, so several
 * tests compare pointers as well as values to tell sharing from copying.
 */
#include "world/Avatar.h"

#include "foundation/BufferOutStream.h"
#include "foundation/BufferViewInStream.h"
#include "foundation/Exception.h"
#include "world/tests/WorldRecordTestBytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace
{

// A version-8 material whose colour texture is the given URL; other fields as noted.
TestBytes& appendMaterial(TestBytes& b, const std::string& colour_texture_url, float roughness)
{
	// The buffer may already hold earlier fields or materials, so the length patch below must be
	// relative to this position.
	const size_t start = b.size();
	// The second word is a placeholder for the length, which is known only once the
	// variable-length strings have been added.
	b.u32(8).u32(0);
	b.f32(0.25f).f32(0.5f).f32(0.75f).str(colour_texture_url);
	b.f32(0).f32(0).f32(0).str("");
	b.f32(roughness).str("").f32(0).str("").f32(1).str("");
	b.f32(1).f32(0).f32(0).f32(1);
	b.f32(0).u32(0).str("");
	// The length counts from the version word, so it includes both header words. For a material
	// starting at offset 100, the word at 104 receives the final size minus 100.
	b.patchU32(start + 4, (uint32_t)(b.size() - start));
	return b;
}

TestBytes& appendMatrix(TestBytes& b, const float (&m)[16])
{
	for(float f : m)
		b.f32(f);
	return b;
}

// The diagonal and the translation use different values, so a transposed or shifted matrix cannot
// compare equal by accident.
constexpr float FIX_MATRIX[16] = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 5, 6, 7, 1};

std::vector<uint8_t> toVector(const BufferOutStream& out)
{
	return std::vector<uint8_t>(out.buf.data(), out.buf.data() + out.buf.size());
}

std::string readSettingsError(const std::vector<uint8_t>& bytes)
{
	// The settings object is local and discarded, so only the error text comes out. A read that
	// succeeds gives "<no exception>", which the truncation test relies on.
	return thrownMessage(
	    [&]
	    {
		    AvatarSettings settings;
		    BufferViewInStream in(bytes.data(), bytes.size());
		    readAvatarSettingsFromStream(in, settings);
	    });
}

// Indexes the matrix by memory position, not by row and column, so that it lines up with
// FIX_MATRIX and the serialised order. i must be 0 to 15.
float matrixEntry(const Matrix4f& m, int i)
{
	float e[16];
	std::memcpy(e, &m, sizeof(e));
	return e[i];
}

void setMatrixEntry(Matrix4f& m, int i, float v)
{
	float e[16];
	std::memcpy(e, &m, sizeof(e));
	e[i] = v;
	std::memcpy(&m, e, sizeof(e));
}

// Each call allocates new materials, so two results are equal in value but share no pointers.
// Changing one result therefore cannot disturb another.
AvatarSettings exampleSettings()
{
	AvatarSettings s;
	s.model_url = "avatar.glb";
	for(int i = 0; i < 2; ++i)
	{
		RefCountedPtr<WorldMaterial> mat = new WorldMaterial();
		mat->colour_texture_url = "skin" + std::to_string(i) + ".png";
		mat->roughness.val = 0.1f * (float)i;
		s.materials.push_back(mat);
	}
	std::memcpy(&s.pre_ob_to_world_matrix, FIX_MATRIX, sizeof(FIX_MATRIX));
	return s;
}

} // namespace

TEST(AvatarTest, NewAvatarHasDefaults)
{
	Avatar a;
	EXPECT_EQ(a.uid, INVALID_UID);
	EXPECT_EQ(a.anim_state, 0u);
	EXPECT_EQ(a.state, (uint32_t)Avatar::State_JustCreated);
	EXPECT_FALSE(a.transform_dirty);
	EXPECT_FALSE(a.other_dirty);
	EXPECT_EQ(a.vehicle_inside, INVALID_UID);
	EXPECT_TRUE(a.avatar_settings.model_url.empty());
	EXPECT_TRUE(a.avatar_settings.materials.empty());
}

TEST(AvatarTest, NetworkFixtureReadsToTheFields)
{
	// The order of the calls is the wire layout: uid, name, position as three doubles, rotation as
	// three floats, then the settings as model URL, material count, materials and matrix.
	TestBytes b;
	b.u64(0x0102030405060708ull); // uid, read by the caller
	b.str("Alice");
	b.f64(1.5).f64(-2.25).f64(100);
	b.f32(0.5f).f32(1).f32(-3);
	b.str("models/alice.glb").u32(1);
	appendMaterial(b, "alice_skin.png", 0.75f);
	appendMatrix(b, FIX_MATRIX);

	BufferViewInStream in(b.data.data(), b.data.size());
	EXPECT_EQ(in.readUInt64(), 0x0102030405060708ull);
	Avatar a;
	readAvatarFromNetworkStream(in, a);
	// Reaching the end shows that the reader consumed exactly the fields laid out above, with
	// nothing left over.
	EXPECT_TRUE(in.endOfStream());
	EXPECT_EQ(a.name, "Alice");
	EXPECT_EQ(a.pos, Vec3d(1.5, -2.25, 100));
	EXPECT_EQ(a.rotation, Vec3f(0.5f, 1, -3));
	EXPECT_EQ(a.avatar_settings.model_url, "models/alice.glb");
	ASSERT_EQ(a.avatar_settings.materials.size(), 1u);
	EXPECT_EQ(a.avatar_settings.materials[0]->colour_texture_url, "alice_skin.png");
	EXPECT_EQ(a.avatar_settings.materials[0]->roughness.val, 0.75f);
	for(int i = 0; i < 16; ++i)
		EXPECT_EQ(matrixEntry(a.avatar_settings.pre_ob_to_world_matrix, i), FIX_MATRIX[i]) << i;
	// Column 3 is the translation: entries 12 to 14 in memory order.
	EXPECT_EQ(a.avatar_settings.pre_ob_to_world_matrix.elem(0, 3), 5.0f);

	// The writer lays the same bytes out, uid first.
	a.uid = 0x0102030405060708ull;
	// The hand-built bytes have no place for this name, so the comparison below holds only if the
	// writer leaves it out.
	a.avatar_settings.materials[0]->name = "not transmitted";
	BufferOutStream out;
	writeAvatarToNetworkStream(a, out);
	EXPECT_EQ(toVector(out), b.data);
}

TEST(AvatarTest, NetworkFormRoundTripsAndLeavesLocalState)
{
	Avatar a;
	a.uid = 99;
	a.name = "Bob";
	a.pos = Vec3d(1, 2, 3);
	a.rotation = Vec3f(4, 5, 6);
	a.avatar_settings = exampleSettings();
	a.anim_state = 7;
	a.state = Avatar::State_Alive;
	a.vehicle_inside = 1234;

	BufferOutStream out;
	writeAvatarToNetworkStream(a, out);
	const std::vector<uint8_t> bytes = toVector(out);
	BufferViewInStream in(bytes.data(), bytes.size());
	EXPECT_EQ(in.readUInt64(), 99u);
	Avatar b;
	readAvatarFromNetworkStream(in, b);
	EXPECT_TRUE(in.endOfStream());
	EXPECT_EQ(b.name, "Bob");
	EXPECT_EQ(b.pos, a.pos);
	EXPECT_EQ(b.rotation, a.rotation);
	EXPECT_TRUE(b.avatar_settings == a.avatar_settings);
	// The source held 7, State_Alive and 1234, so finding defaults here shows that these fields
	// did not travel in the stream.
	EXPECT_EQ(b.anim_state, 0u);
	EXPECT_EQ(b.state, (uint32_t)Avatar::State_JustCreated);
	EXPECT_EQ(b.vehicle_inside, INVALID_UID);
}

TEST(AvatarTest, NameLimit)
{
	// The limit is inclusive: 10000 characters are accepted and 10001 refused. Only the reader
	// enforces it, since the write below has to succeed for both lengths.
	for(size_t len : {10000u, 10001u})
	{
		Avatar a;
		a.name = std::string(len, 'n');
		BufferOutStream out;
		writeAvatarToNetworkStream(a, out);
		const std::vector<uint8_t> bytes = toVector(out);
		// Skips the 8 bytes of the uid, so that the stream starts at the name.
		BufferViewInStream in(bytes.data() + 8, bytes.size() - 8);
		Avatar b;
		if(len == 10000)
		{
			readAvatarFromNetworkStream(in, b);
			EXPECT_EQ(b.name.size(), 10000u);
		}
		else
		{
			try
			{
				readAvatarFromNetworkStream(in, b);
				ADD_FAILURE() << "no exception";
			}
			catch(quelm::Exception& e)
			{
				EXPECT_EQ(e.what(), "String length too long (length=10001)");
			}
		}
	}
}

TEST(AvatarTest, MaterialCountLimit)
{
	AvatarSettings s;
	s.model_url = "m.glb";
	for(int i = 0; i < 1024; ++i)
		s.materials.push_back(new WorldMaterial());
	BufferOutStream out;
	writeAvatarSettingsToStream(s, out);
	const std::vector<uint8_t> bytes = toVector(out);
	AvatarSettings r;
	BufferViewInStream in(bytes.data(), bytes.size());
	readAvatarSettingsFromStream(in, r);
	EXPECT_EQ(r.materials.size(), 1024u);
	EXPECT_TRUE(in.endOfStream());

	// 1025 fails on the count alone, before any material is made or read.
	TestBytes over;
	over.str("m.glb").u32(1025);
	EXPECT_EQ(readSettingsError(over.data), "Too many materials: 1025");
	TestBytes huge;
	// As a signed number this count would be -1 and slip under an upper bound. The message must
	// show it as unsigned.
	huge.str("").u32(0xFFFFFFFF);
	EXPECT_EQ(readSettingsError(huge.data), "Too many materials: 4294967295");

	TestBytes long_url;
	long_url.str(std::string(10001, 'u'));
	EXPECT_EQ(readSettingsError(long_url.data), "String length too long (length=10001)");
}

TEST(AvatarTest, EveryTruncationOfTheSettingsFormFails)
{
	TestBytes b;
	b.str("a.glb").u32(2);
	appendMaterial(b, "x.png", 0.5f);
	appendMaterial(b, "", 0.5f);
	appendMatrix(b, FIX_MATRIX);
	// Stops one byte short of the full form, so each cut is a proper prefix, from the empty buffer
	// up to a matrix lacking its last byte.
	for(size_t len = 0; len < b.data.size(); ++len)
	{
		const std::vector<uint8_t> cut(b.data.begin(), b.data.begin() + len);
		EXPECT_NE(readSettingsError(cut), "<no exception>") << "length " << len;
	}
	// The control: the uncut bytes read without error, so the failures above come from the cuts
	// alone.
	EXPECT_EQ(readSettingsError(b.data), "<no exception>");
}

TEST(AvatarTest, SettingsEquality)
{
	const AvatarSettings base = exampleSettings();
	EXPECT_TRUE(base == exampleSettings()); // distinct but equal materials

	// Each case makes one change to its own fresh copy, so an inequality can be put down to that
	// field.
	struct Case
	{
		const char* what;
		std::function<void(AvatarSettings&)> change;
	};
	const Case cases[] = {
	    {"model url", [](AvatarSettings& s) { s.model_url += "x"; }},
	    {"material count", [](AvatarSettings& s) { s.materials.pop_back(); }},
	    {"material field",
	     [](AvatarSettings& s)
	     {
		     RefCountedPtr<WorldMaterial> m = new WorldMaterial(*s.materials[1]);
		     m->name = "other";
		     s.materials[1] = m;
	     }},
	    {"empty material", [](AvatarSettings& s) { s.materials[0] = nullptr; }},
	    {"matrix entry", [](AvatarSettings& s) { setMatrixEntry(s.pre_ob_to_world_matrix, 13, 6.5f); }},
	};
	for(const Case& c : cases)
	{
		AvatarSettings changed = exampleSettings();
		c.change(changed);
		// Comparing in both directions puts the null material on the left side once and on the
		// right side once.
		EXPECT_FALSE(changed == base) << c.what;
		EXPECT_FALSE(base == changed) << c.what;
		EXPECT_TRUE(changed != base) << c.what;
	}

	// NaN in the same entry of both: unequal, even compared with itself.
	AvatarSettings a = exampleSettings(), b = exampleSettings();
	// A bytewise comparison would call these two matrices equal, so this pins the comparison to
	// float semantics.
	setMatrixEntry(a.pre_ob_to_world_matrix, 5, std::numeric_limits<float>::quiet_NaN());
	setMatrixEntry(b.pre_ob_to_world_matrix, 5, std::numeric_limits<float>::quiet_NaN());
	EXPECT_FALSE(a == b);
	EXPECT_FALSE(a == a);

	// -0 and +0 are equal floats.
	setMatrixEntry(a.pre_ob_to_world_matrix, 5, -0.0f);
	setMatrixEntry(b.pre_ob_to_world_matrix, 5, 0.0f);
	// The zeros replaced the NaNs, so the objects are equal again, although the two zeros differ
	// in their sign bit.
	EXPECT_TRUE(a == b);
}

TEST(AvatarTest, ReadingFewerMaterialsOverwritesInPlaceAndReleasesTheRest)
{
	AvatarSettings s;
	// Keeps its own reference to each material, so that addresses and counts can still be checked
	// after s lets go of one.
	std::vector<RefCountedPtr<WorldMaterial>> held;
	for(int i = 0; i < 3; ++i)
	{
		held.push_back(new WorldMaterial());
		s.materials.push_back(held.back());
	}
	// Each material now has three references: held, s and sharing.
	AvatarSettings sharing = s; // shares the material references

	TestBytes b;
	b.str("new.glb").u32(2);
	appendMaterial(b, "first.png", 0.1f);
	appendMaterial(b, "second.png", 0.2f);
	appendMatrix(b, FIX_MATRIX);
	BufferViewInStream in(b.data.data(), b.data.size());
	readAvatarSettingsFromStream(in, s);

	ASSERT_EQ(s.materials.size(), 2u);
	EXPECT_EQ(s.materials[0].ptr(), held[0].ptr());
	EXPECT_EQ(s.materials[1].ptr(), held[1].ptr());
	EXPECT_EQ(held[0]->colour_texture_url, "first.png");
	EXPECT_EQ(held[1]->roughness.val, 0.2f);
	// The sharer sees the change; the third material is no longer referenced by s.
	EXPECT_EQ(sharing.materials[0]->colour_texture_url, "first.png");
	EXPECT_EQ(held[2]->getRefCount(), 2); // held and sharing
	// Assigning empty settings drops the sharer's references, which leaves held as the sole owner
	// of the third material.
	sharing = AvatarSettings();
	EXPECT_EQ(held[2]->getRefCount(), 1);

	// Reading more than held creates new materials for the new slots.
	TestBytes more;
	// s has two materials at this point, so slots 0 and 1 are reused and slot 2 needs a new
	// object.
	more.str("").u32(3);
	for(const char* url : {"a", "b", "c"})
		appendMaterial(more, url, 0);
	appendMatrix(more, FIX_MATRIX);
	BufferViewInStream in2(more.data.data(), more.data.size());
	readAvatarSettingsFromStream(in2, s);
	ASSERT_EQ(s.materials.size(), 3u);
	EXPECT_EQ(s.materials[0].ptr(), held[0].ptr());
	ASSERT_TRUE(s.materials[2].nonNull());
	// held[2] is still alive, so a new allocation cannot reuse its address and the pointer
	// comparison is meaningful.
	EXPECT_NE(s.materials[2].ptr(), held[2].ptr());
	EXPECT_EQ(s.materials[2]->colour_texture_url, "c");
}

TEST(AvatarTest, CopyReplicatedFieldsSharesMaterialsAndKeepsLocalState)
{
	Avatar src;
	src.uid = 1;
	src.name = "src";
	src.pos = Vec3d(1, 2, 3);
	src.rotation = Vec3f(0.1f, 0.2f, 0.3f);
	src.avatar_settings = exampleSettings();
	src.anim_state = 5;
	src.state = Avatar::State_Dead;
	src.other_dirty = true;
	src.vehicle_inside = 77;

	Avatar dest;
	dest.uid = 2;
	// Differs from both the source's State_Dead and the default, so a copied, a reset and a kept
	// state can be told apart.
	dest.state = Avatar::State_Alive;
	dest.copyReplicatedFieldsFrom(src);
	EXPECT_EQ(dest.name, "src");
	EXPECT_EQ(dest.pos, src.pos);
	EXPECT_EQ(dest.rotation, src.rotation);
	// The references are copied, not the materials, so a later in-place read into either avatar's
	// settings would show in the other.
	EXPECT_EQ(dest.avatar_settings.materials[0].ptr(), src.avatar_settings.materials[0].ptr());
	EXPECT_EQ(dest.uid, 2u);
	EXPECT_EQ(dest.anim_state, 0u);
	EXPECT_EQ(dest.state, (uint32_t)Avatar::State_Alive);
	EXPECT_FALSE(dest.other_dirty);
	EXPECT_EQ(dest.vehicle_inside, INVALID_UID);
}
