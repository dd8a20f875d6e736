/*
 * Checks the binary form of a material against hand-built bytes, for the current version 8 and the
 * older ones. Version 8 carries a buffer_size after the version number, which lets a reader skip
 * what it does not know; versions 0 to 7 have no size, so their fields must be consumed exactly.
 * v8Fields() makes the body, framed() puts the header on it and expectV8Fields() checks the values
 * after reading. Many tests put a marker word behind the record to prove where the reader stopped.
 */
#include "world/WorldMaterial.h"

#include "foundation/BufferOutStream.h"
#include "world/tests/WorldRecordTestBytes.h"

#include <gtest/gtest.h>

namespace
{
// The fields 3 to 13 of the version-8 form, in table order.
TestBytes v8Fields()
{
	// The numbers and names differ from field to field, so two fields read in the wrong order
	// cannot pass. The body is 145 bytes long, counting a 4-byte length before each string.
	TestBytes b;
	b.f32(0.1f).f32(0.2f).f32(0.3f).str("colour.png");
	b.f32(0.4f).f32(0.5f).f32(0.6f).str("emission.jpg");
	b.f32(0.7f).str("rough.png");
	b.f32(0.8f).str("metal.png");
	b.f32(0.9f).str("opacity.png");
	b.f32(1).f32(2).f32(3).f32(4);
	b.f32(1000.0f);
	b.u32(0x13);
	b.str("normal.png");
	return b;
}

// A framed record: version, buffer_size, body, extra bytes; buffer_size covers all of it unless
// given.
TestBytes framed(uint32_t version, const TestBytes& body, size_t extra = 0, int64_t buffer_size = -1)
{
	TestBytes b;
	// The size goes in as 0 and is patched at offset 4 once the body is appended, because only
	// then is the total known. It counts the 8 header bytes too: a 145-byte body without extra
	// bytes gives 153.
	b.u32(version).u32(0).append(body).zeros(extra);
	b.patchU32(4, buffer_size >= 0 ? (uint32_t)buffer_size : (uint32_t)b.size());
	return b;
}

void expectV8Fields(const WorldMaterial& m)
{
	EXPECT_EQ(m.colour_rgb, Colour3f(0.1f, 0.2f, 0.3f));
	EXPECT_EQ(m.colour_texture_url, "colour.png");
	EXPECT_EQ(m.emission_rgb, Colour3f(0.4f, 0.5f, 0.6f));
	EXPECT_EQ(m.emission_texture_url, "emission.jpg");
	EXPECT_EQ(m.roughness.val, 0.7f);
	EXPECT_EQ(m.roughness.texture_url, "rough.png");
	EXPECT_EQ(m.metallic_fraction.val, 0.8f);
	EXPECT_EQ(m.metallic_fraction.texture_url, "metal.png");
	EXPECT_EQ(m.opacity.val, 0.9f);
	EXPECT_EQ(m.opacity.texture_url, "opacity.png");
	EXPECT_EQ(m.tex_matrix, Matrix2f(1, 2, 3, 4));
	EXPECT_EQ(m.emission_lum_flux_or_lum, 1000.0f);
	EXPECT_EQ(m.flags, 0x13u);
	EXPECT_EQ(m.normal_map_url, "normal.png");
}
} // namespace

TEST(WorldMaterialTest, DefaultsAreThePartsValues)
{
	const WorldMaterial m;
	// 0x3F59999A is the float nearest to 0.85; comparing bits pins the default exactly.
	EXPECT_EQ(floatBits(m.colour_rgb.r), 0x3F59999Au);
	EXPECT_EQ(floatBits(m.colour_rgb.b), 0x3F59999Au);
	EXPECT_EQ(floatBits(m.emission_rgb.g), 0x3F59999Au);
	EXPECT_EQ(m.roughness.val, 0.5f);
	EXPECT_EQ(m.metallic_fraction.val, 0.0f);
	EXPECT_EQ(m.opacity.val, 1.0f);
	EXPECT_EQ(m.tex_matrix, Matrix2f(1, 0, 0, 1));
	EXPECT_EQ(m.emission_lum_flux_or_lum, 0.0f);
	EXPECT_EQ(m.flags, 0u);
}

TEST(WorldMaterialTest, ReadsVersion8Fixture)
{
	const TestBytes b = framed(8, v8Fields());
	BufferViewInStream s = b.stream();
	WorldMaterial m;
	// The name is not part of the record, so the reader must leave the caller's value in place.
	m.name = "kept";
	readWorldMaterialFromStream(s, m);
	expectV8Fields(m);
	EXPECT_EQ(m.name, "kept");
	EXPECT_TRUE(s.endOfStream());
}

