// The payload of a block-compressed texture: every mip level of one or more frames, shared by
// reference between its holders, with the texture-format codes and the block arithmetic that the
// texture readers share.
#pragma once

#include "foundation/AllocatorBackedArray.h"
#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "graphics/image/Map2D.h"

#include <cstdint>
#include <vector>

// Texture-format codes. 0 to 13 are uncompressed (block size 1); 14 to 22 are compressed in 4 x 4
// blocks of 8 or 16 bytes. Codes outside 0 to 22 answer 1 channel of 8 bits.
namespace TextureFormat
{
inline constexpr int BC1 = 14;
inline constexpr int BC3 = 15;
inline constexpr int BC1_SRGB = 16;
inline constexpr int BC3_SRGB = 17;
inline constexpr int BC6H = 18;
inline constexpr int ETC1_RGB = 21;
inline constexpr int ETC2_RGBA = 22;
} // namespace TextureFormat

// 8 for codes 14, 16, 19, 21; 16 for 15, 17, 18, 20, 22; 1 for every other code.
uint64_t bytesPerBlock(int format);
// The number of 4 x 4 blocks of a level: sides width >> level and height >> level, each at least 1.
uint64_t numBlocksForLevel(uint64_t width, uint64_t height, uint64_t level);
// 1 + floor(log2(max(width, height))) for sides of at least 1.
uint64_t computeNumMIPLevels(uint64_t width, uint64_t height);

struct TextureDataFrame
{
	// Every mip level back to back, at the offsets of TextureData::level_offsets.
	AllocatorBackedArray<uint8_t> mipmap_data;
	// An already decoded form of the frame; no reader sets it.
	RefCountedPtr<Map2D> converted_image;
};

struct TextureLevel
{
	uint64_t offset;
	uint64_t size;
};

// Read-only once its reader has returned it; the count is atomic so holders on several threads
// may share it.
class TextureData : public ThreadSafeRefCounted
{
public:
	size_t numChannels() const;
	size_t bitsPerChannel() const;
	// The bytes of every frame, plus the byte size of each attached map.
	size_t totalByteSize() const;

	// Lays out num_levels levels of numBlocksForLevel x bytesPerBlock x num_images bytes each,
	// offsets cumulative from 0, and sizes one frame's mipmap_data to their sum (contents left
	// uninitialised for the reader to fill). The caller has checked the dimensions and
	// num_levels <= 32, so no size can overflow.
	void layOutMipLevels(uint64_t num_levels);

	int format = 0;
	uint64_t width = 0;
	uint64_t height = 0;
	// Equally sized images stored side by side in every level; 1 unless a Basis file holds several.
	uint64_t num_images = 1;
	// Layers of a 2-D array texture, else 0.
	uint64_t num_array_images = 0;
	std::vector<TextureLevel> level_offsets;
	std::vector<TextureDataFrame> frames;
};
