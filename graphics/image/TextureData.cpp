/*
 * Turns a texture's format code and size into block counts, level counts and byte sizes, and lays
 * out its storage. layOutMipLevels multiplies numBlocksForLevel, bytesPerBlock and num_images for
 * each level and sizes one buffer to the sum, so format, width, height and num_images must be set
 * before it is called. The channel and bit queries read a fixed table by format code.
 */
#include "graphics/image/TextureData.h"

#include "foundation/StringUtils.h"

#include <algorithm>

uint64_t bytesPerBlock(int format)
{
	switch(format)
	{
	case 14:
	case 16:
	case 19:
	case 21:
		return 8;
	case 15:
	case 17:
	case 18:
	case 20:
	case 22:
		return 16;
	default:
		return 1;
	}
}

uint64_t numBlocksForLevel(uint64_t width, uint64_t height, uint64_t level)
{
	// Shifting a 64-bit value by 64 or more is undefined, so such levels count as size 0, which
	// the max below raises to 1.
	const uint64_t w = level < 64 ? width >> level : 0;
	const uint64_t h = level < 64 ? height >> level : 0;
	// Partly filled blocks count whole: 10 x 6 gives 3 * 2 = 6 blocks.
	const uint64_t bx = (std::max<uint64_t>(w, 1) + 3) / 4;
	const uint64_t by = (std::max<uint64_t>(h, 1) + 3) / 4;
	return bx * by;
}

uint64_t computeNumMIPLevels(uint64_t width, uint64_t height)
{
	uint64_t w = std::max<uint64_t>(width, 1);
	uint64_t h = std::max<uint64_t>(height, 1);
	uint64_t count = 1;
	while(w != 1 || h != 1)
	{
		w = std::max<uint64_t>(w / 2, 1);
		h = std::max<uint64_t>(h / 2, 1);
		++count;
	}
	return count;
}

namespace
{

struct FormatTraits
{
	size_t channels;
	size_t bits;
};

FormatTraits traitsOf(int format)
{
	static const FormatTraits table[23] = {{1, 8}, {1, 32}, {1, 16}, {3, 8},  {4, 8},  {3, 8},  {3, 8}, {4, 8},
	                                       {4, 8}, {3, 32}, {3, 16}, {4, 16}, {1, 32}, {1, 16}, {3, 8}, {4, 8},
	                                       {3, 8}, {4, 8},  {3, 16}, {3, 8},  {4, 8},  {3, 8},  {4, 8}};
	if(format < 0 || format > 22) return {1, 8};
	return table[format];
}

} // namespace

size_t TextureData::numChannels() const
{
	return traitsOf(format).channels;
}

size_t TextureData::bitsPerChannel() const
{
	return traitsOf(format).bits;
}

size_t TextureData::totalByteSize() const
{
	size_t total = 0;
	for(const TextureDataFrame& frame : frames)
	{
		total += frame.mipmap_data.size();
		if(frame.converted_image.nonNull()) total += frame.converted_image->getByteSize();
	}
	return total;
}

void TextureData::layOutMipLevels(uint64_t num_levels)
{
	runtimeCheck(num_levels >= 1 && num_levels <= 32);
	level_offsets.resize(num_levels);
	uint64_t offset = 0;
	for(uint64_t i = 0; i < num_levels; ++i)
	{
		// 256 x 256 at 8 bytes per block with 3 images gives 64 * 64 * 8 * 3 = 98304 bytes, which
		// is then the offset of level 1.
		const uint64_t size = numBlocksForLevel(width, height, i) * bytesPerBlock(format) * num_images;
		level_offsets[i] = {offset, size};
		offset += size;
	}
	frames.resize(1);
	frames[0].mipmap_data.resize(offset);
}
