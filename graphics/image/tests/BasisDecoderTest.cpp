/*
 * Checks the Basis decoder against files encoded by the real tool. The suite's set-up writes
 * smooth TGA images, runs the tool on them once and keeps the encoded bytes in memory. Tests then
 * decode those bytes, or copies with chosen fields altered, and compare layout, pixels or error
 * text. The helpers decoded and errorOf pass a tool explicitly through decodeWithTool, while the
 * last two tests go through the tool settled at start-up.
 */
#include "graphics/image/BasisDecoder.h"
#include "graphics/image/BasisTool.h"
#include "graphics/image/CompressedImage.h"
#include "graphics/image/ImFormatExcep.h"

#include "graphics/image/tests/BasisTestSupport.h"
#include "graphics/image/tests/CodecTestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using codec_test::messageOfImFormatExcep;
using foundation_test::readRawFile;
using foundation_test::TempDir;
using foundation_test::writeRawFile;
using namespace basis_test;

namespace
{

constexpr double phases[3] = {0.0, 1.3, 2.6};

std::string toolPath()
{
	return BasisTool::defaultPath();
}

// Files made once with the real tool from smooth sources.
class BasisDecoderTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		dir = new TempDir();
		BasisTool tool(toolPath());
		ASSERT_TRUE(BasisDecoder::toolIsUsable(tool))
		    << "basisu 1.16 is needed at " << tool.path() << " (scripts/install-deps installs it)";
		// The 3- and 4-channel files of one index share their source image, so only the alpha
		// channel separates the rgb and rgba cases.
		for(int k = 0; k < 3; ++k)
		{
			writeTGA(dir->file("rgb" + std::to_string(k) + ".tga"), smoothImage(256, phases[k]), 3);
			writeTGA(dir->file("rgba" + std::to_string(k) + ".tga"), smoothImage(256, phases[k]), 4);
		}
		writeTGA(dir->file("small.tga"), smoothImage(16, 0), 3);
		// Inputs and output are named relative to the temporary folder, which is passed to the
		// run. The encoded file is read back at once and kept in files under its own name.
		auto make = [&](std::vector<std::string> args, const std::string& out)
		{
			args.insert(args.end(), {"-output_file", out});
			tool.run(args, dir->path);
			files[out] = readRawFile(dir->file(out));
		};
		// Levels box-filtered from the stored values, as the test's reference is.
		const std::vector<std::string> mips = {"-mipmap", "-mip_filter", "box", "-mip_linear"};
		auto with = [&](std::vector<std::string> more)
		{
			more.insert(more.begin(), mips.begin(), mips.end());
			return more;
		};
		make(with({"-file", "rgb0.tga"}), "rgb.basis");
		make(with({"-file", "rgba0.tga"}), "rgba.basis");
		make(with({"-tex_type", "2darray", "-file", "rgb0.tga", "-file", "rgb1.tga", "-file", "rgb2.tga"}),
		     "array.basis");
		make({"-uastc", "-file", "small.tga"}, "uastc.basis");
		std::vector<std::string> cube = {"-tex_type", "cubemap"};
		for(int f = 0; f < 6; ++f)
			cube.insert(cube.end(), {"-file", "small.tga"});
		make(cube, "cube.basis");
	}
	static void TearDownTestSuite()
	{
		delete dir;
		dir = nullptr;
	}

	static const std::string& file(const std::string& name) { return files.at(name); }

	static TempDir* dir;
	static std::map<std::string, std::string> files;
};

TempDir* BasisDecoderTest::dir = nullptr;
std::map<std::string, std::string> BasisDecoderTest::files;

RefCountedPtr<TextureData> decoded(const std::string& bytes, bool etc = false)
{
	BasisDecoder::Options options;
	options.etc_output = etc;
	RefCountedPtr<Map2D> map = BasisDecoder::decodeWithTool(BasisTool(toolPath()), bytes.data(), bytes.size(), options);
	// The cast doubles as a check on the returned type. The returned reference keeps the texture
	// data alive after the map is released.
	const CompressedImage* image = dynamic_cast<const CompressedImage*>(map.ptr());
	if(image == nullptr) throw std::runtime_error("not a CompressedImage");
	return image->texture_data;
}

