// The JPEG decoder over untrusted bytes, with pixel storage capped at 256 MiB: the full decode, then
// the reduced decode wanting the full size divided by a factor the input's length picks.
#include "foundation/Exception.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/ImageFuzzSupport.h"
#include "graphics/image/JPEGDecoder.h"

#include <cstddef>
#include <cstdint>
#include <utility>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	try
	{
		RefCountedPtr<Map2D> map = JPEGDecoder::decode(data, size, "", image_fuzz::allocator());
		image_fuzz::checkMap(*map, 3);
	}
	catch(quelm::Exception&)
	{
	}
	try
	{
		const unsigned int divisor = 1 + (unsigned int)(size % 10);
		unsigned int full_width = 0, full_height = 0, wanted_width = 0, wanted_height = 0;
		RefCountedPtr<Map2D> map = JPEGDecoder::decodeReduced(
		    data, size,
		    [&](unsigned int w, unsigned int h)
		    {
			    full_width = w;
			    full_height = h;
			    wanted_width = w / divisor;
			    wanted_height = h / divisor;
			    return std::make_pair(wanted_width, wanted_height);
		    },
		    image_fuzz::allocator());
		image_fuzz::checkMap(*map, 3);
		FUZZ_CHECK(map->getWidth() >= wanted_width && map->getHeight() >= wanted_height);
		FUZZ_CHECK(map->getWidth() <= full_width && map->getHeight() <= full_height);
	}
	catch(quelm::Exception&)
	{
	}
	return 0;
}
