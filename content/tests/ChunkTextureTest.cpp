/*
 * Builds chunk array textures from real image files with the basisu program and checks them from
 * three sides: the console lines, the files left in the work folder, and the layers as decoded
 * again. Source images and the build's output go to separate temporary folders, so a listing of
 * the work folder shows just what a build leaves behind. The task manager and the real tool are
 * created on first use and shared by the tests that build with them. For the failure cases, shell
 * scripts stand in for the tool. The material table test builds no texture and compares single
 * entries with bytes put together by hand.
 */
#include "content/ChunkBuild.h"
#include "content/ChunkMesh.h"
#include "foundation/Exception.h"
#include "foundation/FileChecksum.h"
#include "foundation/TaskManager.h"
#include "foundation/tests/TempDir.h"
#include "graphics/image/BasisDecoder.h"
#include "graphics/image/BasisTool.h"
#include "graphics/image/CompressedImage.h"
#include "graphics/image/ImageMap.h"
#include "graphics/image/JPEGDecoder.h"
#include "graphics/image/PNGDecoder.h"
#include "graphics/image/TextureData.h"
#include "graphics/image/tests/BasisTestSupport.h"
#include "graphics/mesh/tests/MeshTestSupport.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "server/tests/support/ConsoleCapture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

using foundation_test::readRawFile;
using foundation_test::TempDir;
using foundation_test::writeRawFile;

namespace
{
// A function-local static, so the manager is created on the first call and outlives each context
// that points to it.
quelm::TaskManager& taskManager()
{
	static quelm::TaskManager manager("ChunkTextureTest task manager", 2);
	return manager;
}

// The contexts keep a bare pointer to this object, which its static lifetime keeps valid. The
// tests also call it directly, to decode an array and to run basisu's own checks on it.
const BasisTool& realTool()
{
	static const BasisTool tool(BasisTool::defaultPath(), CHUNK_BASISU_DEADLINE_S);
	return tool;
}

// Leaving out the tool gives the real one; passing nullptr gives a context without a tool, which
// one of the failure cases relies on.
ChunkBuildContext contextIn(const std::string& dir, const BasisTool* tool = &realTool())
{
	ChunkBuildContext ctx;
	ctx.task_manager = &taskManager();
	ctx.basis_tool = tool;
	ctx.work_dir = dir;
	return ctx;
}

std::string imageTestData(const std::string& name)
{
	return std::string(MORLEVANT_SOURCE_DIR) + "/graphics/image/tests/data/" + name;
}

// A width x height image of one colour with num_channels 8-bit channels.
void writeSolidPng(const std::string& path, size_t num_channels, std::vector<uint8_t> colour, size_t side = 37)
{
	// The image is side x side. The colour needs at least num_channels entries, since that many
	// are copied for each pixel. The default side of 37 differs from the 64 of a layer, so the
	// build has to scale the image.
	std::vector<uint8_t> px;
	for(size_t i = 0; i < side * side; ++i)
		px.insert(px.end(), colour.begin(), colour.begin() + (long)num_channels);
	PNGDecoder::write(px.data(), side, side, num_channels, 8, path);
}

// Needs python3 with Pillow. The first frame is red and the second blue, so a layer made from the
// wrong frame misses the expected colour by far. The ASSERT leaves just this helper; the calling
// test is marked as failed but goes on.
void writeTwoFrameGif(const std::string& path)
{
	std::string out;
	const int rc = NetTest::runProgram(
	    {"/usr/bin/python3", "-c",
	     "import sys\nfrom PIL import Image\n"
	     "a = Image.new('RGB', (40, 30), (220, 30, 30)); b = Image.new('RGB', (40, 30), (30, 30, 220))\n"
	     "a.save(sys.argv[1], save_all=True, append_images=[b], duration=100, loop=0)\n",
	     path},
	    60, out);
	ASSERT_EQ(rc, 0) << out;
}

// Keeps the console's order. A line is added once for each prefix it matches, so no prefix in the
// list should be the start of another.
std::vector<std::string> linesStarting(ConsoleCapture& console, const std::vector<std::string>& prefixes)
{
	std::vector<std::string> out;
	for(const std::string& line : console.lines())
		for(const std::string& p : prefixes)
			if(line.rfind(p, 0) == 0) out.push_back(line);
	return out;
}

// An empty result means that nothing was thrown, so comparing with a message also catches a
// missing error. Exceptions of other types pass through and fail the test.
std::string errorOf(const std::function<void()>& f)
{
	try
	{
		f();
	}
	catch(quelm::Exception& e)
	{
		return e.what();
	}
	return "";
}

// The mean colour of level 0 of every layer, through the project's decoder (BC1 blocks).
std::vector<std::array<double, 3>> layerColours(const std::string& basis_path)
{
	const std::string bytes = readRawFile(basis_path);
	const RefCountedPtr<Map2D> map = BasisDecoder::decodeWithTool(realTool(), bytes.data(), bytes.size());
	const CompressedImage* image = dynamic_cast<const CompressedImage*>(map.ptr());
	if(image == nullptr) throw std::runtime_error("not a CompressedImage");
	const TextureData& t = *image->texture_data;
	std::vector<std::array<double, 3>> out;
	// BC1 stores 4 x 4 pixels in 8 bytes, so a 64 x 64 layer has 16 x 16 blocks and takes 2048
	// bytes. The layers of a level follow each other: layer 2 starts 4096 bytes after the level's
	// offset.
	const size_t layer_bytes = 16 * 16 * 8;
	for(uint64_t k = 0; k < t.num_array_images; ++k)
	{
		const basis_test::Rgba px = basis_test::decodeBC(
		    t.frames[0].mipmap_data.data() + t.level_offsets[0].offset + k * layer_bytes, 64, 64, false);
		std::array<double, 3> mean = {0, 0, 0};
		// Each of the 4096 pixels adds its share, so the sum is already the mean. Averaging evens
		// out the differences between single pixels that block compression brings.
		for(size_t i = 0; i < 64 * 64; ++i)
			for(int c = 0; c < 3; ++c)
				mean[c] += px.px[i * 4 + c] / 4096.0;
		out.push_back(mean);
	}
	return out;
}
} // namespace

