/*
 * Tests PNGDecoder in both directions. Reading is compared with stb_image on the PngSuite files,
 * and with known samples on PNGs that libpng writes here; headers built by hand probe the size
 * limits. Writing is checked by running pngcheck, by splitting the output into chunks and
 * inflating them, and by decoding it again. flatten turns either map type into one list of 16-bit
 * values, so the same comparisons serve both depths. Refusals come back as text through
 * decodeMessage, and written files go into a TempDir made for each test.
 */
#include "graphics/image/PNGDecoder.h"
#include "foundation/BufferViewInStream.h"
#include "foundation/PlatformUtils.h"
#include "graphics/image/ImFormatExcep.h"
#include "graphics/image/SRGBProfile.h"
#include "graphics/image/tests/CodecTestSupport.h"
#include "graphics/image/tests/ImageTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <png.h>
#include <stb/stb_image.h>
#include <zlib.h>

using namespace codec_test;

namespace
{

// The stream lives only for this call, while the returned map goes on to the caller. A null
// allocator is the default; tests that count allocations pass their own.
RefCountedPtr<Map2D> decodeBytes(const std::string& bytes, quelm::Allocator* allocator = nullptr)
{
	BufferViewInStream stream(bytes);
	return PNGDecoder::decode(stream, allocator);
}

std::string decodeMessage(const std::string& bytes, quelm::Allocator* allocator = nullptr)
{
	return messageOfImFormatExcep([&] { decodeBytes(bytes, allocator); });
}

// The map's components as 16-bit values (8-bit maps as they are), with its depth.
struct Decoded
{
	// A row takes width * channels values with no padding, so channel c of pixel p is values[p *
	// channels + c].
	size_t width = 0, height = 0, channels = 0;
	int bits = 0;
	std::vector<uint16_t> values;
};

Decoded flatten(const RefCountedPtr<Map2D>& m)
{
	Decoded d;
	if(auto* m8 = dynamic_cast<ImageMapUInt8*>(m.getPointer()))
	{
		d = {m8->width, m8->height, m8->num_channels, 8, {}};
		// 8-bit samples are widened without scaling: 255 stays 255 and does not become 65535.
		// Expected values must therefore be chosen by the map's depth.
		d.values.assign(m8->data.data(), m8->data.data() + m8->data.size());
	}
	else if(auto* m16 = dynamic_cast<ImageMapUInt16*>(m.getPointer()))
	{
		d = {m16->width, m16->height, m16->num_channels, 16, {}};
		d.values.assign(m16->data.data(), m16->data.data() + m16->data.size());
	}
	else
		throw std::runtime_error("neither ImageMapUInt8 nor ImageMapUInt16");
	return d;
}

// stb_image's decoding of the file into the given channel count and depth.
std::vector<uint16_t> stbDecode(const std::string& bytes, size_t channels, int bits)
{
	// n receives the file's own channel count and is not used, since stb_image converts to the
	// requested count.
	int w = 0, h = 0, n = 0;
	std::vector<uint16_t> values;
	const auto* p = (const stbi_uc*)bytes.data();
	if(bits == 16)
	{
		stbi_us* px = stbi_load_16_from_memory(p, (int)bytes.size(), &w, &h, &n, (int)channels);
		if(px == nullptr) throw std::runtime_error("stb_image refused the file");
		// The cast makes the product a size_t from the first factor on, so it is not computed in
		// int.
		values.assign(px, px + (size_t)w * h * channels);
		stbi_image_free(px);
	}
	else
	{
		stbi_uc* px = stbi_load_from_memory(p, (int)bytes.size(), &w, &h, &n, (int)channels);
		if(px == nullptr) throw std::runtime_error("stb_image refused the file");
		values.assign(px, px + (size_t)w * h * channels);
		stbi_image_free(px);
	}
	return values;
}

void appendChunk(std::string& png, const std::string& type, const std::string& data)
{
	// Most significant byte first, as PNG stores its integers: a length of 13 becomes 0, 0, 0, 13.
	auto be32 = [&](uint32_t v)
	{
		for(int s = 24; s >= 0; s -= 8)
			png.push_back((char)(v >> s));
	};
	be32((uint32_t)data.size());
	// The length field counts the data alone, but the CRC covers the type and the data. Joining
	// them first lets one crc32 call do it.
	const std::string body = type + data;
	png += body;
	be32((uint32_t)crc32(0, (const Bytef*)body.data(), (uInt)body.size()));
}

// A signature, an IHDR chunk and an empty IDAT chunk.
std::string headerOnly(uint32_t width, uint32_t height, int bit_depth, int colour_type, int interlace = 0)
{
	// The eight signature bytes contain no zero byte, so the plain literal gives the whole
	// signature.
	std::string png = "\x89PNG\r\n\x1a\n";
	std::string ihdr;
	for(uint32_t v : {width, height})
		for(int s = 24; s >= 0; s -= 8)
			ihdr.push_back((char)(v >> s));
	// The two zeros are the compression and filter methods. With an initializer list of chars they
	// are appended as bytes, which completes the 13 bytes of IHDR.
	ihdr += {(char)bit_depth, (char)colour_type, 0, 0, (char)interlace};
	appendChunk(png, "IHDR", ihdr);
	appendChunk(png, "IDAT", ""); // where the header reading stops
	return png;
}

void appendToString(png_structp png, png_bytep data, size_t n)
{
	static_cast<std::string*>(png_get_io_ptr(png))->append((const char*)data, n);
}

// A PNG made with libpng directly (rows of big-endian samples as the format stores them),
// optionally interlaced and with a tRNS chunk for grey.
std::string makePNG(uint32_t width, uint32_t height, int bit_depth, int colour_type, bool interlaced,
                    const std::vector<uint8_t>& rows_data, int grey_trns = -1)
{
	// Receives the file through appendToString, to which libpng hands this string's address as its
	// I/O pointer.
	std::string out;
	png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
	png_infop info = png_create_info_struct(png);
	// libpng reports an error by jumping back to this point, where it becomes a C++ exception. The
	// jump target has to be set before the calls below that can fail.
	if(setjmp(png_jmpbuf(png))) throw std::runtime_error("libpng failed to write the fixture");
	// Raises libpng's own width and height limits to the largest value PNG allows, so that
	// refusing a wide image is left to the decoder under test.
	png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
	png_set_write_fn(png, &out, appendToString, nullptr);
	png_set_IHDR(png, info, width, height, bit_depth, colour_type,
	             interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, 0, 0);
	// Negative means no tRNS chunk, since 0 is a valid grey to make transparent. The chunk has to
	// be set before png_write_info, which writes it out.
	if(grey_trns >= 0)
	{
		png_color_16 c{};
		c.gray = (png_uint_16)grey_trns;
		png_set_tRNS(png, info, nullptr, 0, &c);
	}
	png_write_info(png, info);
	// 7 for Adam7 and 1 otherwise. Every pass is given all the full rows, and libpng picks the
	// pixels that belong to it.
	const int passes = png_set_interlace_handling(png);
	// The spacing of the rows in rows_data, which must hold height times as many bytes: 5 pixels
	// of 16-bit grey make 10.
	const size_t row_bytes = png_get_rowbytes(png, info);
	for(int pass = 0; pass < passes; ++pass)
		for(uint32_t y = 0; y < height; ++y)
			png_write_row(png, rows_data.data() + y * row_bytes);
	png_write_end(png, nullptr);
	png_destroy_write_struct(&png, &info);
	return out;
}

struct Chunk
{
	std::string type;
	// Where the data starts in the file, so data_offset + data.size() is where the chunk's CRC
	// begins.
	size_t data_offset;
	std::string data;
};

std::vector<Chunk> chunksOf(const std::string& png)
{
	std::vector<Chunk> chunks;
	// Skips the signature. A chunk costs 12 bytes besides its data: 4 for the length, 4 for the
	// type and 4 for the CRC, which is stepped over without being checked.
	size_t pos = 8;
	while(pos + 12 <= png.size())
	{
		// The casts through uint8_t stop bytes of 0x80 and above from being sign-extended and
		// spoiling the higher bits.
		const uint32_t len = ((uint32_t)(uint8_t)png[pos] << 24) | ((uint32_t)(uint8_t)png[pos + 1] << 16) |
		                     ((uint32_t)(uint8_t)png[pos + 2] << 8) | (uint8_t)png[pos + 3];
		chunks.push_back({png.substr(pos + 4, 4), pos + 8, png.substr(pos + 8, len)});
		pos += 12 + len;
	}
	return chunks;
}

std::string inflateAll(const std::string& z)
{
	// 1 MiB bounds what can be inflated here; a longer result makes uncompress fail and ends in
	// the throw. n goes in as the room available and comes out as the length produced.
	std::string out(1 << 20, '\0');
	uLongf n = out.size();
	if(uncompress((Bytef*)out.data(), &n, (const Bytef*)z.data(), z.size()) != Z_OK)
		throw std::runtime_error("zlib data did not inflate");
	out.resize(n);
	return out;
}

struct SuiteCase
{
	const char* name;
	size_t channels;
	int bits;
};

// What each PngSuite colour type and depth decodes to.
const SuiteCase suite_cases[] = {
    {"basn0g01", 1, 8},      {"basn0g01-30", 1, 8}, {"basn0g02", 1, 8},  {"basn0g02-29", 1, 8},  {"basn0g04", 1, 8},
    {"basn0g04-31", 1, 8},   {"basn0g08", 1, 8},    {"basn0g16", 1, 16}, {"basn2c08", 3, 8},     {"basn2c16", 4, 16},
    {"basn3p01", 3, 8},      {"basn3p02", 3, 8},    {"basn3p04", 3, 8},  {"basn3p04-31i", 3, 8}, {"basn3p08", 3, 8},
    {"basn3p08-trns", 3, 8}, {"basn4a08", 4, 8},    {"basn4a16", 4, 16}, {"basn6a08", 4, 8},     {"basn6a16", 4, 16},
    {"ftbbn0g01", 4, 8},     {"ftbbn0g02", 4, 8},   {"ftbbn0g04", 4, 8}, {"ftbbn2c16", 4, 16},   {"ftbbn3p08", 3, 8},
    {"ftbgn2c16", 4, 16},    {"ftbgn3p08", 3, 8},   {"ftbrn2c08", 4, 8}, {"ftbwn0g16", 4, 16},   {"ftbwn3p08", 3, 8},
    {"ftbyn3p08", 3, 8},     {"ftp0n0g08", 1, 8},   {"ftp0n2c08", 3, 8}, {"ftp0n3p08", 3, 8},    {"ftp1n3p08", 3, 8},
};

} // namespace

