/*
 * Reads KTX 1 and KTX 2 textures from memory and keeps their blocks compressed. Both readers check
 * the header and size, turn the file's format code into a TextureFormat, have the texture lay out
 * its mip levels, and then fill each level's place. KTX 1 levels follow one another, each behind
 * its size, while KTX 2 has an index of offsets and may pack each level with zstd. The decode
 * functions turn the program's other exceptions into ImFormatExcep; readKTXLevels fills a caller's
 * buffer and lets them through as they are.
 */
#include "graphics/image/KTXDecoder.h"

#include "foundation/BufferViewInStream.h"
#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "graphics/image/CompressedImage.h"
#include "graphics/image/ImFormatExcep.h"
#include "graphics/image/ImageFileDecoding.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <string>

// The sides must be tested before the product: 10^6 * 10^6 * 2^24 is about 1.68 * 10^19, just
// under the 64-bit limit of about 1.84 * 10^19.
void TextureLimits::checkDimensions(uint64_t width, uint64_t height, uint64_t num_images)
{
	if(width > max_side) throw ImFormatExcep("Invalid width: " + std::to_string(width));
	if(height > max_side) throw ImFormatExcep("Invalid height: " + std::to_string(height));
	// Each factor is at most 10^6 (and num_images at most 2^24), so the product fits.
	if(width * height * num_images > max_pixels)
		throw ImFormatExcep("invalid width, height, num_images: (too many pixels): " + std::to_string(width) + ", " +
		                    std::to_string(height));
}

