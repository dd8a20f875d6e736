/*
 * Tests JPEG decoding, reduced decoding and writing, mostly by comparing with djpeg or with exact
 * error messages. Inputs are sample files, small images that makeJPEG compresses with libjpeg, and
 * copies whose header bytes are patched through findSegment and withSize, which allows huge
 * claimed sizes without huge files. decodeBytes and decodeMessage run the decoder on such bytes
 * and return the map or the error text. Pixel comparisons check dimensions and buffer sizes first,
 * so that the byte comparison stays inside both buffers.
 */
#include "graphics/image/JPEGDecoder.h"
#include "foundation/PlatformUtils.h"
#include "graphics/image/ImFormatExcep.h"
#include "graphics/image/SRGBProfile.h"
#include "graphics/image/tests/CodecTestSupport.h"
#include "graphics/image/tests/ImageTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <jpeglib.h>
#include <unistd.h>

using namespace codec_test;

namespace
{

RefCountedPtr<ImageMapUInt8> decodeBytes(const std::string& bytes)
{
	RefCountedPtr<Map2D> m = JPEGDecoder::decode(bytes.data(), bytes.size(), "");
	ImageMapUInt8* map = dynamic_cast<ImageMapUInt8*>(m.getPointer());
	if(map == nullptr) throw std::runtime_error("not an ImageMapUInt8");
	// The returned pointer is built before m is destroyed, so the map keeps at least one reference
	// throughout.
	return map;
}

std::string decodeMessage(const std::string& bytes)
{
	return messageOfImFormatExcep([&] { JPEGDecoder::decode(bytes.data(), bytes.size(), ""); });
}

// A JPEG made with libjpeg directly: components samples per pixel of the given colour space,
// optionally progressive.
std::string makeJPEG(int width, int height, int components, J_COLOR_SPACE space, bool progressive)
{
	jpeg_compress_struct cinfo;
	jpeg_error_mgr err;
	// The standard handler of libjpeg ends the process on an error, so the parameters given here
	// must be ones the compressor accepts.
	cinfo.err = jpeg_std_error(&err);
	jpeg_create_compress(&cinfo);
	unsigned char* out = nullptr;
	unsigned long out_size = 0;
	// Starting from a null buffer, libjpeg allocates the output itself and enlarges it as needed.
	// The buffer then belongs to this function.
	jpeg_mem_dest(&cinfo, &out, &out_size);
	cinfo.image_width = width;
	cinfo.image_height = height;
	cinfo.input_components = components;
	cinfo.in_color_space = space;
	// The defaults depend on in_color_space, so it has to be set before this call.
	jpeg_set_defaults(&cinfo);
	// The defaults would turn RGB input into YCbCr. Setting the file's colour space to the input's
	// own stores the components without conversion.
	jpeg_set_colorspace(&cinfo, space);
	// Must follow the choice of colour space, because the scan script depends on the components.
	if(progressive) jpeg_simple_progression(&cinfo);
	jpeg_start_compress(&cinfo, TRUE);
	std::vector<unsigned char> row((size_t)width * components);
	for(int y = 0; y < height; ++y)
	{
		for(size_t i = 0; i < row.size(); ++i)
			row[i] = (unsigned char)(i * 7 + y * 3);
		JSAMPROW r = row.data();
		jpeg_write_scanlines(&cinfo, &r, 1);
	}
	jpeg_finish_compress(&cinfo);
	jpeg_destroy_compress(&cinfo);
	// out and out_size are final only after jpeg_finish_compress. Destroying the compressor does
	// not free the memory destination's buffer, hence the copy and the free below.
	std::string s((const char*)out, out_size);
	std::free(out);
	return s;
}

// The offset of the first segment with the given marker byte (0xC0 for SOF0 ...), or npos.
size_t findSegment(const std::string& jpeg, unsigned char marker)
{
	// Skips the two-byte start-of-image marker, which has no length field.
	size_t pos = 2;
	while(pos + 4 <= jpeg.size() && (unsigned char)jpeg[pos] == 0xFF)
	{
		if((unsigned char)jpeg[pos + 1] == marker) return pos;
		// Compressed data follows the scan header, and it cannot be stepped through by segment
		// lengths.
		if((unsigned char)jpeg[pos + 1] == 0xDA) break; // start of scan
		// The big-endian length counts its own two bytes but not the marker's: a length of 16
		// moves on by 18.
		pos += 2 + (((unsigned char)jpeg[pos + 2] << 8) | (unsigned char)jpeg[pos + 3]);
	}
	return std::string::npos;
}

// Sets the frame header's sides.
std::string withSize(std::string jpeg, unsigned char sof_marker, int width, int height)
{
	const size_t sof = findSegment(jpeg, sof_marker);
	if(sof == std::string::npos) throw std::runtime_error("no SOF");
	// After the marker (2 bytes), the length (2) and the sample precision (1) come height and
	// width, each high byte first: 65500 is stored as 0xFF 0xDC. The scan data still belongs to
	// the small image, so these files suit only checks made before the pixels are read.
	jpeg[sof + 5] = (char)(height >> 8);
	jpeg[sof + 6] = (char)height;
	jpeg[sof + 7] = (char)(width >> 8);
	jpeg[sof + 8] = (char)width;
	return jpeg;
}

} // namespace

