// The EXR decoder over untrusted bytes, with pixel storage capped at 256 MiB.
#include "foundation/Exception.h"
#include "fuzz/ImageFuzzSupport.h"
#include "graphics/image/EXRDecoder.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	try
	{
		RefCountedPtr<Map2D> map = decodeExrBuffer(data, size, "fuzz.exr", image_fuzz::allocator());
		image_fuzz::checkMap(*map, 100000);
	}
	catch(quelm::Exception&)
	{
	}
	return 0;
}