namespace
{

constexpr uint8_t ktx1_id[12] = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint8_t ktx2_id[12] = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x32, 0x30, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
// Also the length of the level index that readKTX2 keeps on the stack, so the count must be
// checked before that index is filled.
constexpr uint64_t max_levels = 32;
constexpr uint64_t max_ktx2_level_size = 100000000;

// Taking the array by reference makes its length of 12 part of the type. The stream is left at the
// first header field.
void readIdentifier(BufferViewInStream& in, const uint8_t (&expected)[12])
{
	uint8_t id[12];
	in.readData(id, sizeof(id));
	if(std::memcmp(id, expected, sizeof(id)) != 0) throw ImFormatExcep("Invalid file id");
}

uint32_t swapIf(bool swap, uint32_t x)
{
	return swap ? __builtin_bswap32(x) : x;
}

// A code without a case throws, so a new format has to be added here before its files can load.
int ktx1FormatCode(uint32_t gl_internal_format)
{
	switch(gl_internal_format)
	{
	case 33776:
		return TextureFormat::BC1;
	case 33779:
		return TextureFormat::BC3;
	case 35916:
		return TextureFormat::BC1_SRGB;
	case 35919:
		return TextureFormat::BC3_SRGB;
	case 36495:
		return TextureFormat::BC6H;
	default:
		throw ImFormatExcep("unhandled glInternalFormat: " + std::to_string(gl_internal_format));
	}
}

// Narrower than the KTX 1 table: BC1 and BC3 are accepted only in their sRGB forms.
int ktx2FormatCode(uint32_t vk_format)
{
	switch(vk_format)
	{
	case 143:
		return TextureFormat::BC6H;
	case 131:
		return TextureFormat::BC1_SRGB;
	case 137:
		return TextureFormat::BC3_SRGB;
	default:
		throw ImFormatExcep("Unhandled vkFormat " + std::to_string(vk_format) + ".");
	}
}

// The numbers are already in the reader's byte order. swap is kept because the size in front of
// each level needs the same treatment.
struct KTX1Header
{
	bool swap;
	uint32_t gl_internal_format;
	uint32_t width, height, depth;
	uint32_t num_array_elements, num_faces, num_mip_levels;
};

// Reads the identifier and header and skips the key/value data, leaving the stream at level 0.
KTX1Header readKTX1Header(BufferViewInStream& in)
{
	readIdentifier(in, ktx1_id);
	const uint32_t endianness = in.readUInt32();
	if(endianness != 0x04030201 && endianness != 0x01020304) throw ImFormatExcep("invalid endianness value.");
	KTX1Header h;
	// The file stores 0x04030201 in its writer's byte order. Reading it back as 0x01020304 means
	// that every 32-bit header word is reversed.
	h.swap = endianness == 0x01020304;

	uint32_t fields[12];
	for(uint32_t& f : fields)
		f = swapIf(h.swap, in.readUInt32());
	// Indices count the words after the endianness word; 0, 1, 2 and 4 are read only to move the
	// stream on.
	h.gl_internal_format = fields[3];
	h.width = fields[5];
	h.height = fields[6];
	h.depth = fields[7];
	h.num_array_elements = fields[8];
	h.num_faces = fields[9];
	h.num_mip_levels = fields[10];
	const uint32_t key_value_bytes = fields[11];

	if(h.num_array_elements != 0) throw ImFormatExcep("numberOfArrayElements > 0 not supported.");
	// Depth 0 and depth 1 both pass as a flat picture.
	if(h.depth > 1) throw ImFormatExcep("pixelDepth > 1 not supported.");
	if(h.num_faces != 1) throw ImFormatExcep("numberOfFaces != 1 not supported.");
	TextureLimits::checkDimensions(h.width, h.height, 1);

	in.advanceReadIndex(key_value_bytes);
	return h;
}

// Reads each level's imageSize, checks it against its place and copies the bytes there.
void readKTX1Levels(BufferViewInStream& in, bool swap, const std::vector<TextureLevel>& places, uint8_t* dest,
                    size_t dest_size)
{
	// The places must be in the file's level order, since a level is found only by having read the
	// one before it.
	for(const TextureLevel& level : places)
	{
		const uint32_t image_size = swapIf(swap, in.readUInt32());
		// The size must match the layout exactly, so the copy below fills its place and never runs
		// into the next level.
		if(image_size != level.size) throw ImFormatExcep("Unexpected mip image size.");
		if(!in.canRead(image_size)) throw ImFormatExcep("MIP image size is too large");
		// Written as a subtraction so that offset plus size cannot overflow; the first test keeps
		// the subtraction from going below zero.
		runtimeCheck(level.offset <= dest_size && level.size <= dest_size - level.offset);
		in.readData(dest + level.offset, image_size);
		// Level data is padded to 4 bytes; a file that ends without the padding of its last level
		// has lost nothing.
		const uint64_t padded = (in.getReadIndex() + 3) & ~uint64_t(3);
		// A level ending at byte 77 moves the stream to 80; if the file itself ends at 77, the
		// stream stays there.
		in.setReadIndex(std::min<uint64_t>(padded, in.size()));
	}
}

RefCountedPtr<Map2D> readKTX1(const void* data, size_t length)
{
	BufferViewInStream in(data, length);
	const KTX1Header h = readKTX1Header(in);

	// A header count of 0 is read as one level.
	const uint64_t num_levels = std::max<uint32_t>(h.num_mip_levels, 1);
	if(num_levels > max_levels || num_levels > computeNumMIPLevels(h.width, h.height))
		throw ImFormatExcep("Too many mipmap levels.");

	RefCountedPtr<CompressedImage> image = new CompressedImage(h.width, h.height, ktx1FormatCode(h.gl_internal_format));
	TextureData& tex = *image->texture_data;
	// Must come before the copy: it fills level_offsets and sizes the byte array, both of which
	// the next call uses.
	tex.layOutMipLevels(num_levels);
	readKTX1Levels(in, h.swap, tex.level_offsets, tex.frames[0].mipmap_data.data(), tex.frames[0].mipmap_data.size());
	return image;
}

// One index entry as stored in the file. byte_offset counts from the start of the file, and
// byte_length is the stored size, which differs from uncompressed_length when the level is packed.
struct KTX2Level
{
	uint64_t byte_offset;
	uint64_t byte_length;
	uint64_t uncompressed_length;
};

RefCountedPtr<Map2D> readKTX2(const void* data, size_t length)
{
	BufferViewInStream in(data, length);
	readIdentifier(in, ktx2_id);
	const uint32_t vk_format = in.readUInt32();
	// Read only to reach the next field, as the fields are taken strictly in file order.
	in.readUInt32(); // typeSize
	const uint32_t width = in.readUInt32();
	const uint32_t height = in.readUInt32();
	const uint32_t depth = in.readUInt32();
	const uint32_t layer_count = in.readUInt32();
	const uint32_t face_count = in.readUInt32();
	const uint32_t level_count = in.readUInt32();
	const uint32_t supercompression = in.readUInt32();

	if(layer_count != 0) throw ImFormatExcep("layerCount > 0 not supported.");
	if(depth > 1) throw ImFormatExcep("pixelDepth > 1 not supported.");
	if(face_count != 1) throw ImFormatExcep("faceCount != 1 not supported.");
	if(supercompression != 0 && supercompression != 2)
		throw ImFormatExcep("Only supercompressionScheme 0 and 2 supported (none and zstd).");
	TextureLimits::checkDimensions(width, height, 1);

	// The data format descriptor, key/value and supercompression global data are not needed.
	for(int i = 0; i < 4; ++i)
		in.readUInt32();
	// These two and the four words above must be consumed exactly, since the level index starts
	// right behind them.
	in.readUInt64();
	in.readUInt64();

	const uint64_t num_levels = std::max<uint32_t>(level_count, 1);
	if(num_levels > max_levels) throw ImFormatExcep("Too many mipmap levels.");

	KTX2Level index[max_levels];
	for(uint64_t i = 0; i < num_levels; ++i)
	{
		index[i].byte_offset = in.readUInt64();
		index[i].byte_length = in.readUInt64();
		index[i].uncompressed_length = in.readUInt64();
	}

	RefCountedPtr<CompressedImage> image = new CompressedImage(width, height, ktx2FormatCode(vk_format));
	TextureData& tex = *image->texture_data;
	// Every level size is checked before the texture's bytes are allocated.
	for(uint64_t i = 0; i < num_levels; ++i)
		if(index[i].uncompressed_length != numBlocksForLevel(width, height, i) * bytesPerBlock(tex.format))
			throw ImFormatExcep("Unexpected mip image size.");
	// Each uncompressed_length now equals the size computed from the picture: level 0 of a 256 x
	// 256 BC1 texture is 64 x 64 blocks of 8 bytes, 32768 in all.
	tex.layOutMipLevels(num_levels);
	AllocatorBackedArray<uint8_t>& dest = tex.frames[0].mipmap_data;

	// Smallest level first, as the levels are laid out in the file.
	for(uint64_t i = num_levels; i-- > 0;)
	{
		const KTX2Level& lv = index[i];
		const TextureLevel level = tex.level_offsets[i];
		// Each level is reached by its own offset, so gaps between levels do not matter.
		in.setReadIndex(lv.byte_offset);
		if(lv.uncompressed_length > max_ktx2_level_size)
			throw ImFormatExcep("uncompressedByteLength is too large: " + std::to_string(lv.uncompressed_length));
		runtimeCheck(level.offset + level.size <= dest.size());
		uint8_t* const place = dest.data() + level.offset;
		if(supercompression == 0)
		{
			// Copies the length already checked against the layout; byte_length plays no part for
			// unpacked levels.
			in.readData(place, lv.uncompressed_length);
			continue;
		}
		// zstd reads through a raw pointer, outside the stream's own checks, so the whole packed
		// range must be known to lie in the buffer first.
		if(!in.canRead(lv.byte_length)) throw ImFormatExcep("Compressed size is too large.");
		const void* src = in.getReadPtr();
		// A zstd frame may leave out its content size; such a frame is refused, because the size
		// is compared before unpacking.
		const unsigned long long content_size = ZSTD_getFrameContentSize(src, lv.byte_length);
		if(content_size == ZSTD_CONTENTSIZE_UNKNOWN || content_size == ZSTD_CONTENTSIZE_ERROR)
			throw ImFormatExcep("Failed to get decompressed_size");
		if(content_size != lv.uncompressed_length)
			throw ImFormatExcep("decompressed_size did not match uncompressedByteLength");
		// The capacity passed is the level's own size, so unpacking cannot write into a
		// neighbouring level.
		const size_t result = ZSTD_decompress(place, lv.uncompressed_length, src, lv.byte_length);
		// Must precede the length test: zstd returns errors as very large size_t values, which
		// would pass as enough bytes.
		if(ZSTD_isError(result)) throw ImFormatExcep("Decompression of buffer failed: " + std::to_string(result));
		if(result < lv.uncompressed_length)
			throw ImFormatExcep("Decompression of buffer failed: not enough bytes in result");
	}
	return image;
}

// Every quelm::Exception (the stream's included) leaves as ImFormatExcep with its message.
template <class Read> RefCountedPtr<Map2D> asFormatError(Read read)
{
	try
	{
		return read();
	}
	catch(ImFormatExcep&)
	{
		// Caught first so that a format error goes on as it is instead of being rebuilt from its
		// message.
		throw;
	}
	catch(quelm::Exception& e)
	{
		throw ImFormatExcep(e.what());
	}
}

} // namespace

