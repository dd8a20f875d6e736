// The GIF services over untrusted bytes; the first byte chooses: 0 the first frame, 1 the whole
// sequence, 2 the downscaled copy (the second byte gives the target size), whose output must
// decode again.
#include "foundation/Exception.h"
#include "fuzz/FuzzFiles.h"
#include "fuzz/ImageFuzzSupport.h"
#include "graphics/image/GIFDecoder.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if(size < 2) return 0;
	const int mode = data[0] % 3;
	const int target = 1 + data[1];
	data += 2;
	size -= 2;
	if(mode == 0)
	{
		try
		{
			RefCountedPtr<Map2D> map = decodeGifBuffer(data, size, image_fuzz::allocator());
			image_fuzz::checkMap(*map, 3);
		}
		catch(quelm::Exception&)
		{
		}
	}
	else if(mode == 1)
	{
		try
		{
			RefCountedPtr<ImageMapSequenceUInt8> seq = decodeGifSequenceBuffer(data, size, image_fuzz::allocator());
			FUZZ_CHECK(!seq->images.empty());
			FUZZ_CHECK(seq->images.size() == seq->frame_durations.size());
			for(const auto& frame : seq->images)
			{
				FUZZ_CHECK(frame->width == seq->images[0]->width && frame->height == seq->images[0]->height);
				image_fuzz::checkMap(*frame, 3);
			}
		}
		catch(quelm::Exception&)
		{
		}
	}
	else
	{
		fuzz_files::clearDir();
		const std::string source = fuzz_files::dir() + "/in.gif", dest = fuzz_files::dir() + "/out.gif";
		fuzz_files::writeFile(source, data, size);
		bool written = false;
		try
		{
			writeDownscaledGif(source, dest, target);
			written = true;
		}
		catch(quelm::Exception&)
		{
		}
		if(written)
		{
			// A file we wrote must read back (frames of its sides, at least 1 x 1).
			try
			{
				decodeGifSequenceFile(dest, image_fuzz::allocator());
			}
			catch(quelm::Exception& e)
			{
				// Our own limits may still refuse it (a sequence too large to compose, a frame
				// without a palette copied from the source); giflib must not.
				const std::string m = e.what();
				if(m.rfind("failed to", 0) == 0) std::fprintf(stderr, "downscaled output refused: %s\n", m.c_str());
				FUZZ_CHECK(m.rfind("failed to", 0) != 0);
			}
		}
	}
	return 0;
}
