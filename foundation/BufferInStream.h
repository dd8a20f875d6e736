// Input stream over an owned, 16-byte-aligned byte buffer that the owner fills before reading.
#pragma once

#include "foundation/AllocatorBackedArray.h"
#include "foundation/RandomAccessInStream.h"

class BufferInStream : public RandomAccessInStream
{
public:
	BufferInStream() = default;

	int32_t readInt32() override;
	uint32_t readUInt32() override;
	void readData(void* dst, size_t num_bytes) override;
	bool endOfStream() override;

	bool canRead(size_t num_bytes) const override;
	void setReadIndex(uint64_t index) override;
	void advanceReadIndex(uint64_t num_bytes) override;
	uint64_t getReadIndex() const override { return read_index; }
	uint64_t size() const override { return buf.size(); }
	const void* getReadPtr() const override { return buf.data() + read_index; }

	// Public: the owner sizes and fills buf, then reads.
	AllocatorBackedArray<uint8_t> buf;
	uint64_t read_index = 0;
};
