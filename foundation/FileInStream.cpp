#include "foundation/FileInStream.h"

#include "foundation/Exception.h"

#include <cstring>

namespace
{

const char* const read_past_end_msg = "Read past end of file.";

} // namespace

FileInStream::FileInStream(const std::string& path) : file(path) {}

int32_t FileInStream::readInt32()
{
	return (int32_t)readUInt32();
}

uint32_t FileInStream::readUInt32()
{
	if(!rangeFits(read_index, 4, size())) throw quelm::Exception(read_past_end_msg);
	uint32_t x;
	std::memcpy(&x, bytes() + read_index, 4);
	read_index += 4;
	return x;
}

void FileInStream::readData(void* dst, size_t num_bytes)
{
	if(num_bytes == 0) return;
	if(!rangeFits(read_index, num_bytes, size())) throw quelm::Exception(read_past_end_msg);
	std::memcpy(dst, bytes() + read_index, num_bytes);
	read_index += num_bytes;
}

bool FileInStream::endOfStream()
{
	return read_index >= size();
}

bool FileInStream::canRead(size_t num_bytes) const
{
	return rangeFits(read_index, num_bytes, size());
}

void FileInStream::setReadIndex(uint64_t index)
{
	if(index > size()) throw quelm::Exception("Invalid read index for setReadIndex().");
	read_index = index;
}

void FileInStream::advanceReadIndex(uint64_t num_bytes)
{
	if(!rangeFits(read_index, num_bytes, size()))
		throw quelm::Exception("Invalid number of bytes to advance for advanceReadIndex - read past end of file.");
	read_index += num_bytes;
}
