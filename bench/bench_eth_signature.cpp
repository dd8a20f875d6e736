// Signer recovery against libsecp256k1's own parse-compact and recover on the same signature: the
// difference is the hex decoding, the context made per call and the two Keccak-256 hashes.
#include "foundation/StringUtils.h"
#include "sales/EthSignature.h"

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

namespace
{

const std::string MESSAGE = "Please sign this message to confirm you own the Ethereum account.\n"
                            "(Unique string: 00112233445566778899aabbccddeeff)";
const std::string SIG = "0xd1f63a18b4b1a38f5505165432f66da7a2c5d2e352c9bdf2e3bdc6f5ca40c0ee"
                        "52f4b59b75420f13d045f7a7cd12407f1232abe7abccb151f63fcab57adbc0ae1c";

void BM_recoverSignerAddress(benchmark::State& state)
{
	for(auto _ : state)
		benchmark::DoNotOptimize(recoverSignerAddress(SIG, MESSAGE));
}
BENCHMARK(BM_recoverSignerAddress);

// The library alone: one context, the signature bytes and the hash ready.
void BM_libsecp256k1ParseAndRecover(benchmark::State& state)
{
	secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
	const std::vector<uint8_t> bytes = StringUtils::hexToBytes(SIG.substr(2));
	const auto hash = personalMessageHash(MESSAGE);
	for(auto _ : state)
	{
		secp256k1_ecdsa_recoverable_signature sig;
		secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &sig, bytes.data(), 1);
		secp256k1_pubkey key;
		benchmark::DoNotOptimize(secp256k1_ecdsa_recover(ctx, &key, &sig, hash.data()));
	}
	secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_libsecp256k1ParseAndRecover);

} // namespace

BENCHMARK_MAIN();
