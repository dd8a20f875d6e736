/*
 * Runs Parser's number, literal and token readers over short texts and compares the returned flag,
 * the output variable and the position after the call. A refused read has to leave the position
 * alone, so that a caller can try another reader at the same place. Outputs are often loaded with
 * a marker value first, which shows whether a failing reader wrote to them. The float tests use
 * the double-conversion library as the reference: the same string goes through it and through
 * readFloat, and both must agree on success, on the value's bits and on the length read.
 */
#include "foundation/Parser.h"

#include <double-conversion/double-conversion.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace
{

// One row of the signed integer tables. Failing rows must keep end_pos at 0, because ReadInt64
// compares it with the position whatever ok says.
struct IntCase
{
	const char* text;
	bool ok;
	int64_t value;    // when ok
	uint64_t end_pos; // position after success
};

} // namespace

// The table walks the edges of the range: 2147483647 is accepted and 2147483648 refused, while the
// same digits after a minus sign still fit. Leading zeros do not count towards the limit, so
// thirteen characters can read as 2147483647. A sign needs a digit after it, and a leading blank
// is not skipped.
TEST(ParserTest, ReadInt32)
{
	// The row 21474836470 equals 5 * 2^32 - 10. An accumulator that wrapped at 32 bits would end
	// at 4294967286, with no trace of the lost digits, so overflow has to be noticed while the
	// digits are read.
	const IntCase cases[] = {
	    {"0", true, 0, 1},
	    {"-0", true, 0, 2},
	    {"+12x", true, 12, 3},
	    {"2147483647", true, 2147483647, 10},
	    {"-2147483648", true, -2147483648ll, 11},
	    {"0002147483647", true, 2147483647, 13},
	    {"2147483648", false, 0, 0},
	    {"-2147483649", false, 0, 0},
	    {"21474836470", false, 0, 0},
	    {"99999999999999999999999", false, 0, 0},
	    {"+", false, 0, 0},
	    {"-", false, 0, 0},
	    {"-x", false, 0, 0},
	    {"", false, 0, 0},
	    {" 1", false, 0, 0},
	};
	for(const IntCase& c : cases)
	{
		Parser p(c.text, strlen(c.text));
		// No row expects 12345, so finding it afterwards proves that the reader did not write.
		int32_t out = 12345;
		EXPECT_EQ(p.readInt32(out), c.ok) << c.text;
		if(c.ok)
		{
			EXPECT_EQ(out, c.value) << c.text;
			EXPECT_EQ(p.pos, c.end_pos) << c.text;
		}
		else
		{
			EXPECT_EQ(out, 12345) << c.text; // not written
			EXPECT_EQ(p.pos, 0u) << c.text;
		}
	}
}

TEST(ParserTest, ReadInt64)
{
	// The limits come from numeric_limits because 9223372036854775808 does not fit in int64_t, so
	// the smallest value cannot be written as a minus sign before a literal.
	const IntCase cases[] = {
	    {"9223372036854775807", true, std::numeric_limits<int64_t>::max(), 19},
	    {"-9223372036854775808,", true, std::numeric_limits<int64_t>::min(), 20},
	    {"9223372036854775808", false, 0, 0},
	    {"-9223372036854775809", false, 0, 0},
	    {"92233720368547758070", false, 0, 0},
	    {"-", false, 0, 0},
	};
	for(const IntCase& c : cases)
	{
		Parser p(c.text, strlen(c.text));
		int64_t out = 12345;
		EXPECT_EQ(p.readInt64(out), c.ok) << c.text;
		EXPECT_EQ(out, c.ok ? c.value : 12345) << c.text;
		EXPECT_EQ(p.pos, c.end_pos) << c.text;
	}
}

