/*
 * Computes SHA-1, SHA-256 and HMAC-SHA256 into a vector. The plain hashes share digest(), which
 * runs libcrypto's init, update and finalise steps in order and turns a failure of one into an
 * exception. The HMAC overloads all end in the pointer version, which makes a single library call.
 */
#include "foundation/CryptoHashes.h"

#include "foundation/Exception.h"

#include <climits>
#include <memory>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace
{

// Lets unique_ptr free the context on every way out of digest(), throws included.
struct MDContextDeleter
{
	void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

void digest(const EVP_MD* md, size_t digest_len, const uint8_t* begin, const uint8_t* end, std::vector<uint8_t>& out)
{
	// libcrypto writes straight into this memory, so it is sized first. Resizing can move or cut
	// the old contents, so out must not be the vector that holds the input.
	out.resize(digest_len);
	std::unique_ptr<EVP_MD_CTX, MDContextDeleter> ctx(EVP_MD_CTX_new());
	if(!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw quelm::Exception("Hash init failed");
	// Skipped for no bytes, so the digest is the standard empty-message one.
	if(end > begin && EVP_DigestUpdate(ctx.get(), begin, (size_t)(end - begin)) != 1)
		throw quelm::Exception("Hash update failed");
	unsigned int len = 0;
	// The length test also catches a digest_len that does not match md.
	if(EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != digest_len)
		throw quelm::Exception("Hash finalise failed");
}

} // namespace

void CryptoHashes::sha1(const uint8_t* begin, const uint8_t* end, std::vector<uint8_t>& out)
{
	digest(EVP_sha1(), 20, begin, end, out);
}

void CryptoHashes::sha256(const uint8_t* begin, const uint8_t* end, std::vector<uint8_t>& out)
{
	digest(EVP_sha256(), 32, begin, end, out);
}

std::vector<uint8_t> CryptoHashes::sha256OfString(std::string_view text)
{
	const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
	std::vector<uint8_t> out;
	sha256(p, p + text.size(), out);
	return out;
}

void CryptoHashes::hmacSha256(const uint8_t* key, size_t key_len, const uint8_t* message, size_t message_len,
                              std::vector<uint8_t>& out)
{
	// The key length is passed as an int, so a larger value would not survive the cast below.
	if(key_len > (size_t)INT_MAX || message_len > (size_t)INT_MAX) throw quelm::Exception("HMAC failed.");
	// Room for the longest digest libcrypto has; the last resize trims it to the length reported.
	// As in digest(), out must not hold the key or message.
	out.resize(EVP_MAX_MD_SIZE);
	unsigned int len = 0;
	// A null key pointer with length 0 is an empty key; libcrypto wants a valid pointer.
	static const uint8_t empty = 0;
	if(!HMAC(EVP_sha256(), key_len ? key : &empty, (int)key_len, message_len ? message : &empty, message_len,
	         out.data(), &len))
		throw quelm::Exception("HMAC failed.");
	out.resize(len);
}

void CryptoHashes::hmacSha256(const std::vector<uint8_t>& key, const std::vector<uint8_t>& message,
                              std::vector<uint8_t>& out)
{
	hmacSha256(key.data(), key.size(), message.data(), message.size(), out);
}

void CryptoHashes::hmacSha256(std::string_view key, std::string_view message, std::vector<uint8_t>& out)
{
	hmacSha256(reinterpret_cast<const uint8_t*>(key.data()), key.size(),
	           reinterpret_cast<const uint8_t*>(message.data()), message.size(), out);
}
