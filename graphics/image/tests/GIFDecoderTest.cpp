/*
 * Checks decoding of GIFs to a first-frame map and to a sequence of whole canvases, and the
 * writing of downscaled copies. Fixtures are made in code: patternFrame fills rasters with
 * indices, makeGif encodes them through giflib, and gifsicle joins them into animations or reports
 * what a written copy contains. The tests compute each expected colour again from the index
 * formula and the palette, so a wrong offset, row order or palette shows as a wrong colour. Tests
 * that edit bytes rely on makeGif's layout: 13 bytes of signature and screen descriptor, then 12
 * bytes of palette for four colours.
 */
#include "graphics/image/GIFDecoder.h"
#include "foundation/BufferViewInStream.h"
#include "graphics/image/ImFormatExcep.h"
#include "graphics/image/tests/CodecTestSupport.h"

#include <gtest/gtest.h>

#include <gif_lib.h>
#include <optional>
#include <stb/stb_image.h>

using namespace codec_test;

namespace
{

// Four entries, one for each index patternFrame can produce. None is the black, pure green or pure
// blue that the tests expect where no palette colour is drawn, so the two cases cannot be
// confused.
const std::vector<GifColorType> test_palette = {{255, 0, 0}, {0, 128, 0}, {0, 0, 200}, {10, 20, 30}};

struct Frame
{
	int left = 0, top = 0, width = 0, height = 0;
	// One palette index per pixel, rows from top to bottom. This holds for interlaced frames too;
	// makeGif reorders the rows when it writes them.
	std::vector<uint8_t> raster;
	// Unset means that no control block is written at all, which is a different file from one with
	// a block whose delay is 0.
	std::optional<GraphicsControlBlock> gcb;
	bool interlace = false;
	std::vector<GifColorType> local_palette; // none when empty
};

// Index (x + y + shift) % 4: every frame of the fixtures has its own pattern.
Frame patternFrame(int width, int height, int shift, int left = 0, int top = 0)
{
	Frame f;
	f.left = left;
	f.top = top;
	f.width = width;
	f.height = height;
	for(int y = 0; y < height; ++y)
		for(int x = 0; x < width; ++x)
			f.raster.push_back((uint8_t)((x + y + shift) % 4));
	return f;
}

// giflib's write callback. UserData is the string passed to EGifOpen, and returning fewer than n
// bytes would count as a write error.
int appendToString(GifFileType* gif, const GifByteType* bytes, int n)
{
	static_cast<std::string*>(gif->UserData)->append((const char*)bytes, (size_t)n);
	return n;
}

// A GIF written with giflib directly; no global palette when palette is null.
std::string makeGif(int screen_w, int screen_h, const std::vector<GifColorType>* palette,
                    const std::vector<Frame>& frames)
{
	std::string out;
	int error = 0;
	GifFileType* gif = EGifOpen(&out, appendToString, &error);
	ColorMapObject* map = palette ? GifMakeMapObject((int)palette->size(), palette->data()) : nullptr;
	// Selects GIF89a, the version that has control blocks. It must come before the screen
	// descriptor, since the signature is written along with that.
	EGifSetGifVersion(gif, true);
	// From here `ok` collects the results: after the first failure the remaining writes are
	// skipped, but the clean-up still runs.
	bool ok = EGifPutScreenDesc(gif, screen_w, screen_h, 8, 0, map) == GIF_OK;
	for(const Frame& f : frames)
	{
		// A control block applies to the image that follows it, so it goes out before the
		// descriptor.
		if(f.gcb)
		{
			GifByteType ext[4];
			const size_t n = EGifGCBToExtension(&*f.gcb, ext);
			ok = ok && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, (int)n, ext) == GIF_OK;
		}
		// giflib loses its copy of the previous frame's local palette when this one has none.
		if(gif->Image.ColorMap != nullptr)
		{
			GifFreeMapObject(gif->Image.ColorMap);
			gif->Image.ColorMap = nullptr;
		}
		ColorMapObject* local =
		    f.local_palette.empty() ? nullptr : GifMakeMapObject((int)f.local_palette.size(), f.local_palette.data());
		ok = ok && EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlace, local) == GIF_OK;
		if(local) GifFreeMapObject(local);
		// EGifPutLine takes a mutable pointer, so it gets a copy and the caller's frame stays as
		// it was.
		std::vector<uint8_t> raster = f.raster;
		if(f.interlace)
		{
			// giflib only sets the interlace flag; the rows must be handed over in the order of
			// the four passes. A frame of 3 rows is sent as 0, 2, 1: pass two, which starts at row
			// 4, has none.
			static const int offsets[4] = {0, 4, 2, 1}, steps[4] = {8, 8, 4, 2};
			for(int pass = 0; pass < 4; ++pass)
				for(int y = offsets[pass]; y < f.height; y += steps[pass])
					ok = ok && EGifPutLine(gif, raster.data() + (size_t)y * f.width, f.width) == GIF_OK;
		}
		else
			ok = ok && EGifPutLine(gif, raster.data(), (int)raster.size()) == GIF_OK;
	}
	// The close stands left of the && so that it runs even after a failed write; otherwise the
	// encoder would leak.
	ok = EGifCloseFile(gif, &error) == GIF_OK && ok;
	if(map) GifFreeMapObject(map);
	if(!ok) throw std::runtime_error("giflib could not write the fixture");
	return out;
}