std::string errorOf(const std::string& bytes, const BasisTool& tool = BasisTool(toolPath()))
{
	return messageOfImFormatExcep([&] { BasisDecoder::decodeWithTool(tool, bytes.data(), bytes.size()); });
}

// Reads n bytes, lowest first, by starting from the highest: the bytes 34 12 in hex give 0x1234.
// The cast to uint8_t keeps bytes above 0x7f from being sign-extended.
uint32_t getLE(const std::string& b, size_t at, int n)
{
	uint32_t x = 0;
	for(int i = n - 1; i >= 0; --i)
		x = (x << 8) | (uint8_t)b[at + i];
	return x;
}
void putLE(std::string& b, size_t at, uint32_t x, int n)
{
	for(int i = 0; i < n; ++i)
		b[at + i] = (char)((x >> (8 * i)) & 0xff);
}
// A header changed on purpose still passes its CRC, so that the later checks are reached.
void fixHeaderCRC(std::string& b)
{
	// The checksum sits in bytes 6 and 7 and covers bytes 8 to 76, so changes to bytes 2 to 5 need
	// no new one.
	putLE(b, 6, BasisDecoder::crc16(b.data() + 8, 77 - 8), 2);
}
size_t sliceRecord(const std::string& b, size_t s)
{
	// The header holds the slice table's position at byte 65, and records are 23 bytes long, so
	// record 9 starts 207 bytes into the table.
	return getLE(b, 65, 4) + 23 * s;
}

TEST_F(BasisDecoderTest, OutputFormatFollowsAlphaAndTheETCFlag)
{
	struct Case
	{
		const char* file;
		bool etc;
		int format;
		uint64_t block;
	};
	// Codes 16 and 17 are BC1 and BC3 in sRGB, 21 is ETC1 and 22 is ETC2 with alpha. Alpha doubles
	// the block from 8 to 16 bytes.
	const Case cases[] = {{"rgb.basis", false, 16, 8},
	                      {"rgba.basis", false, 17, 16},
	                      {"rgb.basis", true, 21, 8},
	                      {"rgba.basis", true, 22, 16}};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(std::string(c.file) + (c.etc ? " etc" : ""));
		RefCountedPtr<TextureData> tex = decoded(file(c.file), c.etc);
		EXPECT_EQ(tex->format, c.format);
		EXPECT_EQ(tex->width, 256u);
		EXPECT_EQ(tex->height, 256u);
		EXPECT_EQ(tex->num_images, 1u);
		EXPECT_EQ(tex->num_array_images, 0u);
		// Nine levels take 256 down to 1. The assertion stops the test before the loop would index
		// a shorter list.
		ASSERT_EQ(tex->level_offsets.size(), 9u);
		// Levels must lie back to back. For 8-byte blocks the counts 4096, 1024, 256, 64, 16, 4,
		// 1, 1 and 1 add up to 5463 blocks, so the buffer must hold 43704 bytes.
		uint64_t offset = 0;
		for(size_t i = 0; i < 9; ++i)
		{
			EXPECT_EQ(tex->level_offsets[i].offset, offset);
			EXPECT_EQ(tex->level_offsets[i].size, numBlocksForLevel(256, 256, i) * c.block);
			offset += tex->level_offsets[i].size;
		}
		EXPECT_EQ(tex->frames[0].mipmap_data.size(), offset);
	}
}