// Every kind of texture in one array, in order: the loadable ones get consecutive layers with
// their colour (alpha dropped, grey repeated), the others only a log line.
TEST(ChunkTextureTest, LayersAreMadeFromEveryLoadableTextureInOrder)
{
	TempDir src, work;
	// The files are written when make is called further down, not while the table is set up. The
	// lambdas hold src by reference, so it has to outlive the table.
	struct Case
	{
		const char* name;
		std::function<std::string()> make; // returns the path
		std::vector<int> colour;           // empty: no layer
		std::string error;                 // the message after "Error while loading image: "
	};
	const std::vector<Case> cases = {
	    {"RGBA loses its alpha",
	     [&]
	     {
		     // With alpha 0, multiplying the colour by alpha would give black; expecting the full
		     // colour shows that alpha is dropped and not applied.
		     writeSolidPng(src.file("rgba.png"), 4, {200, 40, 30, 0});
		     return src.file("rgba.png");
	     },
	     {200, 40, 30},
	     ""},
	    {"unreadable 16-bit PNG",
	     [&]
	     {
		     std::vector<uint16_t> px(16 * 16 * 3, 30000);
		     PNGDecoder::write(px.data(), 16, 16, 3, 16, src.file("rgb16.png"));
		     return src.file("rgb16.png");
	     },
	     {},
	     "Unhandled texture type."},
	    {"grey becomes three equal channels",
	     [&]
	     {
		     writeSolidPng(src.file("grey.png"), 1, {120});
		     return src.file("grey.png");
	     },
	     {120, 120, 120},
	     ""},
	    {"grey and alpha",
	     [&]
	     {
		     // The two channel values differ, so an alpha taken for a colour channel would show up
		     // as 10 instead of 80.
		     writeSolidPng(src.file("ga.png"), 2, {80, 10});
		     return src.file("ga.png");
	     },
	     {80, 80, 80},
	     ""},
	    {"EXR", [] { return imageTestData("blender/basic_1.exr"); }, {}, "Unhandled texture type."},
	    {"JPEG",
	     [&]
	     {
		     // Not square, unlike a layer, but a solid colour survives the scaling. JPEG's own
		     // loss has to fit in the tolerance of the colour check at the end.
		     RefCountedPtr<ImageMapUInt8> m = new ImageMapUInt8(50, 20, 3);
		     for(size_t i = 0; i < m->data.size(); i += 3)
		     {
			     m->data[i] = 60;
			     m->data[i + 1] = 90;
			     m->data[i + 2] = 220;
		     }
		     JPEGDecoder::write(*m, src.file("blue.jpg"), JPEGDecoder::SaveOptions());
		     return src.file("blue.jpg");
	     },
	     {60, 90, 220},
	     ""},
	    {"block-compressed KTX", [] { return imageTestData("ktx_bc1_256.ktx"); }, {}, "Unhandled texture type."},
	    {"animated GIF gives its first frame",
	     [&]
	     {
		     writeTwoFrameGif(src.file("anim.gif"));
		     return src.file("anim.gif");
	     },
	     {220, 30, 30},
	     ""},
	    {"upper-case GIF extension",
	     [&]
	     {
		     writeTwoFrameGif(src.file("ANIM2.GIF"));
		     return src.file("ANIM2.GIF");
	     },
	     {220, 30, 30},
	     ""},
	    {"missing file", [&] { return src.file("missing.png"); }, {}, "?"},
	    {"no image extension",
	     [&]
	     {
		     writeRawFile(src.file("notes.txt"), "hello");
		     return src.file("notes.txt");
	     },
	     {},
	     "Unhandled image format ('txt')"},
	};
	// The order of the paths decides the layer numbers and the order of the log lines, so it must
	// stay that of the cases.
	std::vector<std::string> paths;
	for(const Case& c : cases)
		paths.push_back(c.make());

	std::map<std::string, int32_t> path_to_layer;
	std::string texture_path;
	uint64_t checksum = 0;
	std::vector<std::string> lines;
	{
		// The inner block ends the capture before the checks start, so the lines must be picked
		// out while the console object still exists.
		ConsoleCapture console;
		buildChunkArrayTexture(paths, -3, 4, contextIn(work.path), path_to_layer, texture_path, checksum);
		lines =
		    linesStarting(console, {"Loading '", "Error while loading image: ", "Basisu compression", "Not writing"});
	}
	// An ASSERT, because the checks after it open this file. Both chunk coordinates, the negative
	// one included, appear in the name.
	ASSERT_EQ(texture_path, work.file("chunk_array_texture_-3_4.basis"));
	EXPECT_EQ(checksum, computeFileChecksum(texture_path));
	// Only the array stays in the work folder: the layer files are gone.
	std::vector<std::string> left;
	for(const auto& e : std::filesystem::directory_iterator(work.path))
		left.push_back(e.path().filename().string());
	EXPECT_EQ(left, std::vector<std::string>{"chunk_array_texture_-3_4.basis"});

	std::map<std::string, int32_t> expected_layers;
	std::vector<std::array<double, 3>> expected_colours;
	// Walks through the log in step with the cases: one line for a texture that loads, two for one
	// that fails. With 11 cases, 5 of them failing, the compression line is expected at index 16.
	size_t line = 0;
	for(size_t i = 0; i < cases.size(); ++i)
	{
		const Case& c = cases[i];
		SCOPED_TRACE(c.name);
		ASSERT_LT(line, lines.size());
		EXPECT_EQ(lines[line++], "Loading '" + paths[i] + "'...");
		if(c.colour.empty())
		{
			ASSERT_LT(line, lines.size());
			const std::string prefix = "Error while loading image: ";
			// The text for a missing file is left open, so just the prefix is compared.
			if(c.error == "?")
				EXPECT_EQ(lines[line].rfind(prefix, 0), 0u) << lines[line];
			else
				EXPECT_EQ(lines[line], prefix + c.error);
			++line;
			continue;
		}
		// Failed textures use up no layer number. The grey image is third in the list but gets
		// layer 1, because the 16-bit PNG before it failed; the JPEG, sixth in the list, gets
		// layer 3.
		expected_layers[paths[i]] = (int32_t)expected_colours.size();
		expected_colours.push_back({(double)c.colour[0], (double)c.colour[1], (double)c.colour[2]});
	}
	ASSERT_LT(line, lines.size());
	// The time differs from run to run, so only the text around it is compared.
	EXPECT_EQ(lines[line].rfind("Basisu compression and writing of file to '" + texture_path + "' took ", 0), 0u);
	EXPECT_EQ(lines[line].substr(lines[line].size() - 2), " s");
	// Comparing whole maps also proves that the failed paths have no entry.
	EXPECT_EQ(path_to_layer, expected_layers);

	// The file as basisu itself and our decoder see it: a 2D array of 64 x 64 layers, 7 levels each.
	const std::string info_log = realTool().run({"-info", texture_path}, work.path);
	EXPECT_NE(info_log.find("Texture type: 2D array"), std::string::npos) << info_log;
	EXPECT_NE(info_log.find("Texture format: ETC1S"), std::string::npos) << info_log;
	EXPECT_NE(info_log.find("Total images: " + std::to_string(expected_colours.size()) + "\n"), std::string::npos);
	// One 7 per layer, so this text has to change when a loadable case is added or removed. Seven
	// levels are the full chain from 64 down to 1: 64, 32, 16, 8, 4, 2, 1.
	EXPECT_NE(info_log.find("Per-image mipmap levels: 7 7 7 7 7 7 \n"), std::string::npos) << info_log;
	const std::string validate_log = realTool().run({"-validate", texture_path}, work.path);
	EXPECT_EQ(validate_log.substr(validate_log.size() - 8), "Success\n");
	const std::string bytes = readRawFile(texture_path);
	const BasisDecoder::Header header = BasisDecoder::validateHeader(bytes.data(), bytes.size());
	// The type and format read by our own parser must agree with the 2D array and ETC1S that
	// basisu reported above.
	EXPECT_EQ(header.tex_type, 1u);
	EXPECT_EQ(header.tex_format, 0u);
	EXPECT_FALSE(header.has_alpha);
	ASSERT_EQ(header.levels.size(), expected_colours.size());
	for(const auto& image_levels : header.levels)
	{
		ASSERT_EQ(image_levels.size(), 7u);
		for(uint32_t level = 0; level < 7; ++level)
		{
			EXPECT_EQ(image_levels[level].width, 64u >> level);
			EXPECT_EQ(image_levels[level].height, 64u >> level);
		}
	}
	const std::vector<std::array<double, 3>> colours = layerColours(texture_path);
	ASSERT_EQ(colours.size(), expected_colours.size());
	// ETC1S and the BC1 blocks it is decoded to are both lossy, hence a tolerance of 12 out of 255
	// instead of equal values.
	for(size_t k = 0; k < colours.size(); ++k)
		for(int c = 0; c < 3; ++c)
			EXPECT_NEAR(colours[k][c], expected_colours[k][c], 12) << "layer " << k << " channel " << c;
}

