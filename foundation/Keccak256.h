// Keccak-256 as Ethereum uses it (the original Keccak padding, not SHA3-256's).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Keccak256
{
public:
	// Longest input accepted: the buffered byte count is held in 16 bits.
	static inline constexpr size_t MAX_INPUT_LEN = 65535;

	// The 32-byte digest of [begin, end). Throws quelm::Exception "input too long" above MAX_INPUT_LEN.
	static std::vector<uint8_t> hashBytes(const uint8_t* begin, const uint8_t* end);

	// Writes the 32-byte digest of s to out (nothing when out is null). Throws as hashBytes.
	static void hashString(const std::string& s, uint8_t* out);
};