// Every Go test JPEG our decoder reads equals djpeg's output of the same library, byte for byte
// (truncated files included: both pad them the library's way).
TEST(JPEGDecoderTest, GoFilesEqualDjpeg)
{
	TempDir dir;
	int checked = 0;
	for(const std::string& name : dataFiles("go", ".jpeg"))
	{
		// CMYK files are refused by the decoder; RefusedComponentLayouts covers them.
		if(name.find("cmyk") != std::string::npos) continue;
		SCOPED_TRACE(name);
		const std::string pnm = dir.file(name + ".pnm");
		std::string output;
		const int rc = runTool({"djpeg", "-outfile", pnm, dataPath("go/" + name)}, output);
		ASSERT_TRUE(rc == 0 || rc == 2) << output; // 2: warnings (the truncated files)
		const PNMImage expected = readPNM(pnm);

		RefCountedPtr<Map2D> m = JPEGDecoder::decodeFile("", dataPath("go/" + name));
		ImageMapUInt8* map = dynamic_cast<ImageMapUInt8*>(m.getPointer());
		ASSERT_NE(map, nullptr);
		EXPECT_EQ(map->width, expected.width);
		EXPECT_EQ(map->height, expected.height);
		ASSERT_EQ(map->num_channels, expected.channels);
		EXPECT_EQ(map->num_channels, name.find("gray") != std::string::npos ? 1u : 3u);
		EXPECT_FLOAT_EQ(map->gamma, 2.2f);
		ASSERT_EQ(map->data.size(), expected.pixels.size());
		EXPECT_EQ(std::memcmp(map->data.data(), expected.pixels.data(), expected.pixels.size()), 0);
		++checked;
	}
	// Without this the test would pass even if no sample file had been found.
	EXPECT_GE(checked, 20);
}

TEST(JPEGDecoderTest, PixelStorageComesFromTheAllocator)
{
	RefCountedPtr<CountingAllocator> allocator = new CountingAllocator();
	{
		RefCountedPtr<Map2D> m = JPEGDecoder::decodeFile("", dataPath("go/video-001.jpeg"), allocator.getPointer());
		// Exactly one allocation: the pixel buffer is the only thing the decoder takes from this
		// allocator.
		EXPECT_EQ(allocator->allocations, 1);
		EXPECT_EQ(allocator->live, 1);
	}
	// The map died with the inner block and must have given its memory back.
	EXPECT_EQ(allocator->live, 0);
}