TEST(WorldMaterialTest, WriterProducesVersion8BytesAndRoundTrips)
{
	WorldMaterial m;
	m.name = "a";
	m.colour_rgb = Colour3f(0.1f, 0.2f, 0.3f);
	m.colour_texture_url = "colour.png";
	m.emission_rgb = Colour3f(0.4f, 0.5f, 0.6f);
	m.emission_texture_url = "emission.jpg";
	m.roughness.val = 0.7f;
	m.roughness.texture_url = "rough.png";
	m.metallic_fraction.val = 0.8f;
	m.metallic_fraction.texture_url = "metal.png";
	m.opacity.val = 0.9f;
	m.opacity.texture_url = "opacity.png";
	m.tex_matrix = Matrix2f(1, 2, 3, 4);
	m.emission_lum_flux_or_lum = 1000.0f;
	m.flags = 0x13;
	m.normal_map_url = "normal.png";

	BufferOutStream out;
	// With the record starting at index 4, a size patched at a fixed index 4 would overwrite the
	// version, and a size taken from the whole stream would come out 4 too large.
	out.writeUInt32(0xAABBCCDD); // the record need not start at index 0
	writeWorldMaterialToStream(m, out);
	TestBytes expected;
	expected.u32(0xAABBCCDD).append(framed(8, v8Fields()));
	ASSERT_EQ(std::vector<uint8_t>(out.buf.data(), out.buf.data() + out.buf.size()), expected.data);

	BufferViewInStream s(out.buf.data(), out.buf.size());
	s.advanceReadIndex(4);
	WorldMaterial read_same_name, read_other_name;
	read_same_name.name = "a";
	read_other_name.name = "b";
	readWorldMaterialFromStream(s, read_same_name);
	// Both reads start at the same record, so the names are the only difference between the two
	// results.
	s.setReadIndex(4);
	readWorldMaterialFromStream(s, read_other_name);
	EXPECT_TRUE(read_same_name == m);
	EXPECT_FALSE(read_other_name == m); // the name is not transmitted
}

TEST(WorldMaterialTest, NewerVersionIsReadAsVersion8AndTheRestSkipped)
{
	// The 20 extra bytes are counted in buffer_size. The reader has to jump to the record's start
	// plus that size, or the next record would be read from the padding.
	TestBytes b = framed(9, v8Fields(), 20);
	b.u32(0x12345678); // the next record
	BufferViewInStream s = b.stream();
	WorldMaterial m;
	readWorldMaterialFromStream(s, m);
	expectV8Fields(m);
	EXPECT_EQ(s.readUInt32(), 0x12345678u);
}

TEST(WorldMaterialTest, BufferSizeLimits)
{
	const size_t fields_size = 8 + v8Fields().size();
	struct Case
	{
		uint32_t buffer_size;
		const char* error; // nullptr: accepted
	};
	const Case cases[] = {
	    {7, "readWorldMaterialFromStream: buffer_size was too small"},
	    {8, nullptr}, // shorter than its fields: they are read anyway
	    {65536, nullptr},
	    {65537, "readWorldMaterialFromStream: buffer_size was too large"},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.buffer_size);
		// Padding fills the record up to its declared size: 65536 needs 65383 zeros after the 153
		// bytes of header and fields. For 7 and 8 there is none, as the declared size is already
		// smaller than the content.
		const size_t padding = c.buffer_size > fields_size ? c.buffer_size - fields_size : 0;
		TestBytes b = framed(8, v8Fields(), padding, c.buffer_size);
		b.u32(0xFEEDF00D);
		BufferViewInStream s = b.stream();
		WorldMaterial m;
		if(c.error)
			expectThrowsMessage([&] { readWorldMaterialFromStream(s, m); }, c.error);
		else
		{
			readWorldMaterialFromStream(s, m);
			expectV8Fields(m);
			// For a declared size of 8 the marker follows the fields directly, so the reader must
			// not move back to the position the size gives.
			EXPECT_EQ(s.readUInt32(), 0xFEEDF00Du);
		}
	}
}

TEST(WorldMaterialTest, BufferSizePastTheEndFails)
{
	// The size claims 157 bytes where 153 exist. All fields can be read; it is the skip to the
	// declared end that fails.
	const TestBytes b = framed(8, v8Fields(), 0, 8 + (uint32_t)v8Fields().size() + 4);
	BufferViewInStream s = b.stream();
	WorldMaterial m;
	EXPECT_THROW(readWorldMaterialFromStream(s, m), quelm::Exception);
}

