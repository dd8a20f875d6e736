/*
 * Appends each write to the end of one byte vector. Signed 32-bit values and network-order 64-bit
 * values both pass through writeUInt32, where the byte swap for network order takes place.
 */
#include "foundation/SocketBufferOutStream.h"

#include "foundation/Exception.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace
{

const char* const alloc_failure_msg = "Memory alloc failure while writing to buffer.";

void appendBytes(std::vector<uint8_t>& buf, const void* src, size_t n)
{
	const uint8_t* p = static_cast<const uint8_t*>(src);
	buf.insert(buf.end(), p, p + n);
}

} // namespace

SocketBufferOutStream::SocketBufferOutStream(bool use_host_byte_order) : network_byte_order(!use_host_byte_order) {}

void SocketBufferOutStream::writeInt32(int32_t x)
{
	writeUInt32((uint32_t)x);
}

void SocketBufferOutStream::writeUInt32(uint32_t x)
{
	const uint32_t v = network_byte_order ? __builtin_bswap32(x) : x;
	try
	{
		appendBytes(buf, &v, 4);
	}
	catch(std::bad_alloc&)
	{
		throw quelm::Exception(alloc_failure_msg);
	}
}

void SocketBufferOutStream::writeData(const void* src, size_t num_bytes)
{
	if(num_bytes == 0) return;
	try
	{
		appendBytes(buf, src, num_bytes);
	}
	catch(std::bad_alloc&)
	{
		throw quelm::Exception(alloc_failure_msg);
	}
	catch(std::length_error&)
	{
		throw quelm::Exception(alloc_failure_msg);
	}
}

void SocketBufferOutStream::writeUInt64(uint64_t x)
{
	if(network_byte_order)
	{
		// Low half first: 0x0000000100000002 goes out as 00 00 00 02 00 00 00 01, so a reader must
		// take the halves in this order.
		writeUInt32((uint32_t)(x & 0xFFFFFFFFu));
		writeUInt32((uint32_t)(x >> 32));
	}
	else
		appendBytes(buf, &x, 8); // An allocation failure goes through unchanged.
}

void* SocketBufferOutStream::getWritePtrAtIndex(uint64_t index)
{
	if(index >= buf.size()) throw quelm::Exception("getWritePtrAtIndex called with an index past end of buffer.");
	// Points into the vector's storage, so a later write that reallocates leaves it dangling.
	return buf.data() + index;
}