// All runs use the same folder and coordinates, so the second and third find the previous array
// under the name they write to. Neither that file nor the work done in parallel may change the
// result.
TEST(ChunkTextureTest, TheSameLayersGiveTheSameFileByteForByte)
{
	TempDir src, work;
	RefCountedPtr<ImageMapUInt8> m = new ImageMapUInt8(100, 80, 3);
	// A row has 100 * 3 = 300 bytes, so i / 300 is the row number. Mixing it in makes the rows
	// differ and gives the compressor detail to work on, where a solid colour would hide small
	// differences between runs.
	for(size_t i = 0; i < m->data.size(); ++i)
		m->data[i] = (uint8_t)((i * 37) ^ (i / 300));
	PNGDecoder::writeImageMap(*m, src.file("a.png"));
	writeSolidPng(src.file("b.png"), 4, {10, 200, 100, 255});
	const std::vector<std::string> paths = {src.file("a.png"), src.file("b.png")};
	std::string first;
	uint64_t first_checksum = 0;
	for(int run = 0; run < 3; ++run)
	{
		std::map<std::string, int32_t> path_to_layer;
		std::string path;
		uint64_t checksum = 0;
		buildChunkArrayTexture(paths, 1, 2, contextIn(work.path), path_to_layer, path, checksum);
		ASSERT_FALSE(path.empty());
		if(run == 0)
		{
			first = readRawFile(path);
			first_checksum = checksum;
			continue;
		}
		EXPECT_EQ(readRawFile(path), first) << "run " << run;
		EXPECT_EQ(checksum, first_checksum);
	}
}

