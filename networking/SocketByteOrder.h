// The 4-byte forms of the sockets' integer operations: big-endian when the socket's
// use_network_byte_order is on, else little-endian.
#pragma once

#include <cstdint>

namespace SocketByteOrder
{

inline void encodeUInt32(uint32_t x, bool big_endian, uint8_t b[4])
{
	for(int i = 0; i < 4; ++i)
		b[big_endian ? 3 - i : i] = (uint8_t)(x >> (8 * i));
}

inline uint32_t decodeUInt32(const uint8_t b[4], bool big_endian)
{
	uint32_t x = 0;
	for(int i = 0; i < 4; ++i)
		x |= (uint32_t)b[big_endian ? 3 - i : i] << (8 * i);
	return x;
}

} // namespace SocketByteOrder