TEST(JPEGDecoderTest, RefusedComponentLayouts)
{
	const std::string cmyk = readRawFile(dataPath("go/video-001.cmyk.jpeg"));
	// The same file marked as YCCK in its Adobe segment (transform 2).
	std::string ycck = cmyk;
	const size_t adobe = findSegment(ycck, 0xEE);
	// The two checks make sure that the byte changed below is the transform field and not part of
	// some other segment.
	ASSERT_NE(adobe, std::string::npos);
	ASSERT_EQ(ycck.substr(adobe + 4, 5), "Adobe");
	// The data starts 4 bytes after the marker's offset; the transform follows the 5 letters of
	// the name, a 2-byte version and two 2-byte flag fields, so it is at 11.
	ycck[adobe + 4 + 11] = 2;

	const std::string cmyk_message = "JPEGDecoder: CMYK colour space not supported. (Little CMS support disabled)";
	EXPECT_EQ(decodeMessage(cmyk), cmyk_message);
	EXPECT_EQ(decodeMessage(ycck), cmyk_message);
	// The library itself reads two components, so this message comes from the decoder's own check.
	EXPECT_EQ(decodeMessage(makeJPEG(8, 8, 2, JCS_UNKNOWN, false)),
	          "Invalid num components 2: Only 1, 3 or 4 component JPEGs are currently supported.");
	// The library outputs every 4-component file as CMYK (without an Adobe segment too).
	EXPECT_EQ(decodeMessage(makeJPEG(8, 8, 4, JCS_UNKNOWN, false)), cmyk_message);
}

TEST(JPEGDecoderTest, SizeLimits)
{
	// The library refuses sides above 65500 itself; the pixel-count check is reachable.
	const std::string grey = makeJPEG(16, 16, 1, JCS_GRAYSCALE, false);
	// Both sides are within the library's limit; only their product, 134275000 pixels, is too
	// large.
	EXPECT_EQ(decodeMessage(withSize(grey, 0xC0, 65500, 2050)),
	          "invalid width and height (too many pixels): 65500, 2050");
	EXPECT_EQ(decodeMessage(withSize(grey, 0xC0, 65501, 16)),
	          "Error while processing JPEG file: Maximum supported image dimension is 65500 pixels");
	// A progressive image of that size would need its whole coefficient buffer: the memory cap
	// refuses it before anything large is allocated.
	const std::string progressive = makeJPEG(16, 16, 3, JCS_RGB, true);
	// Progressive files carry their size in an SOF2 segment, marker 0xC2, instead of SOF0.
	EXPECT_EQ(decodeMessage(withSize(progressive, 0xC2, 65500, 65500)),
	          "Error while processing JPEG file: Backing store not supported");
}

TEST(JPEGDecoderTest, GarbageAndEmptyInput)
{
	EXPECT_EQ(decodeMessage(""), "Error while processing JPEG file: Empty input file");
	// 0x47 and 0x49 are the letters G and I, the first two bytes of the input.
	EXPECT_EQ(decodeMessage("GIF89a not a jpeg"),
	          "Error while processing JPEG file: Not a JPEG file: starts with 0x47 0x49");
	const std::string good = readRawFile(dataPath("go/video-001.jpeg"));
	// rfind with position 0 tests for a prefix. The library's own text after it is left open.
	EXPECT_EQ(decodeMessage(good.substr(0, 100)).rfind("Error while processing JPEG file: ", 0), 0u);
}

TEST(JPEGDecoderTest, BufferLengthLimit)
{
	TempDir dir;
	// Sparse files: mapping them touches no page, and the length check comes before any read.
	auto message_for_size = [&](uint64_t size)
	{
		const std::string path = dir.file("sparse" + std::to_string(size));
		const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if(fd < 0 || ::ftruncate(fd, (off_t)size) != 0) throw std::runtime_error("sparse file");
		::close(fd);
		const std::string m = messageOf([&] { JPEGDecoder::decodeFile("", path); });
		std::filesystem::remove(path);
		return m;
	};
	// 2 to the power of 32 is the first length refused. One byte less goes on to the library,
	// which reads the hole in the file as zero bytes and rejects those instead.
	EXPECT_EQ(message_for_size(4294967296ull), "Buffer size too large");
	EXPECT_EQ(message_for_size(4294967295ull),
	          "Error while processing JPEG file: Not a JPEG file: starts with 0x00 0x00");
}

