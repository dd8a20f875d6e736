// Output stream into a growable, 16-byte-aligned byte buffer.
#pragma once

#include "foundation/AllocatorBackedArray.h"
#include "foundation/RandomAccessOutStream.h"

class BufferOutStream : public RandomAccessOutStream
{
public:
	BufferOutStream() = default;

	// Running out of memory throws "Memory alloc failure while writing to buffer." and leaves the
	// stream as it was.
	void writeInt32(int32_t x) override;
	void writeUInt32(uint32_t x) override;
	void writeData(const void* src, size_t num_bytes) override;
	void writeUInt8(uint8_t x);

	uint64_t getWriteIndex() const override { return buf.size(); }
	void* getWritePtrAtIndex(uint64_t index) override;

	// Public; its size is the number of bytes written (buf.clear() empties the stream).
	AllocatorBackedArray<uint8_t> buf;
};
