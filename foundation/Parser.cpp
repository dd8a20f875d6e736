#include "foundation/Parser.h"

#include <double-conversion/double-conversion.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

using double_conversion::StringToDoubleConverter;

namespace
{

inline bool isDigit(char c)
{
	return c >= '0' && c <= '9';
}
inline bool isLetter(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool isWhitespaceByte(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

StringToDoubleConverter makeConverter()
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	return StringToDoubleConverter(StringToDoubleConverter::ALLOW_TRAILING_JUNK, /*empty_string_value=*/nan,
	                               /*junk_string_value=*/nan, "Inf", /*nan_symbol=*/nullptr);
}

// Reads an optional sign and the magnitude of a signed integer whose range is
// [-(max_magnitude + 1), max_magnitude]. Returns false (position unchanged) on failure.
bool readSigned(Parser& p, uint64_t max_magnitude, uint64_t& magnitude_out, bool& negative_out)
{
	const uint64_t start = p.pos;
	bool negative = false;
	if(p.notEOF() && (p.currentChar() == '+' || p.currentChar() == '-'))
	{
		negative = p.currentChar() == '-';
		p.pos++;
	}
	if(p.eof() || !isDigit(p.currentChar()))
	{
		p.pos = start;
		return false;
	}
	const uint64_t limit_before_digit = (max_magnitude + 1) / 10; // 214748364 or 922337203685477580
	uint64_t magnitude = 0;
	while(p.notEOF() && isDigit(p.currentChar()))
	{
		if(magnitude > limit_before_digit)
		{
			p.pos = start;
			return false;
		}
		magnitude = magnitude * 10 + (uint64_t)(p.currentChar() - '0');
		p.pos++;
	}
	if(magnitude > max_magnitude && !(negative && magnitude == max_magnitude + 1))
	{
		p.pos = start;
		return false;
	}
	magnitude_out = magnitude;
	negative_out = negative;
	return true;
}

} // namespace

void Parser::skipWhitespace()
{
	while(pos < text_size && isWhitespaceByte(text[pos]))
		pos++;
}

bool Parser::matchLiteral(const char* literal)
{
	return matchString(std::string_view(literal));
}

bool Parser::matchString(std::string_view s)
{
	if(text_size - pos < s.size()) // pos <= text_size always
		return false;
	if(s.empty()) return true;
	if(std::memcmp(text + pos, s.data(), s.size()) != 0) return false;
	pos += s.size();
	return true;
}

bool Parser::readLetters(std::string_view& out)
{
	const uint64_t start = pos;
	uint64_t end = pos;
	while(end < text_size && isLetter(text[end]))
		end++;
	out = std::string_view(text + start, end - start);
	pos = end;
	return end > start;
}

bool Parser::readIdentifier(std::string_view& out)
{
	if(eof() || !(isLetter(text[pos]) || text[pos] == '_')) return false;
	const uint64_t start = pos;
	uint64_t end = pos + 1;
	while(end < text_size && (isLetter(text[end]) || isDigit(text[end]) || text[end] == '_'))
		end++;
	out = std::string_view(text + start, end - start);
	pos = end;
	return true;
}

bool Parser::readNonWhitespace(std::string_view& out)
{
	const uint64_t start = pos;
	uint64_t end = pos;
	while(end < text_size && !isWhitespaceByte(text[end]))
		end++;
	out = std::string_view(text + start, end - start);
	pos = end;
	return end > start;
}

bool Parser::readUInt32(uint32_t& out)
{
	if(eof() || !isDigit(text[pos]))
	{
		out = 0;
		return false;
	}
	uint64_t end = pos;
	uint64_t value = 0;
	while(end < text_size && isDigit(text[end]))
	{
		value = value * 10 + (uint64_t)(text[end] - '0');
		if(value > 4294967295ull) return false;
		end++;
	}
	out = (uint32_t)value;
	pos = end;
	return true;
}

bool Parser::readUInt64(uint64_t& out)
{
	if(eof() || !isDigit(text[pos]))
	{
		out = 0;
		return false;
	}
	const uint64_t max = std::numeric_limits<uint64_t>::max();
	uint64_t end = pos;
	uint64_t value = 0;
	while(end < text_size && isDigit(text[end]))
	{
		const uint64_t digit = (uint64_t)(text[end] - '0');
		if(value > (max - digit) / 10) return false;
		value = value * 10 + digit;
		end++;
	}
	out = value;
	pos = end;
	return true;
}

bool Parser::readInt32(int32_t& out)
{
	uint64_t magnitude;
	bool negative;
	if(!readSigned(*this, 2147483647ull, magnitude, negative)) return false;
	out = negative ? (int32_t)(-(int64_t)magnitude) : (int32_t)magnitude;
	return true;
}

bool Parser::readInt64(int64_t& out)
{
	uint64_t magnitude;
	bool negative;
	if(!readSigned(*this, 9223372036854775807ull, magnitude, negative)) return false;
	// 0 - magnitude in unsigned arithmetic gives the two's complement, INT64_MIN included.
	out = negative ? (int64_t)(0 - magnitude) : (int64_t)magnitude;
	return true;
}

namespace
{
// The longest numeric prefix (its length capped at INT_MAX for the converter), then one 'f' or 'F'.
// Plain decimals "-?d+(.d+)?" of at most 15 digits, not followed by anything that could continue a
// number: the digits and the power of ten are exact doubles, so the quotient is the correctly
// rounded double. Rounding that to float gives the correctly rounded float unless the quotient sits
// exactly on a midpoint between two floats, which is left to the general converter.
bool readPlainDecimalFloat(const char* text, uint64_t size, float& out, uint64_t& length)
{
	static const double powers_of_ten[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
	                                         1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
	uint64_t i = 0;
	const bool negative = i < size && text[i] == '-';
	if(negative) ++i;
	if(i >= size || !isDigit(text[i])) return false;
	// A leading zero before another digit is left to the converter.
	if(text[i] == '0' && i + 1 < size && isDigit(text[i + 1])) return false;
	uint64_t mantissa = 0;
	int digits = 0;
	while(i < size && isDigit(text[i]))
	{
		mantissa = mantissa * 10 + (uint64_t)(text[i++] - '0');
		if(++digits > 15) return false;
	}
	int fraction_digits = 0;
	if(i < size && text[i] == '.')
	{
		++i;
		if(i >= size || !isDigit(text[i])) return false;
		while(i < size && isDigit(text[i]))
		{
			mantissa = mantissa * 10 + (uint64_t)(text[i++] - '0');
			++fraction_digits;
			if(++digits > 15) return false;
		}
	}
	if(i < size && (isLetter(text[i]) || text[i] == '.' || text[i] == '_')) return false;

	const double quotient = (double)mantissa / powers_of_ten[fraction_digits];
	uint64_t bits;
	std::memcpy(&bits, &quotient, 8);
	// The 29 bits a float drops: exactly half of them is a midpoint.
	if((bits & 0x1FFFFFFFull) == 0x10000000ull) return false;
	const float f = (float)quotient;
	out = negative ? -f : f;
	length = i;
	return true;
}

template <class T> bool readFloatingPoint(Parser& p, T& out)
{
	if constexpr(std::is_same_v<T, float>)
	{
		uint64_t length;
		if(readPlainDecimalFloat(p.text + p.pos, p.text_size - p.pos, out, length))
		{
			p.pos += length;
			return true;
		}
	}
	const uint64_t remaining = p.text_size - p.pos;
	const int len = remaining > (uint64_t)INT_MAX ? INT_MAX : (int)remaining;
	int num_processed = 0;
	const StringToDoubleConverter converter = makeConverter();
	T value;
	if constexpr(std::is_same_v<T, float>)
		value = converter.StringToFloat(p.text + p.pos, len, &num_processed);
	else
		value = converter.StringToDouble(p.text + p.pos, len, &num_processed);
	if(std::isnan(value)) return false;
	p.pos += (uint64_t)num_processed;
	if(p.notEOF() && (p.currentChar() == 'f' || p.currentChar() == 'F')) p.pos++;
	out = value;
	return true;
}
} // namespace

bool Parser::readDouble(double& out)
{
	return readFloatingPoint(*this, out);
}

bool Parser::readFloat(float& out)
{
	return readFloatingPoint(*this, out);
}
