/*
 * Appends raw bytes to the buffer; the typed writes all go through writeData, so integers are
 * stored in the machine's own byte order.
 */
#include "foundation/BufferOutStream.h"

#include "foundation/Exception.h"

#include <cstring>
#include <new>

namespace
{

const char* const alloc_failure_msg = "Memory alloc failure while writing to buffer.";

} // namespace

void BufferOutStream::writeInt32(int32_t x)
{
	writeData(&x, sizeof(x));
}

void BufferOutStream::writeUInt32(uint32_t x)
{
	writeData(&x, sizeof(x));
}

void BufferOutStream::writeUInt8(uint8_t x)
{
	writeData(&x, 1);
}

void BufferOutStream::writeData(const void* src, size_t num_bytes)
{
	if(num_bytes == 0) return;
	const size_t old_size = buf.size();
	// Without this the sum could wrap to a small size and the copy would run past the buffer.
	if(num_bytes > SIZE_MAX - old_size) throw quelm::Exception(alloc_failure_msg);
	try
	{
		buf.resize(old_size + num_bytes); // Leaves buf unchanged when it throws.
	}
	catch(std::bad_alloc&)
	{
		throw quelm::Exception(alloc_failure_msg);
	}
	std::memcpy(buf.data() + old_size, src, num_bytes);
}

void* BufferOutStream::getWritePtrAtIndex(uint64_t index)
{
	if(index >= buf.size()) throw quelm::Exception("getWritePtrAtIndex called with an index past end of buffer.");
	// Valid only until a later write makes buf reallocate.
	return buf.data() + index;
}
