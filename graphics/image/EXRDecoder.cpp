/*
 * Decodes an OpenEXR image held in memory into one interleaved half or float map. The public
 * functions lead to decodeEXR, which runs OpenEXR's reader over EXRDecoderInputStream, lets
 * chooseChannels pick the channels from the header, and checks the size limits before readInto
 * allocates and fills the map. The order of the chosen names is the order of the channels in the
 * map. decodeExrBuffer turns a std::exception from any of these steps into ImFormatExcep.
 */
#include "graphics/image/EXRDecoder.h"

#include "foundation/Exception.h"
#include "graphics/image/ImFormatExcep.h"
#include "graphics/image/ImageFileDecoding.h"
#include "graphics/image/ImageMap.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfThreading.h>

#include <exception>
#include <set>
#include <vector>

namespace
{

constexpr int64_t max_side = 1000000;
constexpr int64_t max_pixels = 268435456;
constexpr size_t max_channels = 100000;
// Bounds width * height * channels. 16384 x 16384 with 4 channels is exactly 2^30 and passes; a
// fifth channel is refused.
constexpr uint64_t max_values = 1073741824; // 2^30

bool startsWith(const std::string& s, const std::string& prefix)
{
	return s.compare(0, prefix.size(), prefix) == 0;
}

const char* const not_wavelength_message =
    "Found a channel name that did not start with 'wavelength' while loading a spectral EXR.";

// The channel names to load, in load order.
std::vector<std::string> chooseChannels(const Imf_3_1::ChannelList& channels)
{
	std::vector<std::string> chosen;
	std::set<std::string> layers;
	channels.layers(layers);
	auto add_if_present = [&](const std::string& name)
	{
		if(channels.findChannel(name) != nullptr) chosen.push_back(name);
	};

	// A layer is the part of a channel name before its last dot. Once one exists, channels outside
	// layers are not loaded: R, G, B and depth.Z give just depth.Z. The set makes the layers load
	// in name order.
	if(!layers.empty())
	{
		for(const std::string& layer : layers)
		{
			Imf_3_1::ChannelList::ConstIterator first, last;
			channels.channelsInLayer(layer, first, last);
			if(layer == "spectral")
			{
				for(auto it = first; it != last; ++it)
				{
					if(!startsWith(it.name(), "spectral.wavelength")) throw ImFormatExcep(not_wavelength_message);
					chosen.push_back(it.name());
				}
			}
			else if(channels.findChannel(layer + ".R") != nullptr)
			{
				// The channel list iterates by name, which would give A, B, G, R; asking for each
				// suffix in turn fixes the order as R, G, B, A and skips those absent.
				for(const char* c : {".R", ".G", ".B", ".A"})
					add_if_present(layer + c);
			}
			else
			{
				if(first == last) throw ImFormatExcep("layer had no channels.");
				chosen.push_back(first.name());
			}
		}
		return chosen;
	}

	if(channels.findChannel("R") != nullptr)
	{
		for(const char* c : {"R", "G", "B", "A"})
			add_if_present(c);
	}
	else if(startsWith(channels.begin().name(), "wavelength"))
	{
		// Order here is by text, not by number, so wavelength1000 comes before wavelength400.
		for(auto it = channels.begin(); it != channels.end(); ++it)
		{
			if(!startsWith(it.name(), "wavelength")) throw ImFormatExcep(not_wavelength_message);
			chosen.push_back(it.name());
		}
	}
	else
		chosen.push_back(channels.begin().name());
	return chosen;
}

template <class MapT>
RefCountedPtr<Map2D> readInto(Imf_3_1::InputFile& file, Imf_3_1::PixelType type, const std::vector<std::string>& names,
                              const Imath::Box2i& window, size_t width, size_t height, bool keep_names,
                              quelm::Allocator* allocator)
{
	const size_t n = names.size();
	RefCountedPtr<MapT> map = new MapT(width, height, n, allocator);
	map->gamma = 1.0f;
	if(keep_names) map->channel_names = names;

	using V = typename MapT::Value;
	Imf_3_1::FrameBuffer frame_buffer;
	// Each slice starts k values into the first pixel and steps over whole pixels, so the channels
	// interleave. Three half channels at width 100 give strides of 6 and 600 bytes. Slice::Make
	// shifts the base so that the window's minimum corner lands on the first pixel.
	for(size_t k = 0; k < n; ++k)
		frame_buffer.insert(names[k], Imf_3_1::Slice::Make(type, map->data.data() + k, window, sizeof(V) * n,
		                                                   sizeof(V) * n * width, 1, 1, 0.0));
	file.setFrameBuffer(frame_buffer);
	file.readPixels(window.min.y, window.max.y);
	return map;
}

RefCountedPtr<Map2D> decodeEXR(const void* data, size_t size, const std::string& path, quelm::Allocator* allocator)
{
	// The reader keeps a reference to the stream, so the stream is declared first and destroyed
	// last.
	EXRDecoderInputStream stream(data, size, path);
	Imf_3_1::InputFile file(stream, Imf_3_1::globalThreadCount());

	const Imf_3_1::ChannelList& channels = file.header().channels();
	if(channels.begin() == channels.end()) throw ImFormatExcep("EXR file had no channels.");
	const std::vector<std::string> names = chooseChannels(channels);
	// The first chosen channel decides the map's value type; OpenEXR converts channels stored in
	// another type as it reads them. The list is never empty here, because a file without channels
	// was refused above.
	const Imf_3_1::PixelType type = channels.findChannel(names[0])->type;

	const Imath::Box2i window = file.header().dataWindow();
	if(window.max.x < window.min.x || window.max.y < window.min.y) throw ImFormatExcep("Invalid data window");
	// The window's bounds are inclusive, hence the + 1: -10 to 89 is 100 wide. Widening before the
	// subtraction keeps extreme corners from overflowing int.
	const int64_t width = (int64_t)window.max.x - window.min.x + 1;
	const int64_t height = (int64_t)window.max.y - window.min.y + 1;
	if(width > max_side) throw quelm::Exception("Width is too large: " + std::to_string(width));
	if(height > max_side) throw quelm::Exception("Height is too large: " + std::to_string(height));
	if(width * height > max_pixels)
		throw quelm::Exception("invalid width and height (too many pixels): " + std::to_string(width) + ", " +
		                       std::to_string(height));
	// With at most 2^28 pixels and 100000 channels, the product below fits easily in 64 bits.
	if(names.size() > max_channels)
		throw quelm::Exception("Num channels to load is too large: " + std::to_string(names.size()));
	// Every channel of every pixel is filled: bound the whole map, not just the pixel count.
	if((uint64_t)(width * height) * names.size() > max_values)
		throw quelm::Exception("invalid width, height and channel count (too many values): " + std::to_string(width) +
		                       ", " + std::to_string(height) + ", " + std::to_string(names.size()));

	if(type == Imf_3_1::HALF)
		return readInto<ImageMapHalf>(file, type, names, window, (size_t)width, (size_t)height, false, allocator);
	if(type == Imf_3_1::FLOAT)
		return readInto<ImageMapFloat>(file, type, names, window, (size_t)width, (size_t)height, true, allocator);
	throw ImFormatExcep("EXR pixel type must be HALF or FLOAT.");
}

} // namespace

