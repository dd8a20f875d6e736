#include "foundation/BufferInStream.h"

#include "foundation/Exception.h"

#include <cstring>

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
	if(!rangeFits(read_index, 4, buf.size())) throw quelm::Exception(read_past_end_msg);
	uint32_t x;
	std::memcpy(&x, buf.data() + read_index, 4);
	read_index += 4;
	return x;
}

void BufferInStream::readData(void* dst, size_t num_bytes)
{
	if(num_bytes == 0) return;
	if(!rangeFits(read_index, num_bytes, buf.size())) throw quelm::Exception(read_past_end_msg);
	std::memcpy(dst, buf.data() + read_index, num_bytes);
	read_index += num_bytes;
}

bool BufferInStream::endOfStream()
{
	return read_index >= buf.size();
}

bool BufferInStream::canRead(size_t num_bytes) const
{
	return rangeFits(read_index, num_bytes, buf.size());
}

void BufferInStream::setReadIndex(uint64_t index)
{
	if(index > buf.size()) throw quelm::Exception("Invalid read index for setReadIndex().");
	read_index = index;
}

void BufferInStream::advanceReadIndex(uint64_t num_bytes)
{
	if(!rangeFits(read_index, num_bytes, buf.size()))
		throw quelm::Exception("Invalid number of bytes to advance for advanceReadIndex - read past end of file.");
	read_index += num_bytes;
}
