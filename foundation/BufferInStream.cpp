/*
 * Implements the stream interface over the owned buffer by handing its pointer, size and read
 * index to shared range helpers. Pointer and size are fetched afresh on each call, so the owner
 * may resize buf between reads.
 */
#include "foundation/BufferInStream.h"

namespace
{

const char* const read_past_end_msg = "Read past end of buffer.";

} // namespace

int32_t BufferInStream::readInt32()
{
	return (int32_t)readUInt32();
}

uint32_t BufferInStream::readUInt32()
{
	return readUInt32From(buf.data(), buf.size(), read_index, read_past_end_msg);
}

void BufferInStream::readData(void* dst, size_t num_bytes)
{
	readDataFrom(buf.data(), buf.size(), read_index, dst, num_bytes, read_past_end_msg);
}

bool BufferInStream::endOfStream()
{
	// Not ==, since shrinking buf can leave read_index beyond the end.
	return read_index >= buf.size();
}

bool BufferInStream::canRead(size_t num_bytes) const
{
	return rangeFits(read_index, num_bytes, buf.size());
}

void BufferInStream::setReadIndex(uint64_t index)
{
	setReadIndexWithin(buf.size(), read_index, index);
}

void BufferInStream::advanceReadIndex(uint64_t num_bytes)
{
	advanceReadIndexWithin(buf.size(), read_index, num_bytes);
}
