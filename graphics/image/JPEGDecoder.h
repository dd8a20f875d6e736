// JPEG files to 8-bit image maps and back, over libjpeg's classic interface.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "graphics/image/ImageMap.h"

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

class JPEGDecoder
{
public:
	struct SaveOptions
	{
		int quality = 95; // libjpeg's scale, 0 to 100
	};

	// Maps the file and decodes it. Every failure, the mapping's included, is ImFormatExcep.
	static RefCountedPtr<Map2D> decodeFile(const std::string& base_dir, const std::string& path,
	                                       quelm::Allocator* allocator = nullptr);
	// An ImageMapUInt8 of 1 (grey) or 3 (RGB) channels. base_dir is not used. Throws ImFormatExcep.
	static RefCountedPtr<Map2D> decode(const void* data, size_t size, const std::string& base_dir,
	                                   quelm::Allocator* allocator = nullptr);
	// The width and height a reduced decode must still reach, given the file's full width and height.
	using MinSizeForFullSize = std::function<std::pair<unsigned int, unsigned int>(unsigned int, unsigned int)>;

	// As decode, but at the smallest of the library's reduced sizes (the full size times M / 8,
	// M = 1 to 8, each side rounded up) whose width and height both reach
	// min_size_for(full width, full height); the full size when no reduced one does. Reducing in
	// the inverse DCT skips most of the work of decoding a large picture that is then made small.
	// The full size is checked against decode's limits, with its messages. Throws ImFormatExcep.
	static RefCountedPtr<Map2D> decodeReduced(const void* data, size_t size, const MinSizeForFullSize& min_size_for,
	                                          quelm::Allocator* allocator = nullptr);
	// decodeReduced over the mapped file, failures as in decodeFile.
	static RefCountedPtr<Map2D> decodeFileReduced(const std::string& path, const MinSizeForFullSize& min_size_for,
	                                              quelm::Allocator* allocator = nullptr);
	// A baseline JPEG with the sRGB profile in an APP2 segment; only 1- and 3-channel maps can be
	// written. The file is replaced only when the write succeeds. Throws ImFormatExcep.
	static void write(const ImageMapUInt8& image, const std::string& path, const SaveOptions& options);
};