TEST(PNGDecoderTest, PngSuiteLayoutsAndPixelsMatchStbImage)
{
	// Ties the table to the directory, so a file added without a row, or a row left without its
	// file, is noticed.
	EXPECT_EQ(dataFiles("pngsuite", ".png").size(), std::size(suite_cases));
	for(const SuiteCase& c : suite_cases)
	{
		SCOPED_TRACE(c.name);
		const std::string path = dataPath(std::string("pngsuite/") + c.name + ".png");
		const Decoded d = flatten(PNGDecoder::decodeFile(path));
		EXPECT_EQ(d.channels, c.channels);
		EXPECT_EQ(d.bits, c.bits);
		const std::string name = c.name;
		const size_t dash = name.find('-');
		// The side is taken from the name: "-30" gives 30, and "-31i" gives 31 because stoul stops
		// at the letter. "-trns" has no digit after the dash and falls back to 32, like names
		// without a dash.
		const size_t side = dash != std::string::npos && std::isdigit((unsigned char)name[dash + 1])
		                        ? std::stoul(name.substr(dash + 1))
		                        : 32;
		EXPECT_EQ(d.width, side);
		EXPECT_EQ(d.height, side);
		// Comparing inside EXPECT_TRUE keeps a mismatch from printing both whole vectors; the
		// trace above names the file.
		EXPECT_TRUE(d.values == stbDecode(readRawFile(path), c.channels, c.bits));
	}
}

