/*
 * Checks how a world position maps to a 128-unit chunk, and that marking an object's chunk agrees
 * with that mapping. lodChunkCoordsForPoint is tested first on a table of points; then
 * setLODChunkNeedsRebuildForObject runs on a world holding three chunks, so positions without a
 * chunk or outside the integer range must leave the flags alone.
 */
#include "world/LODChunkCoords.h"

#include "foundation/StringUtils.h"
#include "world/PerWorldState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace
{
constexpr float f_inf = std::numeric_limits<float>::infinity();
constexpr float f_nan = std::numeric_limits<float>::quiet_NaN();
} // namespace

TEST(LODChunkCoordsTest, FloorOfAHundredAndTwentyEighthOrNoChunk)
{
	struct Case
	{
		float x, y;
		std::optional<Vec3i> expected;
	};
	// Rounding is downwards, not towards zero: -0.5 / 128 lies just below 0 and gives chunk -1,
	// and even -1e-30 does. 2147483520 is the largest float below 2^31, and multiplying by 128 is
	// exact, so it tests the highest chunk a float can reach inside the range.
	for(const Case& c : {
	        Case{0, 0, Vec3i(0, 0, 0)},
	        Case{-0.0f, -0.0f, Vec3i(0, 0, 0)},
	        Case{-0.5f, 0, Vec3i(-1, 0, 0)},
	        Case{127.9f, 0, Vec3i(0, 0, 0)},
	        Case{128, 0, Vec3i(1, 0, 0)},
	        Case{0, -128, Vec3i(0, -1, 0)},
	        Case{0, -128.01f, Vec3i(0, -2, 0)},
	        Case{-1e-30f, 255.99f, Vec3i(-1, 1, 0)},
	        // The int32 range: floor(x / 128) = -2^31 is the last chunk, 2^31 is outside.
	        Case{-2147483648.0f * 128, 0, Vec3i(INT32_MIN, 0, 0)},
	        Case{2147483648.0f * 128, 0, std::nullopt},
	        Case{2147483520.0f * 128, 5, Vec3i(2147483520, 0, 0)},
	        Case{-2147483648.0f * 128 * 1.0001f, 0, std::nullopt},
	        Case{1e30f, 0, std::nullopt},
	        Case{0, -1e30f, std::nullopt},
	        Case{f_nan, 0, std::nullopt},
	        Case{0, f_nan, std::nullopt},
	        Case{f_inf, 0, std::nullopt},
	        Case{0, -f_inf, std::nullopt},
	    })
	{
		const std::optional<Vec3i> got = lodChunkCoordsForPoint(c.x, c.y);
		const std::string what = StringUtils::formatDoubleShortest(c.x) + ", " + StringUtils::formatDoubleShortest(c.y);
		ASSERT_EQ(got.has_value(), c.expected.has_value()) << what;
		if(got)
		{
			EXPECT_EQ(*got, *c.expected) << what;
		}
	}
}

TEST(LODChunkCoordsTest, ObjectFlagsTheChunkOfItsCentreWhenTheWorldHasIt)
{
	struct Case
	{
		float centre_x;
		int flagged_chunk_x; // 99: none
	};
	// 300 / 128 floors to chunk 2, which the world below does not hold.
	for(const Case& c :
	    {Case{-0.5f, -1}, Case{127.9f, 0}, Case{128, 1}, Case{300, 99}, Case{f_nan, 99}, Case{1e30f, 99}})
	{
		PerWorldState world;
		for(int x : {-1, 0, 1})
		{
			LODChunkRef chunk = new LODChunk();
			chunk->coords = Vec3i(x, 0, 0);
			// A new chunk starts out needing a rebuild, so the flag is cleared for the test to see
			// it set.
			chunk->needs_rebuild = false;
			world.lod_chunks[chunk->coords] = chunk;
		}
		WorldObject ob;
		ob.centre_ws = Vec4f(c.centre_x, 5, 1e30f, 1); // z plays no part
		world.setLODChunkNeedsRebuildForObject(ob);
		for(int x : {-1, 0, 1})
		{
			EXPECT_EQ(world.lod_chunks[Vec3i(x, 0, 0)]->needs_rebuild, x == c.flagged_chunk_x)
			    << c.centre_x << " chunk " << x;
			EXPECT_EQ(world.lod_chunks[Vec3i(x, 0, 0)]->rebuild_marks, x == c.flagged_chunk_x ? 1u : 0u)
			    << c.centre_x << " chunk " << x;
		}
	}
}
