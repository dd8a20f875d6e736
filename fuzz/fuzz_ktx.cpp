// KTX 1 and KTX 2 files: the first byte chooses the reader (even: KTX 1, odd: KTX 2), the rest is
// the file. A texture that loads must keep the level layout every consumer relies on.
#include "fuzz/FuzzCheck.h"
#include "graphics/image/CompressedImage.h"
#include "graphics/image/ImFormatExcep.h"
#include "graphics/image/KTXDecoder.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if(size < 1) return 0;
	const bool ktx2 = (data[0] & 1) != 0;
	try
	{
		RefCountedPtr<Map2D> map =
		    ktx2 ? KTXDecoder::decodeKTX2(data + 1, size - 1) : KTXDecoder::decodeKTX(data + 1, size - 1);
		const CompressedImage* image = dynamic_cast<const CompressedImage*>(map.ptr());
		FUZZ_CHECK(image != nullptr);
		const TextureData& tex = *image->texture_data;
		FUZZ_CHECK(tex.frames.size() == 1);
		FUZZ_CHECK(!tex.level_offsets.empty() && tex.level_offsets.size() <= 32);
		uint64_t offset = 0;
		for(size_t i = 0; i < tex.level_offsets.size(); ++i)
		{
			FUZZ_CHECK(tex.level_offsets[i].offset == offset);
			FUZZ_CHECK(tex.level_offsets[i].size ==
			           numBlocksForLevel(tex.width, tex.height, i) * bytesPerBlock(tex.format));
			offset += tex.level_offsets[i].size;
		}
		FUZZ_CHECK(tex.frames[0].mipmap_data.size() == offset);
		FUZZ_CHECK(map->getByteSize() == offset);
	}
	catch(ImFormatExcep&)
	{
	}
	return 0;
}