TEST(PNGDecoderTest, GammaAndAllocator)
{
	// Declared outside the inner block, so it outlives the map and can be asked afterwards whether
	// the pixel storage was given back.
	RefCountedPtr<CountingAllocator> allocator = new CountingAllocator();
	{
		RefCountedPtr<Map2D> m = PNGDecoder::decodeFile(dataPath("pngsuite/basn6a08.png"), allocator.getPointer());
		EXPECT_FLOAT_EQ(m->getGamma(), 2.2f);
		EXPECT_EQ(allocator->live, 1);
		// R in channel 0, A in channel 3: the top-left pixel of basn6a08 is (255, 0, 8, 0).
		const ImageMapUInt8& map = dynamic_cast<const ImageMapUInt8&>(*m);
		EXPECT_EQ(map.getPixel(0, 0)[0], 255);
		EXPECT_EQ(map.getPixel(0, 0)[2], 8);
		EXPECT_EQ(map.getPixel(0, 0)[3], 0);
	}
	EXPECT_EQ(allocator->live, 0);
}

// 16-bit grey becomes RGBA when interlaced or with a tRNS chunk; 8-bit grey with tRNS too.
TEST(PNGDecoderTest, GreyLayoutsByInterlaceAndTransparency)
{
	// One row is 5 samples, of 2 bytes each in rows16 and 1 byte in rows8.
	std::vector<uint8_t> rows16(5 * 3 * 2), rows8(5 * 3);
	for(size_t i = 0; i < rows16.size(); ++i)
		rows16[i] = (uint8_t)(i * 37 + 1);
	for(size_t i = 0; i < rows8.size(); ++i)
		rows8[i] = (uint8_t)(i * 11);
	struct Case
	{
		std::string png;
		size_t channels;
		int bits;
	};
	// The key of 11 in the fourth case equals rows8[1], so exactly the second pixel comes out with
	// alpha 0 there. The last case shows that interlacing alone does not widen 8-bit grey.
	const Case cases[] = {
	    {makePNG(5, 3, 16, PNG_COLOR_TYPE_GRAY, false, rows16), 1, 16},
	    {makePNG(5, 3, 16, PNG_COLOR_TYPE_GRAY, true, rows16), 4, 16},
	    {makePNG(5, 3, 16, PNG_COLOR_TYPE_GRAY, false, rows16, 0x0125), 4, 16},
	    {makePNG(5, 3, 8, PNG_COLOR_TYPE_GRAY, false, rows8, 11), 4, 8},
	    {makePNG(5, 3, 8, PNG_COLOR_TYPE_GRAY, true, rows8), 1, 8},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.channels * 100 + c.bits);
		const Decoded d = flatten(decodeBytes(c.png));
		ASSERT_EQ(d.channels, c.channels);
		ASSERT_EQ(d.bits, c.bits);
		for(size_t i = 0; i < 15; ++i)
		{
			// Joins the stored bytes high byte first: the first sample has bytes 1 and 38, which
			// is 0x0126.
			const uint16_t grey = c.bits == 16 ? (uint16_t)((rows16[2 * i] << 8) | rows16[2 * i + 1]) : rows8[i];
			EXPECT_EQ(d.values[i * c.channels], grey);
			if(c.channels == 4)
			{
				// Channel 0 was compared above; this looks at channel 2, so the grey must have
				// been copied across the colour channels.
				EXPECT_EQ(d.values[i * 4 + 2], grey);
				const bool transparent = (c.bits == 16 && grey == 0x0125) || (c.bits == 8 && grey == 11);
				EXPECT_EQ(d.values[i * 4 + 3], transparent ? 0 : (c.bits == 16 ? 0xFFFF : 0xFF));
			}
		}
	}
}

