/*
 * Pins down how a 20-byte address is parsed from hex text and written back. Accepted forms are
 * round-tripped through parseFromHexString and toHexString, while refused text goes through
 * parseError, which turns the exception into a string that the case table can compare.
 */
#include "world/EthAddress.h"

#include "foundation/StringUtils.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// Lower case and without a prefix, because toHexString writes lower case and adds "0x" itself, so
// "0x" + digits40 is its exact output.
const std::string digits40 = "52908400098527886e0f7030069857d2e4169ee7";

// Returns "(parsed)" when nothing is thrown, so text that is wrongly accepted fails the comparison
// instead of passing unnoticed.
std::string parseError(const std::string& text)
{
	try
	{
		EthAddress::parseFromHexString(text);
	}
	catch(const quelm::Exception& e)
	{
		return e.what();
	}
	return "(parsed)";
}
} // namespace

TEST(EthAddressTest, PrefixIsOptionalAndBytesAreInTextOrder)
{
	const EthAddress with_prefix = EthAddress::parseFromHexString("0x" + digits40);
	const EthAddress without_prefix = EthAddress::parseFromHexString(digits40);
	EXPECT_EQ(with_prefix, without_prefix);
	EXPECT_EQ(with_prefix.data[0], 0x52);
	EXPECT_EQ(with_prefix.data[1], 0x90);
	EXPECT_EQ(with_prefix.data[19], 0xe7);
	EXPECT_EQ(with_prefix.toHexString(), "0x" + digits40);
}

TEST(EthAddressTest, UpperCaseDigitsParseAndFormatLowerCase)
{
	const EthAddress address = EthAddress::parseFromHexString("0x52908400098527886E0F7030069857D2E4169EE7");
	EXPECT_EQ(address.toHexString(), "0x" + digits40);
	EXPECT_EQ(address.toHexString().size(), 42u);

	EthAddress zero;
	EXPECT_EQ(zero.toHexString(), "0x" + std::string(40, '0'));
	EthAddress all_ff;
	all_ff.data.fill(0xff);
	EXPECT_EQ(all_ff.toHexString(), "0x" + std::string(40, 'f'));
	EXPECT_NE(zero, all_ff);
}

TEST(EthAddressTest, BadTextIsRefusedWithItsMessage)
{
	const std::string length_message = "hex_string had invalid number of characters.";
	struct Case
	{
		std::string text, message;
	};
	// "0x0x" plus 38 digits leaves 40 characters once one prefix is stripped, so the length passes
	// and the second x fails as a digit.
	for(const Case& c : {
	        Case{"0X" + digits40, length_message}, // upper-case X is not a prefix: 42 characters remain
	        Case{"0x" + digits40.substr(0, 39), length_message},
	        Case{"0x" + digits40 + "0", length_message},
	        Case{"", length_message},
	        Case{"0x", length_message},
	        Case{"0x0x" + digits40.substr(0, 38), "Character x is not a valid hex character."},
	        Case{digits40.substr(0, 39) + "g", "Character g is not a valid hex character."},
	        Case{"0x " + digits40.substr(1), "Character   is not a valid hex character."},
	    })
		EXPECT_EQ(parseError(c.text), c.message) << c.text;
}

TEST(EthAddressTest, BadDigitIsAStringUtilsException)
{
	EXPECT_THROW(EthAddress::parseFromHexString(std::string(39, '0') + "z"), StringUtilsExcep);
}