EXRDecoderInputStream::EXRDecoderInputStream(const void* data, size_t size, const std::string& path_)
    : Imf_3_1::IStream(path_.c_str()), stream(data, size), path(path_)
{
}

EXRDecoderInputStream::~EXRDecoderInputStream() = default;

bool EXRDecoderInputStream::read(char c[], int n)
{
	if(n < 0) throw quelm::Exception("Invalid num bytes to read");
	stream.readData(c, (size_t)n);
	// False after a read that ends exactly at the last byte, though all the bytes asked for were
	// delivered.
	return !stream.endOfStream();
}

char* EXRDecoderInputStream::readMemoryMapped(int n)
{
	if(n < 0) throw quelm::Exception("Invalid num bytes to read");
	if(!stream.canRead((size_t)n)) throw quelm::Exception("tried to read too many bytes");
	// The pointer leads into the buffer itself, so it is taken before the index moves past the n
	// bytes. The cast only meets OpenEXR's signature.
	char* p = const_cast<char*>(static_cast<const char*>(stream.getReadPtr()));
	stream.advanceReadIndex((uint64_t)n);
	return p;
}

uint64_t EXRDecoderInputStream::tellg()
{
	return stream.getReadIndex();
}

void EXRDecoderInputStream::seekg(uint64_t pos)
{
	stream.setReadIndex(pos);
}

RefCountedPtr<Map2D> decodeExrFile(const std::string& path, quelm::Allocator* allocator)
{
	return ImageFileDecoding::decodeMappedFile(path, [&](const uint8_t* data, size_t size)
	                                           { return decodeExrBuffer(data, size, path, allocator); });
}

RefCountedPtr<Map2D> decodeExrBuffer(const void* data, size_t size, const std::string& path,
                                     quelm::Allocator* allocator)
{
	try
	{
		return decodeEXR(data, size, path, allocator);
	}
	catch(std::exception& e)
	{
		throw ImFormatExcep("Error reading EXR file: " + std::string(e.what()));
	}
}
