/*
 * Reads from a mapped file by handing its bytes, its size and read_index to shared helpers, which
 * take the message to use for a read past the end.
 */
#include "foundation/FileInStream.h"

namespace
{

const char* const read_past_end_msg = "Read past end of file.";

} // namespace

FileInStream::FileInStream(const std::string& path) : file(path) {}

int32_t FileInStream::readInt32()
{
	// Same bits, read as signed: 0xFFFFFFFF gives -1.
	return (int32_t)readUInt32();
}

uint32_t FileInStream::readUInt32()
{
	return readUInt32From(bytes(), size(), read_index, read_past_end_msg);
}

void FileInStream::readData(void* dst, size_t num_bytes)
{
	readDataFrom(bytes(), size(), read_index, dst, num_bytes, read_past_end_msg);
}

bool FileInStream::endOfStream()
{
	// True from the start for an empty file, as 0 >= 0.
	return read_index >= size();
}

bool FileInStream::canRead(size_t num_bytes) const
{
	return rangeFits(read_index, num_bytes, size());
}

void FileInStream::setReadIndex(uint64_t index)
{
	setReadIndexWithin(size(), read_index, index);
}

void FileInStream::advanceReadIndex(uint64_t num_bytes)
{
	advanceReadIndexWithin(size(), read_index, num_bytes);
}
