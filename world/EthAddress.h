// A 20-byte Ethereum account or contract address, in the chain's byte order (the first byte is
// the first pair of hex digits of the text form).
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct EthAddress
{
	// Accepts an optional "0x" (lower-case x only) and exactly 40 hex digits of either case.
	// Throws quelm::Exception for a wrong length, StringUtilsExcep (a quelm::Exception) for a
	// character that is not a hex digit.
	static EthAddress parseFromHexString(const std::string& text);

	// "0x" followed by 40 lower-case hex digits: always 42 characters.
	std::string toHexString() const;

	bool operator==(const EthAddress& other) const = default;

	std::array<uint8_t, 20> data{};
};