// The signed readers keep out on both kinds of failure, but here it depends on the cause. A
// default stored in out before the call therefore does not survive every failed read.
TEST(ParserTest, ReadUnsigned)
{
	{
		const std::string s = "4294967295";
		Parser p(s);
		uint32_t out = 0;
		EXPECT_TRUE(p.readUInt32(out));
		EXPECT_EQ(out, 4294967295u);
	}
	{
		const std::string s = "4294967296";
		Parser p(s);
		uint32_t out = 7;
		EXPECT_FALSE(p.readUInt32(out));
		EXPECT_EQ(out, 7u); // overflow leaves out untouched
		EXPECT_EQ(p.pos, 0u);
	}
	{
		const std::string s = "x";
		Parser p(s);
		uint32_t out = 7;
		EXPECT_FALSE(p.readUInt32(out));
		EXPECT_EQ(out, 0u); // no digit sets out to 0
		EXPECT_EQ(p.pos, 0u);
	}
	{
		const std::string s = "12x";
		Parser p(s);
		uint32_t out = 0;
		EXPECT_TRUE(p.readUInt32(out));
		EXPECT_EQ(out, 12u);
		EXPECT_EQ(p.currentChar(), 'x');
	}
	{
		const std::string s = "18446744073709551615 ";
		Parser p(s);
		uint64_t out = 0;
		EXPECT_TRUE(p.readUInt64(out));
		EXPECT_EQ(out, std::numeric_limits<uint64_t>::max());
		EXPECT_EQ(p.pos, 20u);
	}
	// The first text overflows only on the last addition: 1844674407370955161 * 10 + 6 is one
	// above the maximum. The second overflows in the multiplication, since 1844674407370955162 *
	// 10 is 2^64 + 4. The third has one digit more than the maximum.
	for(const char* bad : {"18446744073709551616", "18446744073709551620", "100000000000000000000"})
	{
		Parser p(bad, strlen(bad));
		uint64_t out = 7;
		EXPECT_FALSE(p.readUInt64(out)) << bad;
		EXPECT_EQ(out, 7u);
		EXPECT_EQ(p.pos, 0u);
	}
}

// Reading stops after the longest prefix that is a number: "2e+" gives 2 at position 1 because the
// exponent has no digit, and "0x10" gives 0 and stops at the x. One f or F after the number is
// consumed too, so "1.5f," ends at 4.
TEST(ParserTest, ReadDouble)
{
	struct Case
	{
		const char* text;
		bool ok;
		double value;
		uint64_t end_pos;
	};
	const double inf = std::numeric_limits<double>::infinity();
	const Case cases[] = {
	    {"1.5f,", true, 1.5, 4}, {"1.5F", true, 1.5, 4},  {"2e", true, 2, 1},
	    {"2e+", true, 2, 1},     {"2e3x", true, 2000, 3}, {"-1.25E-2]", true, -0.0125, 8},
	    {".5", true, 0.5, 2},    {"5.", true, 5, 2},      {"01", true, 1, 2},
	    {"Inf", true, inf, 3},   {"-Inf", true, -inf, 4}, {"NaN", false, 0, 0},
	    {" 1", false, 0, 0},     {"inf", false, 0, 0},    {"-", false, 0, 0},
	    {"", false, 0, 0},       {"0x10", true, 0, 1},
	};
	for(const Case& c : cases)
	{
		Parser p(c.text, strlen(c.text));
		double out = 777;
		EXPECT_EQ(p.readDouble(out), c.ok) << c.text;
		// The comparison is exact, so "-1.25E-2]" has to give the same double as the literal
		// -0.0125. Infinities compare equal to themselves.
		EXPECT_EQ(out, c.ok ? c.value : 777) << c.text;
		EXPECT_EQ(p.pos, c.end_pos) << c.text;
	}

	const std::string s = "0.1f";
	Parser p(s);
	float f = 0;
	EXPECT_TRUE(p.readFloat(f));
	EXPECT_EQ(f, 0.1f);
	EXPECT_EQ(p.pos, 4u);
}

TEST(ParserTest, LiteralsLeaveThePositionOnFailure)
{
	const std::string s = "GET /";
	Parser p(s);
	EXPECT_TRUE(p.matchLiteral(""));
	EXPECT_EQ(p.pos, 0u);
	// The first two characters match before the X differs, so this catches a position that moves
	// during a partial match.
	EXPECT_FALSE(p.matchLiteral("GEX"));
	EXPECT_EQ(p.pos, 0u);
	EXPECT_TRUE(p.matchLiteral("GET"));
	EXPECT_EQ(p.pos, 3u);
	EXPECT_FALSE(p.matchString(" /x")); // the text ends inside the literal
	EXPECT_EQ(p.pos, 3u);
	EXPECT_TRUE(p.matchString(" /"));
	EXPECT_TRUE(p.eof());

	// Zero bytes are ordinary bytes.
	const std::string z("a\0b", 3);
	Parser pz(z);
	// The length is passed because a view made from the bare literal would end at the zero byte
	// and hold only "a".
	EXPECT_TRUE(pz.matchString(std::string_view("a\0b", 3)));
}

