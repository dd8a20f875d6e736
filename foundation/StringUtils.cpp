/*
 * Turns numbers into text and back, cuts and searches strings, and carries out the checks that
 * throw on failure. The decimal integer formatters meet in one digit writer that takes a magnitude
 * and a sign. The floating-point formatters share one double-conversion setup, but trimmed
 * decimals are worked out in 128-bit integers when the scaled value is small enough. The parsers
 * report bad text by throwing StringUtilsExcep, while failed checks throw quelm::Exception. No
 * function keeps state between calls.
 */
#include "foundation/StringUtils.h"

#include "foundation/ConsoleOutput.h"

#include <double-conversion/double-conversion.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

using double_conversion::DoubleToStringConverter;
using double_conversion::StringBuilder;
using double_conversion::StringToDoubleConverter;

namespace
{

// Digit count by a comparison chain, then the digits from last to first into a stack buffer.
int numDecimalDigits(uint64_t x)
{
	uint64_t p = 10;
	for(int digits = 1; digits < 20; ++digits)
	{
		if(x < p) return digits;
		p *= 10;
	}
	// Reached for values from 10^19 up. The last multiplication has wrapped p by then, but p is
	// not read again.
	return 20;
}

// Counting the digits first lets them be written backwards straight into place. For 42 with
// negative set, len is 3: '2' goes to index 2, '4' to index 1 and '-' to index 0.
std::string formatUnsignedWithSign(uint64_t magnitude, bool negative)
{
	char buf[24];
	const int num_digits = numDecimalDigits(magnitude);
	const int len = num_digits + (negative ? 1 : 0);
	int i = len;
	// The body runs before the test so that a magnitude of 0 still writes one digit.
	do
	{
		buf[--i] = (char)('0' + (magnitude % 10));
		magnitude /= 10;
	} while(magnitude != 0);
	if(negative) buf[0] = '-';
	return std::string(buf, (size_t)len);
}

// The one converter configuration that every floating-point format uses.
DoubleToStringConverter makeConverter()
{
	// Shortest form stays decimal from 1e-6 up to but not including 1e21, so 1e20 is written out
	// in full while 1e21 and 1e-7 get an exponent. In significant-figures form, a number that
	// would need more than 10 padding zeros gets an exponent as well.
	return DoubleToStringConverter(DoubleToStringConverter::NO_FLAGS, "Inf", "NaN", 'e',
	                               /*decimal_in_shortest_low=*/-6, /*decimal_in_shortest_high=*/21,
	                               /*max_leading_padding_zeroes_in_precision_mode=*/10,
	                               /*max_trailing_padding_zeroes_in_precision_mode=*/10, /*min_exponent_width=*/0);
}

// Room for the longest text the converter can write: a sign, 60 digits, the point and 100
// decimals in fixed form; "-0.", 9 zeros and 120 digits in significant-figures form. A smaller
// buffer would be overrun, as the library checks its bounds only in debug builds.
inline constexpr int FORMAT_BUFFER_SIZE = 256;

bool isAsciiDigit(char c)
{
	return c >= '0' && c <= '9';
}

} // namespace

