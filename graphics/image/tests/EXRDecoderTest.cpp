/*
 * Checks the EXR decoder by writing small files with OpenEXR itself, decoding them and comparing
 * pixels or error texts. fixtureValue is the shared formula: writeExr stores it for every HALF and
 * FLOAT channel, and the tests compute it again, so a swapped channel or a shifted origin shows up
 * as a wrong number. Refusals go through decodeFileMessage, which turns a decode into the text it
 * fails with. Other tests compare against OpenEXR's RGBA reader, cut a file at each length, or
 * drive the input stream by hand.
 */
#include "graphics/image/EXRDecoder.h"
#include "graphics/image/ImFormatExcep.h"
#include "graphics/image/ImageMap.h"
#include "graphics/image/tests/CodecTestSupport.h"

#include <gtest/gtest.h>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfRgbaFile.h>

#include <cmath>

using namespace codec_test;

namespace
{

struct ChannelSpec
{
	std::string name;
	Imf::PixelType type;
};

// The value the fixtures store in channel c at data-window pixel (x, y).
float fixtureValue(size_t c, int x, int y)
{
	// The weights are powers of two, so at the small coordinates used here the sum is exact in
	// half as well as in float. Channel 2 at (3, 1) holds 1 + 0.75 + 0.125 = 1.875.
	return (float)c * 0.5f + (float)x * 0.25f + (float)y * 0.125f;
}

// An EXR file written with OpenEXR's OutputFile; every pixel is written unless header_only.
void writeExr(const std::string& path, const std::vector<ChannelSpec>& channels, Imath::Box2i window,
              Imf::Compression compression = Imf::ZIP_COMPRESSION, bool header_only = false)
{
	// The same window serves as display and data window. The header keeps its channels sorted by
	// name, so the order of the specs does not survive into the file.
	Imf::Header header(window, window, 1, Imath::V2f(0, 0), 1, Imf::INCREASING_Y, compression);
	for(const ChannelSpec& c : channels)
		header.channels().insert(c.name, Imf::Channel(c.type));
	Imf::OutputFile file(path.c_str(), header);
	// The header is already on disk here. Stopping now gives a file that declares a huge window
	// without this function allocating or writing its pixels.
	if(header_only) return;
	// The window's max corner is inclusive, hence the + 1: -10 to 9 is 20 pixels.
	const size_t w = (size_t)(window.max.x - window.min.x + 1), h = (size_t)(window.max.y - window.min.y + 1);
	// The frame buffer stores raw pointers into these vectors, so they must stay alive and
	// unresized until writePixels returns.
	std::vector<std::vector<float>> floats(channels.size());
	std::vector<std::vector<half>> halves(channels.size());
	std::vector<std::vector<unsigned int>> uints(channels.size());
	Imf::FrameBuffer fb;
	for(size_t c = 0; c < channels.size(); ++c)
	{
		floats[c].resize(w * h);
		for(size_t y = 0; y < h; ++y)
			for(size_t x = 0; x < w; ++x)
				floats[c][y * w + x] = fixtureValue(c, (int)x + window.min.x, (int)y + window.min.y);
		void* base = nullptr;
		size_t sample = 0;
		if(channels[c].type == Imf::HALF)
		{
			halves[c].assign(floats[c].begin(), floats[c].end());
			base = halves[c].data();
			sample = sizeof(half);
		}
		else if(channels[c].type == Imf::FLOAT)
		{
			base = floats[c].data();
			sample = sizeof(float);
		}
		else
		{
			// UINT channels get a constant instead of the fixture value; they are used where the
			// decoder must refuse the type, so their pixels are never compared.
			uints[c].assign(w * h, 7);
			base = uints[c].data();
			sample = sizeof(unsigned int);
		}
		// Slice::Make takes the address of the window's first pixel and shifts it by the window's
		// origin itself, so negative origins need no extra arithmetic. Both strides are in bytes.
		fb.insert(channels[c].name, Imf::Slice::Make(channels[c].type, base, window, sample, sample * w));
	}
	file.setFrameBuffer(fb);
	file.writePixels((int)h);
}

std::string decodeFileMessage(const std::string& path)
{
	return messageOfImFormatExcep([&] { decodeExrFile(path); });
}

// Both corners are inclusive: box(0, 0, 4, 2) is 5 x 3 pixels.
Imath::Box2i box(int x0, int y0, int x1, int y1)
{
	return Imath::Box2i(Imath::V2i(x0, y0), Imath::V2i(x1, y1));
}

} // namespace