// The delay is in hundredths of a second. Disposal 1 keeps the frame, 2 clears its area, 3
// restores what was there before it, and 0 leaves the choice open.
GraphicsControlBlock gcb(int disposal, int delay, int transparent = NO_TRANSPARENT_COLOR)
{
	GraphicsControlBlock g{};
	g.DisposalMode = disposal;
	g.DelayTime = delay;
	g.TransparentColor = transparent;
	return g;
}

std::string firstFrameMessage(const std::string& gif)
{
	return messageOfImFormatExcep([&] { decodeGifBuffer(gif.data(), gif.size()); });
}

std::string sequenceMessage(const std::string& gif)
{
	return messageOfImFormatExcep([&] { decodeGifSequenceBuffer(gif.data(), gif.size()); });
}

std::vector<uint8_t> rgb(const GifColorType& c)
{
	return {c.Red, c.Green, c.Blue};
}

std::vector<uint8_t> pixelOf(const ImageMapUInt8& map, size_t x, size_t y)
{
	const unsigned char* p = map.getPixel(x, y);
	return {p[0], p[1], p[2]};
}

// The gifsicle runs of the fixtures (also in data/README.md).
std::string gifsicle(const TempDir& dir, std::vector<std::string> args)
{
	// The name depends only on the number of arguments, so a second run with as many arguments in
	// the same directory overwrites the first. The bytes are read back before returning, so
	// earlier results are not affected.
	const std::string out = dir.file("out" + std::to_string(args.size()) + ".gif");
	args.insert(args.begin(), "gifsicle");
	args.push_back("-o");
	args.push_back(out);
	std::string output;
	// The tool's own output goes into the exception, so a failed run explains itself in the test
	// log.
	if(runTool(args, output) != 0) throw std::runtime_error("gifsicle failed: " + output);
	return readRawFile(out);
}

} // namespace

// Go's GIFs: our first frame equals stb_image's first frame (opaque everywhere it is opaque).
TEST(GIFDecoderTest, GoFirstFramesEqualStbImage)
{
	for(const std::string& name : dataFiles("go", ".gif"))
	{
		SCOPED_TRACE(name);
		const std::string bytes = readRawFile(dataPath("go/" + name));
		RefCountedPtr<Map2D> m = decodeGifFile(dataPath("go/" + name));
		const ImageMapUInt8& map = dynamic_cast<const ImageMapUInt8&>(*m);
		ASSERT_EQ(map.num_channels, 3u);
		EXPECT_FLOAT_EQ(map.gamma, 2.2f);
		int w = 0, h = 0, n = 0;
		// Four channels are requested for the alpha, which tells the pixels the first frame drew
		// from those it left open.
		stbi_uc* px = stbi_load_from_memory((const stbi_uc*)bytes.data(), (int)bytes.size(), &w, &h, &n, 4);
		if(name == "triangle-001.gif")
		{
			// stb_image refuses this file (its first code is not a clear code); giflib reads it.
			EXPECT_EQ(px, nullptr);
			EXPECT_EQ(map.width, 256u);
			EXPECT_EQ(map.height, 128u);
			continue;
		}
		ASSERT_NE(px, nullptr);
		ASSERT_EQ(map.width, (size_t)w);
		ASSERT_EQ(map.height, (size_t)h);
		size_t compared = 0;
		for(size_t i = 0; i < (size_t)w * h; ++i)
		{
			if(px[i * 4 + 3] != 255) continue;
			ASSERT_EQ(std::vector<uint8_t>(px + i * 4, px + i * 4 + 3),
			          std::vector<uint8_t>(map.data.data() + i * 3, map.data.data() + i * 3 + 3))
			    << "pixel " << i;
			++compared;
		}
		// Skipped pixels make this fail, so the fixtures must be opaque throughout and the loop
		// cannot pass by comparing nothing.
		EXPECT_EQ(compared, (size_t)w * h);
		stbi_image_free(px);
	}
}

