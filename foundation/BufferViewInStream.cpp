#include "foundation/BufferViewInStream.h"

#include "foundation/Exception.h"

#include <cstring>

namespace
{

const char* const read_past_end_msg = "Read past end of buffer.";

} // namespace

BufferViewInStream::BufferViewInStream(const void* data_, size_t size_)
    : data(static_cast<const uint8_t*>(data_)), data_size(size_)
{
}

int32_t BufferViewInStream::readInt32()
{
	return (int32_t)readUInt32();
}

uint32_t BufferViewInStream::readUInt32()
{
	if(!rangeFits(read_index, 4, data_size)) throw quelm::Exception(read_past_end_msg);
	uint32_t x;
	std::memcpy(&x, data + read_index, 4);
	read_index += 4;
	return x;
}

uint8_t BufferViewInStream::readUInt8()
{
	if(!rangeFits(read_index, 1, data_size)) throw quelm::Exception(read_past_end_msg);
	return data[read_index++];
}

void BufferViewInStream::readData(void* dst, size_t num_bytes)
{
	if(num_bytes == 0) return;
	if(!rangeFits(read_index, num_bytes, data_size)) throw quelm::Exception(read_past_end_msg);
	std::memcpy(dst, data + read_index, num_bytes);
	read_index += num_bytes;
}

bool BufferViewInStream::endOfStream()
{
	return read_index >= data_size;
}

bool BufferViewInStream::canRead(size_t num_bytes) const
{
	return rangeFits(read_index, num_bytes, data_size);
}

void BufferViewInStream::setReadIndex(uint64_t index)
{
	if(index > data_size) throw quelm::Exception("Invalid read index for setReadIndex().");
	read_index = index;
}

void BufferViewInStream::advanceReadIndex(uint64_t num_bytes)
{
	if(!rangeFits(read_index, num_bytes, data_size))
		throw quelm::Exception("Invalid number of bytes to advance for advanceReadIndex - read past end of file.");
	read_index += num_bytes;
}
