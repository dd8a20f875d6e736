/*
 * Bounds-checked step from a byte vector to a socket's raw-pointer read.
 */
#include "networking/SocketInterface.h"

#include "foundation/StringUtils.h"

size_t readSomeBytesIntoBuffer(SocketInterface& socket, std::vector<uint8_t>& buf, size_t buf_index,
                               size_t max_num_bytes)
{
	if(max_num_bytes == 0) return 0;
	// Wrapping is tested first, since a wrapped sum could pass the size comparison.
	runtimeCheck(!Maths::unsignedIntAdditionWraps(buf_index, max_num_bytes) &&
	             ((buf_index + max_num_bytes) <= buf.size()));
	return socket.readSomeBytes(&buf[buf_index], max_num_bytes);
}