TEST(GIFDecoderTest, FirstFrameIgnoresPositionAndTransparency)
{
	// A 5 x 3 frame at (7, 9) on a 20 x 20 canvas. The map must have the frame's size, not the
	// canvas's, and pixel (1, 0), which has the transparent index (1 + 0 + 1) % 4 = 2, must still
	// show palette colour 2.
	Frame f = patternFrame(5, 3, 1, 7, 9);
	f.gcb = gcb(0, 0, 2);
	f.interlace = true;
	const std::string gif = makeGif(20, 20, &test_palette, {f, patternFrame(20, 20, 0)});
	RefCountedPtr<Map2D> m = decodeGifBuffer(gif.data(), gif.size());
	const ImageMapUInt8& map = dynamic_cast<const ImageMapUInt8&>(*m);
	ASSERT_EQ(map.width, 5u);
	ASSERT_EQ(map.height, 3u);
	for(int y = 0; y < 3; ++y)
		for(int x = 0; x < 5; ++x)
			EXPECT_EQ(pixelOf(map, x, y), rgb(test_palette[(x + y + 1) % 4]));
}

// A palette of two colours: indices past it are black.
TEST(GIFDecoderTest, IndicesPastThePaletteAreBlack)
{
	// GIF image data uses at least two bits per index, even for two colours, so the raster 0 1 2 3
	// can be stored although the table ends at 1.
	const std::vector<GifColorType> two = {{1, 2, 3}, {4, 5, 6}};
	const std::string gif = makeGif(4, 1, &two, {patternFrame(4, 1, 0)});
	RefCountedPtr<Map2D> m = decodeGifBuffer(gif.data(), gif.size());
	const ImageMapUInt8& map = dynamic_cast<const ImageMapUInt8&>(*m);
	EXPECT_EQ(pixelOf(map, 1, 0), std::vector<uint8_t>({4, 5, 6}));
	EXPECT_EQ(pixelOf(map, 2, 0), std::vector<uint8_t>({0, 0, 0}));
	EXPECT_EQ(pixelOf(map, 3, 0), std::vector<uint8_t>({0, 0, 0}));
}

TEST(GIFDecoderTest, RefusedFiles)
{
	// The global table's flag cleared and its 4 entries cut out.
	std::string no_palette = makeGif(4, 4, &test_palette, {patternFrame(4, 4, 0)});
	// Byte 10 packs the screen flags: the top bit announces a global table, and the low three
	// bits, here 1, give its size as 2 to the power of 1 + 1 = 4 entries. The edits below are only
	// right for that layout.
	ASSERT_EQ((uint8_t)no_palette[10] & 0x87, 0x81);
	no_palette[10] = (char)((uint8_t)no_palette[10] & 0x7F);
	// Without its flag the table would be read as blocks, so its 4 x 3 bytes after the 13-byte
	// start have to go as well.
	no_palette.erase(13, 12);
	EXPECT_EQ(firstFrameMessage(no_palette), "Failed to get ColorMapObject (palette).");
	EXPECT_EQ(sequenceMessage(no_palette), "Failed to get ColorMapObject (palette).");

	const std::string no_image = makeGif(4, 4, &test_palette, {});
	EXPECT_EQ(firstFrameMessage(no_image), "failed to process gif file: No Image Descriptor detected");
	EXPECT_EQ(sequenceMessage(no_image), "failed to process gif file: No Image Descriptor detected");

	// No bytes at all is a read error; bytes with the wrong signature are a format error.
	EXPECT_EQ(firstFrameMessage(""), "failed to load gif file: Failed to read from given file");
	EXPECT_EQ(firstFrameMessage("PNG not a gif"), "failed to load gif file: Data is not in GIF format");

	// Every cut of a good file fails with a message, never a map.
	const std::string good = makeGif(6, 4, &test_palette, {patternFrame(6, 4, 0), patternFrame(3, 2, 1)});
	// The longest cut tried lacks the last two bytes, the terminator of the image data and the
	// trailer.
	for(size_t n = 0; n + 1 < good.size(); ++n)
	{
		const std::string m = firstFrameMessage(good.substr(0, n));
		EXPECT_TRUE(m.rfind("failed to load gif file: ", 0) == 0 || m.rfind("failed to process gif file: ", 0) == 0)
		    << n << ": " << m;
		// The sequence decoder only has to fail here; which message it gives is left open.
		EXPECT_NE(sequenceMessage(good.substr(0, n)), "<no exception>") << n;
	}
}