TEST(ParserTest, TokenReaders)
{
	{
		const std::string s = "abcXYZ1 rest";
		// One parser runs through the whole text, so each expectation relies on where the previous
		// call stopped: 6 after the letters, 7 after "1" and 8 once the blank is skipped.
		Parser p(s);
		std::string_view v;
		EXPECT_TRUE(p.readLetters(v));
		EXPECT_EQ(v, "abcXYZ");
		EXPECT_FALSE(p.readLetters(v));
		EXPECT_TRUE(v.empty());
		EXPECT_EQ(p.pos, 6u);
		EXPECT_TRUE(p.readNonWhitespace(v));
		EXPECT_EQ(v, "1");
		EXPECT_FALSE(p.readNonWhitespace(v));
		EXPECT_TRUE(v.empty());
		p.skipWhitespace();
		EXPECT_TRUE(p.readNonWhitespace(v));
		EXPECT_EQ(v, "rest");
	}
	{
		const std::string s = "9abc";
		Parser p(s);
		// readLetters and readNonWhitespace empty the view when they fail; readIdentifier keeps
		// what was in it.
		std::string_view v = "unchanged";
		EXPECT_FALSE(p.readIdentifier(v));
		EXPECT_EQ(v, "unchanged");
		EXPECT_EQ(p.pos, 0u);
	}
	{
		const std::string s = "_a9 ";
		Parser p(s);
		std::string_view v;
		EXPECT_TRUE(p.readIdentifier(v));
		EXPECT_EQ(v, "_a9");
		EXPECT_EQ(p.pos, 3u);
	}
}

TEST(ParserTest, EveryPrimitiveFailsAtTheEnd)
{
	const std::string s = "12";
	Parser p(s);
	// The position is public and is set to the size of the text by hand. That is a valid state, in
	// which the empty literal still matches.
	p.pos = 2;
	std::string_view v;
	// These outputs have no initial value and must not be read in this test, since some failures
	// leave them unwritten.
	uint32_t u32;
	uint64_t u64;
	int32_t i32;
	int64_t i64;
	double d;
	float f;
	EXPECT_TRUE(p.matchLiteral(""));
	EXPECT_FALSE(p.matchLiteral("1"));
	EXPECT_FALSE(p.readLetters(v));
	EXPECT_FALSE(p.readIdentifier(v));
	EXPECT_FALSE(p.readNonWhitespace(v));
	EXPECT_FALSE(p.readUInt32(u32));
	EXPECT_FALSE(p.readUInt64(u64));
	EXPECT_FALSE(p.readInt32(i32));
	EXPECT_FALSE(p.readInt64(i64));
	EXPECT_FALSE(p.readDouble(d));
	EXPECT_FALSE(p.readFloat(f));
	EXPECT_EQ(p.pos, 2u);
}

namespace
{

// readFloat as the general converter alone reads it: value bits, success and length.
struct FloatRead
{
	bool ok;
	// Bits are kept instead of a float because 0 and -0 compare equal as floats but must count as
	// different results.
	uint32_t bits;
	uint64_t pos;
};

// The values for empty and for junk input are both NaN and no NaN symbol is set, so a NaN result
// can only mean a refused text. ALLOW_TRAILING_JUNK lets the converter stop behind the number and
// report its length in processed.
FloatRead referenceReadFloat(const std::string& s)
{
	using double_conversion::StringToDoubleConverter;
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const StringToDoubleConverter converter(StringToDoubleConverter::ALLOW_TRAILING_JUNK, nan, nan, "Inf", nullptr);
	int processed = 0;
	const float f = converter.StringToFloat(s.data(), (int)s.size(), &processed);
	if(std::isnan(f)) return {false, 0, 0};
	uint64_t pos = (uint64_t)processed;
	// The converter does not know the suffix, so it is counted here: "1.5f" gives processed 3 and
	// position 4.
	if(pos < s.size() && (s[pos] == 'f' || s[pos] == 'F')) pos++;
	uint32_t bits;
	std::memcpy(&bits, &f, 4);
	return {true, bits, pos};
}

FloatRead parserReadFloat(const std::string& s)
{
	Parser p(s.data(), s.size());
	float f = 0;
	// A failure reports bits 0, as the reference does, which lets expectSameRead compare bits
	// without testing ok first.
	if(!p.readFloat(f)) return {false, 0, p.pos};
	uint32_t bits;
	std::memcpy(&bits, &f, 4);
	return {true, bits, p.pos};
}

void expectSameRead(const std::string& s)
{
	const FloatRead a = referenceReadFloat(s), b = parserReadFloat(s);
	EXPECT_EQ(a.ok, b.ok) << s;
	EXPECT_EQ(a.bits, b.bits) << s;
	if(a.ok)
	{
		EXPECT_EQ(a.pos, b.pos) << s;
	}
}

} // namespace