TEST_F(BasisDecoderTest, EveryLevelIsCloseToTheBoxFilteredSource)
{
	for(bool alpha : {false, true})
	{
		SCOPED_TRACE(alpha ? "BC3" : "BC1");
		RefCountedPtr<TextureData> tex = decoded(file(alpha ? "rgba.basis" : "rgb.basis"));
		// The reference starts at full size and is halved at the end of each round, so it matches
		// level i when compared.
		Rgba source = smoothImage(256, phases[0]);
		for(size_t i = 0; i < tex->level_offsets.size(); ++i)
		{
			const size_t side = std::max<size_t>(256 >> i, 1);
			const Rgba level =
			    decodeBC(tex->frames[0].mipmap_data.data() + tex->level_offsets[i].offset, side, side, alpha);
			const double db = psnr(level, source, alpha ? 4 : 3);
			EXPECT_GE(db, 30.0) << "level " << i;
			source = boxHalf(source);
		}
	}
}

TEST_F(BasisDecoderTest, ArrayImagesLieSideBySideInEveryLevel)
{
	RefCountedPtr<TextureData> tex = decoded(file("array.basis"));
	EXPECT_EQ(tex->format, 16);
	EXPECT_EQ(tex->num_images, 3u);
	EXPECT_EQ(tex->num_array_images, 3u);
	ASSERT_EQ(tex->level_offsets.size(), 9u);
	EXPECT_EQ(tex->level_offsets[0].size, 98304u);
	EXPECT_EQ(tex->level_offsets[1].offset, 98304u);
	std::vector<Rgba> sources;
	for(double p : phases)
		sources.push_back(smoothImage(256, p));
	for(size_t i = 0; i < 9; ++i)
	{
		const size_t side = std::max<size_t>(256 >> i, 1);
		const uint64_t image_size = tex->level_offsets[i].size / 3;
		for(size_t k = 0; k < 3; ++k)
		{
			// Image k of a level starts k thirds into it: image 2 of level 0 is at byte 65536.
			const Rgba im = decodeBC(tex->frames[0].mipmap_data.data() + tex->level_offsets[i].offset + k * image_size,
			                         side, side, false);
			EXPECT_GE(psnr(im, sources[k], 3), 30.0) << "level " << i << " image " << k;
			// Its own source, not a neighbour's (the two smallest levels are close to the mean).
			if(i < 7)
			{
				EXPECT_LT(psnr(im, sources[(k + 1) % 3], 3), 25.0) << "level " << i << " image " << k;
			}
		}
		for(Rgba& s : sources)
			s = boxHalf(s);
	}
}

TEST_F(BasisDecoderTest, RefusalsGiveTheirMessages)
{
	const std::string rgb = file("rgb.basis");
	const std::string array = file("array.basis");
	struct Case
	{
		const char* name;
		std::string base;
		std::function<void(std::string&)> change;
		std::string error;
	};
	// Changes under the header checksum call fixHeaderCRC so that the check behind it is reached;
	// the changed header byte leaves the checksum stale on purpose. Slice records go level by
	// level within an image: record 1 of rgb.basis is level 1, whose 128 pixels need 32 blocks
	// across, not 33, and record 9 of array.basis is level 0 of its second image. A size of 1 x 1
	// in record 0 allows one level where nine exist. The case "type before format" alters both
	// fields and so pins the order of the two checks.
	const Case cases[] = {
	    {"UASTC", file("uastc.basis"), [](std::string&) {}, "tex format must be cETC1S"},
	    {"cube map", file("cube.basis"), [](std::string&) {}, "invalid texture type"},
	    {"changed header byte", rgb, [](std::string& b) { b[30] ^= 1; }, "validate_header failed"},
	    {"signature", rgb, [](std::string& b) { b[0] = 'x'; }, "validate_header failed"},
	    {"version", rgb, [](std::string& b) { putLE(b, 2, 0x12, 2); }, "validate_header failed"},
	    {"header size", rgb, [](std::string& b) { putLE(b, 4, 78, 2); }, "validate_header failed"},
	    {"data size", rgb, [](std::string& b) { b.push_back('\0'); }, "validate_header failed"},
	    {"cut", rgb, [](std::string& b) { b.resize(b.size() - 1); }, "validate_header failed"},
	    {"header only", rgb, [](std::string& b) { b.resize(60); }, "validate_header failed"},
	    {"slice table outside", rgb, [](std::string& b) { putLE(b, 65, (uint32_t)b.size() - 30, 4), fixHeaderCRC(b); },
	     "validate_header failed"},
	    {"slice data outside", rgb, [](std::string& b) { putLE(b, sliceRecord(b, 0) + 17, (uint32_t)b.size(), 4); },
	     "validate_header failed"},
	    {"more images than slices", rgb, [](std::string& b) { putLE(b, 17, 10, 3), fixHeaderCRC(b); },
	     "validate_header failed"},
	    {"no images", rgb, [](std::string& b) { putLE(b, 17, 0, 3), fixHeaderCRC(b); }, "require num_images > 0"},
	    {"video", rgb, [](std::string& b) { b[23] = 3, fixHeaderCRC(b); }, "invalid texture type"},
	    {"type before format", rgb, [](std::string& b) { b[23] = 2, b[20] = 1, fixHeaderCRC(b); },
	     "invalid texture type"},
	    {"more levels than the size has", rgb,
	     [](std::string& b) { putLE(b, sliceRecord(b, 0) + 5, 1, 2), putLE(b, sliceRecord(b, 0) + 7, 1, 2); },
	     "Invalid number of mip levels: 9, max num: 1"},
	    {"level blocks", rgb, [](std::string& b) { putLE(b, sliceRecord(b, 1) + 9, 33, 2); },
	     "Unexpected level_info.m_total_blocks."},
	    {"array image sizes", array, [](std::string& b) { putLE(b, sliceRecord(b, 9) + 9, 32, 2); },
	     "all images must have same dimensions"},
	    {"changed slice data", rgb, [](std::string& b) { b[getLE(b, sliceRecord(b, 0) + 13, 4) + 40] ^= 0x55; },
	     "transcode_image_level failed."},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::string b = c.base;
		c.change(b);
		EXPECT_EQ(errorOf(b), c.error);
	}
}

