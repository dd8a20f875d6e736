// JPEG files to 8-bit image maps and back, over libjpeg's classic interface.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "graphics/image/ImageMap.h"

#include <cstddef>
#include <string>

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
	// A baseline JPEG with the sRGB profile in an APP2 segment; only 1- and 3-channel maps can be
	// written. The file is replaced only when the write succeeds. Throws ImFormatExcep.
	static void write(const ImageMapUInt8& image, const std::string& path, const SaveOptions& options);
};
