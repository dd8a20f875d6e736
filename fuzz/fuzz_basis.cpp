// Basis files through every check of the decoder and the layout of its levels, stopping before
// the transcoding: that step runs the Basis Universal tool, which is not ours to fuzz, and would
// start a process per input.
#include "fuzz/FuzzCheck.h"
#include "graphics/image/BasisDecoder.h"
#include "graphics/image/CompressedImage.h"
#include "graphics/image/ImFormatExcep.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	try
	{
		const BasisDecoder::Header header = BasisDecoder::validateHeader(data, size);
		FUZZ_CHECK(header.levels.size() == header.num_images);
		for(const auto& levels : header.levels)
			for(const BasisDecoder::Slice& s : levels)
				FUZZ_CHECK((uint64_t)s.offset + s.size <= size);
	}
	catch(quelm::Exception&)
	{
		return 0;
	}
	try
	{
		BasisDecoder::Options options;
		options.etc_output = (size & 1) != 0;
		RefCountedPtr<CompressedImage> image = BasisDecoder::checkAndLayOut(data, size, options);
		const TextureData& tex = *image->texture_data;
		FUZZ_CHECK(tex.num_images >= 1);
		FUZZ_CHECK(tex.frames.size() == 1);
		uint64_t offset = 0;
		for(size_t i = 0; i < tex.level_offsets.size(); ++i)
		{
			FUZZ_CHECK(tex.level_offsets[i].offset == offset);
			FUZZ_CHECK(tex.level_offsets[i].size % tex.num_images == 0);
			offset += tex.level_offsets[i].size;
		}
		FUZZ_CHECK(tex.frames[0].mipmap_data.size() == offset);
	}
	catch(quelm::Exception&)
	{
	}
	return 0;
}