// The entries of a folder, "." and ".." left out.
std::vector<std::string> entries(const std::string& path)
{
	std::vector<std::string> names;
	if(DIR* d = ::opendir(path.c_str()))
	{
		while(dirent* e = ::readdir(d))
			if(std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
		::closedir(d);
	}
	return names;
}

// Points $TMPDIR at a fresh folder for the decoder's working folders while it lives.
struct PrivateTmpDir
{
	PrivateTmpDir()
	{
		// The value is copied into saved before setenv, which may invalidate the pointer from
		// getenv. had_old keeps an unset variable apart from an empty one, so the destructor can
		// unset it again.
		const char* old = std::getenv("TMPDIR");
		had_old = old != nullptr;
		if(had_old) saved = old;
		::setenv("TMPDIR", tmp.path.c_str(), 1);
	}
	~PrivateTmpDir()
	{
		if(had_old)
			::setenv("TMPDIR", saved.c_str(), 1);
		else
			::unsetenv("TMPDIR");
	}
	// Declared as a member, so the folder exists when the constructor body names it and is
	// destroyed only after the destructor body has restored the variable.
	TempDir tmp;
	bool had_old;
	std::string saved;
};

TEST_F(BasisDecoderTest, AMissingOrHangingToolFailsAndLeavesNothingBehind)
{
	TempDir tools;
	// The process id makes the sleep argument particular to this run, so the process search does
	// not match another run's sleeper: id 1234 gives 30.012347, about 30 seconds.
	const std::string marker = "30.0" + std::to_string(::getpid()) + "7";
	const std::string sleeper = tools.file("sleeper");
	writeRawFile(sleeper, "#!/bin/sh\nsleep " + marker + "\n");
	::chmod(sleeper.c_str(), 0755);

	// Made after tools, so the script folder cannot lie in the watched folder and entries sees
	// only what the decoder leaves.
	PrivateTmpDir tmp;
	EXPECT_EQ(errorOf(file("rgb.basis"), BasisTool(tools.file("missing"))), "transcode_image_level failed.");
	EXPECT_TRUE(entries(tmp.tmp.path).empty());
	// The limit of 1.0 runs out long before the script's sleep ends.
	EXPECT_EQ(errorOf(file("rgb.basis"), BasisTool(sleeper, 1.0)), "transcode_image_level failed.");
	EXPECT_TRUE(entries(tmp.tmp.path).empty());
	// SIGKILL reaches the group at once but a loaded machine may take a moment to end the sleeper.
	bool gone = false;
	// Gives up after 20 seconds, less than the sleep itself, so a sleeper that simply ran to its
	// end does not pass as killed.
	for(const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	    !gone && std::chrono::steady_clock::now() < give_up;)
	{
		gone = !processWithArgumentExists("sleep " + marker);
		if(!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	EXPECT_TRUE(gone);
	// And a good decode leaves nothing either.
	EXPECT_EQ(decoded(file("rgb.basis"))->format, 16);
	EXPECT_TRUE(entries(tmp.tmp.path).empty());
}

TEST_F(BasisDecoderTest, OnlyVersionOneSixteenIsUsable)
{
	TempDir tools;
	const std::string old_tool = tools.file("old");
	// This script runs and exits normally, so it is the version text alone that gets it refused.
	writeRawFile(old_tool, "#!/bin/sh\necho 'Basis Universal GPU Texture Compressor v1.15'\n");
	::chmod(old_tool.c_str(), 0755);
	EXPECT_TRUE(BasisDecoder::toolIsUsable(BasisTool(toolPath())));
	EXPECT_FALSE(BasisDecoder::toolIsUsable(BasisTool(old_tool)));
	EXPECT_FALSE(BasisDecoder::toolIsUsable(BasisTool(tools.file("missing"))));
}

TEST_F(BasisDecoderTest, FileFormGoesThroughTheStartUpTool)
{
	// decodeFile takes no tool, unlike decodeWithTool, and uses the one settled at start-up.
	BasisDecoder::initTranscoder();
	const std::string path = std::string(MORLEVANT_SOURCE_DIR) + "/graphics/image/tests/data/rgba16.basis";
	RefCountedPtr<Map2D> map = BasisDecoder::decodeFile(path);
	EXPECT_EQ(map->getWidth(), 16u);
	EXPECT_TRUE(map->hasAlphaChannel());
	const CompressedImage* image = dynamic_cast<const CompressedImage*>(map.ptr());
	ASSERT_NE(image, nullptr);
	EXPECT_EQ(image->texture_data->format, 17);
	EXPECT_EQ(image->texture_data->level_offsets.size(), 5u);
	try
	{
		BasisDecoder::decodeFile(path + ".missing");
		ADD_FAILURE() << "no exception";
	}
	catch(ImFormatExcep& e)
	{
		EXPECT_NE(e.what().find("Failed to open file"), std::string::npos) << e.what();
	}
}

} // namespace

namespace
{

// In a fresh process (the start-up check runs once per process): with $MORLEVANT_BASISU naming no
// tool, every decode refuses with the tool's path.
TEST(BasisDecoderStartUpTest, AnUnusableToolMakesEveryDecodeFail)
{
	// The threadsafe style starts the test binary anew for the child instead of only forking, so a
	// start-up check already made by earlier tests is not inherited.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The child's exit code carries an exact comparison of the message, while the text sent to
	// stderr is matched as a pattern and shows the actual message on failure.
	EXPECT_EXIT(
	    {
		    ::setenv("MORLEVANT_BASISU", "/nonexistent/basisu", 1);
		    const std::string bytes =
		        readRawFile(std::string(MORLEVANT_SOURCE_DIR) + "/graphics/image/tests/data/rgb16.basis");
		    std::string message;
		    try
		    {
			    BasisDecoder::decode(bytes.data(), bytes.size());
		    }
		    catch(ImFormatExcep& e)
		    {
			    message = e.what();
		    }
		    std::fprintf(stderr, "message: %s\n", message.c_str());
		    std::exit(message == "Basis Universal tool not usable at '/nonexistent/basisu'" ? 0 : 1);
	    },
	    ::testing::ExitedWithCode(0), "message: Basis Universal tool not usable at '/nonexistent/basisu'");
}

} // namespace
