#include "foundation/CryptoHashes.h"

#include "foundation/Exception.h"
#include "foundation/SecureRandom.h"
#include "foundation/StringUtils.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

std::string sha1Hex(const std::string& s)
{
	std::vector<uint8_t> out;
	const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
	CryptoHashes::sha1(p, p + s.size(), out);
	return StringUtils::bytesToLowerHex(out.data(), out.size());
}

std::string sha256Hex(const std::string& s)
{
	std::vector<uint8_t> out;
	const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
	CryptoHashes::sha256(p, p + s.size(), out);
	return StringUtils::bytesToLowerHex(out.data(), out.size());
}

std::string keccakHex(const std::vector<uint8_t>& data)
{
	const std::vector<uint8_t> d = Keccak256::hashBytes(data.data(), data.data() + data.size());
	return StringUtils::bytesToLowerHex(d.data(), d.size());
}

// The byte pattern of the fixed-length Keccak vectors below.
std::vector<uint8_t> pattern(size_t n)
{
	std::vector<uint8_t> v(n);
	for(size_t i = 0; i < n; ++i)
		v[i] = (uint8_t)(i * 31 + 7);
	return v;
}

} // namespace

TEST(CryptoHashesTest, SHA1AndSHA256)
{
	EXPECT_EQ(sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
	EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
	EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
	EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
	const std::vector<uint8_t> d = CryptoHashes::sha256OfString("abc");
	EXPECT_EQ(StringUtils::bytesToLowerHex(d.data(), d.size()),
	          "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// RFC 4231, test cases 1, 2, 4, 6 and 7.
TEST(CryptoHashesTest, HMACSHA256RFC4231)
{
	struct Case
	{
		std::string key_hex;
		std::string data;
		std::string expected;
	};
	const Case cases[] = {
	    {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
	     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
	    {"4a656665", "what do ya want for nothing?",
	     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
	    {"0102030405060708090a0b0c0d0e0f10111213141516171819", std::string(50, '\xcd'),
	     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
	    {std::string(262, 'a'), "Test Using Larger Than Block-Size Key - Hash Key First",
	     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
	    {std::string(262, 'a'),
	     "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
	     "hashed before being used by the HMAC algorithm.",
	     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
	};
	for(const Case& c : cases)
	{
		const std::vector<uint8_t> key = StringUtils::hexToBytes(c.key_hex);
		const std::vector<uint8_t> msg(c.data.begin(), c.data.end());
		std::vector<uint8_t> out;
		CryptoHashes::hmacSha256(key, msg, out);
		EXPECT_EQ(StringUtils::bytesToLowerHex(out.data(), out.size()), c.expected);
	}
	// Empty key and message (RFC 2104 form, computed independently with openssl dgst -hmac '').
	std::vector<uint8_t> out;
	CryptoHashes::hmacSha256(std::string_view(), std::string_view(), out);
	EXPECT_EQ(StringUtils::bytesToLowerHex(out.data(), out.size()),
	          "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(CryptoHashesTest, Keccak256)
{
	// The published Keccak-256 of the empty message (SHA3-256 gives a7ffc6f8...).
	EXPECT_EQ(keccakHex({}), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");

	// Digests of pattern(n) made once with Debian's python3-pycryptodome:
	//   keccak.new(digest_bits=256).update(bytes((i*31+7)&0xff for i in range(n))).hexdigest()
	// 135 bytes puts 0x01 and 0x80 in one byte; 136 fills the rate exactly; 137 spills over.
	struct Case
	{
		size_t n;
		const char* digest;
	};
	const Case cases[] = {
	    {135, "adee8145bb33dc0320ad44945eeeb391e4668f0f7c69ccbbf6550a7cba245e52"},
	    {136, "eaccfc5aa7bf6bf1941809ef7cc9ee6a2fa306a7dd1de3f2e8504849b0a5e3c4"},
	    {137, "ea0e0b9657469f0b4f53604f1068ab4bd4a5e7b0a458d24a78f1fe2ec7bd4db0"},
	    {272, "c62d6a60780d4e03408834062e58004a549cff1c7487c0b9a130810621b0fcae"},
	    {65535, "eec2c386d2171bdbd6cb10eb2ad774b6175801b9dbe5914d1d951faedf1bb3e7"},
	};
	for(const Case& c : cases)
		EXPECT_EQ(keccakHex(pattern(c.n)), c.digest) << c.n;

	// Unaligned input gives the same digest.
	std::vector<uint8_t> shifted(1 + 137);
	const std::vector<uint8_t> p137 = pattern(137);
	std::memcpy(shifted.data() + 1, p137.data(), 137);
	const std::vector<uint8_t> d = Keccak256::hashBytes(shifted.data() + 1, shifted.data() + 138);
	EXPECT_EQ(StringUtils::bytesToLowerHex(d.data(), 32), cases[2].digest);

	// Ethereum function selector: the first 4 bytes of the hash of the signature.
	uint8_t out[32] = {};
	Keccak256::hashString("ownerOf(uint256)", out);
	EXPECT_EQ(StringUtils::bytesToLowerHex(out, 4), "6352211e");
	EXPECT_NO_THROW(Keccak256::hashString("x", nullptr));
}

TEST(CryptoHashesTest, Keccak256RejectsInputAbove65535Bytes)
{
	const std::vector<uint8_t> big(65536, 0);
	try
	{
		Keccak256::hashBytes(big.data(), big.data() + big.size());
		FAIL() << "no throw";
	}
	catch(quelm::Exception& e)
	{
		EXPECT_EQ(e.what(), "input too long");
	}
	EXPECT_THROW(Keccak256::hashString(std::string(65536, 'a'), nullptr), quelm::Exception);
}

TEST(SecureRandomTest, FillsTheWholeBuffer)
{
	// Length 0 touches nothing (a null buffer would crash otherwise).
	EXPECT_NO_THROW(fillWithSecureRandomBytes(nullptr, 0));

	// Larger than one getrandom call may return; two fills of 4096 bytes differing and no
	// long run of zeros at the end show the whole buffer was written.
	std::vector<uint8_t> a(100000, 0), b(100000, 0);
	fillWithSecureRandomBytes(a.data(), a.size());
	fillWithSecureRandomBytes(b.data(), b.size());
	EXPECT_NE(a, b);
	size_t zeros_at_end = 0;
	for(size_t i = a.size(); i-- > 0 && a[i] == 0;)
		zeros_at_end++;
	EXPECT_LT(zeros_at_end, 8u);
	size_t num_zero = 0;
	for(uint8_t x : a)
		num_zero += x == 0;
	EXPECT_LT(num_zero, 1000u); // about 390 expected
}