// Which channels load, in which order, as which type.
TEST(EXRDecoderTest, ChannelChoice)
{
	TempDir dir;
	const Imf::PixelType H = Imf::HALF, F = Imf::FLOAT;
	struct Case
	{
		const char* what;
		std::vector<ChannelSpec> channels;
		// Channel names in the order their values must have inside a decoded pixel.
		std::vector<std::string> loaded;
		// Selects the expected map class: ImageMapFloat when true, ImageMapHalf when false. The
		// dynamic_casts below throw if the decoder made the other one.
		bool is_float;
	};
	// Where no RGB set or wavelength applies, sorting decides what comes first: of Y, RY and BY
	// the file lists BY first, and only that one is expected. In the layers case the second layer
	// adds just normal.X.
	const Case cases[] = {
	    {"RGBA half", {{"R", H}, {"G", H}, {"B", H}, {"A", H}}, {"R", "G", "B", "A"}, false},
	    {"RGB float", {{"R", F}, {"G", F}, {"B", F}}, {"R", "G", "B"}, true},
	    {"B G R", {{"B", F}, {"G", F}, {"R", F}}, {"R", "G", "B"}, true},
	    {"Y", {{"Y", H}}, {"Y"}, false},
	    {"Y RY BY", {{"Y", F}, {"RY", F}, {"BY", F}}, {"BY"}, true},
	    {"layers",
	     {{"diffuse.R", F},
	      {"diffuse.G", F},
	      {"diffuse.B", F},
	      {"diffuse.A", F},
	      {"normal.X", F},
	      {"normal.Y", F},
	      {"normal.Z", F},
	      {"plain", F}},
	     {"diffuse.R", "diffuse.G", "diffuse.B", "diffuse.A", "normal.X"},
	     true},
	    {"spectral layer",
	     {{"spectral.wavelength500", F}, {"spectral.wavelength600", F}},
	     {"spectral.wavelength500", "spectral.wavelength600"},
	     true},
	    {"wavelengths", {{"wavelength500", H}, {"wavelength700", H}}, {"wavelength500", "wavelength700"}, false},
	    {"first not wavelength", {{"A", F}, {"wavelength500", F}}, {"A"}, true},
	    // The first chosen channel's type decides; the others are converted.
	    {"mixed types", {{"R", H}, {"G", F}}, {"R", "G"}, false},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		const std::string path = dir.file("case.exr");
		writeExr(path, c.channels, box(0, 0, 4, 2));
		RefCountedPtr<Map2D> m = decodeExrFile(path);
		EXPECT_FLOAT_EQ(m->getGamma(), 1.0f);
		// These sizes must hold before the loops index pixels by them, so they are ASSERTs.
		ASSERT_EQ(m->getNumChannels(), c.loaded.size());
		ASSERT_EQ(m->getWidth(), 5u);
		ASSERT_EQ(m->getHeight(), 3u);
		for(size_t k = 0; k < c.loaded.size(); ++k)
			for(int y = 0; y < 3; ++y)
				for(int x = 0; x < 5; ++x)
				{
					// The fixture's value of the channel as written (its position in `channels`).
					size_t written = 0;
					// Ends because each loaded name is also in `channels`. In the B G R case the
					// loaded R was written at position 2, so its value at (0, 0) is 1.0.
					while(c.channels[written].name != c.loaded[k])
						++written;
					const float expected = fixtureValue(written, x, y);
					float got;
					if(c.is_float)
						got = dynamic_cast<ImageMapFloat&>(*m).getPixel(x, y)[k];
					else
						got = (float)dynamic_cast<ImageMapHalf&>(*m).getPixel(x, y)[k];
					// Exact comparison is possible because the expected value goes through the
					// same conversion to half as the stored one.
					ASSERT_EQ(got, c.is_float ? expected : (float)half(expected)) << k << " " << x << " " << y;
				}
		// Only the float map is expected to carry the channel names; the half map leaves them
		// empty.
		if(c.is_float)
			EXPECT_EQ(dynamic_cast<ImageMapFloat&>(*m).channel_names, c.loaded);
		else
			EXPECT_TRUE(dynamic_cast<ImageMapHalf&>(*m).channel_names.empty());
	}
}

