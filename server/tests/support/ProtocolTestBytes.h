// Byte helpers of the protocol tests: fixtures typed as hex, and bytes shown as hex in failures.
#pragma once

#include "foundation/BufferInStream.h"
#include "foundation/StringUtils.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// "EA 03 00 00 ..." (spaces and line breaks ignored) to bytes.
inline std::vector<uint8_t> hexBytes(const std::string& hex)
{
	std::string digits;
	for(char c : hex)
		if(c != ' ' && c != '\n' && c != '\t') digits += c;
	return StringUtils::hexToBytes(digits);
}

// Bytes as upper-case hex pairs separated by spaces.
inline std::string toHex(const std::vector<uint8_t>& bytes)
{
	static const char digits[] = "0123456789ABCDEF";
	std::string s;
	for(size_t i = 0; i < bytes.size(); ++i)
	{
		if(i > 0) s += ' ';
		s += digits[bytes[i] >> 4];
		s += digits[bytes[i] & 15];
	}
	return s;
}

// A stream over a message body alone, read from its start.
inline void fillStream(BufferInStream& stream, const std::vector<uint8_t>& bytes)
{
	stream.buf.resize(bytes.size());
	if(!bytes.empty()) std::memcpy(stream.buf.data(), bytes.data(), bytes.size());
	stream.read_index = 0;
}