TEST(PNGDecoderTest, ChecksumsAreIgnoredAndTrailingChunksNotRead)
{
	// invalid-trunc ends inside the chunk after the image data.
	for(const char* name : {"invalid-crc32", "invalid-zlib", "invalid-noend", "invalid-trunc"})
	{
		SCOPED_TRACE(name);
		// Only a non-empty image is asked for, not its pixels, since the damaged data has no
		// reference decoding here.
		const Decoded d = flatten(PNGDecoder::decodeFile(dataPath(std::string("go/") + name + ".png")));
		EXPECT_GT(d.width * d.height, 0u);
	}
}

// Every cut of a file before the end of its last image data fails with libpng's text.
TEST(PNGDecoderTest, EveryCutFails)
{
	for(const char* name : {"basn2c08", "basn3p04-31i", "basn6a16"})
	{
		SCOPED_TRACE(name);
		const std::string png = readRawFile(dataPath(std::string("pngsuite/") + name + ".png"));
		// Each IDAT chunk overwrites the value, which leaves the end of the last one. The end is
		// that of the data, without the 4 CRC bytes, so cuts inside that CRC are not tried.
		size_t last_idat_end = 0;
		for(const Chunk& c : chunksOf(png))
			if(c.type == "IDAT") last_idat_end = c.data_offset + c.data.size();
		ASSERT_GT(last_idat_end, 0u);
		int truncated = 0;
		for(size_t n = 0; n < last_idat_end; ++n)
		{
			const std::string m = decodeMessage(png.substr(0, n));
			// rfind with position 0 matches only at the start, so this tests for the prefix.
			ASSERT_EQ(m.rfind("Error: png: ", 0), 0u) << "cut at " << n << ": " << m;
			truncated += m == "Error: png: truncated input";
		}
		// Shorter cuts may be refused with another text under the same prefix, but more than half
		// must be reported as truncated.
		EXPECT_GT(truncated, (int)last_idat_end / 2);
	}
}

