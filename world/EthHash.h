// A 32-byte Ethereum hash (a transaction hash), as the records store it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct EthHash
{
	// An optional "0x", then exactly 64 hex digits of either case. Throws quelm::Exception for a
	// wrong length, StringUtilsExcep for a character that is not a hex digit.
	static EthHash parseFromHexString(const std::string& text);

	bool operator==(const EthHash& other) const = default;

	// The 64 lower-case hexadecimal digits of the bytes in order, without "0x".
	std::string toHexString() const
	{
		static constexpr char DIGITS[] = "0123456789abcdef";
		std::string s(64, '0');
		for(size_t i = 0; i < data.size(); ++i)
		{
			s[2 * i] = DIGITS[data[i] >> 4];
			s[2 * i + 1] = DIGITS[data[i] & 0xF];
		}
		return s;
	}

	std::array<uint8_t, 32> data{}; // all zero by default
};
