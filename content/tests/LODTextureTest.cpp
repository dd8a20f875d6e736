/*
 * Checks makeLODTexture from source image to written texture: size per level, output format,
 * channel handling, refused sources and the reduced JPEG decode. Sources are generated patterns
 * where possible, plus stored samples for formats that are not written here. Most results are read
 * back through PIL, an independent decoder, so a mistake shared by the project's own writer and
 * reader would still show. The JPEG test reads PNG output with the project's decoder instead,
 * because it compares whole pixel buffers.
 */
#include "content/LODGeneration.h"
#include "content/tests/ContentTestSupport.h"
#include "foundation/TaskManager.h"
#include "foundation/tests/TempDir.h"
#include "graphics/image/JPEGDecoder.h"
#include "graphics/image/PNGDecoder.h"
#include "networking/tests/NetworkingTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using content_test::makePatternMap;
using content_test::readBackWithPIL;
using foundation_test::messageOf;
using foundation_test::readRawFile;
using foundation_test::sortedFileNames;
using foundation_test::TempDir;
using foundation_test::writeRawFile;

namespace
{
// Created on first use and shared by the tests that follow, so the threads are not started again
// for each one.
quelm::TaskManager& taskManager()
{
	static quelm::TaskManager manager("LODTextureTest task manager", 2);
	return manager;
}

// Uses the same quality of 90 that writeJpegWithCjpeg passes to cjpeg.
void writeJpeg(const ImageMapUInt8& map, const std::string& path)
{
	JPEGDecoder::SaveOptions options;
	options.quality = 90;
	JPEGDecoder::write(map, path, options);
}

std::string imageTestData(const std::string& name)
{
	return std::string(MORLEVANT_SOURCE_DIR) + "/graphics/image/tests/data/" + name;
}

// The returned pointer takes its own reference while the parameter still holds the map, so the
// object survives the change of type. A null map ends in the same exception as a map of another
// type.
RefCountedPtr<ImageMapUInt8> asUInt8(const RefCountedPtr<Map2D>& map)
{
	ImageMapUInt8* m = dynamic_cast<ImageMapUInt8*>(map.ptr());
	if(m == nullptr) throw std::runtime_error("not an ImageMapUInt8");
	return m;
}

// A JPEG made by libjpeg-turbo's cjpeg from the map (as PPM), with the given extra options.
void writeJpegWithCjpeg(const ImageMapUInt8& map, const std::vector<std::string>& options, const std::string& path)
{
	// P6 is plain 8-bit RGB with no row padding, so the map must have 3 channels and its data can
	// be appended as it stands. For a grey JPEG the map is still RGB, and cjpeg's -grayscale does
	// the conversion.
	const std::string ppm = path + ".ppm";
	writeRawFile(ppm, "P6\n" + std::to_string(map.width) + " " + std::to_string(map.height) + "\n255\n" +
	                      std::string((const char*)map.data.data(), map.data.size()));
	std::vector<std::string> argv = {"cjpeg", "-quality", "90"};
	argv.insert(argv.end(), options.begin(), options.end());
	// The input file has to come last, after the options.
	argv.insert(argv.end(), {"-outfile", path, ppm});
	std::string output;
	if(NetTest::runProgram(argv, 60, output) != 0) throw std::runtime_error("cjpeg: " + output);
	// Removed so that only the JPEG remains in the test's directory.
	std::filesystem::remove(ppm);
}

// Averaged over all channel values, on the 0 to 255 scale. Both maps must have equally much data,
// which the caller asserts first, since the loop follows the size of a alone.
double meanAbsoluteDifference(const ImageMapUInt8& a, const ImageMapUInt8& b)
{
	double total = 0;
	for(size_t i = 0; i < a.data.size(); ++i)
		total += std::abs((int)a.data[i] - (int)b.data[i]);
	return total / (double)a.data.size();
}
} // namespace