TEST(PNGDecoderTest, SizeLimits)
{
	{
		// The largest accepted width, one below the refused 1000000. Reading the last sample shows
		// that the row was decoded to its end.
		const Decoded d =
		    flatten(decodeBytes(makePNG(999999, 1, 8, PNG_COLOR_TYPE_GRAY, false, std::vector<uint8_t>(999999, 7))));
		EXPECT_EQ(d.width, 999999u);
		EXPECT_EQ(d.values[999998], 7);
	}
	EXPECT_EQ(decodeMessage(makePNG(1000000, 1, 8, PNG_COLOR_TYPE_GRAY, false, std::vector<uint8_t>(1000000))),
	          "invalid width: 1000000");
	EXPECT_EQ(decodeMessage(headerOnly(1, 1000000, 8, 0)), "invalid height: 1000000");

	// Headers only: refused before any pixel storage is taken.
	RefCountedPtr<CountingAllocator> allocator = new CountingAllocator();
	// Each side is below 1000000, so these reach the pixel count check. 16385 x 16384 is 2^28 +
	// 16384 pixels, just one column over the limit.
	EXPECT_EQ(decodeMessage(headerOnly(100000, 100000, 8, 6), allocator.getPointer()),
	          "invalid width and height (too many pixels): 100000, 100000");
	EXPECT_EQ(decodeMessage(headerOnly(16385, 16384, 8, 0), allocator.getPointer()),
	          "invalid width and height (too many pixels): 16385, 16384");
	// 2^28 pixels pass the pixel count, but not the filtered data size (a filter byte per row).
	EXPECT_EQ(decodeMessage(headerOnly(16384, 16384, 8, 0), allocator.getPointer()),
	          "main: image is too large (to configure work buffer)");
	// 8192 rows of 1 + 4 * 8192 bytes are 268,443,648, already above 2^28 = 268,435,456 before
	// interlacing adds rows of its own.
	EXPECT_EQ(decodeMessage(headerOnly(8192, 8192, 8, 6, 1), allocator.getPointer()),
	          "main: image is too large (to configure work buffer)");
	// Counts over the four refusals above, which share this allocator.
	EXPECT_EQ(allocator->allocations, 0);
	// One row fewer passes every check (and then misses its data).
	EXPECT_EQ(decodeMessage(headerOnly(16384, 16383, 8, 0), allocator.getPointer()), "Error: png: truncated input");
	// 16383 rows of 16385 bytes are 2^28 - 1, just small enough. Pixel storage is therefore taken
	// once before the data turns out to be missing, and live at 0 shows that the failure path
	// releases it.
	EXPECT_EQ(allocator->allocations, 1);
	EXPECT_EQ(allocator->live, 0);
}

TEST(PNGDecoderTest, GarbageAndMissingFiles)
{
	EXPECT_EQ(decodeMessage(""), "Error: png: truncated input");
	EXPECT_EQ(decodeMessage("GIF89a and more bytes"), "Error: png: Not a PNG file");
	const std::string missing = "/nonexistent/x.png";
	// The expected text is built from ENOENT through the same platform helper, so the test does
	// not hard-code the system's wording.
	EXPECT_EQ(messageOf([&] { PNGDecoder::decodeFile(missing); }),
	          "Failed to open file '" + missing + "': " + PlatformUtils::systemErrorText(ENOENT));
}

