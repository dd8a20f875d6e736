/*
 * Checks KTXDecoder's KTX 1 and KTX 2 readers for the place and bytes of each mip level, the exact
 * refusal text, and which check answers first when a header breaks several rules. Inputs are
 * fixtures, patched copies of them, and files built in memory. Helpers then pull the TextureData
 * out of the returned map, or turn the thrown error into a string to compare. The level walkers
 * read sizes straight from the file, so what they expect does not depend on the decoder. Integers
 * are copied in host order, which assumes a little-endian machine.
 */
#include "graphics/image/KTXDecoder.h"
#include "graphics/image/CompressedImage.h"
#include "graphics/image/ImFormatExcep.h"

#include "foundation/tests/TempDir.h"
#include "graphics/image/tests/CodecTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

using foundation_test::readRawFile;

namespace
{

// An absent or empty fixture is recorded as a failure, but the empty string is still returned and
// the test runs on. A decoder error may follow it in the log, so look at the "missing fixture"
// line first.
std::string fixture(const std::string& name)
{
	const std::string bytes = readRawFile(std::string(MORLEVANT_SOURCE_DIR) + "/graphics/image/tests/data/" + name);
	if(bytes.empty()) ADD_FAILURE() << "missing fixture " << name;
	return bytes;
}

// memcpy lets the offset be unaligned, but the caller must keep at + 4 within b. The put helpers
// need the same room and overwrite in place, so patching a field leaves the file's length
// unchanged.
uint32_t getU32(const std::string& b, size_t at)
{
	uint32_t x;
	std::memcpy(&x, b.data() + at, 4);
	return x;
}
void putU32(std::string& b, size_t at, uint32_t x)
{
	std::memcpy(b.data() + at, &x, 4);
}
void putU64(std::string& b, size_t at, uint64_t x)
{
	std::memcpy(b.data() + at, &x, 8);
}
void appendU32(std::string& b, uint32_t x)
{
	b.append((const char*)&x, 4);
}

// The payload, held on its own so that it outlives a temporary image.
RefCountedPtr<TextureData> payloadOf(const RefCountedPtr<Map2D>& map)
{
	// The cast gives null for a map of another type, and the throw then names the reason instead
	// of letting the next line dereference null.
	const CompressedImage* image = dynamic_cast<const CompressedImage*>(map.ptr());
	if(image == nullptr) throw std::runtime_error("not a CompressedImage");
	return image->texture_data;
}

// A decode that succeeds yields "<no exception>", which the prefix test relies on to notice the
// first prefix that loads.
template <class F> std::string formatErrorOf(F decode)
{
	return codec_test::messageOfImFormatExcep(decode);
}

std::string ktx1Error(const std::string& bytes)
{
	return formatErrorOf([&] { KTXDecoder::decodeKTX(bytes.data(), bytes.size()); });
}
std::string ktx2Error(const std::string& bytes)
{
	return formatErrorOf([&] { KTXDecoder::decodeKTX2(bytes.data(), bytes.size()); });
}

// ---- KTX 1 ----

struct KTX1Fields
{
	// The defaults describe a file that loads: 16 x 16 pixels are 4 x 4 blocks of 8 bytes, so one
	// level of 128 bytes and a file of 64 + 4 + 128 = 196 bytes.
	uint32_t gl_internal_format = 33776;
	uint32_t width = 16;
	uint32_t height = 16;
	uint32_t depth = 0;
	uint32_t array_elements = 0;
	uint32_t faces = 1;
	uint32_t mip_levels = 1;
	uint32_t key_value_bytes = 0;
};

// 12 identifier bytes, the 4-byte endianness value and 12 fields of 4 bytes. The last field, at
// offset 60, is the key-value byte count, so the first level's size field sits at 64 plus that
// count.
constexpr size_t ktx1_header_size = 64;

// A little-endian KTX 1 file; level i's bytes are (i * 37 + j) & 0xff, each level with the size
// its format needs, for levels_written levels (default: max(mip_levels, 1)).
std::string makeKTX1(const KTX1Fields& f, int levels_written = -1)
{
	std::string b("\xAB\x4B\x54\x58\x20\x31\x31\xBB\x0D\x0A\x1A\x0A", 12);
	appendU32(b, 0x04030201);
	// The decoder reads these by position, so their order must stay that of the KTX 1 header. The
	// type and format entries are 0, as KTX requires for compressed data.
	const uint32_t fields[12] = {0,
	                             1,
	                             0,
	                             f.gl_internal_format,
	                             0,
	                             f.width,
	                             f.height,
	                             f.depth,
	                             f.array_elements,
	                             f.faces,
	                             f.mip_levels,
	                             f.key_value_bytes};
	for(uint32_t x : fields)
		appendU32(b, x);
	b.append(f.key_value_bytes, 'k');
	// Passing 0 for levels_written gives a header with no level data, while a mip count of 0 in
	// the header still gets one level written.
	const int n = levels_written >= 0 ? levels_written : (int)std::max<uint32_t>(f.mip_levels, 1);
	// Every format except 33779 is sized like format 14. That includes the unsupported ones, whose
	// cases write no levels at all.
	const uint64_t block = bytesPerBlock(f.gl_internal_format == 33779 ? 15 : 14);
	for(int i = 0; i < n; ++i)
	{
		// For the default 16 x 16 size the levels hold 16, 4, 1, 1 and 1 blocks, so 128, 32, 8, 8
		// and 8 bytes. These are multiples of 4 already, so no padding has to follow a level.
		const uint32_t size = (uint32_t)(numBlocksForLevel(f.width, f.height, i) * block);
		appendU32(b, size);
		for(uint32_t j = 0; j < size; ++j)
			b.push_back((char)((i * 37 + j) & 0xff));
	}
	return b;
}

// The same file as written on a big-endian machine: every 32-bit field after the identifier
// byte-swapped, level bytes unchanged.
std::string bigEndianTwin(const std::string& le)
{
	std::string b = le;
	// Starting at 12 leaves the identifier alone but swaps the endianness value too, which is how
	// a reader learns that the other fields are swapped.
	for(size_t at = 12; at < ktx1_header_size; at += 4)
		putU32(b, at, __builtin_bswap32(getU32(le, at)));
	// Positions and sizes are read from le, because the same fields in b have been swapped by now
	// and would send the walk astray.
	size_t at = ktx1_header_size + getU32(le, 60);
	while(at + 4 <= le.size())
	{
		const uint32_t size = getU32(le, at);
		putU32(b, at, __builtin_bswap32(size));
		// Level data is padded to 4 bytes in the file: a size of 127 would step over 128 bytes,
		// and 128 stays 128.
		at += 4 + ((size + 3) & ~3u);
	}
	return b;
}

// Walks the file's levels without the decoder and checks each against the texture's place.
void expectLevelsAreTheFilesBytes(const std::string& file, const TextureData& tex)
{
	// The file given here must be the little-endian form. When a twin was decoded, the caller
	// passes the original, whose level bytes are the same.
	size_t at = ktx1_header_size + getU32(file, 60);
	ASSERT_EQ(tex.frames.size(), 1u);
	for(size_t i = 0; i < tex.level_offsets.size(); ++i)
	{
		SCOPED_TRACE(i);
		const uint32_t size = getU32(file, at);
		// The size and the range are asserted before the memcmp, which could otherwise read past
		// the end of the texture's buffer.
		ASSERT_EQ(size, tex.level_offsets[i].size);
		ASSERT_LE(tex.level_offsets[i].offset + size, tex.frames[0].mipmap_data.size());
		EXPECT_EQ(
		    std::memcmp(file.data() + at + 4, tex.frames[0].mipmap_data.data() + tex.level_offsets[i].offset, size), 0);
		at += 4 + ((size + 3) & ~3u);
	}
	// Ending exactly at the end of the file shows that no level was left out; a texture with too
	// few levels would stop the walk early.
	EXPECT_EQ(at, file.size());
}

struct ToolKTX1
{
	const char* file;
	int format;
	// Offsets into the texture's packed buffer, not into the file: no size fields lie between
	// levels there, so level 2 starts at 32768 + 8192 = 40960.
	std::vector<uint64_t> offsets;
	std::vector<uint64_t> sizes;
};

TEST(KTXDecoderTest, ToolWrittenBC1AndBC3FilesLoadEveryLevel)
{
	// 256 halves down to 1 in 9 levels. The 4 x 4, 2 x 2 and 1 x 1 levels each still take one
	// whole block, hence the three equal sizes at the end of each list.
	const ToolKTX1 cases[] = {
	    {"ktx_bc1_256.ktx",
	     14,
	     {0, 32768, 40960, 43008, 43520, 43648, 43680, 43688, 43696},
	     {32768, 8192, 2048, 512, 128, 32, 8, 8, 8}},
	    {"ktx_bc3_256.ktx",
	     15,
	     {0, 65536, 81920, 86016, 87040, 87296, 87360, 87376, 87392},
	     {65536, 16384, 4096, 1024, 256, 64, 16, 16, 16}},
	};
	for(const ToolKTX1& c : cases)
	{
		SCOPED_TRACE(c.file);
		const std::string file = fixture(c.file);
		for(const std::string& bytes : {file, bigEndianTwin(file)})
		{
			RefCountedPtr<Map2D> map = KTXDecoder::decodeKTX(bytes.data(), bytes.size());
			// The pointer returned by payloadOf dies at the end of this statement; the reference
			// stays valid because map keeps the image, and with it the texture data, alive.
			const TextureData& tex = *payloadOf(map);
			EXPECT_EQ(tex.format, c.format);
			EXPECT_EQ(map->getWidth(), 256u);
			EXPECT_EQ(map->getHeight(), 256u);
			EXPECT_EQ(tex.num_images, 1u);
			EXPECT_EQ(tex.num_array_images, 0u);
			ASSERT_EQ(tex.level_offsets.size(), 9u);
			for(size_t i = 0; i < 9; ++i)
			{
				EXPECT_EQ(tex.level_offsets[i].offset, c.offsets[i]) << i;
				EXPECT_EQ(tex.level_offsets[i].size, c.sizes[i]) << i;
			}
			EXPECT_EQ(tex.frames[0].mipmap_data.size(), c.offsets[8] + c.sizes[8]);
			expectLevelsAreTheFilesBytes(file, tex);
		}
	}
}

TEST(KTXDecoderTest, BigEndianTwinOfAHandMadeFileReadsTheSame)
{
	KTX1Fields f;
	f.mip_levels = 5;
	f.key_value_bytes = 8;
	const std::string le = makeKTX1(f);
	const std::string be = bigEndianTwin(le);
	// If the twin came out identical, the comparisons below would prove nothing about byte
	// swapping.
	ASSERT_NE(le, be);
	// The decoded map is a temporary here, so the payload pointer has to be kept in a named
	// variable for as long as the reference to it is used.
	const RefCountedPtr<TextureData> a_tex = payloadOf(KTXDecoder::decodeKTX(le.data(), le.size()));
	const TextureData& a = *a_tex;
	const RefCountedPtr<TextureData> b_tex = payloadOf(KTXDecoder::decodeKTX(be.data(), be.size()));
	const TextureData& b = *b_tex;
	ASSERT_EQ(a.frames[0].mipmap_data.size(), b.frames[0].mipmap_data.size());
	EXPECT_EQ(
	    std::memcmp(a.frames[0].mipmap_data.data(), b.frames[0].mipmap_data.data(), a.frames[0].mipmap_data.size()), 0);
	expectLevelsAreTheFilesBytes(le, a);
}

struct KTX1Case
{
	const char* name;
	KTX1Fields fields;
	std::string error; // empty: loads
	// Compared only for the cases that load; refusals carry 0 as a filler.
	size_t levels;
	const char* file = nullptr; // a fixture in place of the fields
};

// Starts from defaults that load, so each case spells out only the fields it is about.
KTX1Fields with(std::function<void(KTX1Fields&)> change)
{
	KTX1Fields f;
	change(f);
	return f;
}

TEST(KTXDecoderTest, HeaderCasesAndRefusalOrder)
{
	// The order cases break two rules at once and expect the text of the earlier check: array,
	// depth, faces, width, height, then levels and format. For the level limits, 1024 is 2^10 and
	// allows 11 levels, while 16 x 16 allows 5, so 6 is refused. 20000 x 10000 passes both side
	// checks and fails on its 200,000,000 pixels.
	const KTX1Case cases[] = {
	    {"mip count 0 is one level", with([](KTX1Fields& f) { f.mip_levels = 0; }), "", 1},
	    {"full chain at 1024", with([](KTX1Fields& f) { f.width = f.height = 1024, f.mip_levels = 11; }), "", 11},
	    {"12 levels at 1024", with([](KTX1Fields& f) { f.width = f.height = 1024, f.mip_levels = 12; }),
	     "Too many mipmap levels.", 0},
	    {"33 levels", with([](KTX1Fields& f) { f.mip_levels = 33; }), "Too many mipmap levels.", 0},
	    {"RGBA DXT1", with([](KTX1Fields& f) { f.gl_internal_format = 33777; }), "unhandled glInternalFormat: 33777",
	     0},
	    {"depth 1 is 2-D", with([](KTX1Fields& f) { f.depth = 1; }), "", 1},
	    {"key-value data skipped", with([](KTX1Fields& f) { f.key_value_bytes = 12; }), "", 1},
	    {"array before depth", with([](KTX1Fields& f) { f.array_elements = 2, f.depth = 2, f.faces = 6; }),
	     "numberOfArrayElements > 0 not supported.", 0},
	    {"depth before faces", with([](KTX1Fields& f) { f.depth = 2, f.faces = 6; }), "pixelDepth > 1 not supported.",
	     0},
	    {"faces before size", with([](KTX1Fields& f) { f.faces = 6, f.width = 2000000; }),
	     "numberOfFaces != 1 not supported.", 0},
	    {"width before height", with([](KTX1Fields& f) { f.width = 1000001, f.height = 1000001; }),
	     "Invalid width: 1000001", 0},
	    {"height", with([](KTX1Fields& f) { f.height = 1000001; }), "Invalid height: 1000001", 0},
	    {"pixels", with([](KTX1Fields& f) { f.width = 20000, f.height = 10000; }),
	     "invalid width, height, num_images: (too many pixels): 20000, 10000", 0},
	    {"size before levels", with([](KTX1Fields& f) { f.width = 1000001, f.mip_levels = 40; }),
	     "Invalid width: 1000001", 0},
	    {"levels before format", with([](KTX1Fields& f) { f.mip_levels = 6, f.gl_internal_format = 1; }),
	     "Too many mipmap levels.", 0},
	    {"the tool's ETC1 file", KTX1Fields(), "unhandled glInternalFormat: 36196", 0, "ktx_etc1_16.ktx"},
	};
	for(const KTX1Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Refusal cases are written without level data. The header alone must trigger the error,
		// and no large payload has to be built for the oversized images.
		const std::string bytes = c.file ? fixture(c.file) : makeKTX1(c.fields, c.error.empty() ? -1 : 0);
		if(c.error.empty())
		{
			RefCountedPtr<Map2D> map = KTXDecoder::decodeKTX(bytes.data(), bytes.size());
			EXPECT_EQ(payloadOf(map)->level_offsets.size(), c.levels);
			expectLevelsAreTheFilesBytes(bytes, *payloadOf(map));
		}
		else
			EXPECT_EQ(ktx1Error(bytes), c.error);
	}
}

TEST(KTXDecoderTest, BadIdentifierEndiannessAndLevelSizes)
{
	const std::string good = makeKTX1(KTX1Fields());
	std::string bad_id = good;
	// Bytes 5 and 6 of the identifier hold the version digits "11", so this changes the first of
	// them.
	bad_id[5] = '2';
	EXPECT_EQ(ktx1Error(bad_id), "Invalid file id");
	std::string bad_endian = good;
	putU32(bad_endian, 12, 0x01020305);
	EXPECT_EQ(ktx1Error(bad_endian), "invalid endianness value.");
	std::string bad_size = good;
	// One byte less than the 128 that a 16 x 16 level of this format needs.
	putU32(bad_size, ktx1_header_size, 127);
	EXPECT_EQ(ktx1Error(bad_size), "Unexpected mip image size.");
	std::string kvd_past_end = good;
	// The whole file has 196 bytes, so skipping 1000 bytes of key-value data must run past its
	// end.
	putU32(kvd_past_end, 60, 1000);
	EXPECT_EQ(ktx1Error(kvd_past_end),
	          "Invalid number of bytes to advance for advanceReadIndex - read past end of file.");
	// A KTX 2 file is not a KTX 1 file, and the reverse.
	EXPECT_EQ(ktx1Error(fixture("ktx2_bc3.ktx2")), "Invalid file id");
	EXPECT_EQ(ktx2Error(good), "Invalid file id");
}

const std::set<std::string> stream_messages = {
    "Read past end of buffer.", "Invalid read index for setReadIndex().",
    "Invalid number of bytes to advance for advanceReadIndex - read past end of file.",
    // The reader's own check that a level's bytes are all there.
    "MIP image size is too large", "Compressed size is too large."};

TEST(KTXDecoderTest, EveryPrefixFailsWithAStreamMessage)
{
	KTX1Fields f;
	f.mip_levels = 5;
	f.key_value_bytes = 4;
	const std::string ktx1 = makeKTX1(f);
	// The file ends with its last level, so even the longest prefix lacks a byte of level data and
	// none may load.
	for(size_t n = 0; n < ktx1.size(); ++n)
	{
		const std::string message = ktx1Error(ktx1.substr(0, n));
		EXPECT_TRUE(stream_messages.count(message)) << n << ": " << message;
	}
	for(const char* name : {"ktx2_bc1_zstd.ktx2", "ktx2_bc3.ktx2"})
	{
		const std::string ktx2 = fixture(name);
		for(size_t n = 0; n < ktx2.size(); ++n)
		{
			// The levels lie smallest first, so a prefix holding all of them is the whole file less
			// its padding; the loop stops at the first prefix that loads.
			const std::string message = ktx2Error(ktx2.substr(0, n));
			if(message == "<no exception>")
			{
				// These are the low halves of level 0's 64-bit offset and stored length. Their sum
				// is where level 0 ends, and level 0 lies last in the file.
				EXPECT_EQ(n, (size_t)getU32(ktx2, 80 + 0) + getU32(ktx2, 88)) << name;
				break;
			}
			EXPECT_TRUE(stream_messages.count(message)) << name << " " << n << ": " << message;
		}
	}
}

// ---- KTX 2 ----

// Byte j of level i of the ktx-parse fixtures, as make_sources.py wrote it.
uint8_t ktx2FixtureByte(uint32_t vk_format, size_t level, size_t j)
{
	// The level and format terms make a swapped level or file show up as wrong bytes. For format
	// 131, level 0 starts with 4061 & 0xff = 221 and level 1 with 36.
	return (uint8_t)((vk_format * 31 + level * 71 + j * 13 + (j >> 3) * 5) & 0xff);
}

// Each entry takes 24 bytes, three 64-bit values: the offset in the file, the stored length and
// the uncompressed length.
constexpr size_t ktx2_level_index = 80;

TEST(KTXDecoderTest, KTX2FixturesLoadEveryLevelInItsPlace)
{
	struct Case
	{
		const char* file;
		uint32_t vk_format;
		int format;
		uint64_t block;
	};
	const Case cases[] = {{"ktx2_bc1_zstd.ktx2", 131, 16, 8}, {"ktx2_bc3.ktx2", 137, 17, 16}};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.file);
		const std::string file = fixture(c.file);
		// Stored smallest level first: the index does not follow the file order.
		ASSERT_LT(getU32(file, ktx2_level_index + 2 * 24), getU32(file, ktx2_level_index));
		RefCountedPtr<Map2D> map = KTXDecoder::decodeKTX2(file.data(), file.size());
		const TextureData& tex = *payloadOf(map);
		EXPECT_EQ(tex.format, c.format);
		EXPECT_EQ(map->getWidth(), 16u);
		EXPECT_EQ(map->getHeight(), 16u);
		ASSERT_EQ(tex.level_offsets.size(), 3u);
		// 16, 4 and 1 blocks. With 8-byte blocks that is 128, 32 and 8 bytes at offsets 0, 128 and
		// 160, largest first, whatever order the file stores them in.
		const uint64_t sizes[] = {16 * c.block, 4 * c.block, c.block};
		uint64_t offset = 0;
		for(size_t i = 0; i < 3; ++i)
		{
			SCOPED_TRACE(i);
			EXPECT_EQ(tex.level_offsets[i].offset, offset);
			EXPECT_EQ(tex.level_offsets[i].size, sizes[i]);
			for(size_t j = 0; j < sizes[i]; ++j)
				ASSERT_EQ(tex.frames[0].mipmap_data[offset + j], ktx2FixtureByte(c.vk_format, i, j)) << j;
			offset += sizes[i];
		}
		EXPECT_EQ(tex.frames[0].mipmap_data.size(), offset);
	}
}

