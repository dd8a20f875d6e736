/*
 * Checks number-to-text and text-to-number conversion, the string and affix helpers, the checked
 * addition, the run-time checks and the range-checked array copy. Many tests push a table of
 * inputs through a function and compare exact texts, so a change of wording or rounding fails
 * here. Refusals are read through excepText where StringUtilsExcep is thrown and through try
 * blocks where it is quelm::Exception. The trimmed double formatter is also compared with
 * formatDoubleFixed plus a plain trimming loop, on chosen values and on a repeatable random
 * sequence. The tests share only constants and helpers, so their order does not matter.
 */
#include "foundation/StringUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

using namespace StringUtils;

namespace
{

// Runs f and returns the message of the StringUtilsExcep it throws ("" when it throws none).
template <typename F> std::string excepText(F f)
{
	// Only StringUtilsExcep is caught. An exception of an unrelated type passes through and fails
	// the calling test, so a check on the text is also a check on the type.
	try
	{
		f();
	}
	catch(StringUtilsExcep& e)
	{
		return e.what();
	}
	return "";
}

const double inf = std::numeric_limits<double>::infinity();
const double nan_ = std::numeric_limits<double>::quiet_NaN();

} // namespace

TEST(StringUtilsTest, IntegerFormatsIncludeTheExtremes)
{
	EXPECT_EQ(formatInt32(0), "0");
	EXPECT_EQ(formatInt32(-1), "-1");
	EXPECT_EQ(formatInt32(2147483647), "2147483647");
	// The minimum has no positive counterpart in its own type, so a formatter that simply negated
	// the signed value would overflow here.
	EXPECT_EQ(formatInt32(std::numeric_limits<int32_t>::min()), "-2147483648");
	EXPECT_EQ(formatInt64(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
	EXPECT_EQ(formatInt64(std::numeric_limits<int64_t>::max()), "9223372036854775807");
	EXPECT_EQ(formatUInt32(4294967295u), "4294967295");
	EXPECT_EQ(formatUInt32((uint32_t)-1), "4294967295");
	EXPECT_EQ(formatUInt64(0), "0");
	EXPECT_EQ(formatUInt64(9), "9");
	EXPECT_EQ(formatUInt64(10), "10");
	// The largest 19-digit number and, on the next line, the smallest 20-digit one. Both exceed
	// the int64_t maximum, so a detour through a signed type would show.
	EXPECT_EQ(formatUInt64(9999999999999999999ull), "9999999999999999999");
	EXPECT_EQ(formatUInt64(10000000000000000000ull), "10000000000000000000");
	EXPECT_EQ(formatUInt64(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
	EXPECT_EQ(uint32ToString(7), "7");
	EXPECT_EQ(int32ToString(-7), "-7");
	EXPECT_EQ(uint64ToString(1ull << 40), "1099511627776");
	EXPECT_EQ(int64ToDecimalString(-5), "-5");
	EXPECT_EQ(formatUInt64Hex(0), "0");
	EXPECT_EQ(formatUInt64Hex(255), "FF");
	EXPECT_EQ(formatUInt64Hex(0x1000), "1000");
	EXPECT_EQ(formatUInt64Hex(std::numeric_limits<uint64_t>::max()), "FFFFFFFFFFFFFFFF");
	EXPECT_EQ(formatBool(true), "true");
	EXPECT_EQ(formatBool(false), "false");
}

TEST(StringUtilsTest, EveryPowerOfTenHasTheRightDigitCount)
{
	// At step i, p is 10^i and expected is a 1 with i zeros. p - 1 is then a row of i nines: i = 3
	// checks "1000" and "999". Step 0 is the exception, where p - 1 is 0 and still needs one
	// digit.
	uint64_t p = 1;
	std::string expected = "1";
	for(int i = 0; i < 20; ++i)
	{
		EXPECT_EQ(formatUInt64(p), expected);
		EXPECT_EQ(formatUInt64(p - 1), i == 0 ? "0" : std::string((size_t)i, '9'));
		// 10^19 is the largest power of ten that fits in 64 bits, so the last step must not
		// multiply again or p would wrap.
		if(i < 19)
		{
			p *= 10;
			expected += "0";
		}
	}
}

TEST(StringUtilsTest, DoubleShortest)
{
	struct Case
	{
		double x;
		const char* expected;
	};
	// The table pins where the notation changes: 1e20 is written out in full and 1e21 gets an
	// exponent, while 1e-6 stays decimal and 1e-7 does not. Exponents carry no plus sign, and
	// negative zero loses its sign.
	const Case cases[] = {
	    {0.0, "0"},     {-0.0, "0"},        {0.1, "0.1"},         {1.0, "1"},
	    {123.0, "123"}, {-2.5, "-2.5"},     {1e21, "1e21"},       {1e20, "100000000000000000000"},
	    {1e-7, "1e-7"}, {1e-6, "0.000001"}, {1.5e300, "1.5e300"}, {inf, "Inf"},
	    {-inf, "-Inf"}, {nan_, "NaN"},
	};
	for(const Case& c : cases)
		EXPECT_EQ(formatDoubleShortest(c.x), c.expected) << c.expected;
}

TEST(StringUtilsTest, DoubleFixedAndTrimmed)
{
	struct Case
	{
		double x;
		int n;
		const char* fixed;
		const char* trimmed;
	};
	// Zero of either sign is a bare "0" whatever the number of decimals, but a nonzero value that
	// rounds to zero keeps its sign: -0.001 at 2 decimals is "-0.00", trimmed "-0". A value or
	// digit count out of range gives an empty string, not an exception.
	const Case cases[] = {
	    {0.0, 3, "0", "0"},
	    {-0.0, 3, "0", "0"},
	    {1.0, 3, "1.000", "1"},
	    {2.5, 3, "2.500", "2.5"},
	    {10.0, 0, "10", "10"},
	    {-0.001, 2, "-0.00", "-0"},
	    {0.125, 2, "0.13", "0.13"}, // correctly rounded (0.125 is exact; ties away from zero)
	    {1.005, 2, "1.00", "1"},    // 1.005 is below 1.005 in binary
	    {123.456, 1, "123.5", "123.5"},
	    {inf, 2, "Inf", "Inf"},
	    {-inf, 2, "-Inf", "-Inf"},
	    {nan_, 2, "NaN", "NaN"},
	    {1e60, 2, "", ""},  // beyond the converter's range
	    {1.0, 101, "", ""}, // too many digits
	};
	for(const Case& c : cases)
	{
		EXPECT_EQ(formatDoubleFixed(c.x, c.n), c.fixed) << c.x << " " << c.n;
		EXPECT_EQ(formatDoubleTrimmed(c.x, c.n), c.trimmed) << c.x << " " << c.n;
	}
	// 0.1f is about 0.10000000149, so ten decimals reveal the float's own error. Formatting the
	// double 0.1 would give 0.1000000000 instead.
	EXPECT_EQ(formatFloatFixed(0.1f, 10), "0.1000000015"); // widened exactly
	EXPECT_EQ(formatFloatFixed(1.5f, 2), "1.50");
}

namespace
{

// What formatDoubleTrimmed did before it had a fast path: the converter's fixed form, trimmed.
std::string trimmedTheOldWay(double x, int num_decimals)
{
	std::string s = formatDoubleFixed(x, num_decimals);
	// Without a point there are no decimals to trim. Returning here keeps the zero of "10" and
	// lets "Inf", "NaN" and the empty text through unchanged.
	if(s.find('.') == std::string::npos) return s;
	// Zeros go from the right until another digit or the point is met: "2.500" becomes "2.5". The
	// point is removed too but ends the loop, so "10.00" becomes "10" and not "1".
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

std::string appended(double x, int num_decimals)
{
	// The prefix shows that appendDoubleTrimmed keeps what the string already holds. For a refused
	// value the string must remain exactly "x=".
	std::string s = "x=";
	appendDoubleTrimmed(s, x, num_decimals);
	return s;
}

} // namespace

TEST(StringUtilsTest, DoubleTrimmedHalvesAndRangeEnds)
{
	struct Case
	{
		double x;
		int n;
		const char* expected;
	};
	// 0.125, 0.375, 0.0625 and the halves are exact in binary, so they are true ties and must
	// round away from zero. The value just below 1e60 is the largest accepted one and prints 60
	// digits, while 1e60 itself is refused. 1e-300 is refused for its 300 decimals, not for its
	// size.
	const Case cases[] = {
	    {0.125, 2, "0.13"},
	    {-0.125, 2, "-0.13"},
	    {0.375, 2, "0.38"},
	    {2.5, 0, "3"},
	    {-2.5, 0, "-3"},
	    {0.5, 0, "1"},
	    {1.5, 0, "2"},
	    {0.0625, 3, "0.063"},
	    {0.0625, 4, "0.0625"},
	    {0.3, 0, "0"},
	    {-0.3, 0, "-0"},
	    {5e-324, 2, "0"},
	    {-5e-324, 2, "-0"},
	    {1e-300, 300, ""},
	    {0.1, 20, "0.10000000000000000555"},
	    {-1.0 / 3.0, 5, "-0.33333"},
	    {123.456, 10, "123.456"},
	    {std::nextafter(1e60, 0.0), 0, "999999999999999770981173708829033734677898829826518025240576"},
	    {1e60, 0, ""},
	    {-1e60, 0, ""},
	    {1.0, 100, "1"},
	    {1.0, 101, ""},
	    {inf, 2, "Inf"},
	    {nan_, 0, "NaN"},
	    {-0.0, 2, "0"},
	};
	// The returned text, the appended text and the reference must all agree with the table, so an
	// error in the reference cannot hide behind an equal error in the formatter.
	for(const Case& c : cases)
	{
		EXPECT_EQ(formatDoubleTrimmed(c.x, c.n), c.expected) << c.x << " " << c.n;
		EXPECT_EQ(appended(c.x, c.n), "x=" + std::string(c.expected)) << c.x << " " << c.n;
		EXPECT_EQ(trimmedTheOldWay(c.x, c.n), c.expected) << c.x << " " << c.n;
	}
}

TEST(StringUtilsTest, DoubleTrimmedMatchesTheOldWayOnRandomValues)
{
	// The fixed seed makes the sequence the same on each run, so a failure can be repeated. Adding
	// or removing a call to rng() shifts all values drawn after it.
	std::mt19937_64 rng(12271);
	const auto anyBits = [&]
	{
		const uint64_t r = rng();
		double d;
		// Copying the bytes reinterprets the 64 bits as a double without breaking the aliasing
		// rules; a cast of the value would convert the number instead.
		std::memcpy(&d, &r, sizeof(d));
		return d;
	};
	// ASSERT_EQ returns from this lambda only, so the loops below carry on with the next value
	// after a mismatch.
	const auto check = [](double x, int n)
	{
		const std::string expected = trimmedTheOldWay(x, n);
		ASSERT_EQ(formatDoubleTrimmed(x, n), expected) << x << " " << n;
		ASSERT_EQ(appended(x, n), "x=" + expected) << x << " " << n;
	};
	for(int i = 0; i < 100000; ++i)
	{
		const int n = (int)(rng() % 19);
		// Any bit pattern: tiny, huge, subnormal, Inf and NaN alike.
		check(anyBits(), n);
		// Coordinates in metres with up to 9 decimals, scaled as the map scales them.
		const double metres = (double)(int64_t)(rng() % 200000000001ull - 100000000000ull) / 1e9;
		// The unsigned subtraction may wrap, and the cast to int64_t turns the result back into
		// the negative number. metres therefore lies between -100 and 100 in steps of 1e-9.
		check(metres, n);
		check(metres * 0.05, n);
		// Exact halves at n decimals, and their neighbours either side.
		const double half = ((double)(int64_t)(rng() % 2000001) - 1000000.0 + 0.5) / std::pow(10.0, n);
		// With n = 2, a draw that gives 12.5 becomes 0.125. Division by a power of ten is seldom
		// exact, so many of these values lie just beside the tie rather than on it.
		check(half, n);
		// An odd number divided by 2^(n+1) is exact in binary and has n + 1 decimals, the last one
		// a 5, so this is a true tie at n decimals. For n = 2, 1/8 is 0.125. The two neighbours
		// checked afterwards must round by the side they lie on.
		const double tie = std::ldexp((double)(int64_t)(rng() % 2000001 - 1000000) * 2 + 1, -(n + 1));
		check(tie, n);
		check(std::nextafter(tie, inf), n);
		check(std::nextafter(tie, -inf), n);
		// Whole numbers, and values either side of where x * 10^n leaves 64 bits.
		check((double)(int64_t)(rng() >> (rng() % 64)) * ((rng() & 1) != 0 ? -1 : 1), n);
		// x * 10^n comes out near 1e18 for each n: n = 3 gives an edge of 1e15. The factor below
		// moves it by at most one part in 10^12 either way.
		const double edge = 1e18 / std::pow(10.0, n);
		check(edge * (1.0 + ((double)(rng() % 2001) - 1000.0) * 1e-15), n);
		// Near the converter's limit of 1e60.
		check(1e60 * (1.0 - (double)(rng() % 1000) * 1e-15), n);
	}
	// Here n runs from 0 to 101, one past the accepted maximum of 100, so that the refusal is
	// compared as well.
	for(int i = 0; i < 2000; ++i)
		check(anyBits(), (int)(rng() % 102));
}

TEST(StringUtilsTest, DoubleSigFigs)
{
	struct Case
	{
		double x;
		int n;
		const char* expected;
	};
	// Figures that are not significant become zeros, as in 1230 for 1234.5 at 3 figures. 1e12 at 3
	// figures needs 10 such zeros and stays decimal; 1e13 needs 11 and switches to an exponent. On
	// the small side 1e-10 is still decimal and 1e-11 is not.
	const Case cases[] = {
	    {0.0, 4, "0"},
	    {1.5, 4, "1.500"},
	    {1.5, 3, "1.50"},
	    {1234.5, 3, "1230"},
	    {1e12, 3, "1000000000000"},
	    {1e13, 3, "1.00e13"}, // 11 padding zeros
	    {1e14, 3, "1.00e14"},
	    {1e15, 3, "1.00e15"},
	    {0.0000000001, 1, "0.0000000001"},
	    {0.00000000001, 1, "1e-11"},
	    {2.0, 0, "2"}, // N below 1 becomes 1
	    {2.0, -5, "2"},
	    {inf, 3, "Inf"},
	    {-inf, 3, "-Inf"},
	    {nan_, 3, "NaN"},
	};
	for(const Case& c : cases)
		EXPECT_EQ(formatDoubleSigFigs(c.x, c.n), c.expected) << c.x << " " << c.n;

	// N above 120 behaves as 120.
	EXPECT_EQ(formatDoubleSigFigs(1.0 / 3.0, 500), formatDoubleSigFigs(1.0 / 3.0, 120));
	EXPECT_EQ(formatDoubleSigFigs(1.0 / 3.0, 120).size(), 122u); // "0." + 120 digits
	EXPECT_EQ(formatFloatSigFigs(1.f, 3), "1.00");
}

// The longest texts the converter accepts to write must come back whole (and, under the
// sanitizer, without overrunning the stack buffer).
TEST(StringUtilsTest, LongestFormattedTexts)
{
	// "-0." + 9 zeros + 120 digits: the decimal form still allows 10 leading zeros.
	const std::string sig = formatDoubleSigFigs(-1.0 / 3e9, 120);
	// Three characters for "-0.", 9 zeros and 120 digits make 132.
	EXPECT_EQ(sig.size(), 132u);
	EXPECT_EQ(sig.substr(0, 13), "-0.0000000003");

	// A sign, 60 digits, the point and 100 decimals.
	const std::string fixed = formatDoubleFixed(-9.5e59, 100);
	// One sign, 60 digits, the point and 100 decimals make 162. This has to be an ASSERT, since
	// substr(61) below throws on a text shorter than 61 characters.
	ASSERT_EQ(fixed.size(), 162u);
	EXPECT_EQ(fixed.substr(0, 3), "-95");
	// Index 61 is the point, after the sign and 60 digits. A double of this size is a whole
	// number, so all its decimals are zero.
	EXPECT_EQ(fixed.substr(61), "." + std::string(100, '0'));
}

TEST(StringUtilsTest, ByteSize)
{
	struct Case
	{
		uint64_t n;
		const char* expected;
	};
	// The unit is chosen from the integer and the quotient is rounded afterwards, so 1048575 is
	// still "1023.999 KB". GB is the largest unit here: 2^40 bytes are given as 1024 GB.
	const Case cases[] = {
	    {0, "0 B"},
	    {1023, "1023 B"},
	    {1024, "1.000 KB"},
	    {1536, "1.500 KB"},
	    {1048575, "1023.999 KB"},
	    {1073741823, "1024.000 MB"}, // 2^30 - 1 rounds up to 2^30 as a float
	    {1048576, "1.000 MB"},
	    {1073741824, "1.000 GB"},
	    {1099511627776ull, "1024.000 GB"},
	};
	for(const Case& c : cases)
		EXPECT_EQ(formatByteSize(c.n), c.expected) << c.n;
}

TEST(StringUtilsTest, TextToIntClampsAndSkipsLikeStrtol)
{
	struct Case
	{
		const char* s;
		int expected;
	};
	// Leading white space is skipped and reading stops at the first character that is not a digit,
	// so "  42abc" is 42. Values beyond the int range clamp to the nearer end, even when they have
	// far more digits than 64 bits can hold.
	const Case cases[] = {
	    {"0", 0},
	    {"42", 42},
	    {"  42abc", 42},
	    {"\t\n\v\f\r 7", 7},
	    {"-17", -17},
	    {"+5", 5},
	    {"2147483647", 2147483647},
	    {"2147483648", 2147483647},
	    {"99999999999", 2147483647},
	    {"-2147483648", std::numeric_limits<int>::min()},
	    {"-2147483649", std::numeric_limits<int>::min()},
	    {"-99999999999999999999999999", std::numeric_limits<int>::min()},
	    {"99999999999999999999999999", 2147483647},
	};
	for(const Case& c : cases)
		EXPECT_EQ(textToInt(c.s), c.expected) << c.s;

	// At least one digit must follow the optional sign. "- 1" fails because white space is allowed
	// before the sign but not after it.
	for(const char* bad : {"abc", "", " ", "-", "+", "- 1"})
		EXPECT_EQ(excepText([&] { textToInt(bad); }), std::string("Failed to convert '") + bad + "' to an int.");
}

TEST(StringUtilsTest, TextToDoubleNeedsTheWholeText)
{
	// Exact comparison is intended: the parser must reach the same nearest double as the compiler
	// does for the literal.
	EXPECT_EQ(textToDouble("1"), 1.0);
	EXPECT_EQ(textToDouble("-2.5e3"), -2500.0);
	EXPECT_EQ(textToDouble("1E-2"), 0.01);
	EXPECT_EQ(textToDouble("0.1"), 0.1);
	EXPECT_EQ(textToDouble("Inf"), inf);
	EXPECT_EQ(textToDouble("-Inf"), -inf);
	// Unlike textToInt, nothing may stand before or after the number. Infinity is accepted only in
	// the spelling the formatter writes, and "NaN" is refused although the formatter produces it,
	// so NaN does not survive a round trip.
	for(const char* bad : {" 1", "1 ", "", "NaN", "inf", "abc", "1x", "--1"})
		EXPECT_EQ(excepText([&] { textToDouble(bad); }), std::string("Failed to convert '") + bad + "' to a double.");
}

TEST(StringUtilsTest, TextToUInt64Limits)
{
	EXPECT_EQ(textToUInt64("0"), 0u);
	// Leading zeros do not count towards the size limit, so a text with more than 20 digits can
	// still be valid.
	EXPECT_EQ(textToUInt64("00000000000000000000000042"), 42u);
	EXPECT_EQ(textToUInt64("18446744073709551615"), std::numeric_limits<uint64_t>::max());
	EXPECT_EQ(textToUInt64("000000000018446744073709551615"), std::numeric_limits<uint64_t>::max());
	EXPECT_EQ(textToUInt64("10000000000000000000"), 10000000000000000000ull);

	struct Bad
	{
		const char* s;
		const char* message;
	};
	// The maximum has 20 digits and starts with 1. The table therefore tries the maximum plus one,
	// a leading 2 and a leading 9 in the 20th place, and a 21st digit, each of which is too large.
	const Bad bad[] = {
	    {"", "Failed to convert empty string to an uint64."},
	    {"18446744073709551616", "Failed to convert '18446744073709551616' to an uint64: Value is too large."},
	    {"20000000000000000000", "Failed to convert '20000000000000000000' to an uint64: Value is too large."},
	    {"99999999999999999999", "Failed to convert '99999999999999999999' to an uint64: Value is too large."},
	    {"100000000000000000000", "Failed to convert '100000000000000000000' to an uint64: Value is too large."},
	    {"12a4", "Failed to convert '12a4' to an uint64: Invalid character 'a'"},
	    {"-1", "Failed to convert '-1' to an uint64: Invalid character '-'"},
	    {" 1", "Failed to convert ' 1' to an uint64: Invalid character ' '"},
	    // From the right, the first problem met decides: the 'x' comes before the overflow.
	    {"99999999999999999999x", "Failed to convert '99999999999999999999x' to an uint64: Invalid character 'x'"},
	    {"x99999999999999999999", "Failed to convert 'x99999999999999999999' to an uint64: Value is too large."},
	};
	for(const Bad& b : bad)
		EXPECT_EQ(excepText([&] { textToUInt64(b.s); }), b.message) << b.s;
}

TEST(StringUtilsTest, HexConversions)
{
	EXPECT_EQ(hexDigitValue('0'), 0);
	EXPECT_EQ(hexDigitValue('9'), 9);
	EXPECT_EQ(hexDigitValue('a'), 10);
	EXPECT_EQ(hexDigitValue('F'), 15);
	EXPECT_EQ(excepText([] { hexDigitValue('g'); }), "Character g is not a valid hex character.");

	EXPECT_EQ(hexTextToUInt64("ffffffffffffffff"), std::numeric_limits<uint64_t>::max());
	EXPECT_EQ(hexTextToUInt64("0"), 0u);
	EXPECT_EQ(hexTextToUInt64("DeadBeef"), 0xDEADBEEFu);
	EXPECT_EQ(excepText([] { hexTextToUInt64(""); }), "Failed to convert '', string was empty.");
	// The length is tested on the raw text: 17 digits are refused even though the value is 1.
	// textToUInt64, in contrast, ignores leading zeros.
	EXPECT_EQ(excepText([] { hexTextToUInt64("00000000000000001"); }),
	          "Failed to convert '00000000000000001', string was too long.");
	// A bad digit is worded differently here than in hexToBytes, which gives the same message as
	// hexDigitValue. Code that compares these texts depends on the difference.
	EXPECT_EQ(excepText([] { hexTextToUInt64("12z"); }), "Invalid character 'z'.");

	const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
	EXPECT_EQ(bytesToLowerHex(bytes, 4), "000fa5ff");
	EXPECT_EQ(bytesToLowerHex(bytes, 0), "");
	EXPECT_EQ(hexToBytes("000fA5ff"), std::vector<uint8_t>(bytes, bytes + 4));
	EXPECT_TRUE(hexToBytes("").empty());
	EXPECT_EQ(excepText([] { hexToBytes("abc"); }), "Hex string must have an even number of hex chars.");
	EXPECT_EQ(excepText([] { hexToBytes("0G"); }), "Character G is not a valid hex character.");
}

TEST(StringUtilsTest, ExtensionsAndAffixes)
{
	// The cut is made at the last dot wherever it stands, so a dot in a directory name counts when
	// the file name has none.
	EXPECT_EQ(withoutExtension("dir.old/file"), "dir");
	EXPECT_EQ(withoutExtension("a.tar.gz"), "a.tar");
	EXPECT_EQ(withoutExtension("noext"), "noext");
	EXPECT_EQ(stripExtensionKeepDot("a.png"), "a.");
	EXPECT_EQ(stripExtensionKeepDot("noext"), "noext");
	EXPECT_EQ(extensionAfterLastDot("a.png"), "png");
	// A trailing dot and no dot at all both give an empty extension, so the result alone cannot
	// tell them apart.
	EXPECT_EQ(extensionAfterLastDot("name."), "");
	EXPECT_EQ(extensionAfterLastDot("noext"), "");
	EXPECT_EQ(extensionViewAfterLastDot("x.y.JPG"), "JPG");
	EXPECT_TRUE(endsWithExtensionIgnoringCase("A.PNG", "png"));
	// The dot is part of the match: a text that merely ends in the same letters, or consists of
	// them, does not have the extension.
	EXPECT_FALSE(endsWithExtensionIgnoringCase("png", "png"));
	EXPECT_FALSE(endsWithExtensionIgnoringCase("apng", "png"));
	EXPECT_TRUE(endsWithExtensionIgnoringCase(".png", "png"));
	EXPECT_TRUE(viewEndsWithExtensionIgnoringCase("model.GlB", "glb"));
	EXPECT_FALSE(viewEndsWithExtensionIgnoringCase("model.glb2", "glb"));

	EXPECT_TRUE(beginsWith("hello", ""));
	EXPECT_TRUE(beginsWith("hello", "he"));
	// A prefix longer than the text must give false without reading past the end of the text.
	EXPECT_FALSE(beginsWith("he", "hello"));
	EXPECT_TRUE(endsWith("hello", "llo"));
	EXPECT_TRUE(endsWith("hello", ""));
	EXPECT_FALSE(endsWith("lo", "hello"));
	EXPECT_EQ(removePrefix("/path", "/"), "path");
	EXPECT_EQ(removePrefix("path", "/"), "path");
	EXPECT_EQ(removeSuffix("file.txt", ".txt"), "file");
	EXPECT_EQ(removeSuffix("file.txt", ".png"), "file.txt");
	std::string s = "abc\r\n";
	removeSuffixInPlace(s, "\r\n");
	EXPECT_EQ(s, "abc");
	removeSuffixInPlace(s, "x");
	EXPECT_EQ(s, "abc");
	EXPECT_EQ(asciiLowerChar('A'), 'a');
	EXPECT_EQ(asciiLowerChar('Z'), 'z');
	// '[' directly follows 'Z' in ASCII, which pins the upper end of the range. The byte 0xC9 is
	// negative where char is signed and must come back unchanged.
	EXPECT_EQ(asciiLowerChar('['), '[');
	EXPECT_EQ(asciiLowerChar('\xC9'), '\xC9');
}

TEST(StringUtilsTest, WhitespaceLinesAndLists)
{
	EXPECT_TRUE(isAllWhitespace(""));
	EXPECT_TRUE(isAllWhitespace(" \t\r\n"));
	EXPECT_FALSE(isAllWhitespace(" \v")); // only the four bytes count
	EXPECT_EQ(trimWhitespace("\t a b \r\n"), "a b");
	EXPECT_EQ(trimWhitespace("   "), "");
	EXPECT_EQ(trimWhitespace("\va\f"), "\va\f");
	EXPECT_EQ(trimTrailingWhitespace("  a  \n"), "  a");

	EXPECT_TRUE(containsChar("abc", 'b'));
	EXPECT_FALSE(containsChar("abc", 'd'));
	EXPECT_EQ(withCharReplaced("a\\b\\c", '\\', '/'), "a/b/c");
	std::string r = "a-b-c";
	replaceCharInPlace(r, '-', '+');
	EXPECT_EQ(r, "a+b+c");

	std::string f = "one two two";
	replaceFirstInPlace(f, "two", "2");
	EXPECT_EQ(f, "one 2 two");
	replaceFirstInPlace(f, "three", "3");
	EXPECT_EQ(f, "one 2 two");
	// An empty search text is found at position 0, so the replacement is inserted in front.
	replaceFirstInPlace(f, "", ">");
	EXPECT_EQ(f, ">one 2 two");

	// The number of pieces is one more than the number of separators, so an empty text gives one
	// empty piece and a trailing separator adds one.
	EXPECT_EQ(splitOnChar("", ','), std::vector<std::string>({""}));
	EXPECT_EQ(splitOnChar("a,,b,", ','), std::vector<std::string>({"a", "", "b", ""}));
	EXPECT_EQ(splitOnChar("abc", ','), std::vector<std::string>({"abc"}));
	EXPECT_EQ(join({}, ", "), "");
	EXPECT_EQ(join({"a"}, ", "), "a");
	EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
	EXPECT_EQ(prependPadding("7", '0', 3), "007");
	EXPECT_EQ(prependPadding("1234", '0', 3), "1234");

	const std::string text = "first\nsecond line\nthird";
	EXPECT_EQ(lineTextFrom(text, 0), "first");
	EXPECT_EQ(lineTextFrom(text, 6), "second line");
	EXPECT_EQ(lineTextFrom(text, 18), "third");
	EXPECT_EQ(lineTextFrom(text, text.size()), "");
	EXPECT_EQ(lineAndColumnAt(text, 0).line, 0u);
	EXPECT_EQ(lineAndColumnAt(text, 8).line, 1u);
	EXPECT_EQ(lineAndColumnAt(text, 8).column, 2u);
	EXPECT_EQ(lineAndColumnAt(text, 5).column, 5u); // the LF itself belongs to line 0
	EXPECT_EQ(lineAndColumnAt(text, 20).line, 2u);
	EXPECT_EQ(lineAndColumnAt(text, 20).column, 2u);
	EXPECT_EQ(lineAndColumnAt(text, text.size()).line, 0u);
	EXPECT_EQ(lineAndColumnAt(text, text.size()).column, 0u);
}

TEST(StringUtilsTest, CheckedAdditionAndChecks)
{
	EXPECT_FALSE(Maths::unsignedIntAdditionWraps(std::numeric_limits<uint64_t>::max(), 0));
	EXPECT_TRUE(Maths::unsignedIntAdditionWraps(std::numeric_limits<uint64_t>::max(), 1));
	EXPECT_EQ(CheckedMaths::addUnsignedInts(2, 3), 5u);
	try
	{
		CheckedMaths::addUnsignedInts(std::numeric_limits<uint64_t>::max(), 1);
		FAIL() << "no throw";
	}
	catch(quelm::Exception& e)
	{
		EXPECT_EQ(e.what(), "Unsigned integer addition overflow");
	}

	EXPECT_NO_THROW(checkOrThrow(true, "never"));
	try
	{
		checkOrThrow(false, std::string("bad ") + "thing");
		FAIL() << "no throw";
	}
	catch(quelm::Exception& e)
	{
		EXPECT_EQ(e.what(), "bad thing");
	}

	// The capture has to start before the check fails, because runtimeCheck prints its message
	// before the exception arrives here. The message is the source text of the condition, so
	// respelling x == 2 changes both expected texts.
	testing::internal::CaptureStdout();
	try
	{
		const int x = 1;
		runtimeCheck(x == 2);
		FAIL() << "no throw";
	}
	catch(quelm::Exception& e)
	{
		EXPECT_EQ(e.what(), "x == 2");
	}
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "RUNTIME CHECK FAILED: x == 2\n");
}

TEST(StringUtilsTest, RangeCheckedCopy)
{
	uint8_t dest[8] = {};
	const uint8_t src[4] = {1, 2, 3, 4};
	ArrayRef<uint8_t> d(dest, 8);
	ArrayRef<const uint8_t> s(src, 4);

	// Bytes 1 to 3 of src, the values 2, 3 and 4, land in dest[2] to dest[4]. The zeros at dest[1]
	// and dest[5] show that nothing beside them was written.
	copyArrayRefRangeChecked(d, 2, s, 1, 3);
	EXPECT_EQ(dest[1], 0);
	EXPECT_EQ(dest[2], 2);
	EXPECT_EQ(dest[4], 4);
	EXPECT_EQ(dest[5], 0);

	// Size 0 succeeds without any check, even with indices out of range.
	copyArrayRefRangeChecked(d, 1000, s, std::numeric_limits<uint64_t>::max(), 0);

	// This is the text of the condition being checked, so rewording that condition in
	// copyArrayRefRangeChecked means changing this string too.
	const std::string expected_text =
	    "!Maths::unsignedIntAdditionWraps(dest_start_index, size_B) && ((dest_start_index + size_B) <= dest.size()) && "
	    "!Maths::unsignedIntAdditionWraps(src_start_index, size_B) && ((src_start_index + size_B) <= src.size()) && "
	    "areDisjoint(dest.getSlice(dest_start_index, size_B), src.getSlice(src_start_index, size_B))";

	struct Bad
	{
		uint64_t dest_start, src_start, size;
	};
	// 6 + 3 is 9 in a buffer of 8, and 2 + 3 is 5 in one of 4. With the maximum index, adding 2
	// wraps round to 1, which would pass the plain bounds comparison; only the separate wrap test
	// catches it.
	const Bad bad[] = {
	    {6, 0, 3},                                    // past the end of dest
	    {0, 2, 3},                                    // past the end of src
	    {std::numeric_limits<uint64_t>::max(), 0, 2}, // dest index wraps
	    {0, std::numeric_limits<uint64_t>::max(), 2}, // src index wraps
	};
	for(const Bad& b : bad)
	{
		testing::internal::CaptureStdout();
		try
		{
			copyArrayRefRangeChecked(d, b.dest_start, s, b.src_start, b.size);
			// ADD_FAILURE does not return, so the capture started above is still ended and the
			// remaining cases still run.
			ADD_FAILURE() << "no throw";
		}
		catch(quelm::Exception& e)
		{
			EXPECT_EQ(e.what(), expected_text);
		}
		EXPECT_EQ(testing::internal::GetCapturedStdout(), "RUNTIME CHECK FAILED: " + expected_text + "\n");
	}

	// Overlapping ranges within one buffer fail; adjacent ones do not.
	uint8_t buf[8] = {0, 1, 2, 3, 4, 5, 6, 7};
	// Both views cover the same buffer. Copying 4 bytes from 0 to 2 would make bytes 2 and 3
	// source and destination at once; from 0 to 4 the ranges touch but share no byte.
	ArrayRef<uint8_t> bd(buf, 8);
	ArrayRef<const uint8_t> bs(buf, 8);
	testing::internal::CaptureStdout();
	EXPECT_THROW(copyArrayRefRangeChecked(bd, 2, bs, 0, 4), quelm::Exception);
	// Ends the capture and drops the printed message; the text itself is checked in the loop
	// above.
	testing::internal::GetCapturedStdout();
	copyArrayRefRangeChecked(bd, 4, bs, 0, 4);
	EXPECT_EQ(buf[4], 0);
	EXPECT_EQ(buf[7], 3);
}
