#include "graphics/image/ImageMap.h"
#include "graphics/image/tests/ImageTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using image_test::componentAsFloat;
using image_test::makeMap;
using image_test::makeRandomMap;

namespace
{

template <class MapT> class ImageSamplingTypedTest : public ::testing::Test
{
};
using MapTypes = ::testing::Types<ImageMapUInt8, ImageMapUInt16, ImageMapHalf, ImageMapFloat>;
TYPED_TEST_SUITE(ImageSamplingTypedTest, MapTypes);

// Distinct small values, exact in every component type.
double distinct(size_t x, size_t y, size_t c)
{
	return (double)(1 + x + 4 * y + 16 * c);
}

TYPED_TEST(ImageSamplingTypedTest, BilinearAtPixelPositionsIsExact)
{
	RefCountedPtr<TypeParam> map = makeMap<TypeParam>(4, 4, 3, distinct);
	struct Case
	{
		float u, v;
		size_t x, y;
	};
	// Column k at u = k / 4, row k at v = (4 - k) / 4; v = 0.25 falls on the last row in memory.
	const Case cases[] = {
	    {0.25f, 0, 1, 0}, {0.25f, 0.25f, 1, 3}, {0, 1, 0, 0}, {0.75f, 0.5f, 3, 2}, {0.5f, 0.75f, 2, 1}};
	for(const Case& c : cases)
	{
		for(size_t ch = 0; ch < 3; ++ch)
			EXPECT_EQ(map->sampleChannelBilinear(c.u, c.v, ch), componentAsFloat(*map, c.x, c.y, ch))
			    << c.u << "," << c.v << " channel " << ch;
		for(bool wrap : {true, false})
			EXPECT_EQ(map->sampleColour(c.u, c.v, wrap),
			          Colour4f(componentAsFloat(*map, c.x, c.y, 0), componentAsFloat(*map, c.x, c.y, 1),
			                   componentAsFloat(*map, c.x, c.y, 2), 0));
	}
}

TYPED_TEST(ImageSamplingTypedTest, CoordinatesRepeatWithPeriodOneInEveryEdgeMode)
{
	RefCountedPtr<TypeParam> map = makeRandomMap<TypeParam>(4, 5, 2, 9);
	struct Case
	{
		float u, v, u_same, v_same;
	};
	// Dyadic fractions, so that frac() gives the same float for both.
	const Case cases[] = {{1.25f, 0.375f, 0.25f, 0.375f},
	                      {-0.75f, 0.375f, 0.25f, 0.375f},
	                      {0.125f, 2.625f, 0.125f, 0.625f},
	                      {3.125f, -1.5f, 0.125f, 0.5f}};
	for(const Case& c : cases)
	{
		for(bool wrap : {true, false})
		{
			EXPECT_EQ(map->sampleColour(c.u, c.v, wrap), map->sampleColour(c.u_same, c.v_same, wrap));
			EXPECT_EQ(map->sampleChannelBicubic(c.u, c.v, 1, wrap),
			          map->sampleChannelBicubic(c.u_same, c.v_same, 1, wrap));
		}
		EXPECT_EQ(map->sampleChannelBilinear(c.u, c.v, 1), map->sampleChannelBilinear(c.u_same, c.v_same, 1));
		float a, b, a2, b2;
		EXPECT_NEAR(map->sampleChannelWithGradient(c.u, c.v, a, b),
		            map->sampleChannelWithGradient(c.u_same, c.v_same, a2, b2),
		            1e-5f * (float)image_test::randomRange<TypeParam>());
	}
}

TEST(ImageSamplingTest, TilingAndClampingAtTheLastColumn)
{
	// Row 0 is 10, 20, 30, 40; u = 0.9 is px = 3.6.
	RefCountedPtr<ImageMapFloat> map =
	    makeMap<ImageMapFloat>(4, 2, 1, [](size_t x, size_t y, size_t) { return 10.0 * (x + 1) + 100 * y; });
	struct Case
	{
		bool wrap;
		float expected;
	};
	const Case cases[] = {{true, 40 * 0.4f + 10 * 0.6f}, {false, 40.0f}};
	for(const Case& c : cases)
		EXPECT_NEAR(map->sampleColour(0.9f, 0, c.wrap).r, c.expected, 1e-4f) << c.wrap;
	EXPECT_NEAR(map->sampleChannelBilinear(0.9f, 0, 0), 40 * 0.4f + 10 * 0.6f, 1e-4f); // always tiles
	// Rows alike: v = 0.25 is py = 1.5 on a map of height 2, the row after the last is row 0.
	EXPECT_NEAR(map->sampleColour(0, 0.25f, true).r, 0.5f * 110 + 0.5f * 10, 1e-4f);
	EXPECT_NEAR(map->sampleColour(0, 0.25f, false).r, 110.0f, 1e-4f);
}

TYPED_TEST(ImageSamplingTypedTest, UniformMapGivesItsValueEverywhereWithZeroDerivatives)
{
	const double stored = TypeParam::ValueTraits::values_normalised ? 200 : 0.375;
	RefCountedPtr<TypeParam> map = makeMap<TypeParam>(7, 5, 4, [&](size_t, size_t, size_t) { return stored; });
	const float value = componentAsFloat(*map, 0, 0, 0);
	const float inf = std::numeric_limits<float>::infinity();
	const float coords[] = {0, 0.1f, 0.5f, 0.999f, 1, -0.3f, 7.77f, -1e-9f, 1e8f, inf};
	for(float u : coords)
		for(float v : coords)
		{
			SCOPED_TRACE(std::to_string(u) + "," + std::to_string(v));
			for(bool wrap : {true, false})
			{
				EXPECT_NEAR(map->sampleColour(u, v, wrap).g, value, 1e-6f * value);
				EXPECT_EQ(map->sampleColour(u, v, wrap).a, 0.0f);
				EXPECT_NEAR(map->sampleChannelBicubic(u, v, 2, wrap), value, 1e-6f * value);
			}
			EXPECT_NEAR(map->sampleChannelBilinear(u, v, 3), value, 1e-6f * value);
			float d_du = 1, d_dv = 1;
			EXPECT_NEAR(map->sampleChannelWithGradient(u, v, d_du, d_dv), value, 1e-6f * value);
			EXPECT_NEAR(d_du, 0.0f, 1e-5f);
			EXPECT_NEAR(d_dv, 0.0f, 1e-5f);
		}
}

TYPED_TEST(ImageSamplingTypedTest, NaNAndInfiniteCoordinatesReadColumnAndRowZero)
{
	RefCountedPtr<TypeParam> map = makeMap<TypeParam>(6, 5, 2, distinct);
	const float nan = std::numeric_limits<float>::quiet_NaN();
	const float inf = std::numeric_limits<float>::infinity();
	const float bad[] = {nan, inf, -inf};
	for(float u : bad)
		for(float v : bad)
		{
			EXPECT_EQ(map->sampleChannelBilinear(u, v, 1), componentAsFloat(*map, 0, 0, 1));
			EXPECT_EQ(map->sampleColour(u, v, false), Colour4f(componentAsFloat(*map, 0, 0, 0)));
			EXPECT_EQ(map->sampleChannelBicubic(u, v, 0, true), map->sampleChannelBicubic(0, 0, 0, true));
			EXPECT_EQ(map->sampleChannelBicubic(u, v, 0, false), map->sampleChannelBicubic(0, 0, 0, false));
			float a, b, a0, b0;
			// Position 0 in the gradient's half-texel-shifted frame.
			EXPECT_EQ(map->sampleChannelWithGradient(u, v, a, b),
			          map->sampleChannelWithGradient(map->half_texel_u, -map->half_texel_v, a0, b0));
			EXPECT_EQ(a, a0);
			EXPECT_EQ(b, b0);
		}
	// One coordinate bad, the other fine.
	EXPECT_EQ(map->sampleChannelBilinear(nan, 0.6f, 0), componentAsFloat(*map, 0, 2, 0));
	EXPECT_EQ(map->sampleChannelBilinear(0.5f, inf, 0), componentAsFloat(*map, 3, 0, 0));
}

TEST(ImageSamplingTest, TwoChannelColourIsTheFilteredGreyValue)
{
	RefCountedPtr<ImageMapUInt8> map =
	    makeMap<ImageMapUInt8>(4, 4, 2, [](size_t x, size_t, size_t c) { return c == 0 ? 40 * x : 255 - x; });
	const Colour4f colour = map->sampleColour(0.125f, 0, true); // halfway between columns 0 and 1
	EXPECT_NEAR(colour.r, 20 * 0.003921569f, 1e-7f);
	EXPECT_EQ(colour, Colour4f(colour.r));
}

TEST(ImageSamplingTest, BicubicWeights)
{
	// A single 1 at (3, 3) of a 7 x 7 float map reads out the weight of each tap, divided by the
	// weight sum; sampling at pixel (x, y) puts the 1 at that offset from the sample point.
	RefCountedPtr<ImageMapFloat> delta =
	    makeMap<ImageMapFloat>(7, 7, 1, [](size_t x, size_t y, size_t) { return x == 3 && y == 3 ? 1 : 0; });
	RefCountedPtr<ImageMapFloat> ones = makeMap<ImageMapFloat>(7, 7, 1, [](size_t, size_t, size_t) { return 1; });
	const double k0 = 0.8333334, k1 = 0.0833334, k_diag = -0.018783;
	const double weight_sum = k0 + 4 * k1 + 4 * k_diag;
	EXPECT_NEAR(weight_sum, 1.0915348, 2e-6);
	struct Case
	{
		int dx, dy; // offset of the 1 from the sample point
		double weight;
	};
	const Case cases[] = {{0, 0, k0},      {1, 0, k1},       {-1, 0, k1}, {0, 1, k1}, {0, -1, k1}, {1, 1, k_diag},
	                      {-1, 1, k_diag}, {-1, -1, k_diag}, {2, 0, 0},   {0, 2, 0},  {2, 2, 0},   {-2, 0, 0}};
	for(const Case& c : cases)
	{
		const size_t x = (size_t)(3 - c.dx), y = (size_t)(3 - c.dy);
		const float u = (float)x / 7, v = (float)(7 - y) / 7;
		for(bool wrap : {true, false})
			EXPECT_NEAR(delta->sampleChannelBicubic(u, v, 0, wrap), c.weight / weight_sum, 2e-6)
			    << c.dx << "," << c.dy << " wrap " << wrap;
	}
	EXPECT_NEAR(ones->sampleChannelBicubic(0.3f, 0.55f, 0, true), 1.0f, 1e-6f);
	// Not an interpolating filter: the pixel value comes back only from a uniform neighbourhood.
	EXPECT_NEAR(delta->sampleChannelBicubic(3.0f / 7, 4.0f / 7, 0, true), 0.8333334 / 1.0915348, 2e-6);

	RefCountedPtr<ImageMapUInt8> bytes =
	    makeMap<ImageMapUInt8>(7, 7, 1, [](size_t x, size_t y, size_t) { return x == 3 && y == 3 ? 255 : 0; });
	EXPECT_NEAR(bytes->sampleChannelBicubic(3.0f / 7, 4.0f / 7, 0, false), 255 * 0.003921569 * k0 / weight_sum, 2e-6);
}

TEST(ImageSamplingTest, BicubicClampsAndTilesAtTheEdges)
{
	// At column 0 the tap before it is the last column when tiling and column 0 again when clamping.
	RefCountedPtr<ImageMapFloat> map = makeMap<ImageMapFloat>(
	    5, 5, 1, [](size_t x, size_t y, size_t) { return (x == 4 && y == 2) ? 1 : ((x == 0 && y == 2) ? 2 : 0); });
	const float v = 3.0f / 5; // row 2
	const double k0 = 0.8333334, k1 = 0.0833334, k_diag = -0.018783, sum = k0 + 4 * k1 + 4 * k_diag;
	EXPECT_NEAR(map->sampleChannelBicubic(0, v, 0, true), (2 * k0 + 1 * k1) / sum, 2e-6);
	// Clamped, the tap before column 0 is column 0 (value 2) once more.
	EXPECT_NEAR(map->sampleChannelBicubic(0, v, 0, false), (2 * k0 + 2 * k1) / sum, 2e-6);
}

TEST(ImageSamplingTest, OnePixelWideBicubicTakesEveryColumnFromColumnZero)
{
	// The same column repeated four times samples alike at the same fraction.
	auto column = [](size_t, size_t y, size_t) { return (double)(y * y) * 0.25; };
	RefCountedPtr<ImageMapFloat> thin = makeMap<ImageMapFloat>(1, 4, 1, column);
	RefCountedPtr<ImageMapFloat> wide = makeMap<ImageMapFloat>(4, 4, 1, column);
	const float vs[] = {0, 0.2f, 0.45f, 0.8f};
	for(float v : vs)
	{
		EXPECT_EQ(thin->sampleChannelBicubic(0.25f, v, 0, true), wide->sampleChannelBicubic(0.0625f, v, 0, true)) << v;
		EXPECT_EQ(thin->sampleChannelBicubic(0.7f, v, 0, false), wide->sampleChannelBicubic(0.175f, v, 0, false)) << v;
	}
}

TEST(ImageSamplingTest, GradientOfARamp)
{
	// An 8-bit map rising by one level (1/255) per column.
	const size_t width = 16;
	RefCountedPtr<ImageMapUInt8> ramp =
	    makeMap<ImageMapUInt8>(width, 8, 1, [](size_t x, size_t, size_t) { return 100 + x; });
	const float us[] = {0.2f, 0.3f, 0.41f, 0.5f, 0.77f};
	const float vs[] = {0.1f, 0.5f, 0.93f};
	for(float u : us)
		for(float v : vs)
		{
			float d_du = 0, d_dv = 1;
			const float value = ramp->sampleChannelWithGradient(u, v, d_du, d_dv);
			EXPECT_NEAR(d_du, width / 255.0f, 1e-4f) << u << "," << v;
			EXPECT_NEAR(d_dv, 0.0f, 1e-6f);
			// The value is the bilinear value of channel 0, but for the last bits.
			EXPECT_NEAR(value, ramp->sampleChannelBilinear(u, v, 0), 1e-5f);
		}

	// Rows rise downwards in memory, so d/dv is negative of the per-row rise times the height.
	RefCountedPtr<ImageMapFloat> rows =
	    makeMap<ImageMapFloat>(4, 10, 1, [](size_t, size_t y, size_t) { return 0.5 * y; });
	float d_du = 1, d_dv = 0;
	rows->sampleChannelWithGradient(0.5f, 0.5f, d_du, d_dv);
	EXPECT_NEAR(d_du, 0.0f, 1e-6f);
	EXPECT_NEAR(d_dv, -10 * 0.5f, 1e-4f);
}

TYPED_TEST(ImageSamplingTypedTest, GradientValueIsTheBilinearValue)
{
	RefCountedPtr<TypeParam> map = makeRandomMap<TypeParam>(9, 6, 3, 77);
	const float scale = (float)image_test::randomRange<TypeParam>() * TypeParam::ValueTraits::scale;
	for(int i = 0; i < 50; ++i)
	{
		const float u = -1.3f + 0.137f * (float)i, v = 2.1f - 0.071f * (float)i;
		float a, b;
		EXPECT_NEAR(map->sampleChannelWithGradient(u, v, a, b), map->sampleChannelBilinear(u, v, 0), 2e-6f * scale)
		    << u << "," << v;
	}
}

} // namespace
