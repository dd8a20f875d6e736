// Base64 with the standard alphabet and '=' padding (RFC 4648, section 4).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Base64
{

// out is replaced by the encoding: 4 x ceil(length / 3) characters.
void encode(const void* data, size_t length, std::string& out);

// out is replaced by the decoded bytes. Throws quelm::Exception "Invalid length" or
// "Invalid character"; out then holds an undefined partial result.
void decode(std::string_view text, std::vector<uint8_t>& out);

} // namespace Base64
