// Conversions between numbers and text, byte/hex conversions and small text helpers.
// Every character class is tested by byte value: nothing here consults the locale, and
// whitespace always means exactly space, TAB, LF and CR.
#pragma once

#include "foundation/ArrayRef.h"
#include "foundation/Exception.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class StringUtilsExcep : public quelm::Exception
{
public:
	explicit StringUtilsExcep(std::string message) : quelm::Exception(std::move(message)) {}
};

namespace StringUtils
{

// Number to text
std::string formatInt32(int32_t x);
std::string formatInt64(int64_t x);
std::string formatUInt32(uint32_t x);
std::string formatUInt64(uint64_t x);
// Upper-case hex without prefix or leading zeros; 0 gives "0".
std::string formatUInt64Hex(uint64_t x);
std::string formatBool(bool b);

// Shortest text that reads back to the same double. Zero gives "0".
std::string formatDoubleShortest(double x);
// Exactly num_decimals digits after the point; zero gives "0". Empty for |x| >= 1e60 or
// num_decimals > 100.
std::string formatDoubleFixed(double x, int num_decimals);
// formatDoubleFixed with trailing zeros and a bare trailing point removed.
std::string formatDoubleTrimmed(double x, int num_decimals);
// Appends formatDoubleTrimmed(x, num_decimals) to out without a temporary string.
void appendDoubleTrimmed(std::string& out, double x, int num_decimals);
// num_sig_figs significant figures (clamped to 1..120); zero gives "0".
std::string formatDoubleSigFigs(double x, int num_sig_figs);
std::string formatFloatFixed(float x, int num_decimals);
std::string formatFloatSigFigs(float x, int num_sig_figs);
// "1023 B", "1.500 KB", "1.000 MB", "1.000 GB".
std::string formatByteSize(uint64_t num_bytes);

// Text to number. All throw StringUtilsExcep.
// strtol-style: leading whitespace, optional sign, digits; trailing text ignored; clamped to int32.
int textToInt(const std::string& s);
// The whole text must be one number (or "Inf" after an optional sign).
double textToDouble(const std::string& s);
// Decimal digits only, any number of leading zeros, at most 18446744073709551615.
uint64_t textToUInt64(const std::string& s);
int hexDigitValue(char c);
// 1 to 16 hex digits, no prefix.
uint64_t hexTextToUInt64(const std::string& s);

// Bytes and hex
std::string bytesToLowerHex(const uint8_t* data, size_t len);
std::vector<uint8_t> hexToBytes(const std::string& s);

// 'A'-'Z' to 'a'-'z', every other byte unchanged.
char asciiLowerChar(char c);

// Paths, prefixes and suffixes. Every dot search finds the last '.' anywhere in the text.
std::string withoutExtension(const std::string& s);
std::string stripExtensionKeepDot(const std::string& s);
std::string extensionAfterLastDot(const std::string& s);
std::string_view extensionViewAfterLastDot(std::string_view v);
bool endsWithExtensionIgnoringCase(const std::string& s, const std::string& ext);
bool viewEndsWithExtensionIgnoringCase(std::string_view v, std::string_view ext);
bool beginsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::string removePrefix(const std::string& s, std::string_view prefix);
std::string removeSuffix(const std::string& s, std::string_view suffix);
void removeSuffixInPlace(std::string& s, std::string_view suffix);

// Whitespace, characters, lines, lists
bool isWhitespace(char c); // space, TAB, LF or CR
bool isAllWhitespace(std::string_view s);
std::string trimWhitespace(std::string_view s);
std::string trimTrailingWhitespace(std::string_view s);
bool containsChar(std::string_view s, char c);
void replaceCharInPlace(std::string& s, char from, char to);
std::string withCharReplaced(const std::string& s, char from, char to);
// Replaces the first occurrence of old_text; an empty old_text is found at position 0.
void replaceFirstInPlace(std::string& s, std::string_view old_text, std::string_view new_text);
// Empty pieces kept: "" gives [""], "a,,b," gives ["a", "", "b", ""].
std::vector<std::string> splitOnChar(std::string_view s, char c);
std::string join(const std::vector<std::string>& strings, std::string_view separator);
std::string prependPadding(const std::string& s, char fill, uint32_t min_width);
// From pos up to, not including, the next LF.
std::string lineTextFrom(std::string_view s, size_t pos);

struct LineAndColumn
{
	uint64_t line;   // 0-based: LF bytes before pos
	uint64_t column; // 0-based: bytes since the last LF before pos
};
// Both 0 when pos is at or past the end of v.
LineAndColumn lineAndColumnAt(std::string_view v, size_t pos);

} // namespace StringUtils

// Out-of-line short forms used to build messages everywhere.
std::string uint32ToString(uint32_t x);
std::string int32ToString(int32_t x);
std::string uint64ToString(uint64_t x);
std::string int64ToDecimalString(int64_t x);

namespace Maths
{
inline bool unsignedIntAdditionWraps(uint64_t a, uint64_t b)
{
	return a + b < a;
}
} // namespace Maths

namespace CheckedMaths
{
// Throws quelm::Exception("Unsigned integer addition overflow") on wrap-around.
uint64_t addUnsignedInts(uint64_t a, uint64_t b);
} // namespace CheckedMaths

[[noreturn]] void throwCheckFailure(const char* message);
[[noreturn]] void throwCheckFailure(const std::string& message);

// Throws quelm::Exception(message) when the condition is false.
inline void checkOrThrow(bool condition, const char* message)
{
	if(!condition) throwCheckFailure(message);
}
inline void checkOrThrow(bool condition, const std::string& message)
{
	if(!condition) throwCheckFailure(message);
}

// Prints "RUNTIME CHECK FAILED: " + check_text as one console line, then throws
// quelm::Exception(check_text).
[[noreturn]] void reportFailedRuntimeCheck(const char* check_text);

// A check that stays on in release builds; the condition's source text is the message.
#define runtimeCheck(condition) ((condition) ? (void)0 : reportFailedRuntimeCheck(#condition))

// Copies size_B bytes after checking both ranges and that they do not overlap; a failed
// check goes through reportFailedRuntimeCheck. size_B == 0 does nothing.
void copyArrayRefRangeChecked(ArrayRef<uint8_t> dest, uint64_t dest_start_index, ArrayRef<const uint8_t> src,
                              uint64_t src_start_index, uint64_t size_B);
