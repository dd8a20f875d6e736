#include "foundation/OutStream.h"

#include "foundation/Exception.h"
#include "foundation/StringUtils.h"

#include <bit>

static_assert(std::endian::native == std::endian::little, "the stream encodings assume a little-endian host");

void OutStream::writeLengthPrefixedString(const std::string& s)
{
	// The count field holds 32 bits; a longer string would leave bytes the reader cannot frame.
	if(s.size() > UINT32_MAX)
		throw quelm::Exception("String too long to write (length=" + uint64ToString(s.size()) + ")");
	const uint32_t count = (uint32_t)s.size();
	writeUInt32(count);
	if(count != 0) writeData(s.data(), count);
}

void OutStream::writeUInt64(uint64_t x)
{
	writeData(&x, sizeof(x));
}

void OutStream::writeDouble(double x)
{
	writeData(&x, sizeof(x));
}

void OutStream::writeFloat(float x)
{
	writeData(&x, sizeof(x));
}