TEST(KTXDecoderTest, KTX2Refusals)
{
	const std::string bc1 = fixture("ktx2_bc1_zstd.ktx2");
	const std::string bc3 = fixture("ktx2_bc3.ktx2");
	// A zstd frame may omit its content size; the decoder wants it, so such a file is refused.
	EXPECT_EQ(ktx2Error(fixture("ktx2_bc1_zstd_no_content_size.ktx2")), "Failed to get decompressed_size");
	EXPECT_EQ(ktx2Error(fixture("ktx2_etc1s_16.ktx2")),
	          "Only supercompressionScheme 0 and 2 supported (none and zstd).");
	EXPECT_EQ(ktx2Error(fixture("ktx2_uastc_16.ktx2")), "Unhandled vkFormat 0.");

	struct Patch
	{
		const char* name;
		std::string base;
		// Edits a private copy of base in place. Offsets used by the patches: 12 format, 20 width,
		// 24 height, 28 depth, 32 layers, 36 faces, 40 levels and 44 supercompression scheme.
		std::function<void(std::string&)> change;
		std::string error;
	};
	// The size patch writes 255 where 16 blocks of 16 bytes need 256. The cut by one byte relies
	// on the fixture ending with level 0's data. The last patch copies the offset and stored
	// length of level 1 over those of level 2, so a frame of 32 bytes meets an entry that still
	// says 8.
	const Patch patches[] = {
	    {"BC1 sRGB", bc1, [](std::string& b) { putU32(b, 12, 132); }, "Unhandled vkFormat 132."},
	    {"layers before depth", bc3, [](std::string& b) { putU32(b, 32, 2), putU32(b, 28, 2), putU32(b, 36, 6); },
	     "layerCount > 0 not supported."},
	    {"depth before faces", bc3, [](std::string& b) { putU32(b, 28, 2), putU32(b, 36, 6); },
	     "pixelDepth > 1 not supported."},
	    {"faces before scheme", bc3, [](std::string& b) { putU32(b, 36, 6), putU32(b, 44, 1); },
	     "faceCount != 1 not supported."},
	    {"scheme before size", bc3, [](std::string& b) { putU32(b, 44, 3), putU32(b, 20, 2000000); },
	     "Only supercompressionScheme 0 and 2 supported (none and zstd)."},
	    {"width", bc3, [](std::string& b) { putU32(b, 20, 1000001), putU32(b, 24, 1000001); },
	     "Invalid width: 1000001"},
	    {"height", bc3, [](std::string& b) { putU32(b, 24, 1000001); }, "Invalid height: 1000001"},
	    {"pixels", bc3, [](std::string& b) { putU32(b, 20, 100000), putU32(b, 24, 100000); },
	     "invalid width, height, num_images: (too many pixels): 100000, 100000"},
	    {"33 levels", bc3, [](std::string& b) { putU32(b, 40, 33); }, "Too many mipmap levels."},
	    {"level size checked against the format", bc3, [](std::string& b) { putU64(b, ktx2_level_index + 16, 255); },
	     "Unexpected mip image size."},
	    {"level past the end", bc3, [](std::string& b) { putU64(b, ktx2_level_index, 100000); },
	     "Invalid read index for setReadIndex()."},
	    {"level data cut", bc3, [](std::string& b) { b.resize(b.size() - 1); }, "Read past end of buffer."},
	    {"compressed level past the end", bc1, [](std::string& b) { putU64(b, ktx2_level_index + 8, 100000); },
	     "Compressed size is too large."},
	    {"frame of another level", bc1,
	     [](std::string& b)
	     { std::memcpy(b.data() + ktx2_level_index + 2 * 24, b.data() + ktx2_level_index + 24, 16); },
	     "decompressed_size did not match uncompressedByteLength"},
	};
	for(const Patch& p : patches)
	{
		SCOPED_TRACE(p.name);
		std::string b = p.base;
		p.change(b);
		EXPECT_EQ(ktx2Error(b), p.error);
	}
}

