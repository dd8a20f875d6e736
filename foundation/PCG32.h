// The PCG32 generator (XSH-RR output on a 64-bit linear congruential state), bit for bit as the
// published PCG reference, so that layouts made from a fixed state are the same on every machine.
#pragma once

#include <bit>
#include <cstdint>

class PCG32
{
public:
	static constexpr uint64_t MULTIPLIER = 6364136223846793005ULL;

	// The raw generator state: state s and increment c (c should be odd).
	constexpr PCG32(uint64_t state_, uint64_t increment_) : state(state_), increment(increment_) {}

	// The reference's pcg32_srandom seeding: increment = 2 * sequence + 1, state stepped in.
	static constexpr PCG32 fromSeed(uint64_t init_state, uint64_t sequence)
	{
		PCG32 rng(0, (sequence << 1) | 1u);
		rng.next();
		rng.state += init_state;
		rng.next();
		return rng;
	}

	// The output of the current state, then one step.
	constexpr uint32_t next()
	{
		const uint64_t old = state;
		state = old * MULTIPLIER + increment;
		const uint32_t xorshifted = (uint32_t)(((old >> 18) ^ old) >> 27);
		const uint32_t rot = (uint32_t)(old >> 59);
		return std::rotr(xorshifted, (int)rot);
	}

	// The reference's pcg32_boundedrand: uniform in [0, n) without modulo bias, by rejecting the
	// outputs below (2^32 - n) mod n. REQUIRES: n >= 1.
	constexpr uint32_t boundedRand(uint32_t n)
	{
		const uint32_t threshold = (0u - n) % n;
		for(;;)
		{
			const uint32_t r = next();
			if(r >= threshold) return r % n;
		}
	}

	// A float32 in [0, 1): the top 23 output bits as the mantissa of a value in [1, 2), minus 1.
	constexpr float unitRandom()
	{
		const uint32_t bits = (next() >> 9) | 0x3F800000u;
		return std::bit_cast<float>(bits) - 1.0f;
	}

	uint64_t state;
	uint64_t increment;
};
