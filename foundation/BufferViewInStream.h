// Input stream over bytes owned by the caller, who keeps them alive while the stream is used.
#pragma once

#include "foundation/RandomAccessInStream.h"

#include <string_view>

// Keeps only a pointer, a size and a read position, so constructing one is cheap and leaves
// ownership with the caller. Reads and index changes share that one position.
class BufferViewInStream : public RandomAccessInStream
{
public:
	BufferViewInStream(const void* data, size_t size);
	explicit BufferViewInStream(std::string_view bytes) : BufferViewInStream(bytes.data(), bytes.size()) {}

	int32_t readInt32() override;
	uint32_t readUInt32() override;
	uint8_t readUInt8();
	void readData(void* dst, size_t num_bytes) override;
	bool endOfStream() override;

	bool canRead(size_t num_bytes) const override;
	void setReadIndex(uint64_t index) override;
	void advanceReadIndex(uint64_t num_bytes) override;
	uint64_t getReadIndex() const override { return read_index; }
	uint64_t size() const override { return data_size; }
	// At the end of the data this points one past the last byte, so check canRead before
	// dereferencing.
	const void* getReadPtr() const override { return data + read_index; }

private:
	const uint8_t* data;
	uint64_t data_size;
	uint64_t read_index = 0;
};
