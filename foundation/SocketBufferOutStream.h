// Output stream that builds a message in a byte vector before it is sent on a socket; int32 and
// uint32 (and so string counts) are big-endian when the stream is in network byte order.
#pragma once

#include "foundation/RandomAccessOutStream.h"

#include <vector>

class SocketBufferOutStream : public RandomAccessOutStream
{
public:
	explicit SocketBufferOutStream(bool use_host_byte_order);

	// These three turn running out of memory into "Memory alloc failure while writing to buffer.".
	void writeInt32(int32_t x) override;
	void writeUInt32(uint32_t x) override;
	void writeData(const void* src, size_t num_bytes) override;

	// Network order: writeUInt32 of the low 32 bits, then of the high 32 bits. Host order: the 8
	// bytes little-endian.
	virtual void writeUInt64(uint64_t x);

	uint64_t getWriteIndex() const override { return buf.size(); }
	void* getWritePtrAtIndex(uint64_t index) override;

	bool networkByteOrder() const { return network_byte_order; }

	std::vector<uint8_t> buf;

private:
	bool network_byte_order;
};