TEST(EXRDecoderTest, RefusedChannelsAndTypes)
{
	TempDir dir;
	const std::string path = dir.file("bad.exr");
	struct Case
	{
		std::vector<ChannelSpec> channels;
		std::string message;
	};
	const std::string wavelength =
	    "Found a channel name that did not start with 'wavelength' while loading a spectral EXR.";
	// Sorting puts spectral.foo before spectral.wavelength500, and it is refused all the same,
	// while zz follows its wavelength. In the last case G is FLOAT, but R leads the load order, so
	// its UINT type causes the refusal.
	const Case cases[] = {
	    {{{"spectral.wavelength500", Imf::FLOAT}, {"spectral.foo", Imf::FLOAT}}, wavelength},
	    {{{"wavelength500", Imf::FLOAT}, {"zz", Imf::FLOAT}}, wavelength},
	    {{{"R", Imf::UINT}}, "EXR pixel type must be HALF or FLOAT."},
	    {{{"G", Imf::FLOAT}, {"R", Imf::UINT}}, "EXR pixel type must be HALF or FLOAT."},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.message);
		writeExr(path, c.channels, box(0, 0, 1, 1));
		EXPECT_EQ(decodeFileMessage(path), c.message);
	}
	// A file without channels cannot be written by OpenEXR; its header is refused when read.
	writeRawFile(path, "not an exr file");
	// rfind from position 0 can match only at the start, so a result of 0 means "begins with". The
	// text after the prefix is OpenEXR's own and is not pinned.
	EXPECT_EQ(decodeFileMessage(path).rfind("Error reading EXR file: ", 0), 0u) << decodeFileMessage(path);
}

TEST(EXRDecoderTest, DataWindowOrigin)
{
	TempDir dir;
	const std::string path = dir.file("window.exr");
	writeExr(path, {{"Y", Imf::FLOAT}}, box(-10, -10, 9, 9));
	RefCountedPtr<Map2D> m = decodeExrFile(path);
	const ImageMapFloat& map = dynamic_cast<const ImageMapFloat&>(*m);
	ASSERT_EQ(map.width, 20u);
	ASSERT_EQ(map.height, 20u);
	// Map pixel (0, 0) is the window's min corner, not the file's origin. Map pixel (3, 17) is
	// file pixel (-7, 7), which holds -1.75 + 0.875 = -0.875; swapped axes would give +0.875.
	EXPECT_EQ(map.getPixel(0, 0)[0], fixtureValue(0, -10, -10));
	EXPECT_EQ(map.getPixel(19, 0)[0], fixtureValue(0, 9, -10));
	EXPECT_EQ(map.getPixel(3, 17)[0], fixtureValue(0, -7, 7));
}

