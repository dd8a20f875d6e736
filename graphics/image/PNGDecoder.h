// PNG files to 8- or 16-bit image maps over libpng, and 8- or 16-bit images back to PNG files.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "graphics/image/ImageMap.h"

#include <cstddef>
#include <map>
#include <string>

class RandomAccessInStream;

class PNGDecoder
{
public:
	// Maps the file and decodes it. Every failure, the mapping's included, is ImFormatExcep.
	static RefCountedPtr<Map2D> decodeFile(const std::string& path, quelm::Allocator* allocator = nullptr);
	// Decodes the bytes from the stream's read position on: an ImageMapUInt8 or ImageMapUInt16 of
	// 1 (grey), 3 (RGB) or 4 (RGBA) channels. Chunk and zlib checksums are not verified. Throws
	// ImFormatExcep.
	static RefCountedPtr<Map2D> decode(RandomAccessInStream& stream, quelm::Allocator* allocator = nullptr);

	// Writes height rows of width * bytes_pp samples of bits_per_channel (8, or 16 in host order)
	// bits; bytes_pp is the channel count 1 to 4. Each metadata pair becomes an uncompressed text
	// chunk, in key order. 3- and 4-channel images carry the sRGB profile. The file is replaced
	// only when the write succeeds. Throws ImFormatExcep.
	static void write(const void* data, size_t width, size_t height, size_t bytes_pp, int bits_per_channel,
	                  const std::map<std::string, std::string>& metadata, const std::string& path);
	static void write(const void* data, size_t width, size_t height, size_t bytes_pp, int bits_per_channel,
	                  const std::string& path);
	static void writeImageMap(const ImageMapUInt8& image, const std::string& path);
};