namespace StringUtils
{

std::string formatInt32(int32_t x)
{
	// Negate in 64 bits so that INT32_MIN is safe.
	const int64_t wide = x;
	return formatUnsignedWithSign(wide < 0 ? (uint64_t)(-wide) : (uint64_t)wide, wide < 0);
}

std::string formatInt64(int64_t x)
{
	// 0 - (uint64)x is the magnitude for every negative value, INT64_MIN included.
	return formatUnsignedWithSign(x < 0 ? (uint64_t)0 - (uint64_t)x : (uint64_t)x, x < 0);
}

std::string formatUInt32(uint32_t x)
{
	return formatUnsignedWithSign(x, false);
}

std::string formatUInt64(uint64_t x)
{
	return formatUnsignedWithSign(x, false);
}

// Takes four bits at a time from the low end and fills buf from the back: 0x1F puts 'F' at index
// 15 and '1' at index 14, and the text returned starts at index 14. Sixteen digits cover all 64
// bits, so i cannot pass below 0.
std::string formatUInt64Hex(uint64_t x)
{
	static const char digits[] = "0123456789ABCDEF";
	char buf[16];
	int i = 16;
	do
	{
		buf[--i] = digits[x & 0xF];
		x >>= 4;
	} while(x != 0);
	return std::string(buf + i, (size_t)(16 - i));
}

std::string formatBool(bool b)
{
	return b ? "true" : "false";
}

std::string formatDoubleShortest(double x)
{
	// Negative zero compares equal to 0, so it gives "0" here and never reaches the converter,
	// which would keep its sign.
	if(x == 0) return "0";
	char buf[FORMAT_BUFFER_SIZE];
	StringBuilder builder(buf, sizeof(buf));
	makeConverter().ToShortest(x, &builder);
	// The text is copied by its length, so no terminating null is needed in buf.
	const int len = builder.position();
	return std::string(buf, (size_t)len);
}

std::string formatDoubleFixed(double x, int num_decimals)
{
	if(x == 0) return "0";
	char buf[FORMAT_BUFFER_SIZE];
	StringBuilder builder(buf, sizeof(buf));
	if(!makeConverter().ToFixed(x, num_decimals, &builder)) return std::string();
	const int len = builder.position();
	return std::string(buf, (size_t)len);
}

namespace
{

std::string trimmedByConverter(double x, int num_decimals)
{
	std::string s = StringUtils::formatDoubleFixed(x, num_decimals);
	// Without a point there are no decimals to trim, and stripping zeros would turn "100" into
	// "1". "Inf", "NaN" and the empty result of a refused conversion also leave here unchanged.
	if(s.find('.') == std::string::npos) return s;
	// Stops at the first digit other than 0, or just after removing the point, so zeros of the
	// whole part survive: "1.500" becomes "1.5" and "10.00" becomes "10".
	while(!s.empty())
	{
		const char last = s.back();
		if(last == '0')
			s.pop_back();
		else if(last == '.')
		{
			s.pop_back();
			break;
		}
		else
			break;
	}
	return s;
}

} // namespace

std::string formatDoubleTrimmed(double x, int num_decimals)
{
	std::string s;
	appendDoubleTrimmed(s, x, num_decimals);
	return s;
}

// The fast path makes one integer, x times 10^num_decimals rounded, and splits it into whole and
// fraction by dividing by the same power. For 1.5 with 2 decimals that is 150, giving whole 1 and
// fraction 50, which is trimmed to 5 and written as "1.5".
void appendDoubleTrimmed(std::string& out, double x, int num_decimals)
{
	if(x == 0)
	{
		out += '0';
		return;
	}
	// Holds 10^0 to 10^17. The tests on num_decimals must come before the lookup in the condition
	// below, as they keep the index inside the table.
	static constexpr uint64_t pow10[] = {1ull,
	                                     10ull,
	                                     100ull,
	                                     1000ull,
	                                     10000ull,
	                                     100000ull,
	                                     1000000ull,
	                                     10000000ull,
	                                     100000000ull,
	                                     1000000000ull,
	                                     10000000000ull,
	                                     100000000000ull,
	                                     1000000000000ull,
	                                     10000000000000ull,
	                                     100000000000000ull,
	                                     1000000000000000ull,
	                                     10000000000000000ull,
	                                     100000000000000000ull};
	// Fast path where x * 10^num_decimals, rounded, fits 64 bits; the rest (and Inf and NaN)
	// takes the converter.
	if(num_decimals < 0 || num_decimals > 17 || !(std::fabs(x) < 1e18 / (double)pow10[num_decimals]))
	{
		// The range test is a negated "less than" because a comparison with NaN is false; written
		// as ">=", it would let NaN into the integer path.
		out += trimmedByConverter(x, num_decimals);
		return;
	}

	// x = mantissa * 2^exponent exactly; scale by 10^num_decimals and round the exact value to
	// the nearest integer, a half away from zero as the converter does.
	uint64_t bits;
	std::memcpy(&bits, &x, sizeof(bits));
	const bool negative = (bits >> 63) != 0;
	const int biased_exponent = (int)((bits >> 52) & 0x7FF);
	uint64_t mantissa = bits & ((1ull << 52) - 1);
	// The exponent for subnormal numbers, which have no implied leading 1 bit in the mantissa.
	int exponent = -1074;
	if(biased_exponent != 0)
	{
		// Normal numbers get the implied 53rd bit back. The 1075 is the exponent bias 1023 plus
		// the 52 fraction bits: 1.0 is stored with exponent 1023, so it becomes 2^52 * 2^-52.
		mantissa |= 1ull << 52;
		exponent = biased_exponent - 1075;
	}
	const uint64_t scale = pow10[num_decimals];
	uint64_t scaled;
	if(exponent >= 0)
		scaled = (mantissa << exponent) * scale; // below 1e18 by the range test
	else
	{
		const unsigned __int128 product = (unsigned __int128)mantissa * scale; // below 2^111
		const int shift = -exponent;
		// Shifting a 128-bit value by 128 or more is undefined, and shift can be as large as 1074,
		// so tiny values are settled without shifting.
		if(shift >= 120)
			scaled = 0; // the product is below half of 2^shift
		else
		{
			// The shift rounds down, and the bits it drops decide whether to add 1. For 0.125 with
			// 2 decimals the product is 100 * 2^52 and shift is 55, so the quotient is 12 with
			// exactly half left over; it goes up to 13 and the text is "0.13".
			scaled = (uint64_t)(product >> shift);
			const unsigned __int128 remainder = product & ((((unsigned __int128)1) << shift) - 1);
			if(remainder >= (((unsigned __int128)1) << (shift - 1))) ++scaled;
		}
	}

	// A sign, 19 whole digits, a point and 17 decimals come to 38 characters, which bounds what is
	// written here.
	char buf[48];
	int len = 0;
	if(negative) buf[len++] = '-';
	uint64_t whole = scaled / scale;
	uint64_t fraction = scaled % scale;
	char digits[24];
	int num_digits = 0;
	do
	{
		digits[num_digits++] = (char)('0' + whole % 10);
		whole /= 10;
	} while(whole != 0);
	// The whole part was collected last digit first, so it is copied in reverse.
	while(num_digits > 0)
		buf[len++] = digits[--num_digits];
	if(fraction != 0)
	{
		int num_fraction_digits = num_decimals;
		// Ends because fraction is not 0. Each zero removed also takes one off the digit count, so
		// the remaining digits keep their place values.
		while(fraction % 10 == 0)
		{
			fraction /= 10;
			--num_fraction_digits;
		}
		buf[len++] = '.';
		// Writes the full width from right to left so that zeros just after the point are kept:
		// 0.05 with 2 decimals has fraction 5 and two places, giving "05".
		for(int i = num_fraction_digits - 1; i >= 0; --i)
		{
			buf[len + i] = (char)('0' + fraction % 10);
			fraction /= 10;
		}
		len += num_fraction_digits;
	}
	out.append(buf, (size_t)len);
}

std::string formatDoubleSigFigs(double x, int num_sig_figs)
{
	if(x == 0) return "0";
	// The converter refuses a precision outside 1 to 120, so clamping keeps such a request from
	// coming back as an empty string.
	if(num_sig_figs < 1) num_sig_figs = 1;
	if(num_sig_figs > 120) num_sig_figs = 120;
	char buf[FORMAT_BUFFER_SIZE];
	StringBuilder builder(buf, sizeof(buf));
	if(!makeConverter().ToPrecision(x, num_sig_figs, &builder)) return std::string();
	const int len = builder.position();
	return std::string(buf, (size_t)len);
}

std::string formatFloatFixed(float x, int num_decimals)
{
	// Widening to double is exact, so enough decimals show the float's own binary value: 0.1f with
	// 10 decimals gives "0.1000000015".
	return formatDoubleFixed((double)x, num_decimals);
}

std::string formatFloatSigFigs(float x, int num_sig_figs)
{
	return formatDoubleSigFigs((double)x, num_sig_figs);
}

// The unit is chosen from the integer count, before any rounding. 1535 and 1536 are both KB, the
// latter as 1536 / 1024 = "1.500 KB", and 1048575 is still KB, as "1023.999 KB".
std::string formatByteSize(uint64_t num_bytes)
{
	if(num_bytes < 1024) return formatUInt64(num_bytes) + " B";
	const float n = (float)num_bytes;
	if(num_bytes < (1ull << 20)) return formatFloatFixed(n / 1024.f, 3) + " KB";
	if(num_bytes < (1ull << 30)) return formatFloatFixed(n / (float)(1ull << 20), 3) + " MB";
	return formatFloatFixed(n / (float)(1ull << 30), 3) + " GB";
}

int textToInt(const std::string& s)
{
	// strtol's rules in the C locale, written out so that no locale is consulted and the
	// result is clamped to 32 bits (long is 64 bits here).
	size_t i = 0;
	const size_t n = s.size();
	while(i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\v' || s[i] == '\f' || s[i] == '\r'))
		++i;
	bool negative = false;
	if(i < n && (s[i] == '+' || s[i] == '-'))
	{
		negative = s[i] == '-';
		++i;
	}
	// Empty text, whitespace alone and a sign with no digit after it all fail here.
	if(i >= n || !isAsciiDigit(s[i])) throw StringUtilsExcep("Failed to convert '" + s + "' to an int.");

	// Accumulate the magnitude, saturating just past the 32-bit range.
	const int64_t limit = (int64_t)INT32_MAX + 1;
	int64_t magnitude = 0;
	for(; i < n && isAsciiDigit(s[i]); ++i)
	{
		magnitude = magnitude * 10 + (s[i] - '0');
		// Holding the magnitude at 2^31 keeps the next multiplication by 10 far inside 64 bits,
		// however many digits follow. The limit is one above INT32_MAX so that "-2147483648" comes
		// out exactly, while "2147483648" is cut to INT32_MAX below.
		if(magnitude > limit) magnitude = limit;
	}
	const int64_t value = negative ? -magnitude : magnitude;
	if(value > INT32_MAX) return INT32_MAX;
	if(value < INT32_MIN) return INT32_MIN;
	return (int)value;
}

double textToDouble(const std::string& s)
{
	// Marks both empty and junk input. No NaN symbol is given to the converter, so the text "NaN"
	// is junk too, and a NaN result can only mean failure.
	const double nan = std::numeric_limits<double>::quiet_NaN();
	// The converter takes an int length; a longer text cannot be a number anyway.
	if(s.size() > (size_t)INT_MAX) throw StringUtilsExcep("Failed to convert '" + s + "' to a double.");
	StringToDoubleConverter converter(StringToDoubleConverter::NO_FLAGS, /*empty_string_value=*/nan,
	                                  /*junk_string_value=*/nan, "Inf", /*nan_symbol=*/nullptr);
	int num_processed = 0;
	const double result = converter.StringToDouble(s.data(), (int)s.size(), &num_processed);
	if(std::isnan(result)) throw StringUtilsExcep("Failed to convert '" + s + "' to a double.");
	return result;
}

uint64_t textToUInt64(const std::string& s)
{
	if(s.empty()) throw StringUtilsExcep("Failed to convert empty string to an uint64.");

	// From the right, so the first problem met from the right decides the message.
	const uint64_t max = std::numeric_limits<uint64_t>::max();
	uint64_t sum = 0;
	uint64_t place = 1;
	bool place_passed_max = false; // true once the place value is beyond 10^19
	for(size_t i = s.size(); i-- > 0;)
	{
		const char c = s[i];
		if(!isAsciiDigit(c))
			throw StringUtilsExcep("Failed to convert '" + s + "' to an uint64: Invalid character '" +
			                       std::string(1, c) + "'");
		const uint64_t d = (uint64_t)(c - '0');
		if(place_passed_max)
		{
			// Leading zeros are accepted at any length, but a nonzero digit worth 10^20 or more
			// cannot fit.
			if(d != 0) throw StringUtilsExcep("Failed to convert '" + s + "' to an uint64: Value is too large.");
			continue;
		}
		if(d != 0)
		{
			// Tested by division because d * place could itself wrap: at place 10^19 the quotient
			// is 1, so a digit of 2 is refused before it is multiplied.
			if(d > max / place)
				throw StringUtilsExcep("Failed to convert '" + s + "' to an uint64: Value is too large.");
			const uint64_t term = d * place;
			// Catches totals whose terms fit one by one: for "18446744073709551616" the leading 1
			// adds 10^19 to 8446744073709551616, which reaches 2^64 and wraps.
			if(Maths::unsignedIntAdditionWraps(sum, term))
				throw StringUtilsExcep("Failed to convert '" + s + "' to an uint64: Value is too large.");
			sum += term;
		}
		if(place > max / 10)
			place_passed_max = true;
		else
			place *= 10;
	}
	return sum;
}

int hexDigitValue(char c)
{
	if(c >= '0' && c <= '9') return c - '0';
	if(c >= 'a' && c <= 'f') return c - 'a' + 10;
	if(c >= 'A' && c <= 'F') return c - 'A' + 10;
	throw StringUtilsExcep("Character " + std::string(1, c) + " is not a valid hex character.");
}

uint64_t hexTextToUInt64(const std::string& s)
{
	if(s.empty()) throw StringUtilsExcep("Failed to convert '" + s + "', string was empty.");
	// Sixteen digits fill 64 bits exactly, so the shifts below never push out a set bit. Leading
	// zeros count towards the limit.
	if(s.size() > 16) throw StringUtilsExcep("Failed to convert '" + s + "', string was too long.");
	uint64_t value = 0;
	for(const char c : s)
	{
		int d;
		if(c >= '0' && c <= '9')
			d = c - '0';
		else if(c >= 'a' && c <= 'f')
			d = c - 'a' + 10;
		else if(c >= 'A' && c <= 'F')
			d = c - 'A' + 10;
		else
			throw StringUtilsExcep("Invalid character '" + std::string(1, c) + "'.");
		value = (value << 4) | (uint64_t)d;
	}
	return value;
}

std::string bytesToLowerHex(const uint8_t* data, size_t len)
{
	static const char digits[] = "0123456789abcdef";
	std::string s(len * 2, '\0');
	for(size_t i = 0; i < len; ++i)
	{
		// The high four bits come first and every byte takes two characters, so 0x0F gives "0f"
		// and hexToBytes can reverse the result.
		s[2 * i] = digits[data[i] >> 4];
		s[2 * i + 1] = digits[data[i] & 0xF];
	}
	return s;
}

std::vector<uint8_t> hexToBytes(const std::string& s)
{
	// Each byte needs a pair of digits; an odd length would leave the last one without a partner.
	// Characters that are not hex digits are caught later, by hexDigitValue.
	if(s.size() % 2 != 0) throw StringUtilsExcep("Hex string must have an even number of hex chars.");
	std::vector<uint8_t> bytes(s.size() / 2);
	for(size_t i = 0; i < bytes.size(); ++i)
		bytes[i] = (uint8_t)((hexDigitValue(s[2 * i]) << 4) | hexDigitValue(s[2 * i + 1]));
	return bytes;
}

char asciiLowerChar(char c)
{
	return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

std::string withoutExtension(const std::string& s)
{
	// Folder separators get no special treatment, so "a.tar.gz" gives "a.tar" but "dir.d/file"
	// gives "dir".
	const size_t dot = s.rfind('.');
	return dot == std::string::npos ? s : s.substr(0, dot);
}

std::string stripExtensionKeepDot(const std::string& s)
{
	const size_t dot = s.rfind('.');
	return dot == std::string::npos ? s : s.substr(0, dot + 1);
}

std::string extensionAfterLastDot(const std::string& s)
{
	return std::string(extensionViewAfterLastDot(s));
}

// The result points into the text behind v, which must outlive it. Text without a dot and text
// ending in one both give an empty view, so callers cannot tell them apart from the result.
std::string_view extensionViewAfterLastDot(std::string_view v)
{
	const size_t dot = v.rfind('.');
	if(dot == std::string_view::npos) return std::string_view();
	return v.substr(dot + 1);
}

bool endsWithExtensionIgnoringCase(const std::string& s, const std::string& ext)
{
	return viewEndsWithExtensionIgnoringCase(s, ext);
}

bool viewEndsWithExtensionIgnoringCase(std::string_view v, std::string_view ext)
{
	// Room for the dot is required as well, which keeps start - 1 from going below 0. ext is given
	// without its dot; an empty ext matches text that ends in '.'.
	if(v.size() < ext.size() + 1) return false;
	const size_t start = v.size() - ext.size();
	if(v[start - 1] != '.') return false;
	for(size_t i = 0; i < ext.size(); ++i)
		if(asciiLowerChar(v[start + i]) != asciiLowerChar(ext[i])) return false;
	return true;
}

bool beginsWith(std::string_view s, std::string_view prefix)
{
	// substr cuts the count to what s holds, so an s shorter than prefix compares unequal without
	// a separate length test.
	return s.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view s, std::string_view suffix)
{
	// The length test must come first, as the subtraction would wrap for a suffix longer than s.
	return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string removePrefix(const std::string& s, std::string_view prefix)
{
	return beginsWith(s, prefix) ? s.substr(prefix.size()) : s;
}

std::string removeSuffix(const std::string& s, std::string_view suffix)
{
	return endsWith(s, suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

void removeSuffixInPlace(std::string& s, std::string_view suffix)
{
	if(endsWith(s, suffix)) s.resize(s.size() - suffix.size());
}

bool isWhitespace(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isAllWhitespace(std::string_view s)
{
	for(const char c : s)
		if(!isWhitespace(c)) return false;
	return true;
}

std::string trimWhitespace(std::string_view s)
{
	size_t begin = 0;
	size_t end = s.size();
	while(begin < end && isWhitespace(s[begin]))
		++begin;
	// Stops at begin, so text that is all whitespace leaves an empty range instead of crossing
	// over.
	while(end > begin && isWhitespace(s[end - 1]))
		--end;
	return std::string(s.substr(begin, end - begin));
}

std::string trimTrailingWhitespace(std::string_view s)
{
	size_t end = s.size();
	while(end > 0 && isWhitespace(s[end - 1]))
		--end;
	return std::string(s.substr(0, end));
}

bool containsChar(std::string_view s, char c)
{
	return s.find(c) != std::string_view::npos;
}

void replaceCharInPlace(std::string& s, char from, char to)
{
	for(char& c : s)
		if(c == from) c = to;
}

std::string withCharReplaced(const std::string& s, char from, char to)
{
	std::string result = s;
	replaceCharInPlace(result, from, to);
	return result;
}

void replaceFirstInPlace(std::string& s, std::string_view old_text, std::string_view new_text)
{
	const size_t pos = s.find(old_text);
	if(pos != std::string::npos) s.replace(pos, old_text.size(), new_text);
}

std::vector<std::string> splitOnChar(std::string_view s, char c)
{
	std::vector<std::string> pieces;
	size_t start = 0;
	for(size_t i = 0; i < s.size(); ++i)
	{
		if(s[i] == c)
		{
			pieces.emplace_back(s.substr(start, i - start));
			start = i + 1;
		}
	}
	// Added even when nothing follows the last separator, so there is always one piece more than
	// there are separators and join with the same character restores the text.
	pieces.emplace_back(s.substr(start));
	return pieces;
}

std::string join(const std::vector<std::string>& strings, std::string_view separator)
{
	std::string result;
	for(size_t i = 0; i < strings.size(); ++i)
	{
		if(i > 0) result += separator;
		result += strings[i];
	}
	return result;
}

std::string prependPadding(const std::string& s, char fill, uint32_t min_width)
{
	// Also keeps the subtraction below from wrapping. The fill goes in front of whatever s holds,
	// sign included: "7" with '0' and width 3 gives "007", but "-7" gives "0-7".
	if(s.size() >= min_width) return s;
	return std::string(min_width - s.size(), fill) + s;
}

std::string lineTextFrom(std::string_view s, size_t pos)
{
	if(pos >= s.size()) return std::string();
	const size_t lf = s.find('\n', pos);
	// Only LF ends the line, so a CR before it stays in the result. Without an LF the text runs to
	// the end of s.
	return std::string(s.substr(pos, (lf == std::string_view::npos ? s.size() : lf) - pos));
}

LineAndColumn lineAndColumnAt(std::string_view v, size_t pos)
{
	LineAndColumn result{0, 0};
	if(pos >= v.size()) return result;
	size_t line_start = 0;
	for(size_t i = 0; i < pos; ++i)
	{
		if(v[i] == '\n')
		{
			result.line++;
			line_start = i + 1;
		}
	}
	result.column = pos - line_start;
	return result;
}

} // namespace StringUtils

std::string uint32ToString(uint32_t x)
{
	return StringUtils::formatUInt32(x);
}
std::string int32ToString(int32_t x)
{
	return StringUtils::formatInt32(x);
}
std::string uint64ToString(uint64_t x)
{
	return StringUtils::formatUInt64(x);
}
std::string int64ToDecimalString(int64_t x)
{
	return StringUtils::formatInt64(x);
}

uint64_t CheckedMaths::addUnsignedInts(uint64_t a, uint64_t b)
{
	if(Maths::unsignedIntAdditionWraps(a, b)) throw quelm::Exception("Unsigned integer addition overflow");
	return a + b;
}

void throwCheckFailure(const char* message)
{
	throw quelm::Exception(message);
}
void throwCheckFailure(const std::string& message)
{
	throw quelm::Exception(message);
}

void reportFailedRuntimeCheck(const char* check_text)
{
	// Printed before the throw, so the failure shows on the console even where a caller catches
	// the exception.
	printLineToConsole(std::string("RUNTIME CHECK FAILED: ") + check_text);
	throw quelm::Exception(check_text);
}

namespace
{
// Ranges are half-open, so two that only touch count as disjoint. Addresses are compared as
// integers because ordering pointers into different arrays has no dependable meaning in C++.
bool areDisjoint(ArrayRef<uint8_t> a, ArrayRef<const uint8_t> b)
{
	const uintptr_t a0 = (uintptr_t)a.data(), a1 = a0 + a.size();
	const uintptr_t b0 = (uintptr_t)b.data(), b1 = b0 + b.size();
	return a1 <= b0 || b1 <= a0;
}
} // namespace

void copyArrayRefRangeChecked(ArrayRef<uint8_t> dest, uint64_t dest_start_index, ArrayRef<const uint8_t> src,
                              uint64_t src_start_index, uint64_t size_B)
{
	// Comes before the checks, so a zero-length copy does not throw even when a start index is out
	// of range.
	if(size_B == 0) return;
	// Slices are formed only after the range checks passed (short-circuit).
	runtimeCheck(
	    !Maths::unsignedIntAdditionWraps(dest_start_index, size_B) && ((dest_start_index + size_B) <= dest.size()) &&
	    !Maths::unsignedIntAdditionWraps(src_start_index, size_B) && ((src_start_index + size_B) <= src.size()) &&
	    areDisjoint(dest.getSlice(dest_start_index, size_B), src.getSlice(src_start_index, size_B)));
	// memcpy needs ranges that do not overlap. Only the two slices were compared, so copying
	// between separate parts of one buffer is allowed.
	std::memcpy(dest.data() + dest_start_index, src.data() + src_start_index, size_B);
}
