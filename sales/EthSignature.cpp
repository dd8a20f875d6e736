/*
 * Turns a wallet signature and the text it covers into the signer's address: the text is hashed
 * with the wallet prefix, the public key is recovered from hash and signature, and the key is
 * hashed down to an address. Recovery alone proves nothing about who signed: another message
 * normally gives a different address, not an error, so callers must compare the result with the
 * address they expect.
 */
#include "sales/EthSignature.h"

#include "foundation/Exception.h"
#include "foundation/Keccak256.h"
#include "foundation/StringUtils.h"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <memory>

std::array<uint8_t, 32> personalMessageHash(const std::string& message)
{
	// The literal is split because a hex escape takes in every hex digit after it, and the E of
	// "Ethereum" is one. For "hello" the text ends in "5hello".
	const std::string prefixed = "\x19"
	                             "Ethereum Signed Message:\n" +
	                             std::to_string(message.size()) + message;
	std::array<uint8_t, 32> hash;
	Keccak256::hashString(prefixed, hash.data());
	return hash;
}

EthAddress recoverSignerAddress(const std::string& sig, const std::string& message)
{
	// Needed before substr(2), which throws std::out_of_range on a shorter string.
	if(sig.size() < 2) throw quelm::Exception("Invalid sig size");
	const std::vector<uint8_t> bytes = StringUtils::hexToBytes(sig.substr(2));
	if(bytes.size() != 65) throw quelm::Exception("Invalid sig size");

	// A deleter type rather than the function's pointer type, whose attributes the template drops.
	struct ContextDeleter
	{
		void operator()(secp256k1_context* c) const { secp256k1_context_destroy(c); }
	};
	const std::unique_ptr<secp256k1_context, ContextDeleter> ctx(
	    secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY));
	if(!ctx) throw quelm::Exception("Cannot create secp256k1 context");

	// 27 and 28 become 0 and 1, while 0 to 3 stay as they are. Bytes from 4 to 26 turn negative on
	// subtraction, and those from 128 up are negative already as int8_t, so the range test refuses
	// them.
	const int v = static_cast<int8_t>(bytes[64]);
	const int recovery_id = v <= 3 ? v : v - 27;
	if(recovery_id < 0 || recovery_id > 3) throw quelm::Exception("Invalid v");

	secp256k1_ecdsa_recoverable_signature signature;
	// Reads r and s from the first 64 bytes and fails when either is out of range for the curve.
	if(!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx.get(), &signature, bytes.data(), recovery_id))
		throw quelm::Exception("Cannot parse compact");

	const std::array<uint8_t, 32> hash = personalMessageHash(message);
	secp256k1_pubkey pubkey;
	if(!secp256k1_ecdsa_recover(ctx.get(), &pubkey, &signature, hash.data()))
		throw quelm::Exception("Cannot recover key");

	uint8_t serialised[65];
	size_t serialised_len = sizeof(serialised);
	secp256k1_ec_pubkey_serialize(ctx.get(), serialised, &serialised_len, &pubkey, SECP256K1_EC_UNCOMPRESSED);

	// The address is the last 20 bytes of the hash of X and Y (without the 0x04 lead byte).
	const std::vector<uint8_t> key_hash = Keccak256::hashBytes(serialised + 1, serialised + 65);
	EthAddress address;
	std::copy(key_hash.end() - 20, key_hash.end(), address.data.begin());
	return address;
}
