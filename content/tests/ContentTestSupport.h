// Helpers of the content tests: files made in the test, and an independent reader of written
// images (Python's imaging library).
#pragma once

#include "graphics/image/ImageMap.h"

#include <cstdint>
#include <string>

namespace content_test
{

// An 8-bit map of the given size whose pixels follow a smooth pattern plus noise from seed.
RefCountedPtr<ImageMapUInt8> makePatternMap(size_t width, size_t height, size_t num_channels, uint32_t seed);

// What Python's imaging library reads from an image file.
struct ReadBackImage
{
	bool ok = false;
	std::string format; // "JPEG", "PNG", "GIF"
	int width = 0;
	int height = 0;
	std::string mode; // "RGB", "RGBA", "L", ...
	int first_pixel[4] = {-1, -1, -1, -1};
	std::string error;
};
ReadBackImage readBackWithPIL(const std::string& path);

// The glmark2-data file (models/ or textures/), or "" when the package is missing.
std::string glmarkFile(const std::string& relative);

} // namespace content_test