TEST(ChunkTextureTest, NoLoadableTextureWritesNoFile)
{
	TempDir work;
	// First no paths at all, then two that both fail to load. Both must end in the same message,
	// with no file written.
	for(const std::vector<std::string>& paths :
	    std::vector<std::vector<std::string>>{{}, {work.file("missing.png"), imageTestData("blender/basic_1.exr")}})
	{
		std::map<std::string, int32_t> path_to_layer;
		std::string path;
		uint64_t checksum = 7;
		std::vector<std::string> lines;
		{
			ConsoleCapture console;
			buildChunkArrayTexture(paths, 0, 0, contextIn(work.path), path_to_layer, path, checksum);
			lines = linesStarting(console, {"Not writing"});
		}
		EXPECT_EQ(lines, std::vector<std::string>{"Not writing texture array, no textures to process."});
		EXPECT_EQ(path, "");
		EXPECT_TRUE(path_to_layer.empty());
		EXPECT_TRUE(std::filesystem::is_empty(work.path));
	}
}

// A tool that does not start or answers as another program cannot create the compressor; one that
// fails, or ends well without writing the file, fails the compression. Both leave the folder clean.
TEST(ChunkTextureTest, AFailingToolFailsTheTexture)
{
	TempDir src, tools;
	writeSolidPng(src.file("a.png"), 3, {1, 2, 3});
	// Writes an executable shell script and returns its path. Without the chmod the script could
	// not be started, and each case would fail as a missing program does.
	const auto script = [&](const std::string& name, const std::string& body)
	{
		writeRawFile(tools.file(name), "#!/bin/sh\n" + body);
		::chmod(tools.file(name).c_str(), 0755);
		return tools.file(name);
	};
	// Answers the version query as the real tool does, so the compressor is created and the
	// failure comes later. Calls with other arguments fall through to the lines added after it.
	const std::string version_then = "if [ \"$1\" = -version ]; then echo 'Basis Universal GPU Texture Compressor "
	                                 "v1.16.3'; exit 0; fi\n";
	struct Case
	{
		const char* name;
		std::string tool; // empty: no tool at all
		std::string error;
		bool earlier_file = false; // an earlier build's array lies in the folder
	};
	// The scripts are written while this table is set up. In the last one $$ is the shell's own
	// process id, so the script ends by a signal and not with an exit code.
	const std::vector<Case> cases = {
	    {"no tool", "", "Failed to create basisCompressor"},
	    {"a missing program", tools.file("missing"), "Failed to create basisCompressor"},
	    {"another program", script("other", "echo hello\n"), "Failed to create basisCompressor"},
	    {"exits with 1", script("fails", version_then + "exit 1\n"), "basisCompressor.process() failed."},
	    {"writes nothing", script("lazy", version_then + "exit 0\n"), "basisCompressor.process() failed.", true},
	    {"killed by a signal", script("crashes", version_then + "kill -9 $$\n"), "basisCompressor.process() failed."},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		TempDir work;
		// A tool that reports success but writes nothing must not pass because an older array has
		// the expected name. The listing below also requires the old file to be gone after the
		// failure.
		if(c.earlier_file) writeRawFile(work.file("chunk_array_texture_0_0.basis"), "an earlier array");
		// For the case without a tool this object is created but not used: the context gets
		// nullptr instead.
		const BasisTool tool(c.tool.empty() ? "/nonexistent" : c.tool, 60);
		std::map<std::string, int32_t> path_to_layer;
		std::string path;
		uint64_t checksum = 0;
		EXPECT_EQ(errorOf(
		              [&]
		              {
			              buildChunkArrayTexture({src.file("a.png")}, 0, 0,
			                                     contextIn(work.path, c.tool.empty() ? nullptr : &tool), path_to_layer,
			                                     path, checksum);
		              }),
		          c.error);
		// A failed build must not hand out a path, or the caller could take it for a finished
		// texture.
		EXPECT_EQ(path, "");
		std::vector<std::string> left;
		for(const auto& e : std::filesystem::directory_iterator(work.path))
			left.push_back(e.path().filename().string());
		EXPECT_TRUE(left.empty());
	}
}