// The budgets are tested on the descriptors, before any raster is allocated.
TEST(GIFDecoderTest, SmallBudgetsAreRefused)
{
	const std::string three =
	    makeGif(10, 10, &test_palette, {patternFrame(10, 10, 0), patternFrame(10, 10, 1), patternFrame(10, 10, 2)});
	struct Case
	{
		int max_w, max_h;
		// `frame` is the most pixels a single image may have, `total` the most for all images
		// together.
		size_t frame, total;
		bool ok;
	};
	// The limits are inclusive: three images of 100 pixels pass with exactly 100 and 300. With a
	// total of 299 or 200 the first two images fit and the third is refused.
	const Case cases[] = {
	    {10, 10, 100, 300, true}, {9, 10, 100, 300, false},  {10, 9, 100, 300, false},
	    {10, 10, 99, 300, false}, {10, 10, 100, 299, false}, {10, 10, 100, 200, false},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(std::to_string(c.max_w) + " " + std::to_string(c.max_h) + " " + std::to_string(c.frame) + " " +
		             std::to_string(c.total));
		// Each case needs a fresh stream, because reading moves its position. It also has to
		// outlive the giflib handle that points to it.
		BufferViewInStream stream(three);
		int error = 0;
		GifFileType* gif = DGifOpen(
		    &stream,
		    [](GifFileType* g, GifByteType* out, int n)
		    {
			    auto* s = static_cast<BufferViewInStream*>(g->UserData);
			    // Asking first turns a short stream into a return of 0, which giflib reports as a
			    // read error.
			    if(!s->canRead((size_t)n)) return 0;
			    s->readData(out, (size_t)n);
			    return n;
		    },
		    &error);
		ASSERT_NE(gif, nullptr);
		const int rc = readGifRecordsBounded(gif, c.max_w, c.max_h, c.frame, c.total);
		EXPECT_EQ(rc, c.ok ? GIF_OK : GIF_ERROR);
		if(!c.ok)
		{
			// An exceeded limit is reported through giflib's own out-of-memory code.
			EXPECT_EQ(gif->Error, D_GIF_ERR_NOT_ENOUGH_MEM);
			// The refused frame has no raster.
			EXPECT_EQ(gif->SavedImages[gif->ImageCount - 1].RasterBits, nullptr);
			// The refused image stays in the count. The total is first exceeded at image 3; the
			// side and per-image limits already stop image 1.
			EXPECT_EQ(gif->ImageCount, c.total < 300 ? 3 : 1);
		}
		else
			EXPECT_EQ(gif->ImageCount, 3);
		DGifCloseFile(gif, &error);
	}
}

