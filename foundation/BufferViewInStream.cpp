/*
 * Reads the caller's bytes in place, passing the fixed pointer and size plus the moving read index
 * to the same kind of range helpers for each operation. Nothing is copied up front or freed.
 */
#include "foundation/BufferViewInStream.h"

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
	return readUInt32From(data, data_size, read_index, read_past_end_msg);
}

uint8_t BufferViewInStream::readUInt8()
{
	if(!rangeFits(read_index, 1, data_size)) throwReadError(read_past_end_msg);
	// The index moves past the byte just returned: with data_size 4, reading at index 3 leaves 4,
	// and endOfStream then reports true.
	return data[read_index++];
}

void BufferViewInStream::readData(void* dst, size_t num_bytes)
{
	readDataFrom(data, data_size, read_index, dst, num_bytes, read_past_end_msg);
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
	setReadIndexWithin(data_size, read_index, index);
}

void BufferViewInStream::advanceReadIndex(uint64_t num_bytes)
{
	advanceReadIndexWithin(data_size, read_index, num_bytes);
}