// Entries written by hand, byte for byte: matrix elements 0, 2, 1, 3; the colour clamped and made
// linear; the layer flag and the layer as a float.
TEST(ChunkTextureTest, MaterialTableEntriesAreLaidOutByteForByte)
{
	// The four matrix values and the other factors all differ, so two swapped fields change the
	// bytes. With 1, 2, 3, 4 in the material, the entry must start with 1, 3, 2, 4.
	const auto material = [](const std::string& tex, float r, float g, float b)
	{
		ChunkObjectMaterial m = defaultChunkObjectMaterial();
		m.colour_tex_path = tex;
		m.tex_matrix[0] = 1;
		m.tex_matrix[1] = 2;
		m.tex_matrix[2] = 3;
		m.tex_matrix[3] = 4;
		m.emission_lum_flux_or_lum = 5;
		m.roughness = 0.25f;
		m.metallic_fraction = 0.75f;
		m.colour_rgb[0] = r;
		m.colour_rgb[1] = g;
		m.colour_rgb[2] = b;
		return m;
	};
	const float nan_f = std::numeric_limits<float>::quiet_NaN();
	// ((0.5 + 0.055) / 1.055)^2.4 = 0.2140411405 rounded to the nearest float (bits 0x3E5B2D9A).
	const float srgb_half = 0x1.b65b34p-3f;
	struct Case
	{
		const char* name;
		ChunkObjectMaterial mat;
		float linear[3];
		uint32_t flags;
		float layer;
	};
	const std::map<std::string, int32_t> layers = {{"a.png", 2}, {"b.png", 0}};
	// The colours 2 and -1 are clamped to 1 and 0, and NaN becomes 0. The cases b.png and c.png
	// both store layer 0; the flag alone tells a real layer 0 from a texture that is not in the
	// map.
	const std::vector<Case> cases = {
	    {"textured, colour out of range", material("a.png", 2, -1, 0.5f), {1, 0, srgb_half}, 0x40000000, 2},
	    {"layer 0", material("b.png", 1, 1, 1), {1, 1, 1}, 0x40000000, 0},
	    {"a texture without a layer", material("c.png", 0, 0, 0), {0, 0, 0}, 0, 0},
	    {"no texture", material("", 0.5f, 0.5f, 0.5f), {srgb_half, srgb_half, srgb_half}, 0, 0},
	    {"NaN colour", material("", nan_f, 0, 1), {0, 0, 1}, 0, 0},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		mesh_test::ByteWriter w;
		w.f32(1).f32(3).f32(2).f32(4).f32(5).f32(0.25f).f32(0.75f);
		w.f32(c.linear[0]).f32(c.linear[1]).f32(c.linear[2]).u32(c.flags).f32(c.layer);
		const ChunkMatInfo info = makeChunkMatInfo(c.mat, layers);
		// Twelve fields of 4 bytes make 48. The size is checked first, so padding or an added
		// field in the struct stops the test here.
		ASSERT_EQ(w.bytes.size(), sizeof(info));
		std::vector<uint8_t> got(sizeof(info));
		std::memcpy(got.data(), &info, sizeof(info));
		// Comparing bytes is stricter than comparing floats: a clamped -1 that came out as -0
		// would equal 0 as a float but fails here.
		EXPECT_EQ(got, w.bytes);
	}
}
