// Abstract input byte stream: the reading side of every record, file format and protocol message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Basic encodings: int32/uint32 are 4 bytes little-endian (big-endian only on a stream in network
// byte order); readUInt64, readFloat and readDouble read 8, 4 and 8 little-endian bytes and never
// swap. Not internally synchronised: one thread uses a stream at a time.
class InStream
{
public:
	virtual ~InStream() = default;

	virtual int32_t readInt32() = 0;
	virtual uint32_t readUInt32() = 0;
	// Fills num_bytes bytes at dst, or throws quelm::Exception.
	virtual void readData(void* dst, size_t num_bytes) = 0;
	virtual bool endOfStream() = 0;

	uint64_t readUInt64();
	double readDouble();
	float readFloat();

	// A uint32 byte count then that many bytes. A count above max_length throws
	// "String length too long (length=N)" before anything is allocated.
	std::string readLengthPrefixedString(size_t max_length);

	// Reads num_bytes bytes into buf at buf_index; the range must lie inside buf.
	void readDataToBuffer(std::vector<uint8_t>& buf, size_t buf_index, size_t num_bytes);
};
