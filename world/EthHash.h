// A 32-byte Ethereum hash (a transaction hash), as the records store it.
#pragma once

#include <array>
#include <cstdint>

struct EthHash
{
	bool operator==(const EthHash& other) const = default;

	std::array<uint8_t, 32> data{}; // all zero by default
};
