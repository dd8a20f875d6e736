/*
 * Checks how WorldSettings is read from and written to its binary record, and what assignment
 * carries over. The expected bytes come from settingsRecord, which lays the fields out by hand, so
 * a mistake made alike in reader and writer still shows up. The limit and version tests bend such
 * a record: an older or newer version, a patched buffer_size, a count or string one past its
 * limit. Where reading must stop exactly at the record's end, a marker word follows the record and
 * is read back afterwards.
 */
#include "world/WorldSettings.h"

#include "foundation/BufferOutStream.h"
#include "world/tests/WorldRecordTestBytes.h"

#include <gtest/gtest.h>

namespace
{
// Input for one section spec; a, b and c end up in url_a, url_b and url_c. It shares nothing with
// the types of WorldSettings, so the expected bytes do not depend on them.
struct SpecFixture
{
	int32_t x, y;
	std::string a, b, c;
};

// A settings record of the given version, from the field table: specs, the two URL sets, values,
// flags, then value_c (from 2) and the specs' url_c (from 3); `extra` bytes of a later version.
TestBytes settingsRecord(uint32_t version, const std::vector<SpecFixture>& specs, size_t extra = 0)
{
	TestBytes b;
	// The second word is the buffer size. It is written as 0 because the length is known only at
	// the end, where it is patched at offset 4; it counts the whole record, these header words
	// included.
	b.u32(version).u32(0).u32((uint32_t)specs.size());
	for(const SpecFixture& s : specs)
		b.i32(s.x).i32(s.y).str(s.a).str(s.b);
	for(int i = 0; i < 4; ++i)
		b.str("a" + std::to_string(i));
	for(int i = 0; i < 4; ++i)
		b.str("b" + std::to_string(i));
	b.f32(100.0f).f32(-2.0f).u32(0x5);
	if(version >= 2) b.f32(7.5f);
	// The url_c strings need their own pass behind value_c: placing them beside url_a and url_b
	// would shift the fields that versions 0 to 2 already have.
	if(version >= 3)
		for(const SpecFixture& s : specs)
			b.str(s.c);
	b.zeros(extra);
	b.patchU32(4, (uint32_t)b.size());
	return b;
}

// Covers negative coordinates and, in the second spec, an empty string, which is stored as a count
// of 0 and no bytes.
const std::vector<SpecFixture> two_specs = {{1, -2, "s0a", "s0b", "s0c"}, {-30, 40, "s1a", "", "s1c"}};

// Compares the content only; database_key and db_dirty are left out, which lets the assignment
// test use this although those two differ. The size check must come first and be fatal, as the
// loop indexes both vectors by the size of x.
void expectEqualSettings(const WorldSettings& x, const WorldSettings& y)
{
	ASSERT_EQ(x.section_specs.size(), y.section_specs.size());
	for(size_t i = 0; i < x.section_specs.size(); ++i)
	{
		EXPECT_EQ(x.section_specs[i].x, y.section_specs[i].x);
		EXPECT_EQ(x.section_specs[i].y, y.section_specs[i].y);
		EXPECT_EQ(x.section_specs[i].url_a, y.section_specs[i].url_a);
		EXPECT_EQ(x.section_specs[i].url_b, y.section_specs[i].url_b);
		EXPECT_EQ(x.section_specs[i].url_c, y.section_specs[i].url_c);
	}
	for(int i = 0; i < 4; ++i)
	{
		EXPECT_EQ(x.url_set_a[i], y.url_set_a[i]);
		EXPECT_EQ(x.url_set_b[i], y.url_set_b[i]);
	}
	EXPECT_EQ(x.value_a, y.value_a);
	EXPECT_EQ(x.value_b, y.value_b);
	EXPECT_EQ(x.value_c, y.value_c);
	EXPECT_EQ(x.flags, y.flags);
}
} // namespace

TEST(WorldSettingsTest, Defaults)
{
	const WorldSettings s;
	EXPECT_TRUE(s.section_specs.empty());
	EXPECT_EQ(s.value_a, 8192.0f);
	EXPECT_EQ(s.value_b, -4.0f);
	EXPECT_EQ(s.value_c, 0.0f);
	EXPECT_EQ(s.flags, 0u);
	EXPECT_EQ(s.database_key, NOT_SAVED_DATABASE_KEY);
	EXPECT_EQ(s.database_key, 0xFFFFFFFFFFFFFFFFull);
	EXPECT_FALSE(s.db_dirty);
}

