/*
 * Checks Base64 encoding and decoding against published vectors, by round trips and with malformed
 * text. The helpers pass output buffers that already hold data, which shows that a call replaces
 * the old contents and does not append to them.
 */
#include "foundation/Base64.h"

#include "foundation/Exception.h"

#include <gtest/gtest.h>

namespace
{

std::string encodeText(const std::string& s)
{
	std::string out = "garbage that must be replaced";
	Base64::encode(s.data(), s.size(), out);
	return out;
}

std::string decodeText(const std::string& s)
{
	std::vector<uint8_t> out(7, 0xAA);
	Base64::decode(s, out);
	return std::string(out.begin(), out.end());
}

// Returns the message of the exception, or "" when the text decodes.
std::string decodeError(const std::string& s)
{
	std::vector<uint8_t> out;
	try
	{
		Base64::decode(s, out);
	}
	catch(quelm::Exception& e)
	{
		return e.what();
	}
	return "";
}

} // namespace

// RFC 4648, section 10.
TEST(Base64Test, RFC4648Vectors)
{
	const std::pair<std::string, std::string> vectors[] = {
	    {"", ""},
	    {"f", "Zg=="},
	    {"fo", "Zm8="},
	    {"foo", "Zm9v"},
	    {"foob", "Zm9vYg=="},
	    {"fooba", "Zm9vYmE="},
	    {"foobar", "Zm9vYmFy"},
	};
	for(const auto& [plain, encoded] : vectors)
	{
		EXPECT_EQ(encodeText(plain), encoded);
		EXPECT_EQ(decodeText(encoded), plain);
	}
}

TEST(Base64Test, EveryByteValueAndLengthRoundTrips)
{
	std::string data;
	for(int i = 0; i < 256; ++i)
		data.push_back((char)i);
	// Lengths 0 to 256 cover each remainder modulo 3, and so each amount of padding.
	for(size_t len = 0; len <= data.size(); ++len)
	{
		const std::string part = data.substr(0, len);
		const std::string enc = encodeText(part);
		// Every started group of three bytes gives four characters: for len 4, (4 + 2) / 3 * 4 =
		// 8.
		ASSERT_EQ(enc.size(), (len + 2) / 3 * 4);
		ASSERT_EQ(decodeText(enc), part) << len;
	}
	// The 6-bit groups are 62, 63 and 60, which reaches both non-alphanumeric characters of the
	// alphabet.
	EXPECT_EQ(encodeText("\xfb\xff"), "+/8=");
}

TEST(Base64Test, DecodeEdgeCases)
{
	EXPECT_EQ(decodeText("YQ=="), "a");
	EXPECT_EQ(decodeText("YQ=A"), std::string("a\0", 2)); // '=' in third place is zero bits
	EXPECT_EQ(decodeText("YWI="), "ab");

	struct Bad
	{
		const char* text;
		const char* message;
	};
	// A wrong length is reported ahead of a wrong character: "Zm9v\nYQ==" has 9 characters, so its
	// newline is not what the message names.
	const Bad bad[] = {
	    {"YQ", "Invalid length"},          {"YQ=", "Invalid length"},     {"YQ==Y", "Invalid length"},
	    {"Y Q=", "Invalid character"},     {"====", "Invalid character"}, {"Y===", "Invalid character"},
	    {"YQ==YQ==", "Invalid character"}, // padding only in the last quartet
	    {"Zm9v\nYQ==", "Invalid length"},  {"Zm9-", "Invalid character"}, {"Zm9v\xff\xff\xff\xff", "Invalid character"},
	};
	for(const Bad& b : bad)
		EXPECT_EQ(decodeError(b.text), b.message) << b.text;
}