// The longer side is limited to 1024, 256 or 64 for levels 0, 1 and 2, and the shorter one follows
// in proportion, rounded down: 3000 * 1024 / 4000 = 768. The extension of the destination decides
// between JPEG and PNG.
TEST(LODTextureTest, SizesPerLevelAndSourceShape)
{
	TempDir dir;
	writeJpeg(*makePatternMap(4000, 3000, 3, 1), dir.file("big.jpg"));
	PNGDecoder::writeImageMap(*makePatternMap(1000, 10, 3, 2), dir.file("wide.png"));
	writeJpeg(*makePatternMap(100, 50, 3, 3), dir.file("small.jpg"));
	PNGDecoder::writeImageMap(*makePatternMap(30, 900, 1, 4), dir.file("tall.png"));

	struct Case
	{
		const char* source;
		int level;
		const char* dest;
		// What PIL finds in the file's bytes, not what its name says.
		const char* format;
		int width, height;
		// PIL's name for the channel layout: "L" is one grey channel, so the tall rows also show
		// that grey sources are not widened to RGB.
		const char* mode;
	};
	// The tall image at level 7 comes to 30 * 64 / 900 = 2.13, so 2 pixels wide.
	const Case cases[] = {
	    {"big.jpg", 0, "big_lod0.jpg", "JPEG", 1024, 768, "RGB"},
	    {"big.jpg", 1, "big_lod1.jpg", "JPEG", 256, 192, "RGB"},
	    {"big.jpg", 2, "big_lod2.jpg", "JPEG", 64, 48, "RGB"},
	    {"wide.png", 2, "wide_lod2.jpg", "JPEG", 64, 1, "RGB"},    // 10 * 64 / 1000 truncates to 0, raised to 1
	    {"small.jpg", 0, "small_lod0.png", "PNG", 100, 50, "RGB"}, // kept size, rewritten as PNG
	    {"tall.png", 1, "tall_lod1.png", "PNG", 8, 256, "L"},      // 30 * 256 / 900 = 8.53
	    {"tall.png", 7, "tall_lod7.png", "PNG", 2, 64, "L"},       // any other level: 64
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(std::string(c.source) + " level " + std::to_string(c.level));
		makeLODTexture(dir.file(c.source), c.level, dir.file(c.dest), taskManager());
		const content_test::ReadBackImage im = readBackWithPIL(dir.file(c.dest));
		ASSERT_TRUE(im.ok) << im.error;
		EXPECT_EQ(im.format, c.format);
		EXPECT_EQ(im.width, c.width);
		EXPECT_EQ(im.height, c.height);
		EXPECT_EQ(im.mode, c.mode);
	}
}

TEST(LODTextureTest, SixteenBitSourceGivesItsHighBytes)
{
	TempDir dir;
	// Well under the limit of 1024, so nothing is resized and the pixels can be checked exactly.
	const size_t w = 20, h = 10;
	std::vector<uint16_t> pixels(w * h * 3);
	for(size_t i = 0; i < pixels.size(); i += 3)
	{
		// The three values tell truncation from rounding: 0x00FF is almost 1/256 of the range and
		// would round to 0x01, but its high byte is 0x00.
		pixels[i] = 0x1234;
		pixels[i + 1] = 0xABCD;
		pixels[i + 2] = 0x00FF;
	}
	PNGDecoder::write(pixels.data(), w, h, 3, 16, dir.file("deep.png"));
	makeLODTexture(dir.file("deep.png"), 0, dir.file("deep_lod0.png"), taskManager());
	const content_test::ReadBackImage im = readBackWithPIL(dir.file("deep_lod0.png"));
	ASSERT_TRUE(im.ok) << im.error;
	// 8 bits per channel; the reader gives 16-bit colour an opaque alpha channel.
	EXPECT_EQ(im.mode, "RGBA");
	EXPECT_EQ(im.first_pixel[0], 0x12);
	EXPECT_EQ(im.first_pixel[1], 0xAB);
	EXPECT_EQ(im.first_pixel[2], 0x00);
	EXPECT_EQ(im.first_pixel[3], 0xFF);
}

TEST(LODTextureTest, AlphaIsDroppedForJpegAndKeptForPng)
{
	TempDir dir;
	// At 40 x 40 the image keeps its size at level 1, so a uniform colour and alpha must come
	// through untouched by any filter.
	RefCountedPtr<ImageMapUInt8> rgba = new ImageMapUInt8(40, 40, 4);
	for(size_t i = 0; i < 40 * 40; ++i)
	{
		rgba->data[i * 4 + 0] = 200;
		rgba->data[i * 4 + 1] = 100;
		rgba->data[i * 4 + 2] = 50;
		rgba->data[i * 4 + 3] = 77;
	}
	PNGDecoder::writeImageMap(*rgba, dir.file("a.png"));
	makeLODTexture(dir.file("a.png"), 1, dir.file("a_lod1.jpg"), taskManager());
	makeLODTexture(dir.file("a.png"), 1, dir.file("a_lod1.png"), taskManager());

	const content_test::ReadBackImage jpg = readBackWithPIL(dir.file("a_lod1.jpg"));
	ASSERT_TRUE(jpg.ok) << jpg.error;
	EXPECT_EQ(jpg.format, "JPEG");
	EXPECT_EQ(jpg.mode, "RGB");
	// The colour must arrive as stored, not blended by its alpha: over black, 200 * 77 / 255 would
	// give about 60. The margin of 3 covers JPEG's losses only.
	EXPECT_NEAR(jpg.first_pixel[0], 200, 3);
	EXPECT_NEAR(jpg.first_pixel[1], 100, 3);
	EXPECT_NEAR(jpg.first_pixel[2], 50, 3);

	const content_test::ReadBackImage png = readBackWithPIL(dir.file("a_lod1.png"));
	ASSERT_TRUE(png.ok) << png.error;
	EXPECT_EQ(png.mode, "RGBA");
	// PNG is lossless, so here the values must match exactly.
	EXPECT_EQ(png.first_pixel[0], 200);
	EXPECT_EQ(png.first_pixel[3], 77);
}