TEST(ParserTest, ReadFloatMatchesTheGeneralConverterOnTrickyTexts)
{
	// Many rows sit where rounding is decided. Floats between 2^24 and 2^25 are 2 apart, so
	// 16777217 is a tie that goes to the even neighbour 16777216, and 16777219 goes to 16777220.
	// At the ends of the range, 3.4028236e38 becomes infinity, 1e-45 rounds up to the smallest
	// subnormal and 1e-46 rounds down to 0.
	const char* const cases[] = {"0",
	                             "-0",
	                             "0.0",
	                             "-0.0",
	                             "+1",
	                             "1",
	                             "-1",
	                             "1.",
	                             "1.f",
	                             ".5",
	                             "-.5",
	                             "00",
	                             "01.5",
	                             "0.5",
	                             "1.5f",
	                             "1.5F",
	                             "1.5e3",
	                             "1.5E-3",
	                             "1e",
	                             "1e+",
	                             "-",
	                             "+",
	                             "",
	                             " 1",
	                             "inf",
	                             "Inf",
	                             "-Inf",
	                             "nan",
	                             "NaN",
	                             "infinity",
	                             "0x10",
	                             "1.5.2",
	                             "1.5-3",
	                             "1.5/2",
	                             "1_0",
	                             "123456789012345",
	                             "1234567890123456",
	                             "0.000000000000001",
	                             "0.0000000000000001",
	                             "16777216",
	                             "16777217",
	                             "16777218",
	                             "16777219",
	                             "33554431",
	                             "33554433",
	                             "0.1",
	                             "0.2",
	                             "0.3",
	                             "3.4028235e38",
	                             "3.4028236e38",
	                             "1e39",
	                             "-1e39",
	                             "1e-45",
	                             "1e-46",
	                             "1.4e-45",
	                             "1.17549435e-38",
	                             "1.1754942e-38",
	                             "127.259995",
	                             "-0.162000",
	                             "2.3509887016445750159374730744445e-38",
	                             "0.100000001490116119384765625",
	                             "4.5",
	                             "7.0000005",
	                             "0.50000000000000005",
	                             "8388608.5",
	                             "8388609.5",
	                             "16777217.0",
	                             "268435457",
	                             "0.000001",
	                             "999999999999999",
	                             "-999999999999999.9",
	                             "1 2",
	                             "1\n",
	                             "12abc",
	                             "3.14159265358979"};
	for(const char* c : cases)
		expectSameRead(c);
}

TEST(ParserTest, ReadFloatMatchesTheGeneralConverterOnManyDecimals)
{
	// Float midpoints written out exactly, their neighbours, and decimals of every length.
	char buf[64];
	// The fixed start and the defined wrap of unsigned arithmetic give the same sequence on each
	// run, so a failing text can be reproduced.
	uint32_t state = 12345;
	for(int i = 0; i < 200000; ++i)
	{
		state = state * 1664525u + 1013904223u;
		const uint32_t r = state;
		float f;
		// The mask clears the sign bit and the remainder keeps the pattern below 0x4F000000, which
		// is 2^31 as a float, so f is finite and not negative.
		const uint32_t bits = (r & 0x7FFFFFFFu) % 0x4F000000u; // below 2^31
		std::memcpy(&f, &bits, 4);
		// Two neighbouring floats can be added and halved in double without rounding, so mid lies
		// exactly between them.
		const double mid = ((double)f + (double)std::nextafter(f, 1e30f)) / 2;
		// With at most 15 decimals the longest text is ten digits, a point and fifteen digits, 26
		// characters, which fits buf. A midpoint that needs more decimals is rounded to a text
		// close to the tie.
		std::snprintf(buf, sizeof buf, "%.*f", (int)(r % 16), mid);
		expectSameRead(buf);
		std::snprintf(buf, sizeof buf, "%.*f", (int)(r % 9), (double)f);
		expectSameRead(buf);
		// %g changes to exponent notation for very small and large values, which %f does not
		// produce, and the minus sign adds negative input, including "-0".
		std::snprintf(buf, sizeof buf, "-%.*g", 1 + (int)(r % 15), (double)f);
		expectSameRead(buf);
	}
	// Exact midpoints that fit in 15 digits.
	for(uint32_t m = 16777217; m < 16777217 + 2000; m += 2)
	{
		// m is odd and above 2^24, where floats are even integers, so each of these texts is a
		// tie.
		std::snprintf(buf, sizeof buf, "%u", m);
		expectSameRead(buf);
		std::snprintf(buf, sizeof buf, "%u.5", m / 2 + 8388608);
		expectSameRead(buf);
	}
}
