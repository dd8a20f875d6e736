/*
 * Builds the composite reads on top of the two primitives a concrete stream supplies, readUInt32
 * and readData. Fixed-size values are copied byte for byte into host memory, so they depend on the
 * endianness assertion.
 */
#include "foundation/InStream.h"

#include "foundation/Exception.h"
#include "foundation/StringUtils.h"

#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "the stream encodings assume a little-endian host");

uint64_t InStream::readUInt64()
{
	uint64_t x;
	readData(&x, sizeof(x));
	return x;
}

double InStream::readDouble()
{
	double x;
	readData(&x, sizeof(x));
	return x;
}

float InStream::readFloat()
{
	float x;
	readData(&x, sizeof(x));
	return x;
}

std::string InStream::readLengthPrefixedString(size_t max_length)
{
	const uint32_t count = readUInt32();
	if(count > max_length) throw quelm::Exception("String length too long (length=" + uint32ToString(count) + ")");

	std::string s(count, '\0');
	if(count != 0) readData(s.data(), count);
	return s;
}

void InStream::readDataToBuffer(std::vector<uint8_t>& buf, size_t buf_index, size_t num_bytes)
{
	if(num_bytes == 0) return;
	// The wrap test must come first: with a 64-bit size_t, index 2^64 - 4 plus 8 bytes wraps to 4
	// and would pass the size comparison.
	runtimeCheck(!Maths::unsignedIntAdditionWraps(buf_index, num_bytes) && ((buf_index + num_bytes) <= buf.size()));
	readData(buf.data() + buf_index, num_bytes);
}