// A GIF source is written as a GIF whatever the destination is called. The level 0 file is named
// .jpg on purpose, and PIL still identifies it as a GIF from its content.
TEST(LODTextureTest, GifStaysAGifEvenAtLevelZero)
{
	TempDir dir;
	std::string output;
	const std::string make = "import sys\nfrom PIL import Image\n"
	                         "Image.new('P', (300, 150), 3).save(sys.argv[1])\n";
	// Made through Python, as a palette image of 300 x 150 filled with index 3.
	ASSERT_EQ(NetTest::runProgram({"/usr/bin/python3", "-c", make, dir.file("anim.gif")}, 60, output), 0) << output;
	makeLODTexture(dir.file("anim.gif"), 0, dir.file("anim_lod0.jpg"), taskManager());
	makeLODTexture(dir.file("anim.gif"), 2, dir.file("anim_lod2.gif"), taskManager());
	const content_test::ReadBackImage level0 = readBackWithPIL(dir.file("anim_lod0.jpg"));
	ASSERT_TRUE(level0.ok) << level0.error;
	EXPECT_EQ(level0.format, "GIF");
	const content_test::ReadBackImage level2 = readBackWithPIL(dir.file("anim_lod2.gif"));
	ASSERT_TRUE(level2.ok) << level2.error;
	EXPECT_EQ(level2.format, "GIF");
	// Only the limit is checked, not the exact size.
	EXPECT_LE(std::max(level2.width, level2.height), 64);
}

// These decode to something other than 8-bit maps, such as floating-point or block-compressed
// data, and must be refused before the destination is opened.
TEST(LODTextureTest, SourcesThatAreNotEightBitMapsAreRefused)
{
	TempDir dir;
	for(const char* name : {"blender/basic_1.exr", "ktx_bc1_256.ktx", "ktx2_bc1_zstd.ktx2", "rgb16.basis"})
	{
		const std::string source = imageTestData(name);
		// The same name serves each source, which works because no round may create it.
		const std::string dest = dir.file("out_lod1.jpg");
		EXPECT_EQ(messageOf([&] { makeLODTexture(source, 1, dest, taskManager()); }),
		          "Unhandled image type (not ImageMapUInt8): " + source);
		EXPECT_TRUE(sortedFileNames(dir.path).empty()) << name;
	}
}

TEST(LODTextureTest, BadSourcesLeaveNothingAtOrBesideTheDestination)
{
	TempDir dir;
	PNGDecoder::writeImageMap(*makePatternMap(64, 64, 3, 9), dir.file("good.png"));
	const std::string good = readRawFile(dir.file("good.png"));
	// Fixed noise from a multiplicative sequence, the same in each run. It begins with a zero
	// byte, while a JPEG begins with 0xFF.
	std::string random_bytes(5000, '\0');
	for(size_t i = 0; i < random_bytes.size(); ++i)
		random_bytes[i] = (char)((i * 2654435761u) >> 13);
	std::string huge = good;
	// IHDR width and height (big-endian, right after the chunk type); the reader ignores checksums.
	const unsigned char sides[8] = {0, 0, 0xEA, 0x60, 0, 0, 0xEA, 0x60}; // 60000 x 60000
	// Offset 16 is the 8-byte signature plus 4 bytes of chunk length and 4 of chunk type.
	// Replacing 8 bytes with 8 keeps everything after them in place. The header then claims 3.6
	// billion pixels over data for 64 x 64.
	huge.replace(16, 8, reinterpret_cast<const char*>(sides), 8);

	struct Case
	{
		const char* name;
		std::string bytes;
	};
	const Case cases[] = {
	    {"random.jpg", random_bytes},
	    {"half.png", good.substr(0, good.size() / 2)},
	    {"huge.png", huge},
	    {"empty.png", ""},
	};
	for(const Case& c : cases)
	{
		TempDir sub;
		writeRawFile(sub.file(c.name), c.bytes);
		// Any exception will do. What matters is that one is thrown and that neither the texture
		// nor a temporary file remains beside the source.
		EXPECT_NE(messageOf([&] { makeLODTexture(sub.file(c.name), 1, sub.file("t_lod1.jpg"), taskManager()); }),
		          "<no exception>")
		    << c.name;
		EXPECT_EQ(sortedFileNames(sub.path), std::vector<std::string>{c.name}) << c.name;
	}
}

