#include "foundation/PCG32.h"

#include <gtest/gtest.h>

#include <cstdint>

// The published PCG reference (pcg32-demo): seed 42, sequence 54.
TEST(PCG32Test, ReferenceSeedingAndOutputs)
{
	PCG32 rng = PCG32::fromSeed(42, 54);
	EXPECT_EQ(rng.state, 0x185706b82c2e03f8ULL);
	EXPECT_EQ(rng.increment, 109u);
	EXPECT_EQ(rng.next(), 0xa15c02b7u);
	EXPECT_EQ(rng.next(), 0x7b47f409u);
	EXPECT_EQ(rng.next(), 0xba1d3330u);
}

TEST(PCG32Test, RawStateGivesTheSameStreamAsSeeding)
{
	PCG32 seeded = PCG32::fromSeed(42, 54);
	PCG32 raw(0x185706b82c2e03f8ULL, 109);
	for(int i = 0; i < 100; ++i)
		ASSERT_EQ(seeded.next(), raw.next()) << i;
	EXPECT_EQ(seeded.state, raw.state);
}

TEST(PCG32Test, StepIsTheLinearCongruentialUpdateOfTheOldState)
{
	PCG32 rng(0x6147D0B53255FCB7ULL, 3);
	rng.next();
	EXPECT_EQ(rng.state, 0x6147D0B53255FCB7ULL * 6364136223846793005ULL + 3);
}

// A unit value keeps the top 23 output bits as the fraction: o >> 9 over 2^23.
TEST(PCG32Test, UnitValueIsTheTopOutputBitsAsAFraction)
{
	PCG32 a(0x6147D0B53255FCB7ULL, 3);
	PCG32 b = a;
	const uint32_t o = a.next();
	EXPECT_EQ(o, 0xc9828f91u); // worked out separately from the step and output formulas
	const float u = b.unitRandom();
	EXPECT_EQ(u, (float)(o >> 9) / 8388608.0f);

	PCG32 rng = PCG32::fromSeed(7, 1);
	for(int i = 0; i < 10000; ++i)
	{
		const float v = rng.unitRandom();
		ASSERT_GE(v, 0.0f);
		ASSERT_LT(v, 1.0f);
	}
}