TEST(JPEGDecoderTest, FileErrorsAreImFormatExcep)
{
	TempDir dir;
	const std::string missing = dir.file("missing.jpg");
	try
	{
		// Caught by type rather than through messageOf, since the exception class is part of what
		// is tested.
		JPEGDecoder::decodeFile("", missing);
		FAIL() << "decoded a missing file";
	}
	catch(ImFormatExcep& e)
	{
		EXPECT_EQ(std::string(e.what()),
		          "Failed to open file '" + missing + "': " + PlatformUtils::systemErrorText(ENOENT));
	}
}

TEST(JPEGDecoderTest, WriteEmbedsTheProfileAndReadsBack)
{
	TempDir dir;
	for(size_t channels : {1u, 3u})
	{
		SCOPED_TRACE(channels);
		RefCountedPtr<ImageMapUInt8> image = image_test::makeMap<ImageMapUInt8>(
		    37, 21, channels, [](size_t x, size_t y, size_t c) { return (double)((x * 5 + y * 3 + c * 60) % 256); });
		const std::string path = dir.file("out" + std::to_string(channels) + ".jpg");
		JPEGDecoder::SaveOptions options;
		options.quality = 95;
		JPEGDecoder::write(*image, path, options);

		const std::string bytes = readRawFile(path);
		const size_t app2 = findSegment(bytes, 0xE2);
		ASSERT_NE(app2, std::string::npos);
		// The segment length is its own 2 bytes plus 606: a 12-byte identifier, the chunk number,
		// the chunk count and 592 bytes for the profile.
		ASSERT_EQ(((unsigned char)bytes[app2 + 2] << 8) | (unsigned char)bytes[app2 + 3], 2 + 606);
		// The length is given because the identifier ends in a zero byte, at which a plain C
		// string would stop.
		EXPECT_EQ(bytes.substr(app2 + 4, 12), std::string("ICC_PROFILE\0", 12));
		// Chunk 1 of 1: the profile fits into a single segment.
		EXPECT_EQ(bytes[app2 + 16], 1);
		EXPECT_EQ(bytes[app2 + 17], 1);
		EXPECT_EQ(bytes.substr(app2 + 18, srgb_profile_size),
		          std::string((const char*)srgb_profile, srgb_profile_size));
		const size_t sof = findSegment(bytes, 0xC0); // baseline
		ASSERT_NE(sof, std::string::npos);
		// The component count follows the precision, height and width in the frame header.
		EXPECT_EQ((size_t)bytes[sof + 9], channels);

		std::string output;
		// Exit code 0, not 2, so another decoder must read the written file without even a
		// warning.
		EXPECT_EQ(runTool({"djpeg", "-outfile", dir.file("check.pnm"), path}, output), 0) << output;
		const PNMImage reference = readPNM(dir.file("check.pnm"));
		EXPECT_EQ(reference.channels, channels);

		RefCountedPtr<ImageMapUInt8> back = decodeBytes(bytes);
		ASSERT_EQ(back->num_channels, channels);
		ASSERT_EQ(back->width, 37u);
		ASSERT_EQ(back->height, 21u);
		double total_error = 0;
		for(size_t i = 0; i < back->data.size(); ++i)
			total_error += std::abs((int)back->data[i] - (int)image->data[i]);
		// JPEG is lossy, so only the mean error per component is bounded, at 6 of 255 levels.
		EXPECT_LT(total_error / (double)back->data.size(), 6.0);
	}
}