// Headers only: the limits are checked before the map is made.
TEST(EXRDecoderTest, SizeLimits)
{
	TempDir dir;
	const std::string path = dir.file("big.exr");
	struct Case
	{
		Imath::Box2i window;
		size_t channels;
		std::string message;
	};
	// The second window ends beyond x = 1000000 but is exactly 1000000 wide, so the limit must
	// apply to the width and not to the corner. 20000 x 20000 is 400000000 pixels. 16384 x 16384
	// is 268435456 pixels, and it is the 5 channels, 1342177280 values in all, that the message
	// refuses.
	const Case cases[] = {
	    {box(0, 0, 1000000, 0), 1, "Width is too large: 1000001"},
	    {box(5, 0, 1000004, 0), 1, "<allocated>"},
	    {box(0, 0, 0, 1000000), 1, "Height is too large: 1000001"},
	    {box(0, 0, 19999, 19999), 1, "invalid width and height (too many pixels): 20000, 20000"},
	    {box(0, 0, 16383, 16383), 5, "invalid width, height and channel count (too many values): 16384, 16384, 5"},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.message);
		std::vector<ChannelSpec> channels;
		// Each name starts with "wavelength", so all the channels are chosen for loading and count
		// towards the limit.
		for(size_t i = 0; i < c.channels; ++i)
			channels.push_back({"wavelength" + std::to_string(100 + i), Imf::HALF});
		writeExr(path, channels, c.window, Imf::ZIP_COMPRESSION, true);
		if(c.message == "<allocated>")
		{
			// 1000000 wide passes: its missing pixel data is then an OpenEXR error.
			EXPECT_EQ(decodeFileMessage(path).rfind("Error reading EXR file: ", 0), 0u) << decodeFileMessage(path);
			continue;
		}
		EXPECT_EQ(decodeFileMessage(path), c.message);
	}
}

TEST(EXRDecoderTest, TooManyChannels)
{
	TempDir dir;
	const std::string path = dir.file("channels.exr");
	std::vector<ChannelSpec> channels;
	// The window is a single pixel, so neither its sides nor its pixel count can cause the
	// refusal, only the number of channels.
	for(int i = 0; i < 100001; ++i)
		channels.push_back({"spectral.wavelength" + std::to_string(100000 + i), Imf::HALF});
	writeExr(path, channels, box(0, 0, 0, 0), Imf::NO_COMPRESSION, true);
	EXPECT_EQ(decodeFileMessage(path), "Num channels to load is too large: 100001");
}

// Blender's studio lights against OpenEXR's own RGBA reader.
TEST(EXRDecoderTest, BlenderFilesEqualRgbaInputFile)
{
	for(const char* name : {"basic_1.exr", "studio.exr"})
	{
		SCOPED_TRACE(name);
		const std::string path = dataPath(std::string("blender/") + name);
		Imf::RgbaInputFile reference(path.c_str());
		const Imath::Box2i dw = reference.dataWindow();
		const size_t w = (size_t)(dw.max.x - dw.min.x + 1), h = (size_t)(dw.max.y - dw.min.y + 1);
		std::vector<Imf::Rgba> pixels(w * h);
		// OpenEXR wants the address that pixel (0, 0) would have, so the buffer start is moved
		// back by the window's origin. The strides here count pixels, not bytes.
		reference.setFrameBuffer(pixels.data() - dw.min.x - dw.min.y * w, 1, w);
		reference.readPixels(dw.min.y, dw.max.y);

		RefCountedPtr<Map2D> m = decodeExrFile(path);
		ASSERT_EQ(m->getWidth(), w);
		ASSERT_EQ(m->getHeight(), h);
		ASSERT_EQ(m->getNumChannels(), 3u);
		const auto* as_half = dynamic_cast<const ImageMapHalf*>(m.getPointer());
		const auto* as_float = dynamic_cast<const ImageMapFloat*>(m.getPointer());
		ASSERT_TRUE(as_half != nullptr || as_float != nullptr);
		// Both pixel types are covered: studio.exr must decode to floats and basic_1.exr to
		// halves.
		EXPECT_EQ(as_float != nullptr, std::string(name) == "studio.exr");
		for(size_t i = 0; i < w * h; ++i)
		{
			const half ref[3] = {pixels[i].r, pixels[i].g, pixels[i].b};
			for(size_t c = 0; c < 3; ++c)
			{
				// The reference reader delivers halves, so float pixels are narrowed first.
				// Comparing bits lets equal NaNs match and tells -0 from +0, which == would not.
				const half got = as_half ? as_half->data[i * 3 + c] : half(as_float->data[i * 3 + c]);
				ASSERT_EQ(got.bits(), ref[c].bits()) << "pixel " << i << " channel " << c;
			}
		}
	}
}

