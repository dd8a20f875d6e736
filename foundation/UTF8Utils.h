// Encoding of one Unicode code point as UTF-8.
#pragma once

#include <cstdint>
#include <string>

namespace StringUtils
{

// The UTF-8 bytes of the code point, without validation: surrogates give three bytes each,
// and values above 0x10FFFF lose their bits above bit 20.
std::string utf8FromCodePoint(uint32_t code_point);

} // namespace StringUtils