// Only 1 and 3 channels can be written; a failed write leaves the old file and no temporary one.
TEST(JPEGDecoderTest, FailedWritesLeaveNoFile)
{
	TempDir dir;
	const std::string kept = dir.file("kept.jpg");
	// The loop writes once to a new path and once over this file, since a failure must leave the
	// directory unchanged in both cases.
	writeRawFile(kept, "old contents");
	for(size_t channels : {2u, 4u})
	{
		SCOPED_TRACE(channels);
		RefCountedPtr<ImageMapUInt8> image = image_test::makeRandomMap<ImageMapUInt8>(8, 8, channels, channels);
		const std::string path = dir.file("new.jpg");
		EXPECT_EQ(messageOf([&] { JPEGDecoder::write(*image, path, JPEGDecoder::SaveOptions()); }),
		          "Error while processing JPEG file: Bogus input colorspace");
		EXPECT_EQ(messageOf([&] { JPEGDecoder::write(*image, kept, JPEGDecoder::SaveOptions()); }),
		          "Error while processing JPEG file: Bogus input colorspace");
		EXPECT_EQ(sortedFileNames(dir.path), std::vector<std::string>{"kept.jpg"});
		EXPECT_EQ(readRawFile(kept), "old contents");
	}
	const std::string unopenable = dir.file("no/such/dir/x.jpg");
	RefCountedPtr<ImageMapUInt8> image = image_test::makeRandomMap<ImageMapUInt8>(8, 8, 3, 1);
	try
	{
		JPEGDecoder::write(*image, unopenable, JPEGDecoder::SaveOptions());
		FAIL() << "wrote to a missing directory";
	}
	catch(ImFormatExcep& e)
	{
		EXPECT_EQ(std::string(e.what()),
		          "Failed to open file '" + unopenable + "': " + PlatformUtils::systemErrorText(ENOENT));
	}
}

// The reduced decode picks the smallest M / 8 whose sides (rounded up) reach the wanted size, and
// its pixels are djpeg's at that scale, byte for byte; the size callback sees the full size.
TEST(JPEGDecoderTest, ReducedDecodeTakesTheSmallestCoveringScale)
{
	TempDir dir;
	struct Case
	{
		int width, height, components;
		bool progressive;
		unsigned int min_width, min_height;
		// Passed to djpeg to produce the expected pixels. For 801 x 601 wanting 500 x 100, 4/8
		// gives a width of 401, which is too small, and 5/8 gives 500.6 x 375.6, rounded up to 501
		// x 376.
		int scale; // M of M / 8
		size_t out_width, out_height;
	};
	const Case cases[] = {
	    {800, 600, 3, false, 100, 75, 1, 100, 75},   // exactly 1/8
	    {800, 600, 3, false, 101, 75, 2, 200, 150},  // one column more
	    {800, 600, 3, false, 100, 76, 2, 200, 150},  // one row more
	    {800, 600, 3, false, 0, 0, 1, 100, 75},      // nothing wanted: the smallest
	    {801, 601, 3, false, 101, 76, 1, 101, 76},   // odd sides round up
	    {801, 601, 3, false, 102, 76, 2, 201, 151},  // 200.25 x 150.25 rounded up
	    {800, 600, 3, false, 300, 225, 3, 300, 225}, // 3/8
	    {800, 600, 3, false, 301, 225, 4, 400, 300}, // just above 3/8
	    {800, 600, 3, false, 799, 600, 8, 800, 600}, // 7/8 is 700
	    {800, 600, 3, false, 2000, 1, 8, 800, 600},  // never enlarged
	    {5, 3, 3, false, 1, 1, 1, 1, 1},
	    {800, 600, 3, true, 101, 75, 2, 200, 150},
	    {801, 601, 3, true, 500, 100, 5, 501, 376},
	    {800, 600, 1, false, 100, 75, 1, 100, 75},
	    {801, 601, 1, true, 102, 1, 2, 201, 151},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " x " + std::to_string(c.components) +
		             (c.progressive ? " progressive" : "") + " wanting " + std::to_string(c.min_width) + " x " +
		             std::to_string(c.min_height));
		const std::string path = dir.file("in.jpg");
		writeRawFile(path, makeJPEG(c.width, c.height, c.components, c.components == 1 ? JCS_GRAYSCALE : JCS_RGB,
		                            c.progressive));
		unsigned int seen_width = 0, seen_height = 0;
		// The callback receives the size from the header and returns the least width and height
		// wanted; the scale is chosen from its answer.
		RefCountedPtr<Map2D> m = JPEGDecoder::decodeFileReduced(path,
		                                                        [&](unsigned int w, unsigned int h)
		                                                        {
			                                                        seen_width = w;
			                                                        seen_height = h;
			                                                        return std::make_pair(c.min_width, c.min_height);
		                                                        });
		EXPECT_EQ(seen_width, (unsigned int)c.width);
		EXPECT_EQ(seen_height, (unsigned int)c.height);
		ImageMapUInt8* map = dynamic_cast<ImageMapUInt8*>(m.getPointer());
		ASSERT_NE(map, nullptr);
		EXPECT_EQ(map->width, c.out_width);
		EXPECT_EQ(map->height, c.out_height);

		std::string output;
		const std::string pnm = dir.file("out.pnm");
		// Fatal, because out.pnm is reused and a failed run could leave the previous case's image
		// to be compared.
		ASSERT_EQ(runTool({"djpeg", "-scale", std::to_string(c.scale) + "/8", "-outfile", pnm, path}, output), 0)
		    << output;
		const PNMImage expected = readPNM(pnm);
		ASSERT_EQ(map->width, expected.width);
		ASSERT_EQ(map->height, expected.height);
		ASSERT_EQ(map->num_channels, expected.channels);
		ASSERT_EQ(map->data.size(), expected.pixels.size());
		EXPECT_EQ(std::memcmp(map->data.data(), expected.pixels.data(), expected.pixels.size()), 0);
	}
}

