// SHA-1, SHA-256 and HMAC-SHA256 through libcrypto. Keccak-256 is in Keccak256.h.
#pragma once

#include "foundation/Keccak256.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace CryptoHashes
{

// out is resized to 20 and holds the SHA-1 digest of [begin, end). Throws quelm::Exception
// "Hash init failed", "Hash update failed" or "Hash finalise failed".
void sha1(const uint8_t* begin, const uint8_t* end, std::vector<uint8_t>& out);

// out is resized to 32 and holds the SHA-256 digest of [begin, end). Throws as sha1.
void sha256(const uint8_t* begin, const uint8_t* end, std::vector<uint8_t>& out);

// The 32-byte SHA-256 digest of the text's bytes.
std::vector<uint8_t> sha256OfString(std::string_view text);

// out holds the 32-byte HMAC-SHA256 of the message under the key. Key and message must each
// be shorter than 2^31 bytes. Throws quelm::Exception "HMAC failed.".
void hmacSha256(const uint8_t* key, size_t key_len, const uint8_t* message, size_t message_len,
                std::vector<uint8_t>& out);
void hmacSha256(const std::vector<uint8_t>& key, const std::vector<uint8_t>& message, std::vector<uint8_t>& out);
void hmacSha256(std::string_view key, std::string_view message, std::vector<uint8_t>& out);

} // namespace CryptoHashes
