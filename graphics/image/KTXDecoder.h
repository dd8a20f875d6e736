// KTX version 1 and 2 files to CompressedImages with every mip level, blocks left compressed.
// Only single 2-D textures are read: cube maps, 3-D textures and array textures are refused.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "graphics/image/Map2D.h"
#include "graphics/image/TextureData.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quelm
{
class Allocator;
}

// Every failure leaves as ImFormatExcep. The allocator is accepted and not used: the texture bytes
// come from the default aligned allocation. Any number of threads may decode at once.
class KTXDecoder
{
public:
	static RefCountedPtr<Map2D> decodeKTXFile(const std::string& path, quelm::Allocator* allocator = nullptr);
	static RefCountedPtr<Map2D> decodeKTX2File(const std::string& path, quelm::Allocator* allocator = nullptr);

	// KTX 1 in either byte order, BC1, BC3 (plain or sRGB) or BC6H blocks.
	static RefCountedPtr<Map2D> decodeKTX(const void* data, size_t length, quelm::Allocator* allocator = nullptr);
	// KTX 2, uncompressed or zstd-supercompressed, BC1 sRGB, BC3 or BC6H blocks.
	static RefCountedPtr<Map2D> decodeKTX2(const void* data, size_t length, quelm::Allocator* allocator = nullptr);

	// The levels of a KTX 1 file of any block format (the Basis tool's output): the file must be
	// width x height with places.size() levels, level i's imageSize must be places[i].size, and its
	// bytes go to dest + places[i].offset (inside dest_size). Throws quelm::Exception.
	static void readKTXLevels(const void* data, size_t length, uint64_t width, uint64_t height,
	                          const std::vector<TextureLevel>& places, uint8_t* dest, size_t dest_size);
};

// The size limits shared by the texture readers; each throws with its field's message.
namespace TextureLimits
{
inline constexpr uint64_t max_side = 1000000;
inline constexpr uint64_t max_pixels = 134217728;
// "Invalid width: ", "Invalid height: " and the pixel-count message (which names only width and
// height, even when num_images counts in).
void checkDimensions(uint64_t width, uint64_t height, uint64_t num_images);
} // namespace TextureLimits
