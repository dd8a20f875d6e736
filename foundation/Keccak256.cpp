/*
 * Computes the digest with a sponge. hash XORs the input into a 25-lane state one 136-byte block
 * at a time, permuting after each block, then absorbs a padded final block and copies out the
 * first 32 bytes of the state. Both public functions go through it, and the state is local, so
 * calls share nothing.
 */
#include "foundation/Keccak256.h"

#include "foundation/Exception.h"

#include <cstring>

namespace
{

inline constexpr size_t RATE_BYTES = 136; // 1600 - 2 x 256 bits of capacity
// 17 of the 25 lanes take input; the other 8 are altered only by the permutation.
inline constexpr size_t RATE_LANES = RATE_BYTES / 8;

inline constexpr uint64_t round_constants[24] = {
    0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808Aull, 0x8000000080008000ull, 0x000000000000808Bull,
    0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull, 0x000000000000008Aull, 0x0000000000000088ull,
    0x0000000080008009ull, 0x000000008000000Aull, 0x000000008000808Bull, 0x800000000000008Bull, 0x8000000000008089ull,
    0x8000000000008003ull, 0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800Aull, 0x800000008000000Aull,
    0x8000000080008081ull, 0x8000000000008080ull, 0x0000000080000001ull, 0x8000000080008008ull};

// Rotation offsets and lane order of the combined rho and pi steps, walking the lanes from
// lane 1 along pi's permutation.
inline constexpr int rho_offsets[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                        27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
// Entry i is the destination of move i and pairs with rho_offsets[i], so the tables must stay in
// step. Lane 0 is absent because it neither moves nor rotates.
inline constexpr int pi_lanes[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                     15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

// n must be 1 to 63: with 0 the right shift would be by 64, which is undefined.
inline uint64_t rotl(uint64_t x, int n)
{
	return (x << n) | (x >> (64 - n));
}

void keccakF1600(uint64_t a[25])
{
	for(int round = 0; round < 24; ++round)
	{
		// theta
		uint64_t c[5];
		// All five column parities are taken before any lane changes, since each column's update
		// uses the parities of both neighbours.
		for(int x = 0; x < 5; ++x)
			c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
		for(int x = 0; x < 5; ++x)
		{
			const uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
			for(int y = 0; y < 25; y += 5)
				a[y + x] ^= d;
		}
		// rho and pi
		uint64_t current = a[1];
		// The lanes form one cycle, so a single saved value allows the move in place: lane 1
		// rotated by 1 goes to lane 10, the old lane 10 rotated by 3 goes to lane 7, and so on
		// back to lane 1.
		for(int i = 0; i < 24; ++i)
		{
			const int j = pi_lanes[i];
			const uint64_t next = a[j];
			a[j] = rotl(current, rho_offsets[i]);
			current = next;
		}
		// chi
		for(int y = 0; y < 25; y += 5)
		{
			// The row is copied because lanes 3 and 4 need the old value of lane 0, which has been
			// overwritten by then.
			uint64_t row[5];
			for(int x = 0; x < 5; ++x)
				row[x] = a[y + x];
			for(int x = 0; x < 5; ++x)
				a[y + x] = row[x] ^ ((~row[(x + 1) % 5]) & row[(x + 2) % 5]);
		}
		// iota
		a[0] ^= round_constants[round];
	}
}

// Lanes are little-endian; memcpy loads work whatever the input's alignment.
void absorbBlock(uint64_t state[25], const uint8_t* block)
{
	for(size_t i = 0; i < RATE_LANES; ++i)
	{
		uint64_t lane;
		std::memcpy(&lane, block + 8 * i, 8);
		state[i] ^= lane;
	}
	keccakF1600(state);
}

void hash(const uint8_t* data, size_t len, uint8_t out[32])
{
	if(len > Keccak256::MAX_INPUT_LEN) throw quelm::Exception("input too long");

	uint64_t state[25] = {};
	// Leaves 0 to 135 bytes, so block[len] below stays in range. An input of exactly 136 bytes
	// leaves 0 and gets a whole block of padding.
	while(len >= RATE_BYTES)
	{
		absorbBlock(state, data);
		data += RATE_BYTES;
		len -= RATE_BYTES;
	}

	uint8_t block[RATE_BYTES] = {};
	if(len > 0) std::memcpy(block, data, len);
	block[len] ^= 0x01;
	block[RATE_BYTES - 1] ^= 0x80; // same byte as the 0x01 when len == 135
	absorbBlock(state, block);

	std::memcpy(out, state, 32);
}

} // namespace

std::vector<uint8_t> Keccak256::hashBytes(const uint8_t* begin, const uint8_t* end)
{
	// A reversed range becomes a huge unsigned length and is rejected as too long.
	const size_t len = (size_t)(end - begin);
	if(len > MAX_INPUT_LEN) throw quelm::Exception("input too long");
	std::vector<uint8_t> digest(32);
	hash(begin, len, digest.data());
	return digest;
}

void Keccak256::hashString(const std::string& s, uint8_t* out)
{
	uint8_t digest[32];
	hash(reinterpret_cast<const uint8_t*>(s.data()), s.size(), digest);
	if(out) std::memcpy(out, digest, 32);
}