// Colour types by channel count, the profile on colour images only, text chunks in key order.
TEST(PNGDecoderTest, WriteChunksAndPngcheck)
{
	TempDir dir;
	// The map sorts its keys, so "a key" comes first although it is listed second. The empty value
	// of "c" must still give a chunk.
	const std::map<std::string, std::string> metadata = {{"b key", "second"}, {"a key", "first"}, {"c", ""}};
	for(size_t bpp = 1; bpp <= 4; ++bpp)
		for(int bits : {8, 16})
		{
			SCOPED_TRACE(bpp * 100 + bits);
			// bpp counts channels here, not bytes: 35 pixels give 35 * bpp samples at either
			// depth.
			const size_t w = 7, h = 5, n = w * h * bpp;
			std::vector<uint16_t> samples16(n);
			std::vector<uint8_t> samples8(n);
			for(size_t i = 0; i < n; ++i)
			{
				samples16[i] = (uint16_t)(i * 1999 + 3);
				samples8[i] = (uint8_t)(i * 13 + 1);
			}
			const void* data = bits == 16 ? (const void*)samples16.data() : (const void*)samples8.data();
			// Every round uses the same name, so each write after the first also has to replace an
			// existing file.
			const std::string path = dir.file("out.png");
			PNGDecoder::write(data, w, h, bpp, bits, metadata, path);

			std::string output;
			ASSERT_EQ(runTool({"pngcheck", "-v", path}, output), 0) << output;
			static const char* const colour_types[] = {"", "grayscale", "grayscale+alpha", "RGB", "RGB+alpha"};
			// pngcheck prints the bits of a whole pixel: three channels of 16 bits are reported as
			// "48-bit RGB".
			EXPECT_NE(output.find("7 x 5 image, " + std::to_string(bits * bpp) + "-bit " + colour_types[bpp] +
			                      ", non-interlaced"),
			          std::string::npos)
			    << output;
			EXPECT_EQ(output.find("profile name = Embedded Profile, compression method = 0") != std::string::npos,
			          bpp >= 3)
			    << output;

			const std::string png = readRawFile(path);
			std::vector<std::string> types;
			std::string iccp, idat;
			for(const Chunk& c : chunksOf(png))
			{
				types.push_back(c.type);
				if(c.type == "iCCP") iccp = c.data;
				// The image data is one zlib stream that may be spread over several IDAT chunks,
				// so the parts are joined before inflating.
				if(c.type == "IDAT") idat += c.data;
			}
			// The chunk order is pinned: the profile and the three text chunks come before the
			// pixel data. An image this small has to fit in a single IDAT.
			std::vector<std::string> expected = {"IHDR"};
			if(bpp >= 3) expected.push_back("iCCP");
			for(int i = 0; i < 3; ++i)
				expected.push_back("tEXt");
			expected.push_back("IDAT");
			expected.push_back("IEND");
			EXPECT_EQ(types, expected);
			if(bpp >= 3)
			{
				// 16 characters of name, a zero byte that ends it and a zero for the compression
				// method make 18 bytes; the zlib data of the profile follows.
				EXPECT_EQ(iccp.substr(0, 18), std::string("Embedded Profile\0\0", 18));
				EXPECT_EQ(inflateAll(iccp.substr(18)), std::string((const char*)srgb_profile, srgb_profile_size));
			}
			const size_t text_at = output.find("a key");
			EXPECT_NE(text_at, std::string::npos);
			EXPECT_LT(text_at, output.find("b key"));

			// First row, after its filter byte: the samples as written, big-endian for 16 bits.
			const std::string raw = inflateAll(idat);
			// Each row has one filter byte in front: for 16-bit RGB that is 5 * (1 + 7 * 3 * 2) =
			// 215 bytes.
			ASSERT_EQ(raw.size(), h * (1 + w * bpp * (bits / 8)));
			// Only filter type 0 stores the samples unchanged. For other filters the bytes are
			// differences, and the read-back below does the checking.
			if(bits == 16 && raw[0] == 0)
			{
				EXPECT_EQ((uint8_t)raw[1], samples16[0] >> 8);
				EXPECT_EQ((uint8_t)raw[2], samples16[0] & 0xFF);
			}

			// Read back: grey with alpha comes back as RGBA, 16-bit RGB with opaque alpha.
			const Decoded d = flatten(PNGDecoder::decodeFile(path));
			EXPECT_EQ(d.bits, bits);
			const size_t out_channels = bpp == 2 || (bpp == 3 && bits == 16) ? 4 : bpp;
			ASSERT_EQ(d.channels, out_channels);
			for(size_t p = 0; p < w * h; ++p)
				for(size_t c = 0; c < out_channels; ++c)
				{
					size_t src_c = c;
					// Grey with alpha has two source samples per pixel: red, green and blue all
					// come from sample 0, and alpha from sample 1.
					if(bpp == 2) src_c = c == 3 ? 1 : 0;
					// This is reached only at 16 bits, because 8-bit RGB comes back with three
					// channels and c never gets to 3. That is why the expected alpha is 0xFFFF.
					const bool added_alpha = bpp == 3 && c == 3;
					const uint16_t expect = added_alpha  ? 0xFFFF
					                        : bits == 16 ? samples16[p * bpp + src_c]
					                                     : samples8[p * bpp + src_c];
					ASSERT_EQ(d.values[p * out_channels + c], expect) << p << " " << c;
				}
		}
}