// Decision-7 mend: all frames are whole canvases, so the count times the canvas is bounded.
TEST(GIFDecoderTest, SequenceCanvasBudget)
{
	// The first frame sets the canvas to 1000 x 1000. The other 269 frames hold one pixel each, so
	// the file is small, yet its decoded sequence would take 270 x 1000000 pixels.
	std::vector<Frame> frames = {patternFrame(1000, 1000, 0)};
	for(int i = 0; i < 269; ++i)
		frames.push_back(patternFrame(1, 1, i));
	const std::string gif = makeGif(1000, 1000, &test_palette, frames);
	RefCountedPtr<CountingAllocator> allocator = new CountingAllocator();
	EXPECT_EQ(messageOfImFormatExcep([&] { decodeGifSequenceBuffer(gif.data(), gif.size(), allocator.getPointer()); }),
	          "invalid ImageCount, width, height (too many pixels): 270, 1000, 1000");
	// No allocation at all shows that the product is checked before the first canvas is made.
	EXPECT_EQ(allocator->allocations, 0);
	// The first frame alone is fine.
	RefCountedPtr<Map2D> first = decodeGifBuffer(gif.data(), gif.size());
	EXPECT_EQ(first->getWidth(), 1000u);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines the macro tested above when it builds with the address sanitizer.
#define MORLEVANT_ASAN 1
#endif

// Decision-7 mend: the reader stops at image descriptor 1000001.
TEST(GIFDecoderTest, MoreThanAMillionImages)
{
#ifdef MORLEVANT_ASAN
	// giflib grows its image array one entry at a time, and the address sanitizer's realloc copies
	// every time: a million images take hours there.
	GTEST_SKIP() << "needs a build without the address sanitizer (giflib's per-image realloc)";
#else
	std::string gif = makeGif(1, 1, &test_palette, {patternFrame(1, 1, 0)});
	// One complete image: the 10-byte descriptor, the code size byte, the data blocks and their
	// terminator. The last - 1 drops the file's trailer, so copies can follow each other directly.
	const std::string one_image = gif.substr(13 + 12, gif.size() - 13 - 12 - 1); // descriptor to before ';'
	// Keeps the header and the palette; the repeated images are appended to these.
	gif.resize(13 + 12);
	std::string many;
	many.reserve(one_image.size() * 1000001);
	for(int i = 0; i < 1000000; ++i)
		many += one_image;
	// Descriptor 1000001 without its image data: only a reader that stops there gets the count.
	gif += many + one_image.substr(0, 11); // with the code size byte that giflib reads with it
	EXPECT_EQ(sequenceMessage(gif), "invalid ImageCount (> 1000000)");
#endif
}

// Animation fixtures assembled with gifsicle from frames written with giflib.
TEST(GIFDecoderTest, SequenceFramesAndTimes)
{
	TempDir dir;
	writeRawFile(dir.file("a.gif"), makeGif(6, 4, &test_palette, {patternFrame(6, 4, 0)}));
	writeRawFile(dir.file("b.gif"), makeGif(3, 2, &test_palette, {patternFrame(3, 2, 1)}));
	writeRawFile(dir.file("c.gif"), makeGif(6, 4, &test_palette, {patternFrame(6, 4, 2)}));
	// Frame 0 without a control block; 1 with delay 0 and disposal 2; 2 placed partly outside the
	// canvas with a transparent index and disposal 3; 3 after it.
	const std::string anim = gifsicle(dir, {dir.file("a.gif"),
	                                        "--delay",
	                                        "0",
	                                        "--disposal",
	                                        "background",
	                                        dir.file("b.gif"),
	                                        "--delay",
	                                        "7",
	                                        "--disposal",
	                                        "previous",
	                                        "--transparent",
	                                        "2",
	                                        "--position",
	                                        "4,3",
	                                        dir.file("b.gif"),
	                                        "--no-transparent",
	                                        "--disposal",
	                                        "none",
	                                        "--delay",
	                                        "3",
	                                        "--position",
	                                        "1,1",
	                                        dir.file("b.gif")});
	RefCountedPtr<ImageMapSequenceUInt8> seq = decodeGifSequenceBuffer(anim.data(), anim.size());
	ASSERT_EQ(seq->images.size(), 4u);
	// Frame 0 has no control block and gets 0.04 s; a delay of 0 becomes 0.1 s; 7 and 3 hundredths
	// are taken as they stand.
	const std::vector<double> durations = {0.04, 0.1, 0.07, 0.03};
	// Each start is the sum of the durations before it: 0.04 + 0.1 = 0.14, and + 0.07 = 0.21. The
	// sums round, so they are compared with a tolerance.
	const std::vector<double> starts = {0, 0.04, 0.14, 0.21};
	for(size_t i = 0; i < 4; ++i)
	{
		EXPECT_DOUBLE_EQ(seq->frame_durations[i], durations[i]) << i;
		EXPECT_NEAR(seq->frame_start_times[i], starts[i], 1e-12) << i;
		EXPECT_EQ(seq->images[i]->width, 6u);
		EXPECT_EQ(seq->images[i]->height, 4u);
	}
	// Expected colours in each frame's own coordinates. The checks below subtract the frame's
	// position before they call b.
	auto a = [](int x, int y) { return rgb(test_palette[(x + y) % 4]); };
	auto b = [](int x, int y) { return rgb(test_palette[(x + y + 1) % 4]); };
	// The colour that the sequence decoder gives to cleared canvas.
	const std::vector<uint8_t> green = {0, 255, 0};
	for(int y = 0; y < 4; ++y)
		for(int x = 0; x < 6; ++x)
		{
			SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
			EXPECT_EQ(pixelOf(*seq->images[0], x, y), a(x, y));
			// b.gif is 3 x 2 and sits in the top left corner; outside it frame 0 shows through.
			EXPECT_EQ(pixelOf(*seq->images[1], x, y), x < 3 && y < 2 ? b(x, y) : a(x, y));
			// After disposal 2: green, then b at (4, 3) clipped to 2 x 1, index 2 left out.
			std::vector<uint8_t> f2 = green;
			// Two pixels of the frame lie on the canvas. (4, 3) has index 1 and is drawn; (5, 3)
			// has index 2, the transparent one, and stays green.
			if(x >= 4 && y == 3 && (x - 4 + 0 + 1) % 4 != 2) f2 = b(x - 4, 0);
			EXPECT_EQ(pixelOf(*seq->images[2], x, y), f2);
			// After disposal 3: frame 0, then b at (1, 1).
			EXPECT_EQ(pixelOf(*seq->images[3], x, y), x >= 1 && x < 4 && y >= 1 && y < 3 ? b(x - 1, y - 1) : a(x, y));
		}
}

// The first frame's transparent pixels: blue in the sequence, the palette colour in the first-frame
// decoder. A later frame larger than the first is clipped to the first's size.
TEST(GIFDecoderTest, TransparentFirstFrameAndLargerLaterFrame)
{
	TempDir dir;
	writeRawFile(dir.file("a.gif"), makeGif(6, 4, &test_palette, {patternFrame(6, 4, 0)}));
	writeRawFile(dir.file("b.gif"), makeGif(3, 2, &test_palette, {patternFrame(3, 2, 1)}));
	const std::string anim =
	    gifsicle(dir, {"--transparent", "1", dir.file("b.gif"), "--no-transparent", dir.file("a.gif")});
	RefCountedPtr<ImageMapSequenceUInt8> seq = decodeGifSequenceBuffer(anim.data(), anim.size());
	RefCountedPtr<Map2D> first_map = decodeGifBuffer(anim.data(), anim.size());
	const ImageMapUInt8& first = dynamic_cast<const ImageMapUInt8&>(*first_map);
	ASSERT_EQ(seq->images.size(), 2u);
	ASSERT_EQ(seq->images[1]->width, 3u);
	ASSERT_EQ(seq->images[1]->height, 2u);
	for(int y = 0; y < 2; ++y)
		for(int x = 0; x < 3; ++x)
		{
			// Only (0, 0) has index 1 in a 3 x 2 frame. It must be blue in the sequence but
			// palette colour 1 in the first-frame map.
			const int index = (x + y + 1) % 4;
			EXPECT_EQ(pixelOf(*seq->images[0], x, y),
			          index == 1 ? std::vector<uint8_t>({0, 0, 255}) : rgb(test_palette[index]));
			EXPECT_EQ(pixelOf(first, x, y), rgb(test_palette[index]));
			// The second frame covers the whole canvas, so no blue is left. Its 6 x 4 pattern
			// starts at (0, 0), and only the top left 3 x 2 pixels are kept.
			EXPECT_EQ(pixelOf(*seq->images[1], x, y), rgb(test_palette[(x + y) % 4]));
		}
}

TEST(GIFDecoderTest, SequenceContainerAnswers)
{
	// Nothing is added to this sequence, so the answers must come without looking at a first
	// image: ones for the sizes, gamma 1, and null for the extracted channel.
	ImageMapSequenceUInt8 seq;
	EXPECT_EQ(seq.getWidth(), 1u);
	EXPECT_EQ(seq.getNumChannels(), 1u);
	EXPECT_EQ(seq.getByteSize(), 1u);
	EXPECT_FLOAT_EQ(seq.getGamma(), 1.0f);
	EXPECT_TRUE(seq.extractFirstChannel().isNull());
}

TEST(GIFDecoderTest, DownscaledCopy)
{
	TempDir dir;
	Frame f0 = patternFrame(1000, 600, 0);
	f0.gcb = gcb(0, 25);
	Frame f1 = patternFrame(400, 200, 3, 100, 40);
	f1.gcb = gcb(2, 50, 1);
	f1.interlace = true;
	std::string big = makeGif(1000, 600, &test_palette, {f0, f1});
	// Inserted before the trailer. The explicit length of 9 is needed because the block ends in a
	// zero byte, where a plain C string would stop.
	big.insert(big.size() - 1, std::string("\x21\xFE\x05hello\x00", 9)); // a comment after the images
	writeRawFile(dir.file("big.gif"), big);

	// 1000 wide with a limit of 256 needs a divisor of 4, since 3 would still leave 333. The
	// canvas becomes 250 x 150, and the second frame, 400 x 200 at (100, 40), becomes 100 x 50 at
	// (25, 10).
	writeDownscaledGif(dir.file("big.gif"), dir.file("small.gif"), 256);
	std::string info;
	ASSERT_EQ(runTool({"gifsicle", "--info", dir.file("small.gif")}, info), 0) << info;
	EXPECT_NE(info.find("2 images"), std::string::npos) << info;
	EXPECT_NE(info.find("logical screen 250x150"), std::string::npos) << info;
	// gifsicle counts images from 0, so #1 is the second frame. Its interlacing and transparent
	// index must survive the copy.
	EXPECT_NE(info.find("+ image #1 100x50 at 25,10 interlaced transparent 1"), std::string::npos) << info;
	EXPECT_NE(info.find("delay 0.25s"), std::string::npos) << info;
	EXPECT_NE(info.find("disposal background delay 0.50s"), std::string::npos) << info;

	RefCountedPtr<ImageMapSequenceUInt8> seq = decodeGifSequenceFile(dir.file("small.gif"));
	ASSERT_EQ(seq->images.size(), 2u);
	EXPECT_EQ(seq->images[0]->width, 250u);
	EXPECT_EQ(seq->images[0]->height, 150u);
	EXPECT_DOUBLE_EQ(seq->frame_durations[1], 0.5);
	// Nearest neighbour, the top-left of each 4 x 4 block.
	for(int y = 0; y < 150; y += 7)
		for(int x = 0; x < 250; x += 5)
			ASSERT_EQ(pixelOf(*seq->images[0], x, y), rgb(test_palette[(4 * x + 4 * y) % 4]));
	// Above, 4x + 4y is a multiple of 4, so each sample has index 0, and a sample taken one column
	// off would have index 1. Here pixel (1, 2) of the second frame comes from source pixel (4,
	// 8), index (4 + 8 + 3) % 4 = 3.
	EXPECT_EQ(pixelOf(*seq->images[1], 25 + 1, 10 + 2), rgb(test_palette[(4 + 8 + 3) % 4]));

	// Factor 1 keeps every size.
	writeDownscaledGif(dir.file("big.gif"), dir.file("same.gif"), 1024);
	ASSERT_EQ(runTool({"gifsicle", "--info", dir.file("same.gif")}, info), 0) << info;
	EXPECT_NE(info.find("logical screen 1000x600"), std::string::npos) << info;
	EXPECT_NE(info.find("+ image #1 400x200 at 100,40"), std::string::npos) << info;
}

// Decision-7 mend: sides that divide to 0 become 1, so the output stays readable.
TEST(GIFDecoderTest, DownscaledSidesAreAtLeastOne)
{
	TempDir dir;
	writeRawFile(dir.file("thin.gif"),
	             makeGif(1000, 3, &test_palette, {patternFrame(1000, 3, 0), patternFrame(2, 2, 1)}));
	// The divisor is 4 again: 1000 becomes 250, while the height of 3 and both sides of the 2 x 2
	// frame would divide to 0.
	writeDownscaledGif(dir.file("thin.gif"), dir.file("out.gif"), 256);
	std::string info;
	ASSERT_EQ(runTool({"gifsicle", "--info", dir.file("out.gif")}, info), 0) << info;
	EXPECT_NE(info.find("logical screen 250x1"), std::string::npos) << info;
	EXPECT_NE(info.find("+ image #1 1x1"), std::string::npos) << info;
	RefCountedPtr<ImageMapSequenceUInt8> seq = decodeGifSequenceFile(dir.file("out.gif"));
	EXPECT_EQ(seq->images[0]->height, 1u);
}

TEST(GIFDecoderTest, DownscaleFailuresKeepTheDestination)
{
	TempDir dir;
	// Known contents in the destination show whether a failed call has touched it.
	writeRawFile(dir.file("kept.gif"), "old contents");
	writeRawFile(dir.file("bad.gif"), makeGif(4, 4, &test_palette, {}));
	EXPECT_EQ(messageOfImFormatExcep([&] { writeDownscaledGif(dir.file("missing.gif"), dir.file("kept.gif"), 4); }),
	          "failed to open gif file '" + dir.file("missing.gif") + "'");
	EXPECT_EQ(messageOfImFormatExcep([&] { writeDownscaledGif(dir.file("bad.gif"), dir.file("kept.gif"), 4); }),
	          "failed to process gif file: No Image Descriptor detected");
	writeRawFile(dir.file("text.gif"), "not a gif at all");
	EXPECT_EQ(messageOfImFormatExcep([&] { writeDownscaledGif(dir.file("text.gif"), dir.file("kept.gif"), 4); }),
	          "failed to open gif file '" + dir.file("text.gif") + "': Data is not in GIF format");
	EXPECT_EQ(readRawFile(dir.file("kept.gif")), "old contents");
	// The exact listing also shows that no temporary file is left behind.
	EXPECT_EQ(sortedFileNames(dir.path), (std::vector<std::string>{"bad.gif", "kept.gif", "text.gif"}));

	writeRawFile(dir.file("good.gif"), makeGif(4, 4, &test_palette, {patternFrame(4, 4, 0)}));
	// The source is good this time, so the failure comes from opening the output in a directory
	// that does not exist.
	const std::string unopenable = dir.file("no/dir/out.gif");
	EXPECT_EQ(messageOfImFormatExcep([&] { writeDownscaledGif(dir.file("good.gif"), unopenable, 4); }),
	          "failed to open gif file '" + unopenable + "': No such file or directory (code 2)");
}

// An extension labelled 0 reads back like a continuation block; copied first in its list it would
// be written without an introducer (found by fuzzing). The copy leaves it out and stays readable.
TEST(GIFDecoderTest, DownscaledCopyOfAnExtensionLabelledZero)
{
	TempDir dir;
	std::string gif = makeGif(6, 4, &test_palette, {patternFrame(6, 4, 0)});
	// Introducer, label 0, a block of the 2 bytes "gh" and the terminator. As g is not a hex
	// digit, the escape before it ends where it should; the length is given because of the zero
	// bytes.
	gif.insert(13 + 12, std::string("\x21\x00\x02gh\x00", 6)); // before the image descriptor
	writeRawFile(dir.file("zero.gif"), gif);
	// The source itself is readable, so a failure further down belongs to the copy.
	EXPECT_EQ(decodeGifSequenceFile(dir.file("zero.gif"))->images.size(), 1u);
	writeDownscaledGif(dir.file("zero.gif"), dir.file("out.gif"), 3);
	RefCountedPtr<ImageMapSequenceUInt8> seq = decodeGifSequenceFile(dir.file("out.gif"));
	ASSERT_EQ(seq->images.size(), 1u);
	EXPECT_EQ(seq->images[0]->width, 3u);
	std::string info;
	// gifsicle parses the copy too, so its validity does not rest on giflib alone.
	EXPECT_EQ(runTool({"gifsicle", "--info", dir.file("out.gif")}, info), 0) << info;
}

// Frames with and without local palettes, interlaced or not, with control blocks: the copy keeps
// each frame's palette (and, run under the leak checker, loses none of giflib's copies).
TEST(GIFDecoderTest, DownscaledCopyKeepsLocalPalettes)
{
	TempDir dir;
	// Shares no colour with test_palette, so a frame drawn with the wrong table fails at its first
	// pixel.
	const std::vector<GifColorType> local = {{9, 9, 9}, {1, 2, 3}, {200, 100, 50}, {7, 8, 9}};
	Frame f0 = patternFrame(8, 8, 0);
	Frame f1 = patternFrame(8, 8, 1);
	f1.local_palette = local;
	f1.interlace = true;
	f1.gcb = gcb(1, 5);
	Frame f2 = patternFrame(8, 8, 2);
	Frame f3 = patternFrame(8, 8, 3);
	f3.local_palette = local;
	// The order goes global, local, global, local, so both changes between the kinds of table are
	// covered, including a local palette that must not carry over to frame 2.
	writeRawFile(dir.file("local.gif"), makeGif(8, 8, &test_palette, {f0, f1, f2, f3}));
	writeDownscaledGif(dir.file("local.gif"), dir.file("out.gif"), 4);
	RefCountedPtr<ImageMapSequenceUInt8> seq = decodeGifSequenceFile(dir.file("out.gif"));
	ASSERT_EQ(seq->images.size(), 4u);
	EXPECT_DOUBLE_EQ(seq->frame_durations[1], 0.05);
	for(int y = 0; y < 4; ++y)
		for(int x = 0; x < 4; ++x)
		{
			// 8 pixels with a limit of 4 are halved, so output (x, y) is source (2x, 2y). Each
			// frame adds its own shift to this base index.
			const int base = 2 * x + 2 * y;
			EXPECT_EQ(pixelOf(*seq->images[0], x, y), rgb(test_palette[base % 4]));
			EXPECT_EQ(pixelOf(*seq->images[1], x, y), rgb(local[(base + 1) % 4]));
			EXPECT_EQ(pixelOf(*seq->images[2], x, y), rgb(test_palette[(base + 2) % 4]));
			EXPECT_EQ(pixelOf(*seq->images[3], x, y), rgb(local[(base + 3) % 4]));
		}
	std::string info;
	ASSERT_EQ(runTool({"gifsicle", "--info", dir.file("out.gif")}, info), 0) << info;
	EXPECT_NE(info.find("+ image #1 4x4 interlaced"), std::string::npos) << info;
	// The pixels alone could also match after a conversion to other tables; this shows that the
	// copy still has a local table of 4 entries.
	EXPECT_NE(info.find("local color table [4]"), std::string::npos) << info;
}