TEST(WorldMaterialTest, StringLimitIs1000Bytes)
{
	for(size_t len : {size_t(1000), size_t(1001)})
	{
		TestBytes body;
		body.f32(0).f32(0).f32(0).str(std::string(len, 'x'));
		TestBytes rest = v8Fields();
		// The 26 bytes dropped are three floats, the string's length word and the 10 characters of
		// "colour.png"; what is left starts at the emission colour.
		rest.data.erase(rest.data.begin(), rest.data.begin() + 12 + 4 + 10); // drop colour and its URL
		body.append(rest);
		const TestBytes b = framed(8, body);
		BufferViewInStream s = b.stream();
		WorldMaterial m;
		if(len == 1000)
		{
			readWorldMaterialFromStream(s, m);
			EXPECT_EQ(m.colour_texture_url.size(), 1000u);
			EXPECT_EQ(m.normal_map_url, "normal.png");
		}
		else
			expectThrowsMessage([&] { readWorldMaterialFromStream(s, m); }, "String length too long (length=1001)");
	}
}

TEST(WorldMaterialTest, Version1ColourTags)
{
	// In the old form a tag precedes each scalar: 100 means that a float follows, 101 a texture
	// URL. In order, these are roughness 0.25, a metallic texture and opacity 0.5.
	auto oldScalars = [](TestBytes& b) { b.u32(100).f32(0.25f).u32(101).str("metal.png").u32(100).f32(0.5f); };

	{
		TestBytes b;
		// Version 1 also tags the colour: 201 brings a texture URL, 200 three floats. No
		// buffer_size stands between version and tag.
		b.u32(1).u32(201).str("tex.jpg");
		oldScalars(b);
		BufferViewInStream s = b.stream();
		WorldMaterial m;
		m.metallic_fraction.val = 0.3f;
		readWorldMaterialFromStream(s, m);
		EXPECT_EQ(m.colour_texture_url, "tex.jpg");
		EXPECT_EQ(floatBits(m.colour_rgb.g), 0x3F59999Au); // default colour kept
		EXPECT_EQ(m.roughness.val, 0.25f);
		EXPECT_EQ(m.roughness.texture_url, "");
		EXPECT_EQ(m.metallic_fraction.val, 1.0f); // tag 101 sets 1 whatever the value was
		EXPECT_EQ(m.metallic_fraction.texture_url, "metal.png");
		EXPECT_EQ(m.opacity.val, 0.5f);
		// A new material has the identity matrix, but records too old to store one get -1 as the
		// last element. The reader must set this itself and not rely on the default.
		EXPECT_EQ(m.tex_matrix, Matrix2f(1, 0, 0, -1));
		EXPECT_TRUE(s.endOfStream());
	}
	{
		TestBytes b;
		b.u32(1).u32(200).f32(0.1f).f32(0.2f).f32(0.3f);
		oldScalars(b);
		BufferViewInStream s = b.stream();
		WorldMaterial m;
		readWorldMaterialFromStream(s, m);
		EXPECT_EQ(m.colour_rgb, Colour3f(0.1f, 0.2f, 0.3f));
		EXPECT_EQ(m.colour_texture_url, "");
	}
	{
		TestBytes b;
		// An unknown colour tag gives no clue how many bytes follow, so reading has to stop there.
		b.u32(1).u32(202).f32(0.1f).f32(0.2f).f32(0.3f);
		BufferViewInStream s = b.stream();
		WorldMaterial m;
		expectThrowsMessage([&] { readWorldMaterialFromStream(s, m); }, "Invalid spectrum material value.");
	}
}

TEST(WorldMaterialTest, OldScalarTagMustBeKnown)
{
	TestBytes b;
	// Version 2 stores the colour without a tag but still tags its scalars, so 102 is met where
	// roughness begins.
	b.u32(2).f32(0.1f).f32(0.2f).f32(0.3f).str("").u32(102).f32(0.5f);
	BufferViewInStream s = b.stream();
	WorldMaterial m;
	expectThrowsMessage([&] { readWorldMaterialFromStream(s, m); }, "Invalid scalar material value.");
}