// Every cut of a file fails, as ImFormatExcep or as the stream's own error, never with a map.
TEST(EXRDecoderTest, EveryCutFails)
{
	TempDir dir;
	const std::string path = dir.file("cut.exr");
	for(Imf::Compression compression : {Imf::NO_COMPRESSION, Imf::ZIP_COMPRESSION, Imf::PIZ_COMPRESSION})
	{
		SCOPED_TRACE((int)compression);
		// 41 rows fill more than one block under each compression (ZIP packs 16 lines, PIZ 32), so
		// cuts also fall between and inside later blocks.
		writeExr(path, {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::FLOAT}}, box(0, 0, 7, 40), compression);
		const std::string bytes = readRawFile(path);
		for(size_t n = 0; n < bytes.size(); ++n)
		{
			// If the decode returns a map, this text stays and im_format stays false, so the last
			// ASSERT fails and prints the cut's length.
			std::string message = "<no exception>";
			bool im_format = false;
			try
			{
				decodeExrBuffer(bytes.data(), n, path);
			}
			catch(ImFormatExcep& e)
			{
				message = e.what();
				im_format = true;
			}
			catch(quelm::Exception& e)
			{
				message = e.what();
			}
			if(im_format)
				ASSERT_EQ(message.rfind("Error reading EXR file: ", 0), 0u) << n << ": " << message;
			else
				ASSERT_EQ(message, "Read past end of buffer.") << n;
		}
		// The whole buffer must decode, or the failures above would prove nothing about the cuts.
		EXPECT_NO_THROW(decodeExrBuffer(bytes.data(), bytes.size(), path));
	}
}

TEST(EXRDecoderTest, StreamOperations)
{
	const std::string bytes = "0123456789";
	// All the calls below share one read position, so their order matters: 4 bytes, then 3, leave
	// it at 7. The three refused calls must not move it, because the next read of 3 has to land
	// exactly on the end.
	EXRDecoderInputStream s(bytes.data(), bytes.size(), "name.exr");
	EXPECT_STREQ(s.fileName(), "name.exr");
	EXPECT_FALSE(s.isMemoryMapped());
	char buf[8];
	EXPECT_TRUE(s.read(buf, 4));
	EXPECT_EQ(std::string(buf, 4), "0123");
	EXPECT_EQ(s.tellg(), 4u);
	EXPECT_EQ(std::string(s.readMemoryMapped(3), 3), "456");
	EXPECT_EQ(messageOf([&] { s.readMemoryMapped(4); }), "tried to read too many bytes");
	EXPECT_EQ(messageOf([&] { s.read(buf, -1); }), "Invalid num bytes to read");
	EXPECT_EQ(messageOf([&] { s.readMemoryMapped(-1); }), "Invalid num bytes to read");
	EXPECT_FALSE(s.read(buf, 3)); // at the end now
	EXPECT_EQ(messageOf([&] { s.read(buf, 1); }), "Read past end of buffer.");
	s.seekg(2);
	EXPECT_EQ(s.tellg(), 2u);
	// Position 11 lies past the 10 bytes. Only the refusal is checked, not its wording.
	EXPECT_NE(messageOf([&] { s.seekg(11); }), "<no exception>");
}

TEST(EXRDecoderTest, MissingFile)
{
	// The system's reason follows the prefix and is left unchecked.
	EXPECT_EQ(decodeFileMessage("/nonexistent/x.exr").rfind("Failed to open file '/nonexistent/x.exr': ", 0), 0u);
}