RefCountedPtr<Map2D> KTXDecoder::decodeKTX(const void* data, size_t length, quelm::Allocator*)
{
	// The levels are copied into the image, so data need not outlive the call.
	return asFormatError([&] { return readKTX1(data, length); });
}

RefCountedPtr<Map2D> KTXDecoder::decodeKTX2(const void* data, size_t length, quelm::Allocator*)
{
	return asFormatError([&] { return readKTX2(data, length); });
}

// For a caller that has already laid out the texture: places and dest are its own, and the file
// must agree with them. On an exception, levels copied earlier remain in dest.
void KTXDecoder::readKTXLevels(const void* data, size_t length, uint64_t width, uint64_t height,
                               const std::vector<TextureLevel>& places, uint8_t* dest, size_t dest_size)
{
	BufferViewInStream in(data, length);
	const KTX1Header h = readKTX1Header(in);
	if(h.width != width || h.height != height) throw ImFormatExcep("Unexpected KTX dimensions.");
	// Gives exactly one place for each level in the file, with a count of 0 again meaning one. The
	// size of each level is compared during the copy.
	if(std::max<uint32_t>(h.num_mip_levels, 1) != places.size())
		throw ImFormatExcep("Unexpected number of mipmap levels.");
	readKTX1Levels(in, h.swap, places, dest, dest_size);
}

RefCountedPtr<Map2D> KTXDecoder::decodeKTXFile(const std::string& path, quelm::Allocator* allocator)
{
	// The bytes are used only inside the callback; the image it returns has its own copy.
	return ImageFileDecoding::decodeMappedFile(path, [&](const uint8_t* data, size_t size)
	                                           { return decodeKTX(data, size, allocator); });
}

RefCountedPtr<Map2D> KTXDecoder::decodeKTX2File(const std::string& path, quelm::Allocator* allocator)
{
	return ImageFileDecoding::decodeMappedFile(path, [&](const uint8_t* data, size_t size)
	                                           { return decodeKTX2(data, size, allocator); });
}