TEST(PNGDecoderTest, SixteenBitSamplesAreWrittenBigEndian)
{
	TempDir dir;
	const uint16_t sample = 0x0102;
	PNGDecoder::write(&sample, 1, 1, 1, 16, dir.file("one.png"));
	const std::string png = readRawFile(dir.file("one.png"));
	std::string idat;
	for(const Chunk& c : chunksOf(png))
		if(c.type == "IDAT") idat += c.data;
	// One filter byte of 0, then the high byte and the low byte. The explicit length is needed
	// because the literal starts with a zero byte.
	EXPECT_EQ(inflateAll(idat), std::string("\0\x01\x02", 3));
}

TEST(PNGDecoderTest, WriteImageMap)
{
	TempDir dir;
	RefCountedPtr<ImageMapUInt8> image = image_test::makeRandomMap<ImageMapUInt8>(9, 4, 3, 5);
	PNGDecoder::writeImageMap(*image, dir.file("map.png"));
	const Decoded d = flatten(PNGDecoder::decodeFile(dir.file("map.png")));
	ASSERT_EQ(d.channels, 3u);
	// std::equal runs over the 9 * 4 * 3 = 108 decoded values and trusts the source to be as long,
	// so the channel count is asserted first.
	EXPECT_TRUE(std::equal(d.values.begin(), d.values.end(), image->data.data()));
}

// Refused writes create nothing; a failure inside libpng leaves the old file as it was.
TEST(PNGDecoderTest, FailedWritesLeaveNoFile)
{
	TempDir dir;
	const std::string kept = dir.file("kept.png");
	writeRawFile(kept, "old contents");
	// Large enough for the widest request below, 2 x 2 pixels of 5 channels, so the arguments are
	// what is refused and not the buffer.
	const uint8_t pixels[64] = {};
	EXPECT_EQ(messageOf([&] { PNGDecoder::write(pixels, 2, 2, 5, 8, dir.file("new.png")); }), "Invalid bytes pp");
	EXPECT_EQ(messageOf([&] { PNGDecoder::write(pixels, 2, 2, 0, 8, dir.file("new.png")); }), "Invalid bytes pp");
	EXPECT_EQ(messageOf([&] { PNGDecoder::write(pixels, 2, 2, 3, 4, dir.file("new.png")); }),
	          "Invalid bits_per_channel");
	EXPECT_EQ(messageOf(
	              [&] {
		              // The empty key passes the argument checks and is refused by libpng once
		              // writing is under way, when an existing target could already have been
		              // touched.
		              PNGDecoder::write(pixels, 2, 2, 3, 8, {{"", "empty key"}}, kept);
	              }),
	          "Error while processing PNG file: tEXt: invalid keyword");
	EXPECT_EQ(messageOf([&] { PNGDecoder::write(pixels, 0, 2, 3, 8, kept); }),
	          "Error while processing PNG file: Invalid IHDR data");
	// Comparing the complete listing also catches a temporary file left behind, not just new.png.
	EXPECT_EQ(sortedFileNames(dir.path), std::vector<std::string>{"kept.png"});
	EXPECT_EQ(readRawFile(kept), "old contents");

	const std::string unopenable = dir.file("missing/dir/x.png");
	// The explicit catch pins the exception type as well as the text; FAIL covers the case where
	// nothing is thrown.
	try
	{
		PNGDecoder::write(pixels, 2, 2, 3, 8, unopenable);
		FAIL() << "wrote to a missing directory";
	}
	catch(ImFormatExcep& e)
	{
		EXPECT_EQ(std::string(e.what()), "Failed to open '" + unopenable + "' for writing.");
	}
}