// Versions 0 and 2 to 7, built from the older-versions list; checks which fields each reads.
TEST(WorldMaterialTest, OlderVersionsReadTheirFields)
{
	// Version 1 is left out because its tagged colour needs other bytes; Version1ColourTags covers
	// it.
	for(uint32_t v : {0u, 2u, 3u, 4u, 5u, 6u, 7u})
	{
		SCOPED_TRACE(v);
		TestBytes b;
		b.u32(v).f32(0.1f).f32(0.2f).f32(0.3f).str("colour.png");
		if(v >= 7) b.f32(0.4f).f32(0.5f).f32(0.6f).str("emission.png");
		// Scalars are tagged up to version 2; from version 3 on, a value and a URL are stored for
		// each.
		if(v <= 2)
			b.u32(100).f32(0.7f).u32(100).f32(0.8f).u32(101).str("opacity.png");
		else
			b.f32(0.7f).str("").f32(0.8f).str("").f32(0.9f).str("opacity.png");
		if(v >= 4) b.f32(1).f32(2).f32(3).f32(4);
		if(v >= 5) b.f32(500.0f);
		if(v >= 6) b.u32(0x11);
		// Without a size field, one field too many or too few for a version would shift the reader
		// off this marker.
		b.u32(0xFEEDF00D);

		BufferViewInStream s = b.stream();
		WorldMaterial m;
		m.normal_map_url = "untouched";
		readWorldMaterialFromStream(s, m);
		EXPECT_EQ(s.readUInt32(), 0xFEEDF00Du);

		EXPECT_EQ(m.colour_rgb, Colour3f(0.1f, 0.2f, 0.3f));
		EXPECT_EQ(m.colour_texture_url, "colour.png");
		if(v >= 7)
		{
			EXPECT_EQ(m.emission_rgb, Colour3f(0.4f, 0.5f, 0.6f));
			EXPECT_EQ(m.emission_texture_url, "emission.png");
		}
		else
			EXPECT_EQ(floatBits(m.emission_rgb.r), 0x3F59999Au);
		EXPECT_EQ(m.roughness.val, 0.7f);
		EXPECT_EQ(m.metallic_fraction.val, 0.8f);
		// Up to version 2 the opacity was written as tag 101, a texture alone, and that sets the
		// value to 1.
		EXPECT_EQ(m.opacity.val, v <= 2 ? 1.0f : 0.9f);
		EXPECT_EQ(m.opacity.texture_url, "opacity.png");
		EXPECT_EQ(m.tex_matrix, v >= 4 ? Matrix2f(1, 2, 3, 4) : Matrix2f(1, 0, 0, -1));
		EXPECT_EQ(m.emission_lum_flux_or_lum, v >= 5 ? 500.0f : 0.0f);
		EXPECT_EQ(m.flags, v >= 6 ? 0x11u : 0u);
		// The normal map first appears in version 8, so older records must not clear what the
		// caller had.
		EXPECT_EQ(m.normal_map_url, "untouched");
	}
}

TEST(WorldMaterialTest, BrokenColourTextureStringIsNamed)
{
	TestBytes b;
	b.u32(6).f32(0.1f).f32(0.2f).f32(0.3f).u32(5000);
	BufferViewInStream s = b.stream();
	WorldMaterial m;
	expectThrowsMessage([&] { readWorldMaterialFromStream(s, m); },
	                    "Error while reading colour_texture_url: String length too long (length=5000)");

	TestBytes short_b;
	// The length word promises 10 bytes but 3 follow. The field's name has to be in the message
	// for this failure as well as for an excessive length.
	short_b.u32(6).f32(0.1f).f32(0.2f).f32(0.3f).u32(10).raw("abc", 3);
	BufferViewInStream s2 = short_b.stream();
	expectThrowsMessage([&] { readWorldMaterialFromStream(s2, m); },
	                    "Error while reading colour_texture_url: Read past end of buffer.");
}

TEST(WorldMaterialTest, EqualityComparesEveryField)
{
	const WorldMaterial base;
	// Every entry changes one field to something other than its default; a change equal to the
	// default would leave the materials equal and fail the test. A field added to the comparison
	// needs an entry here.
	std::vector<std::function<void(WorldMaterial&)>> changes = {
	    [](WorldMaterial& m) { m.name = "x"; },
	    [](WorldMaterial& m) { m.colour_rgb.g = 0; },
	    [](WorldMaterial& m) { m.colour_texture_url = "x"; },
	    [](WorldMaterial& m) { m.emission_rgb.b = 0; },
	    [](WorldMaterial& m) { m.emission_texture_url = "x"; },
	    [](WorldMaterial& m) { m.normal_map_url = "x"; },
	    [](WorldMaterial& m) { m.roughness.texture_url = "x"; },
	    [](WorldMaterial& m) { m.metallic_fraction.val = 0.5f; },
	    [](WorldMaterial& m) { m.opacity.val = 0.5f; },
	    [](WorldMaterial& m) { m.tex_matrix.e[2] = 1; },
	    [](WorldMaterial& m) { m.emission_lum_flux_or_lum = 1; },
	    [](WorldMaterial& m) { m.flags = 4; },
	};
	// Two untouched materials must be equal first, otherwise the inequalities below would prove
	// nothing.
	EXPECT_TRUE(WorldMaterial() == base);
	for(size_t i = 0; i < changes.size(); ++i)
	{
		WorldMaterial m;
		changes[i](m);
		EXPECT_FALSE(m == base) << "change " << i;
	}
}
