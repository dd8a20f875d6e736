/*
 * Checks that a 32-byte hash parses from 64 hex digits in either case, with or without "0x", and
 * that other lengths and non-hex digits throw.
 */
#include "world/EthHash.h"

#include "foundation/Exception.h"

#include <gtest/gtest.h>

namespace
{
const std::string DIGITS = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
}

TEST(EthHashTest, ParsesWithAndWithoutPrefixAndWritesLowerCase)
{
	const EthHash plain = EthHash::parseFromHexString(DIGITS);
	EXPECT_EQ(plain.data[1], 0x11);
	EXPECT_EQ(plain.data[31], 0xff);
	EXPECT_EQ(EthHash::parseFromHexString("0x" + DIGITS), plain);
	std::string upper = DIGITS;
	for(char& c : upper)
		c = (char)std::toupper((unsigned char)c);
	// Unlike an address, a hash is written without the "0x" prefix.
	EXPECT_EQ(EthHash::parseFromHexString(upper).toHexString(), DIGITS);
}

TEST(EthHashTest, RefusesWrongLengthsAndDigits)
{
	const std::string cases[] = {DIGITS.substr(1),          DIGITS + "0", "0x" + DIGITS.substr(1), "", "0X" + DIGITS,
	                             DIGITS.substr(0, 63) + "g"};
	for(const std::string& c : cases)
	{
		SCOPED_TRACE(c);
		EXPECT_THROW(EthHash::parseFromHexString(c), quelm::Exception);
	}
	EXPECT_THROW(
	    {
		    try
		    {
			    // 62 digits are whole bytes but one byte short. The handler checks the message and
			    // rethrows, so the outer EXPECT_THROW still sees the exception.
			    EthHash::parseFromHexString(DIGITS.substr(2));
		    }
		    catch(quelm::Exception& e)
		    {
			    EXPECT_EQ(e.what(), "hex_string had invalid number of characters.");
			    throw;
		    }
	    },
	    quelm::Exception);
}
