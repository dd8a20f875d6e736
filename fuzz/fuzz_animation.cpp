// The animation data stream (the tail of a bmesh file). Accepted data is written as version 3,
// which must read back and write the same bytes again.
#include "foundation/BufferOutStream.h"
#include "foundation/BufferViewInStream.h"
#include "foundation/Exception.h"
#include "fuzz/FuzzCheck.h"
#include "graphics/mesh/AnimationData.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{

bool sameBuffers(const BufferOutStream& a, const BufferOutStream& b)
{
	return a.buf.size() == b.buf.size() && std::memcmp(a.buf.data(), b.buf.data(), a.buf.size()) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	AnimationData anim;
	BufferViewInStream in(data, size);
	try
	{
		readAnimationDataFromStream(anim, in);
	}
	catch(quelm::Exception&)
	{
		return 0;
	}
	for(const RefCountedPtr<AnimationClip>& clip : anim.animations)
		FUZZ_CHECK(clip->anim_len >= 0); // the largest last time, starting from 0

	BufferOutStream first;
	writeAnimationDataToStream(anim, first);
	AnimationData again;
	BufferViewInStream in2(first.buf.data(), first.buf.size());
	try
	{
		readAnimationDataFromStream(again, in2);
	}
	catch(quelm::Exception&)
	{
		FUZZ_CHECK(!"written animation data must read back");
	}
	FUZZ_CHECK(in2.endOfStream());
	BufferOutStream second;
	writeAnimationDataToStream(again, second);
	FUZZ_CHECK(sameBuffers(first, second));
	return 0;
}
