// Abstract output byte stream: the writing side of every record, file format and protocol message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Encodings as InStream's. Not internally synchronised: one thread uses a stream at a time.
class OutStream
{
public:
	virtual ~OutStream() = default;

	virtual void writeInt32(int32_t x) = 0;
	virtual void writeUInt32(uint32_t x) = 0;
	virtual void writeData(const void* src, size_t num_bytes) = 0;
	// writeUInt32 of the byte count (its low 32 bits), then the bytes. Not overridden.
	virtual void writeLengthPrefixedString(const std::string& s);

	// 8 bytes little-endian, never swapped.
	void writeUInt64(uint64_t x);
	void writeDouble(double x);
	void writeFloat(float x);
};
