#include "graphics/image/GaussianBlur.h"
#include "foundation/Exception.h"
#include "foundation/TaskManager.h"
#include "graphics/image/ImageMap.h"
#include "graphics/image/tests/ImageTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using image_test::makeMap;
using image_test::makeRandomMap;
using image_test::sameBits;

namespace
{

RefCountedPtr<ImageMapFloat> blurred(const ImageMapFloat& src, float sigma, quelm::TaskManager& manager)
{
	RefCountedPtr<ImageMapFloat> dst = new ImageMapFloat(src.width, src.height, 1);
	gaussianBlurFloatMap(src, *dst, sigma, manager);
	return dst;
}

TEST(GaussianBlurTest, KernelRadius)
{
	struct Case
	{
		float sigma;
		size_t width, height;
		int radius;
	};
	const Case cases[] = {
	    {10.24f, 1024, 1024, 41}, {1.0f, 100, 100, 4},  {0.5f, 100, 100, 2},
	    {0.01f, 100, 100, 1},     {10.24f, 20, 30, 19},                    // never more than min(width, height) - 1
	    {1.0f, 1, 50, 0},         {0.01f, 1, 50, 1},                       // below a raw radius of 1 the radius is 1
	    {0.0f, 10, 10, 1},        {-2.0f, 10, 10, 1},   {1e6f, 10, 10, 1}, // not a number: 1
	};
	for(const Case& c : cases)
	{
		const GaussianBlurKernel k = makeGaussianBlurKernel(c.sigma, c.width, c.height);
		EXPECT_EQ(k.radius, c.radius) << c.sigma << " on " << c.width << "x" << c.height;
		EXPECT_EQ(k.weights.size(), (size_t)(2 * c.radius + 1));
	}
	const GaussianBlurKernel k = makeGaussianBlurKernel(10.24f, 1024, 1024);
	double sum = 0;
	for(float w : k.weights)
		sum += w;
	// Normalised through a single-precision sum of 83 x 83 products: 1 within a few 1e-6.
	EXPECT_NEAR(sum, 1.0, 5e-6);
	EXPECT_EQ(k.weights[0], k.weights[82]);
	EXPECT_GT(k.weights[41], k.weights[40]);

	// A very small sigma: the outer weights fall below 1e-12 and become 0.
	const GaussianBlurKernel tiny = makeGaussianBlurKernel(0.01f, 100, 100);
	EXPECT_EQ(tiny.weights[0], 0.0f);
	EXPECT_EQ(tiny.weights[2], 0.0f);
	EXPECT_FLOAT_EQ(tiny.weights[1], 1.0f);
}

TEST(GaussianBlurTest, EdgeCases)
{
	quelm::TaskManager manager(3);
	struct Case
	{
		const char* name;
		RefCountedPtr<ImageMapFloat> src;
		float sigma;
	};
	const Case identity_cases[] = {
	    // One pixel wide: radius 0, one tap of weight 1.
	    {"one pixel wide", makeRandomMap<ImageMapFloat>(1, 40, 1, 1), 1.0f},
	    {"one pixel high", makeRandomMap<ImageMapFloat>(40, 1, 1, 2), 3.0f},
	    // Radius 1 with both outer weights 0.
	    {"sigma 0.01", makeRandomMap<ImageMapFloat>(33, 17, 1, 3), 0.01f},
	    {"sigma 0.01, one pixel", makeRandomMap<ImageMapFloat>(1, 1, 1, 3), 0.01f},
	};
	for(const Case& c : identity_cases)
	{
		SCOPED_TRACE(c.name);
		RefCountedPtr<ImageMapFloat> out = blurred(*c.src, c.sigma, manager);
		for(size_t i = 0; i < c.src->data.size(); ++i)
			ASSERT_FLOAT_EQ(out->data[i], c.src->data[i]) << i;
	}

	// A constant image stays constant.
	for(float sigma : {0.5f, 1.0f, 2.5f, 10.24f})
	{
		RefCountedPtr<ImageMapFloat> constant =
		    makeMap<ImageMapFloat>(64, 48, 1, [](size_t, size_t, size_t) { return 0.7; });
		RefCountedPtr<ImageMapFloat> out = blurred(*constant, sigma, manager);
		for(float v : out->data)
			ASSERT_NEAR(v, 0.7f, 1e-5f) << sigma;
	}
}

TEST(GaussianBlurTest, EdgesWrapAround)
{
	// A bright column at x = 0 and a bright row at y = 0 spread across the opposite edges as far
	// as into the image.
	quelm::TaskManager manager(2);
	RefCountedPtr<ImageMapFloat> column =
	    makeMap<ImageMapFloat>(32, 20, 1, [](size_t x, size_t, size_t) { return x == 0; });
	RefCountedPtr<ImageMapFloat> out = blurred(*column, 2.0f, manager);
	for(size_t d = 1; d <= 4; ++d)
	{
		EXPECT_GT(out->getPixel(32 - d, 5)[0], 0.0f) << d;
		EXPECT_NEAR(out->getPixel(32 - d, 5)[0], out->getPixel(d, 5)[0], 1e-7f) << d;
	}
	EXPECT_GT(out->getPixel(0, 5)[0], out->getPixel(1, 5)[0]);
	EXPECT_EQ(out->getPixel(16, 5)[0], 0.0f); // beyond the radius on both sides

	RefCountedPtr<ImageMapFloat> row =
	    makeMap<ImageMapFloat>(20, 32, 1, [](size_t, size_t y, size_t) { return y == 0; });
	RefCountedPtr<ImageMapFloat> out_rows = blurred(*row, 2.0f, manager);
	for(size_t d = 1; d <= 4; ++d)
		EXPECT_NEAR(out_rows->getPixel(7, 32 - d)[0], out_rows->getPixel(7, d)[0], 1e-7f) << d;
	EXPECT_GT(out_rows->getPixel(7, 31)[0], 0.0f);
}

TEST(GaussianBlurTest, SameBitsWithAnyNumberOfRunners)
{
	quelm::TaskManager none(0);
	quelm::TaskManager three(3);
	quelm::TaskManager seven(7);
	const size_t sizes[][2] = {{100, 77}, {17, 3}, {64, 64}, {5, 100}};
	for(const auto& s : sizes)
		for(float sigma : {0.8f, 2.0f, 6.5f})
		{
			RefCountedPtr<ImageMapFloat> src = makeRandomMap<ImageMapFloat>(s[0], s[1], 1, s[0] + s[1]);
			RefCountedPtr<ImageMapFloat> reference = blurred(*src, sigma, none);
			EXPECT_TRUE(sameBits(*reference, *blurred(*src, sigma, three))) << s[0] << "x" << s[1] << " " << sigma;
			EXPECT_TRUE(sameBits(*reference, *blurred(*src, sigma, seven))) << s[0] << "x" << s[1] << " " << sigma;
		}
}

// Every output is the plain sum over the taps in order, in float: the vector paths add the same
// terms in the same order.
TEST(GaussianBlurTest, PassesAreThePlainOrderedSums)
{
	quelm::TaskManager manager(3);
	const size_t w = 53, h = 41;
	RefCountedPtr<ImageMapFloat> src = makeRandomMap<ImageMapFloat>(w, h, 1, 5);
	const float sigma = 1.7f;
	const GaussianBlurKernel k = makeGaussianBlurKernel(sigma, w, h);
	const int r = k.radius;
	auto wrap = [](int i, int n) { return i < 0 ? i + n : (i >= n ? i - n : i); };
	std::vector<float> temp(w * h);
	for(int y = 0; y < (int)h; ++y)
		for(int x = 0; x < (int)w; ++x)
		{
			float sum = 0;
			for(int t = 0; t <= 2 * r; ++t)
				sum += k.weights[(size_t)t] * src->data[(size_t)(wrap(x - r + t, (int)w) + y * (int)w)];
			temp[(size_t)(x + y * (int)w)] = sum;
		}
	RefCountedPtr<ImageMapFloat> out = blurred(*src, sigma, manager);
	for(int y = 0; y < (int)h; ++y)
		for(int x = 0; x < (int)w; ++x)
		{
			float sum = 0;
			for(int t = 0; t <= 2 * r; ++t)
				sum += k.weights[(size_t)t] * temp[(size_t)(x + wrap(y - r + t, (int)h) * (int)w)];
			ASSERT_EQ(out->getPixel((size_t)x, (size_t)y)[0], sum) << x << "," << y;
		}
}

TEST(GaussianBlurTest, OneBrightPixelGivesTheOuterProductOfTheGaussian)
{
	// Straight from the formulas, in double: the radius where the normalised Gaussian falls to
	// 1e-5, the kernel exp(-x^2 / (2 sigma^2)) normalised to sum 1, the image periodic.
	const size_t n = 256;
	const double sigma = 0.01 * n;
	const int r = (int)std::sqrt(-2 * sigma * sigma * std::log(sigma * std::sqrt(2 * M_PI) * 1e-5));
	std::vector<double> g((size_t)(2 * r + 1));
	double sum = 0;
	for(int i = -r; i <= r; ++i)
		sum += g[(size_t)(i + r)] = std::exp(-(double)i * i / (2 * sigma * sigma));
	for(double& v : g)
		v /= sum;

	// Through the greyscale map operation: a float map is blurred as it is, with sigma 1% of the
	// longer side.
	const size_t bx = 3, by = 130; // near an edge, so that the spread wraps
	RefCountedPtr<ImageMapFloat> src =
	    makeMap<ImageMapFloat>(n, n, 1, [&](size_t x, size_t y, size_t) { return x == bx && y == by; });
	quelm::TaskManager manager(3);
	RefCountedPtr<Map2D> out_map = src->makeBlurredGreyscaleFloatMap(manager);
	const ImageMapFloat& out = *out_map.downcastToPtr<ImageMapFloat>();
	auto offset = [&](size_t a, size_t b) // signed periodic distance from b to a
	{
		long d = (long)a - (long)b;
		if(d > (long)n / 2) d -= (long)n;
		if(d < -(long)n / 2) d += (long)n;
		return d;
	};
	double total = 0;
	for(size_t y = 0; y < n; ++y)
		for(size_t x = 0; x < n; ++x)
		{
			const long dx = offset(x, bx), dy = offset(y, by);
			const double expected =
			    (std::abs(dx) <= r && std::abs(dy) <= r) ? g[(size_t)(dx + r)] * g[(size_t)(dy + r)] : 0.0;
			ASSERT_NEAR(out.getPixel(x, y)[0], expected, 1e-6) << x << "," << y;
			total += out.getPixel(x, y)[0];
		}
	EXPECT_NEAR(total, 1.0, 1e-5);
}

TEST(GaussianBlurTest, DestinationSizes)
{
	quelm::TaskManager manager(1);
	RefCountedPtr<ImageMapFloat> src = makeRandomMap<ImageMapFloat>(10, 8, 1, 1);
	struct Case
	{
		size_t w, h;
	};
	for(const Case& c : {Case{9, 8}, Case{10, 7}, Case{0, 0}})
	{
		ImageMapFloat dst(c.w, c.h, 1);
		EXPECT_THROW(gaussianBlurFloatMap(*src, dst, 1.0f, manager), quelm::Exception) << c.w << "x" << c.h;
	}

	// A larger destination with more channels gets channel 0 of the source's rectangle only.
	RefCountedPtr<ImageMapFloat> big = makeMap<ImageMapFloat>(13, 9, 2, [](size_t, size_t, size_t) { return -1; });
	gaussianBlurFloatMap(*src, *big, 1.0f, manager);
	RefCountedPtr<ImageMapFloat> plain = blurred(*src, 1.0f, manager);
	for(size_t y = 0; y < 9; ++y)
		for(size_t x = 0; x < 13; ++x)
		{
			const bool inside = x < 10 && y < 8;
			EXPECT_EQ(big->getPixel(x, y)[0], inside ? plain->getPixel(x, y)[0] : -1.0f) << x << "," << y;
			EXPECT_EQ(big->getPixel(x, y)[1], -1.0f);
		}

	// Sources and destinations with more channels: only channel 0 is read and written, also on
	// the vector paths (rows of at least 16 pixels).
	RefCountedPtr<ImageMapFloat> wide_src = makeRandomMap<ImageMapFloat>(40, 21, 3, 8);
	RefCountedPtr<ImageMapFloat> wide_dst =
	    makeMap<ImageMapFloat>(45, 22, 2, [](size_t, size_t, size_t) { return -1; });
	gaussianBlurFloatMap(*wide_src, *wide_dst, 2.5f, manager);
	RefCountedPtr<Map2D> first = wide_src->extractFirstChannel();
	RefCountedPtr<ImageMapFloat> wide_plain = blurred(*first.downcastToPtr<ImageMapFloat>(), 2.5f, manager);
	for(size_t y = 0; y < 22; ++y)
		for(size_t x = 0; x < 45; ++x)
		{
			const bool inside = x < 40 && y < 21;
			ASSERT_EQ(wide_dst->getPixel(x, y)[0], inside ? wide_plain->getPixel(x, y)[0] : -1.0f) << x << "," << y;
			ASSERT_EQ(wide_dst->getPixel(x, y)[1], -1.0f);
		}

	// An empty source does nothing.
	ImageMapFloat empty(0, 5, 1), dst(0, 5, 1);
	gaussianBlurFloatMap(empty, dst, 1.0f, manager);
}

} // namespace