TEST(WorldSettingsTest, ReadsVersion3Fixture)
{
	const TestBytes b = settingsRecord(3, two_specs);
	BufferViewInStream st = b.stream();
	WorldSettings s;
	s.readFromStream(st);
	EXPECT_TRUE(st.endOfStream());
	ASSERT_EQ(s.section_specs.size(), 2u);
	EXPECT_EQ(s.section_specs[1].x, -30);
	EXPECT_EQ(s.section_specs[1].y, 40);
	EXPECT_EQ(s.section_specs[0].url_a, "s0a");
	EXPECT_EQ(s.section_specs[0].url_b, "s0b");
	EXPECT_EQ(s.section_specs[0].url_c, "s0c");
	EXPECT_EQ(s.section_specs[1].url_c, "s1c");
	EXPECT_EQ(s.url_set_a[3], "a3");
	EXPECT_EQ(s.url_set_b[0], "b0");
	EXPECT_EQ(s.value_a, 100.0f);
	EXPECT_EQ(s.value_b, -2.0f);
	EXPECT_EQ(s.flags, 5u);
	EXPECT_EQ(s.value_c, 7.5f);
}

TEST(WorldSettingsTest, WriterProducesVersion3BytesAndRoundTrips)
{
	WorldSettings s;
	s.section_specs.resize(2);
	for(size_t i = 0; i < 2; ++i)
	{
		s.section_specs[i].x = two_specs[i].x;
		s.section_specs[i].y = two_specs[i].y;
		s.section_specs[i].url_a = two_specs[i].a;
		s.section_specs[i].url_b = two_specs[i].b;
		s.section_specs[i].url_c = two_specs[i].c;
	}
	for(int i = 0; i < 4; ++i)
	{
		s.url_set_a[i] = "a" + std::to_string(i);
		s.url_set_b[i] = "b" + std::to_string(i);
	}
	s.value_a = 100.0f;
	s.value_b = -2.0f;
	s.value_c = 7.5f;
	s.flags = 5;

	BufferOutStream out;
	s.writeToStream(out);
	EXPECT_EQ(std::vector<uint8_t>(out.buf.data(), out.buf.data() + out.buf.size()), settingsRecord(3, two_specs).data);

	BufferViewInStream in(out.buf.data(), out.buf.size());
	WorldSettings read;
	read.readFromStream(in);
	expectEqualSettings(read, s);
}

// The object is filled before the read so that fields the record lacks can be told from fields
// reset to a default. Versions 0 and 1 end at the flags and keep value_c at 42; version 2 brings
// 7.5.
TEST(WorldSettingsTest, OlderVersionsLeaveLaterFieldsUnchanged)
{
	for(uint32_t v : {0u, 1u, 2u})
	{
		SCOPED_TRACE(v);
		const TestBytes b = settingsRecord(v, two_specs);
		BufferViewInStream st = b.stream();
		WorldSettings s;
		s.value_c = 42.0f;
		s.section_specs.resize(1);
		s.section_specs[0].url_c = "old c";
		s.readFromStream(st);
		EXPECT_TRUE(st.endOfStream());
		ASSERT_EQ(s.section_specs.size(), 2u);
		EXPECT_EQ(s.section_specs[0].url_a, "s0a");
		// The spec that existed before the read keeps its url_c, while the one added by growing
		// from 1 to 2 starts with an empty one.
		EXPECT_EQ(s.section_specs[0].url_c, "old c");
		EXPECT_EQ(s.section_specs[1].url_c, "");
		EXPECT_EQ(s.value_c, v >= 2 ? 7.5f : 42.0f);
	}
}

TEST(WorldSettingsTest, NewerVersionSkipsWhatItDoesNotKnow)
{
	// The 33 extra bytes lie inside buffer_size, the marker word after it. Reading the marker
	// proves that the reader skipped to the end given by buffer_size.
	TestBytes b = settingsRecord(17, two_specs, 33);
	b.u32(0xFEEDF00D);
	BufferViewInStream st = b.stream();
	WorldSettings s;
	s.readFromStream(st);
	EXPECT_EQ(s.section_specs[1].url_c, "s1c");
	EXPECT_EQ(st.readUInt32(), 0xFEEDF00Du);
}

TEST(WorldSettingsTest, FewerSpecsDropTheSurplus)
{
	const TestBytes b = settingsRecord(3, {{5, 6, "a", "b", "c"}});
	BufferViewInStream st = b.stream();
	WorldSettings s;
	s.section_specs.resize(3);
	s.readFromStream(st);
	ASSERT_EQ(s.section_specs.size(), 1u);
	EXPECT_EQ(s.section_specs[0].x, 5);
}

