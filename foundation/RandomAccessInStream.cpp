/*
 * Checked moves of a read position, shared by the streams over contiguous bytes; each throws
 * before changing the position.
 */
#include "foundation/RandomAccessInStream.h"

#include "foundation/Exception.h"

void RandomAccessInStream::setReadIndexWithin(uint64_t size, uint64_t& read_index, uint64_t index)
{
	if(index > size) throw quelm::Exception("Invalid read index for setReadIndex().");
	read_index = index;
}

void RandomAccessInStream::advanceReadIndexWithin(uint64_t size, uint64_t& read_index, uint64_t num_bytes)
{
	// With size 10 and position 8, advancing by 2 reaches the end and 3 throws.
	if(!rangeFits(read_index, num_bytes, size))
		throw quelm::Exception("Invalid number of bytes to advance for advanceReadIndex - read past end of file.");
	read_index += num_bytes;
}

void RandomAccessInStream::throwReadError(const char* msg)
{
	throw quelm::Exception(msg);
}