TEST(KTXDecoderTest, KTX2LevelCountZeroIsOneLevelAndTooLargeLevelsAreRefused)
{
	// A hand-made uncompressed BC3 file of one level, its index and data after the header.
	auto make = [](uint32_t width, uint32_t height, uint32_t level_count, uint64_t level_size, size_t data_size)
	{
		std::string b("\xAB\x4B\x54\x58\x20\x32\x30\xBB\x0D\x0A\x1A\x0A", 12);
		for(uint32_t x : {137u, 1u, width, height, 0u, 0u, 1u, level_count, 0u, 0u, 0u, 0u, 0u})
			appendU32(b, x);
		// Fills the header from 64 to 80 bytes, where the level index has to start.
		b.append(16, '\0');
		// One entry of 24 bytes after the 80-byte header puts the data at 104. level_size may
		// differ from data_size, so a file can claim more than it holds.
		const uint64_t index[3] = {104, data_size, level_size};
		b.append((const char*)index, sizeof(index));
		for(size_t j = 0; j < data_size; ++j)
			b.push_back((char)(j * 7));
		return b;
	};
	const std::string one = make(8, 8, 0, 64, 64);
	const RefCountedPtr<TextureData> tex_ref = payloadOf(KTXDecoder::decodeKTX2(one.data(), one.size()));
	const TextureData& tex = *tex_ref;
	ASSERT_EQ(tex.level_offsets.size(), 1u);
	EXPECT_EQ(tex.frames[0].mipmap_data[63], (uint8_t)(63 * 7));
	// 2501 x 2500 blocks of 16 bytes are 100,040,000 bytes. Only 16 bytes of data follow, so the
	// size must be refused before the data is read.
	EXPECT_EQ(ktx2Error(make(10004, 10000, 1, 100040000, 16)), "uncompressedByteLength is too large: 100040000");
}

TEST(KTXDecoderTest, FileFormsMapTheFileAndReportFailuresAsFormatErrors)
{
	const std::string dir = std::string(MORLEVANT_SOURCE_DIR) + "/graphics/image/tests/data/";
	EXPECT_EQ(payloadOf(KTXDecoder::decodeKTXFile(dir + "ktx_bc1_256.ktx"))->level_offsets.size(), 9u);
	EXPECT_EQ(payloadOf(KTXDecoder::decodeKTX2File(dir + "ktx2_bc3.ktx2"))->format, 17);
	// The KTX 1 file opens and maps without trouble, so the refusal comes from the identifier
	// check.
	EXPECT_EQ(formatErrorOf([&] { KTXDecoder::decodeKTX2File(dir + "ktx_bc1_256.ktx"); }), "Invalid file id");
	const std::string missing = formatErrorOf([&] { KTXDecoder::decodeKTXFile(dir + "no_such.ktx"); });
	EXPECT_NE(missing.find("Failed to open file"), std::string::npos) << missing;
}

} // namespace