TEST(WorldSettingsTest, BufferSizeLimits)
{
	// With no specs this is 76 bytes: 12 of header, 8 strings of 6, 12 for two values and the
	// flags, 4 for value_c.
	const size_t minimal = settingsRecord(3, {}).size();
	struct Case
	{
		uint32_t buffer_size;
		const char* error;
	};
	const Case cases[] = {
	    {7, "WorldSettings readFromStream: buffer_size was too small"},
	    {131072, nullptr},
	    {131073, "WorldSettings readFromStream: buffer_size was too large"},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.buffer_size);
		// Pads up to the wanted size, for example 131072 - 76 = 130996 zero bytes. For 7 there is
		// no padding, and only the patched field says that the record is too small.
		TestBytes b = settingsRecord(3, {}, c.buffer_size > minimal ? c.buffer_size - minimal : 0);
		b.patchU32(4, c.buffer_size);
		b.u32(0xFEEDF00D);
		BufferViewInStream st = b.stream();
		WorldSettings s;
		if(c.error)
			expectThrowsMessage([&] { s.readFromStream(st); }, c.error);
		else
		{
			s.readFromStream(st);
			EXPECT_EQ(s.url_set_b[3], "b3");
			EXPECT_EQ(st.readUInt32(), 0xFEEDF00Du);
		}
	}
}

TEST(WorldSettingsTest, FieldsCannotBeReadBeyondBufferSize)
{
	// buffer_size 4 bytes short of the fields: fails although the outer stream has more bytes.
	TestBytes b = settingsRecord(3, two_specs);
	// The record has 131 bytes, so this says 127. The last string takes 7 bytes, a count and 3
	// characters, so just 3 bytes of its count stay inside the limit.
	b.patchU32(4, (uint32_t)b.size() - 4);
	b.zeros(64);
	BufferViewInStream st = b.stream();
	WorldSettings s;
	expectThrowsMessage([&] { s.readFromStream(st); }, "Read past end of buffer.");

	// A buffer_size beyond the outer stream fails too.
	TestBytes c = settingsRecord(3, two_specs);
	c.patchU32(4, (uint32_t)c.size() + 1);
	BufferViewInStream st2 = c.stream();
	EXPECT_THROW(s.readFromStream(st2), quelm::Exception);
}

TEST(WorldSettingsTest, SectionSpecCountLimit)
{
	for(uint32_t n : {4096u, 4097u})
	{
		SCOPED_TRACE(n);
		// Each of these specs takes 20 bytes, so 4096 of them make a record of 81996 bytes, below
		// the limit of 131072. The count is thus the only limit tested here.
		std::vector<SpecFixture> specs(n, SpecFixture{1, 2, "", "", ""});
		TestBytes b = settingsRecord(3, specs);
		if(n > 4096)
		{
			// The count is refused before the specs are looked at.
			b.data.resize(12);
			b.patchU32(4, 12);
		}
		BufferViewInStream st = b.stream();
		WorldSettings s;
		if(n == 4096)
		{
			s.readFromStream(st);
			EXPECT_EQ(s.section_specs.size(), 4096u);
		}
		else
			expectThrowsMessage([&] { s.readFromStream(st); }, "num_section_specs was too large");
	}
}

TEST(WorldSettingsTest, StringLimitIs1024Bytes)
{
	for(size_t len : {size_t(1024), size_t(1025)})
	{
		const TestBytes b = settingsRecord(3, {{0, 0, std::string(len, 'u'), "", ""}});
		BufferViewInStream st = b.stream();
		WorldSettings s;
		if(len == 1024)
		{
			s.readFromStream(st);
			EXPECT_EQ(s.section_specs[0].url_a.size(), 1024u);
		}
		else
			expectThrowsMessage([&] { s.readFromStream(st); }, "String length too long (length=1025)");
	}
}

// Assignment copies the settings but neither database_key nor db_dirty: dst stays tied to its own
// record 77 and does not become dirty because src was.
TEST(WorldSettingsTest, AssignmentKeepsTheRecordSlot)
{
	WorldSettings src;
	src.value_a = 1;
	src.flags = 9;
	src.url_set_b[2] = "x";
	src.section_specs.resize(4);
	src.database_key = 5;
	src.db_dirty = true;

	WorldSettings dst;
	dst.database_key = 77;
	dst = src;
	expectEqualSettings(dst, src);
	EXPECT_EQ(dst.database_key, 77u);
	EXPECT_FALSE(dst.db_dirty);
}
