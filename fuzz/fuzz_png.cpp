// The PNG decoder over untrusted bytes, with pixel storage capped at 256 MiB.
#include "foundation/BufferViewInStream.h"
#include "foundation/Exception.h"
#include "fuzz/ImageFuzzSupport.h"
#include "graphics/image/PNGDecoder.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	try
	{
		BufferViewInStream stream(data, size);
		RefCountedPtr<Map2D> map = PNGDecoder::decode(stream, image_fuzz::allocator());
		FUZZ_CHECK(map->getNumChannels() != 2);
		image_fuzz::checkMap(*map, 4);
	}
	catch(quelm::Exception&)
	{
	}
	return 0;
}