TEST(LODTextureTest, DecodingByExtension)
{
	TempDir dir;
	// Upper case again, and the longer spelling: both must lead to the JPEG decoder.
	writeJpeg(*makePatternMap(16, 8, 3, 5), dir.file("x.JPEG"));
	const RefCountedPtr<Map2D> map = decodeImageByExtension(".", dir.file("x.JPEG"), nullptr, BasisDecoderOptions());
	EXPECT_EQ(map->getWidth(), 16u);
	EXPECT_EQ(map->getHeight(), 8u);
	// The file exists, so the error is about the format and not about a missing file.
	writeRawFile(dir.file("x.bmp"), "BM");
	EXPECT_EQ(messageOf([&] { decodeImageByExtension(".", dir.file("x.bmp"), nullptr, BasisDecoderOptions()); }),
	          "Unhandled image format ('bmp')");
	// No such file is made, yet the error names the empty extension: the format is settled before
	// anything is opened.
	EXPECT_EQ(messageOf([&] { decodeImageByExtension(".", "noext", nullptr, BasisDecoderOptions()); }),
	          "Unhandled image format ('')");
}

// A JPEG source is decoded at the smallest reduced size covering its LOD size (sources just above
// and below the thresholds of the scales); the written texture has the exact LOD size, equals that
// reduced decode resized, and stays close to the full decode resized. Most of the difference at
// strong reductions is where the samples sit: the tent filter centres output pixel i on source
// pixel i * s, a reduced decode's pixel stands for the centre of its block, up to 3.5 source
// pixels further on.
TEST(LODTextureTest, JpegSourcesAreDecodedReducedAndStayCloseToTheFullDecode)
{
	TempDir dir;
	writeJpeg(*makePatternMap(4000, 3000, 3, 11), dir.file("big.jpg"));
	// Pairs on either side of a threshold. An eighth of 2041 is 255.125, rounded up to 256, which
	// just covers the LOD width; an eighth of 2040 is exactly 255, one short, so the next larger
	// scale is needed.
	writeJpeg(*makePatternMap(2041, 1531, 3, 12), dir.file("just_eighth.jpg"));
	writeJpeg(*makePatternMap(2040, 1530, 3, 13), dir.file("below_eighth.jpg"));
	writeJpeg(*makePatternMap(505, 379, 3, 14), dir.file("small_eighth.jpg"));
	writeJpeg(*makePatternMap(504, 378, 3, 15), dir.file("small_below.jpg"));
	writeJpeg(*makePatternMap(600, 800, 3, 16), dir.file("tall.jpg"));
	writeJpeg(*makePatternMap(100, 50, 3, 17), dir.file("small.jpg"));
	// These two come from cjpeg because they need a progressive scan and a single grey channel.
	writeJpegWithCjpeg(*makePatternMap(1021, 767, 3, 18), {"-progressive"}, dir.file("progressive.jpg"));
	writeJpegWithCjpeg(*makePatternMap(1020, 765, 3, 19), {"-grayscale"}, dir.file("grey.jpeg"));

	struct Case
	{
		std::string source;
		int level;
		int width, height;                    // of the texture
		// Rounded up by the decoder: 2040 x 1530 at a quarter is 510 x 382.5, so 510 x 383.
		size_t decoded_width, decoded_height; // the reduced decode's
		// Zero demands identical pixels, which fits the one source that is neither reduced nor
		// resized. The limits grow with the reduction, up to 14 where an eighth already has the
		// LOD size.
		double max_difference;                // mean absolute, against the full decode resized
	};
	// The scales go in eighths, and both sides have to be covered. For the 4000 x 3000 source 2/8
	// gives a width of 1000, less than 1024, so 3/8 is taken: 1500 x 1125. An eighth is the
	// smallest scale, so the tall source is decoded at 75 x 100 and then resized to 48 x 64.
	std::vector<Case> cases = {
	    {dir.file("big.jpg"), 0, 1024, 768, 1500, 1125, 2.5},       // 3/8
	    {dir.file("just_eighth.jpg"), 1, 256, 192, 256, 192, 14},   // 1/8, rounded up to the LOD size
	    {dir.file("below_eighth.jpg"), 1, 256, 192, 510, 383, 5.5}, // 1/8 is 255 wide: 1/4
	    {dir.file("small_eighth.jpg"), 2, 64, 48, 64, 48, 14},      // 1/8
	    {dir.file("small_below.jpg"), 2, 64, 48, 126, 95, 5.5},     // 1/8 is 63 wide: 1/4
	    {dir.file("tall.jpg"), 2, 48, 64, 75, 100, 8},              // the height decides
	    {dir.file("small.jpg"), 0, 100, 50, 100, 50, 0},            // kept size: not reduced
	    {dir.file("progressive.jpg"), 1, 256, 192, 256, 192, 6},    // 1/4 (255.25 rounded up)
	    {dir.file("grey.jpeg"), 1, 256, 192, 383, 287, 2.5},        // 1/4 is 255 wide: 3/8
	};
	// Photographs: a grass texture (much detail at the output's scale) and an earth map.
	const std::string terrain = content_test::glmarkFile("textures/terrain-grasslight-512.jpg");
	// The photographs are used only where they are installed. Without them the generated sources
	// still run.
	if(!terrain.empty())
	{
		cases.push_back({terrain, 1, 256, 256, 256, 256, 11}); // 1/2
		cases.push_back({terrain, 2, 64, 64, 64, 64, 6});      // 1/8
	}
	const std::string earth = "/usr/share/assimp/models/LWO/LWO2/MappingModes/earthSpherical.jpg";
	if(std::filesystem::exists(earth)) cases.push_back({earth, 0, 1024, 512, 1024, 512, 2.5}); // 1/2
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.source + " level " + std::to_string(c.level));
		const std::string dest = dir.file("out_lod.png"); // lossless, to compare the resized pixels
		makeLODTexture(c.source, c.level, dest, taskManager());
		const RefCountedPtr<ImageMapUInt8> out = asUInt8(PNGDecoder::decodeFile(dest));
		ASSERT_EQ(out->width, (size_t)c.width);
		ASSERT_EQ(out->height, (size_t)c.height);

		// The callback receives the full size and returns the size that the decode must at least
		// cover. Here it is the table's LOD size, so the full size is ignored.
		const RefCountedPtr<ImageMapUInt8> reduced =
		    asUInt8(JPEGDecoder::decodeFileReduced(c.source, [&](unsigned int, unsigned int)
		                                           { return std::make_pair((unsigned)c.width, (unsigned)c.height); }));
		EXPECT_EQ(reduced->width, c.decoded_width);
		EXPECT_EQ(reduced->height, c.decoded_height);
		const RefCountedPtr<ImageMapUInt8> from_reduced =
		    asUInt8(reduced->resizeMidQuality(c.width, c.height, &taskManager()));
		ASSERT_EQ(out->data.size(), from_reduced->data.size());
		// Byte equality shows that makeLODTexture took this very path: same reduced decode, same
		// resize, nothing in between. A change of filter in only one of the two places fails here.
		EXPECT_EQ(std::memcmp(out->data.data(), from_reduced->data.data(), out->data.size()), 0);

		// The reference for closeness: every source pixel decoded, then resized in one step by the
		// same function.
		const RefCountedPtr<ImageMapUInt8> full = asUInt8(JPEGDecoder::decodeFile(".", c.source));
		const RefCountedPtr<ImageMapUInt8> from_full =
		    asUInt8(full->resizeMidQuality(c.width, c.height, &taskManager()));
		ASSERT_EQ(out->data.size(), from_full->data.size());
		// The size check above has to come first, because the difference walks both buffers with
		// one index.
		EXPECT_LE(meanAbsoluteDifference(*out, *from_full), c.max_difference);
	}
}

// A CMYK JPEG is refused as the full decode refuses it, and nothing is written.
TEST(LODTextureTest, CmykJpegIsRefused)
{
	TempDir dir;
	// Copied under a .jpg name into an empty directory, so that the listing at the end can prove
	// that no texture was left.
	writeRawFile(dir.file("cmyk.jpg"), readRawFile(imageTestData("go/video-001.cmyk.jpeg")));
	EXPECT_EQ(messageOf([&] { makeLODTexture(dir.file("cmyk.jpg"), 1, dir.file("cmyk_lod1.jpg"), taskManager()); }),
	          "JPEGDecoder: CMYK colour space not supported. (Little CMS support disabled)");
	EXPECT_EQ(sortedFileNames(dir.path), std::vector<std::string>{"cmyk.jpg"});
}
