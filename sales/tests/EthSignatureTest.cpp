/*
 * Checks signer recovery and the personal-message hash against values computed by other tools, so
 * that an error shared by hashing and recovery cannot hide. One r and s pair serves the recovery
 * tests, which vary the final v byte, the text form or the message around it.
 */
#include "sales/EthSignature.h"

#include "foundation/Exception.h"
#include "foundation/Keccak256.h"
#include "foundation/StringUtils.h"
#include "networking/tests/NetworkingTestSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

using NetTest::exceptionText;

namespace
{

// Computed outside this code base with python3-ecdsa (RFC 6979 signing over secp256k1) and
// python3-pycryptodome's Keccak-256, over the address-proof message of this nonce.
const std::string PROOF_MESSAGE = "Please sign this message to confirm you own the Ethereum account.\n"
                                  "(Unique string: 00112233445566778899aabbccddeeff)";
const std::string PREFIXED_HASH = "0b0107c9f91004135d110fa59811e899eb032fa16ecd54bbf3ab4989f519d776";
// The 32 bytes of r followed by the 32 of s, as 128 hex digits. The tests add the "0x" and the v
// byte.
const std::string RS = "d1f63a18b4b1a38f5505165432f66da7a2c5d2e352c9bdf2e3bdc6f5ca40c0ee"
                       "52f4b59b75420f13d045f7a7cd12407f1232abe7abccb151f63fcab57adbc0ae";
const std::string SIGNER = "0x8fc64eaf6934e314be288a4d9f0643cde1a9d0a0";
// What the same r and s give with the other parity of v: a different public key and so a different
// address.
const std::string OTHER_PARITY_SIGNER = "0x3848bd732867c09cf45cb34167822b473ea2a578";

std::string upper(std::string s)
{
	// The cast matters because toupper() is undefined for negative values, which a plain char can
	// hold.
	for(char& c : s)
		c = (char)std::toupper((unsigned char)c);
	return s;
}

} // namespace

TEST(EthSignatureTest, PersonalMessageHashMatchesIndependentVector)
{
	// The vectors hold for exactly these bytes, so a changed message stops the test here instead
	// of failing as a wrong hash.
	ASSERT_EQ(PROOF_MESSAGE.size(), 115u);
	const auto hash = personalMessageHash(PROOF_MESSAGE);
	EXPECT_EQ(StringUtils::bytesToLowerHex(hash.data(), hash.size()), PREFIXED_HASH);
}

TEST(EthSignatureTest, RecoveryByV)
{
	struct Case
	{
		const char* v;
		const char* signer; // null: the error below
		const char* error;
	};
	// v counts from 0 or from 27: 0x1c is 28, and 28 - 27 = 1, the same as "01". 0x1d and 0x1e
	// give 2 and 3, which stand for a curve point whose x is r plus the group order. With an r
	// this large that exceeds the field prime, so no key exists. 0x1f gives 4, which is out of
	// range.
	const Case cases[] = {
	    {"1c", "0x8fc64eaf6934e314be288a4d9f0643cde1a9d0a0", nullptr},
	    {"01", "0x8fc64eaf6934e314be288a4d9f0643cde1a9d0a0", nullptr},
	    {"1b", "0x3848bd732867c09cf45cb34167822b473ea2a578", nullptr},
	    {"00", "0x3848bd732867c09cf45cb34167822b473ea2a578", nullptr},
	    {"1d", nullptr, "Cannot recover key"},
	    {"1e", nullptr, "Cannot recover key"},
	    {"1f", nullptr, "Invalid v"},
	    {"04", nullptr, "Invalid v"},
	    {"80", nullptr, "Invalid v"}, // -128 as a signed byte
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.v);
		const std::string sig = "0x" + RS + c.v;
		if(c.signer)
			EXPECT_EQ(recoverSignerAddress(sig, PROOF_MESSAGE).toHexString(), c.signer);
		else
			EXPECT_EQ(exceptionText([&] { recoverSignerAddress(sig, PROOF_MESSAGE); }), c.error);
	}
}

TEST(EthSignatureTest, SignatureTextForms)
{
	// Any two leading characters are dropped; upper-case digits decode as well.
	EXPECT_EQ(recoverSignerAddress("zz" + RS + "1c", PROOF_MESSAGE).toHexString(), SIGNER);
	EXPECT_EQ(recoverSignerAddress("0x" + upper(RS) + "1C", PROOF_MESSAGE).toHexString(), SIGNER);

	struct Case
	{
		std::string sig;
		const char* error;
	};
	// The row with 129 digits expects the hex error, not the size error, so decoding has to come
	// before the size check.
	const Case cases[] = {
	    {"", "Invalid sig size"},
	    {"0", "Invalid sig size"},
	    {"0x", "Invalid sig size"},
	    {RS + "1c", "Invalid sig size"},          // 130 digits without "0x": 64 bytes remain
	    {"0x" + RS, "Invalid sig size"},          // 128 digits
	    {"0x" + RS + "1c00", "Invalid sig size"}, // 66 bytes
	    {"0x" + RS + "1", "Hex string must have an even number of hex chars."},
	    {"0x" + RS + "1g", "Character g is not a valid hex character."},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.sig);
		EXPECT_EQ(exceptionText([&] { recoverSignerAddress(c.sig, PROOF_MESSAGE); }), c.error);
	}
}

TEST(EthSignatureTest, AnotherMessageRecoversAnotherSigner)
{
	const std::string sig = "0x" + RS + "1c";
	std::string changed = PROOF_MESSAGE;
	changed.back() = ']';
	// Recovery does not fail on a changed message; it yields some other address. Callers therefore
	// have to compare the address.
	EXPECT_NE(recoverSignerAddress(sig, changed).toHexString(), SIGNER);
}

TEST(EthSignatureTest, PrefixCountsBytesNotCharacters)
{
	// "é" is two bytes in UTF-8: the prefix must say 2, not 1.
	const auto hash = personalMessageHash("\xc3\xa9");
	uint8_t expected[32];
	// The literal is split because "E" is a hex digit: written in one piece, the escape would read
	// as \x19E.
	Keccak256::hashString("\x19"
	                      "Ethereum Signed Message:\n2\xc3\xa9",
	                      expected);
	EXPECT_EQ(StringUtils::bytesToLowerHex(hash.data(), 32), StringUtils::bytesToLowerHex(expected, 32));
}
