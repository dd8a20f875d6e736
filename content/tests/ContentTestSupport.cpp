#include "content/tests/ContentTestSupport.h"

#include "foundation/PCG32.h"
#include "networking/tests/NetworkingTestSupport.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <vector>

namespace content_test
{

RefCountedPtr<ImageMapUInt8> makePatternMap(size_t width, size_t height, size_t num_channels, uint32_t seed)
{
	RefCountedPtr<ImageMapUInt8> map = new ImageMapUInt8(width, height, num_channels);
	PCG32 rng = PCG32::fromSeed(seed, 7);
	for(size_t y = 0; y < height; ++y)
		for(size_t x = 0; x < width; ++x)
			for(size_t c = 0; c < num_channels; ++c)
			{
				const double smooth = 127.5 + 100.0 * std::sin(0.01 * (double)(x + 2 * y) + (double)c);
				const int noise = (int)(rng.next() % 21) - 10;
				map->getPixel(x, y)[c] = (unsigned char)std::clamp((int)smooth + noise, 0, 255);
			}
	return map;
}

ReadBackImage readBackWithPIL(const std::string& path)
{
	static const char* script = "import sys\n"
	                            "from PIL import Image\n"
	                            "im = Image.open(sys.argv[1])\n"
	                            "im.load()\n"
	                            "p = im.getpixel((0, 0))\n"
	                            "p = p if isinstance(p, tuple) else (p,)\n"
	                            "print(im.format, im.size[0], im.size[1], im.mode, *p)\n";
	ReadBackImage out;
	std::string output;
	const int status = NetTest::runProgram({"/usr/bin/python3", "-c", script, path}, 60, output);
	if(status != 0)
	{
		out.error = "python3 exit " + std::to_string(status) + ": " + output;
		return out;
	}
	std::istringstream in(output);
	in >> out.format >> out.width >> out.height >> out.mode;
	for(int i = 0; i < 4 && (in >> out.first_pixel[i]); ++i)
	{
	}
	out.ok = !out.format.empty();
	if(!out.ok) out.error = output;
	return out;
}

std::string glmarkFile(const std::string& relative)
{
	const std::string path = "/usr/share/glmark2/" + relative;
	return std::filesystem::exists(path) ? path : std::string();
}

} // namespace content_test
