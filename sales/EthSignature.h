// Recovery of the Ethereum account that signed a personal-sign message (what a wallet's
// personal_sign produces).
#pragma once

#include "world/EthAddress.h"

#include <array>
#include <cstdint>
#include <string>

// Keccak-256 of the byte 0x19, "Ethereum Signed Message:\n", the message's byte length in decimal
// and the message: the hash a wallet signs for personal_sign.
std::array<uint8_t, 32> personalMessageHash(const std::string& message);

// The signer of message, given the 65-byte signature r, s, v as "0x" and 130 hex digits (the first
// two characters are dropped whatever they are). v may be 0-3 or 27-30. Throws quelm::Exception
// "Invalid sig size", "Invalid v", "Cannot parse compact" or "Cannot recover key", and
// StringUtilsExcep for bad hex text. Safe to call from several threads at once.
EthAddress recoverSignerAddress(const std::string& sig, const std::string& message);
