// The JPEG decoder over untrusted bytes, with pixel storage capped at 256 MiB.
#include "foundation/Exception.h"
#include "fuzz/ImageFuzzSupport.h"
#include "graphics/image/JPEGDecoder.h"

#include <cstddef>
#include <cstdint>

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
	return 0;
}