// What the full decode refuses, the reduced one refuses with the same message, whatever the scale:
// the limits apply to the full size.
TEST(JPEGDecoderTest, ReducedDecodeRefusesWhatTheFullDecodeRefuses)
{
	const std::string grey = makeJPEG(16, 16, 1, JCS_GRAYSCALE, false);
	const std::string good = readRawFile(dataPath("go/video-001.jpeg"));
	struct Case
	{
		std::string bytes;
		std::string message; // empty: the full decode's
	};
	const Case cases[] = {
	    {readRawFile(dataPath("go/video-001.cmyk.jpeg")), ""},
	    {makeJPEG(8, 8, 2, JCS_UNKNOWN, false), ""},
	    {makeJPEG(8, 8, 4, JCS_UNKNOWN, false), ""},
	    {withSize(grey, 0xC0, 65500, 2050), ""}, // 1/8 of it would pass the pixel limit
	    // The full decode runs into the library's memory cap first; the size check comes before it.
	    {withSize(makeJPEG(16, 16, 3, JCS_RGB, true), 0xC2, 65500, 65500),
	     "invalid width and height (too many pixels): 65500, 65500"},
	    {"", ""},
	    {"GIF89a not a jpeg", ""},
	    {good.substr(0, 100), ""},
	};
	// Asks for the smallest scale, at which a limit wrongly applied to the reduced size would let
	// the most through.
	const auto one_pixel = [](unsigned int, unsigned int) { return std::make_pair(1u, 1u); };
	for(const Case& c : cases)
	{
		const std::string full = decodeMessage(c.bytes);
		SCOPED_TRACE(full);
		// Confirms that the full decode really refuses the input; otherwise there would be no
		// message to compare with.
		EXPECT_NE(full, "<no exception>");
		try
		{
			JPEGDecoder::decodeReduced(c.bytes.data(), c.bytes.size(), one_pixel);
			// Not fatal, so the remaining cases still run.
			ADD_FAILURE() << "decoded";
		}
		catch(ImFormatExcep& e)
		{
			EXPECT_EQ(std::string(e.what()), c.message.empty() ? full : c.message);
		}
	}
	TempDir dir;
	const std::string missing = dir.file("missing.jpg");
	// A file that cannot be opened is reported as by decodeFile, before the callback matters.
	EXPECT_EQ(messageOf([&] { JPEGDecoder::decodeFileReduced(missing, one_pixel); }),
	          "Failed to open file '" + missing + "': " + PlatformUtils::systemErrorText(ENOENT));
}
