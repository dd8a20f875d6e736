/*
 * Checks the pixel maps for uint8, uint16, half and float components, from memory layout and
 * allocation through alpha, channel extraction and greyscale blurring to the conversion of single
 * values. Most tests build a table of small maps with known fill patterns, call the Map2D
 * interface on them and downcast the results to read raw components. Derived maps are expected to
 * start with gamma 2.2, so some tests set the source's gamma to 1 to expose a copied value.
 * CountingAllocator records what the maps request and release.
 */
#include "graphics/image/ImageMap.h"
#include "foundation/Exception.h"
#include "foundation/RefCountedPtr.h"
#include "foundation/TaskManager.h"
#include "foundation/tests/TempDir.h"
#include "graphics/image/tests/ImageTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

using foundation_test::messageOf;
using image_test::makeMap;

namespace
{

// The fixture holds nothing; it only carries the type parameter, so that each TYPED_TEST runs once
// for every map class in MapTypes.
template <class MapT> class ImageMapTypedTest : public ::testing::Test
{
};
using MapTypes = ::testing::Types<ImageMapUInt8, ImageMapUInt16, ImageMapHalf, ImageMapFloat>;
TYPED_TEST_SUITE(ImageMapTypedTest, MapTypes);

TYPED_TEST(ImageMapTypedTest, ConstructorDefaultsAndLayout)
{
	// The values are whole numbers of at most 4 + 20 + 3 = 27, which all four component types hold
	// exactly, so the layout check needs no tolerance. It reads data[(3 + 2 * 5) * 4 + 1], which
	// is data[53], and expects 3 + 20 + 1 = 24.
	RefCountedPtr<TypeParam> map =
	    makeMap<TypeParam>(5, 3, 4, [](size_t x, size_t y, size_t c) { return (double)(x + 10 * y + c); });
	EXPECT_EQ(map->getWidth(), 5u);
	EXPECT_EQ(map->getHeight(), 3u);
	EXPECT_EQ(map->getNumChannels(), 4u);
	EXPECT_EQ(map->gamma, 2.2f);
	EXPECT_EQ(map->getGamma(), 2.2f);
	EXPECT_TRUE(map->channel_names.empty());
	// Half a pixel as a fraction of the image size: 0.5 / 5 = 0.1 across. Exact equality holds
	// only if the map computes it with the same float division.
	EXPECT_EQ(map->half_texel_u, 0.5f / 5.0f);
	EXPECT_EQ(map->half_texel_v, 0.5f / 3.0f);
	EXPECT_EQ(map->data.size(), 5u * 3u * 4u);
	EXPECT_EQ((uintptr_t)map->data.data() % 16, 0u);
	// Component c of pixel (x, y) sits at (x + y * width) * N + c.
	EXPECT_EQ((double)map->data[(3 + 2 * 5) * 4 + 1], 3 + 20 + 1);
	EXPECT_FALSE(map->usesExternalPixelStorage());
}

TYPED_TEST(ImageMapTypedTest, ZeroSizesAreValid)
{
	for(const auto& [w, h] : std::vector<std::pair<size_t, size_t>>{{0, 0}, {0, 7}, {7, 0}})
	{
		// Three channels mean no alpha channel, so even a map without pixels counts as opaque. The
		// {7, 0} case also shows that the width survives extraction when there is no pixel to
		// copy.
		RefCountedPtr<TypeParam> map = new TypeParam(w, h, 3);
		EXPECT_EQ(map->getByteSize(), 0u);
		EXPECT_EQ(map->data.size(), 0u);
		EXPECT_TRUE(map->isAlphaFullyOpaque());
		EXPECT_EQ(map->extractFirstChannel()->getWidth(), w);
	}
}

TEST(ImageMapTest, ByteSize)
{
	// Width x height x channels x component size: 10 * 20 * 4 * 2 = 1600 for half. The temporary
	// pointer owns the map and releases it at the end of the statement.
	EXPECT_EQ(RefCountedPtr<Map2D>(new ImageMapHalf(10, 20, 4))->getByteSize(), 1600u);
	EXPECT_EQ(RefCountedPtr<Map2D>(new ImageMapUInt8(10, 20, 3))->getByteSize(), 600u);
	EXPECT_EQ(RefCountedPtr<Map2D>(new ImageMapUInt16(10, 20, 1))->getByteSize(), 400u);
	EXPECT_EQ(RefCountedPtr<Map2D>(new ImageMapFloat(10, 20, 2))->getByteSize(), 1600u);
}

TEST(ImageMapTest, TypePropertiesAndConcreteTypeTest)
{
	struct Case
	{
		RefCountedPtr<Map2D> map;
		double bits;
		bool normalised;
		bool is_uint8;
	};
	const Case cases[] = {{new ImageMapUInt8(1, 1, 1), 8, true, true},
	                      {new ImageMapUInt16(1, 1, 1), 16, true, false},
	                      {new ImageMapHalf(1, 1, 1), 16, false, false},
	                      {new ImageMapFloat(1, 1, 1), 32, false, false}};
	for(const Case& c : cases)
	{
		EXPECT_EQ(c.map->getBitsPerChannel(), c.bits);
		EXPECT_EQ(c.map->valuesAreNormalised(), c.normalised);
		// isType asks for the concrete component class behind the Map2D pointer; the two 16-bit
		// types share a bit count, so that alone could not tell them apart.
		EXPECT_EQ(c.map.isType<ImageMapUInt8>(), c.is_uint8);
		EXPECT_FALSE(c.map->usesExternalPixelStorage());
	}
	RefCountedPtr<Map2D> f = new ImageMapFloat(1, 1, 1);
	EXPECT_TRUE(f.isType<ImageMapFloat>());
	EXPECT_FALSE(f.isType<ImageMapHalf>());
}

// Counts what it hands out; optionally refuses.
class CountingAllocator : public quelm::Allocator
{
public:
	void* alloc(size_t size, size_t alignment) override
	{
		// Throws before anything is recorded, so a refused request leaves the counter and the
		// last_ values as they were.
		if(refuse) throw std::bad_alloc();
		++num_allocs;
		last_alignment = alignment;
		last_size = size;
		return AlignedMemory::allocate(size, alignment);
	}
	// The memory came from AlignedMemory::allocate in alloc, so it has to go back through
	// AlignedMemory::free. Every call counts, even one with a null pointer.
	void free(void* p) override
	{
		++num_frees;
		AlignedMemory::free(p);
	}
	bool refuse = false;
	int num_allocs = 0;
	int num_frees = 0;
	size_t last_alignment = 0;
	size_t last_size = 0;
};

TEST(ImageMapTest, PixelsComeFromTheGivenAllocatorAndGoBackToIt)
{
	RefCountedPtr<CountingAllocator> allocator = new CountingAllocator();
	{
		// The inner scope ends the map's life before the release checks that follow it.
		RefCountedPtr<ImageMapUInt16> map = new ImageMapUInt16(6, 5, 3, allocator.ptr());
		EXPECT_EQ(allocator->num_allocs, 1);
		EXPECT_EQ(allocator->last_alignment, 16u);
		// The pixels need 6 * 5 * 3 * 2 = 180 bytes; the map may ask for more, but not for less.
		EXPECT_GE(allocator->last_size, 6u * 5u * 3u * 2u);
		// One reference belongs to the local variable and one to the map, which needs the
		// allocator alive until it has returned its pixels.
		EXPECT_EQ(allocator->getRefCount(), 2);
		// Derived maps use the default heap.
		RefCountedPtr<Map2D> first = map->extractFirstChannel();
		EXPECT_EQ(allocator->num_allocs, 1);
	}
	EXPECT_EQ(allocator->num_frees, 1);
	EXPECT_EQ(allocator->getRefCount(), 1);
}

TEST(ImageMapTest, SizesThatOverflowOrCannotBeAllocatedThrowAndLeaveNothingAllocated)
{
	// Half the range of size_t plus one, or 2^63 with 64 bits. Doubled, it wraps to 0, so an
	// unchecked product would request a tiny buffer for a huge image instead of failing. In the
	// second case below, 2^20 * 2^20 = 2^40 still fits, and only the factor 2^24 takes it to 2^64.
	const size_t big = std::numeric_limits<size_t>::max() / 2 + 1;
	struct Case
	{
		size_t w, h, n;
	};
	// Each overflows in a different product: width x height, then x N.
	const Case cases[] = {{big, 2, 1}, {1u << 20, 1u << 20, 1u << 24}, {1, 2, big}};
	RefCountedPtr<CountingAllocator> allocator = new CountingAllocator();
	for(const Case& c : cases)
	{
		EXPECT_EQ(messageOf([&] { ImageMapUInt8(c.w, c.h, c.n, allocator.ptr()); }),
		          "Failed to create image (memory allocation failure)");
		EXPECT_EQ(messageOf([&] { ImageMapFloat(c.w, c.h, c.n); }),
		          "Failed to create image (memory allocation failure)");
	}
	// Fits in size_t only as a count of bytes, not of floats.
	EXPECT_EQ(messageOf([&] { ImageMapFloat(std::numeric_limits<size_t>::max() / 4 + 1, 1, 1); }),
	          "Failed to create image (memory allocation failure)");
	// The products are checked before memory is requested, so none of the overflowing uint8 cases
	// reached alloc. In the float case just above, 2^62 components are a valid count, but at four
	// bytes each they make 2^64.
	EXPECT_EQ(allocator->num_allocs, 0);

	// Now the size is fine and the allocator itself fails; its bad_alloc has to surface with the
	// same message as an overflow.
	allocator->refuse = true;
	EXPECT_EQ(messageOf([&] { ImageMapHalf(100, 100, 4, allocator.ptr()); }),
	          "Failed to create image (memory allocation failure)");
	// Nothing was handed out, so nothing may be given back, not even a null pointer.
	EXPECT_EQ(allocator->num_frees, 0);
	EXPECT_EQ(allocator->getRefCount(), 1); // the half-made map released its reference
}

TEST(ImageMapTest, AlphaOpacity)
{
	struct Case
	{
		const char* name;
		RefCountedPtr<Map2D> map;
		bool has_alpha;
		bool opaque;
	};
	// Every alpha is 255 except at pixel (3, 1), the ninth of 20, so a check that looks only at
	// the first pixels would miss it. The colour value 17 would make the map look transparent if
	// the wrong channel were read.
	auto u8 = [](size_t n, double alpha_at_3_1)
	{
		return makeMap<ImageMapUInt8>(5, 4, n,
		                              [=](size_t x, size_t y, size_t c)
		                              { return c == n - 1 ? ((x == 3 && y == 1) ? alpha_at_3_1 : 255) : 17; });
	};
	auto fl = [](size_t n, float alpha_at_3_1)
	{
		return makeMap<ImageMapFloat>(5, 4, n,
		                              [=](size_t x, size_t y, size_t c)
		                              { return c == n - 1 ? ((x == 3 && y == 1) ? alpha_at_3_1 : 1.0) : 0.25; });
	};
	auto hf = [](size_t n, float alpha_at_3_1)
	{
		// Filled component by component: i % n == n - 1 picks the last channel of each pixel. The
		// one special alpha is then written over the 1.
		RefCountedPtr<ImageMapHalf> m = new ImageMapHalf(5, 4, n);
		for(size_t i = 0; i < 20 * n; ++i)
			m->data[i] = half(i % n == n - 1 ? 1.0f : 0.25f);
		m->getPixel(3, 1)[n - 1] = half(alpha_at_3_1);
		return m;
	};
	auto u16 = [](size_t n, double alpha_at_3_1)
	{
		return makeMap<ImageMapUInt16>(5, 4, n,
		                               [=](size_t x, size_t y, size_t c)
		                               { return c == n - 1 ? ((x == 3 && y == 1) ? alpha_at_3_1 : 65535) : 9; });
	};
	// A NaN alpha is expected to count as opaque, while 0.5 and 2 do not. A test for "not equal to
	// 1" would get this wrong, since NaN differs from everything; asking for "less than 1 or
	// greater than 1" gives the expected answer, as both comparisons are false for NaN.
	const float nan = std::numeric_limits<float>::quiet_NaN();
	const Case cases[] = {
	    // Without an alpha channel the last channel (here 0 or 17) is never looked at.
	    {"uint8 N=1", makeMap<ImageMapUInt8>(5, 4, 1, [](size_t, size_t, size_t) { return 0; }), false, true},
	    {"uint8 N=3", makeMap<ImageMapUInt8>(5, 4, 3, [](size_t, size_t, size_t) { return 0; }), false, true},
	    {"float N=3", makeMap<ImageMapFloat>(5, 4, 3, [](size_t, size_t, size_t) { return 0; }), false, true},
	    {"uint8 RGBA all 255", u8(4, 255), true, true},
	    {"uint8 RGBA one 254", u8(4, 254), true, false},
	    {"uint8 grey-alpha one 0", u8(2, 0), true, false},
	    {"uint16 RGBA all 65535", u16(4, 65535), true, true},
	    {"uint16 RGBA one 65534", u16(4, 65534), true, false},
	    {"float RGBA all 1", fl(4, 1.0f), true, true},
	    {"float RGBA one 0.5", fl(4, 0.5f), true, false},
	    {"float RGBA one 2", fl(4, 2.0f), true, false},
	    {"float RGBA one NaN", fl(4, nan), true, true},
	    {"float grey-alpha one NaN", fl(2, nan), true, true},
	    {"half RGBA all 1", hf(4, 1.0f), true, true},
	    {"half RGBA one 0.999", hf(4, 0.999f), true, false},
	    {"half RGBA one NaN", hf(4, nan), true, true},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.map->hasAlphaChannel(), c.has_alpha);
		EXPECT_EQ(c.map->isAlphaFullyOpaque(), c.opaque);
	}
}

TEST(ImageMapTest, ExtractAlphaChannelTakesTheLastChannel)
{
	for(size_t n = 1; n <= 4; ++n)
	{
		// The tens show the channel and the units the pixel: with n = 4, pixel (2, 1) holds 2 + 3
		// + 30 = 35 in its last channel. With n = 1 the only channel is also the last.
		RefCountedPtr<ImageMapUInt8> map =
		    makeMap<ImageMapUInt8>(3, 2, n, [](size_t x, size_t y, size_t c) { return x + 3 * y + 10 * c; });
		// Differs from the default, so that the gamma check below fails if the source's value is
		// copied.
		map->gamma = 1.0f;
		RefCountedPtr<Map2D> alpha = map->extractAlphaChannel();
		ASSERT_TRUE(alpha.isType<ImageMapUInt8>());
		const ImageMapUInt8& a = *alpha.downcastToPtr<ImageMapUInt8>();
		EXPECT_EQ(a.num_channels, 1u);
		EXPECT_EQ(a.gamma, 2.2f);
		for(size_t y = 0; y < 2; ++y)
			for(size_t x = 0; x < 3; ++x)
				EXPECT_EQ(a.getPixel(x, y)[0], x + 3 * y + 10 * (n - 1)) << "n=" << n; // blue for n = 3
	}
}

TEST(ImageMapTest, ExtractFirstChannel)
{
	RefCountedPtr<ImageMapHalf> map = new ImageMapHalf(3, 2, 4);
	// Component i holds i / 2, so the first channel of pixel 5 is component 20 with value 10. The
	// largest value, 11.5, is still exact in half.
	for(size_t i = 0; i < map->data.size(); ++i)
		map->data[i] = half((float)i * 0.5f);
	RefCountedPtr<Map2D> first = map->extractFirstChannel();
	ASSERT_TRUE(first.isType<ImageMapHalf>());
	const ImageMapHalf& f = *first.downcastToPtr<ImageMapHalf>();
	EXPECT_EQ(f.num_channels, 1u);
	for(size_t i = 0; i < 6; ++i)
		EXPECT_EQ((float)f.data[i], (float)i * 4 * 0.5f);
}

TEST(ImageMapTest, GetPixelColour)
{
	// Pixel (1, 1) gets 10 * 3 + 1 = 31 in channel 0 and one more in each further channel.
	auto fill = [](size_t x, size_t y, size_t c) { return 10 * (x + 2 * y) + c + 1; };
	struct Case
	{
		size_t n;
		Colour4f expected_at_1_1; // pixel index 3: components 31, 32, ...
	};
	// The expected colours multiply by the traits' own scale, because the comparison is exact and
	// a division could differ in the last bit.
	const float s = UInt8ComponentValueTraits::scale;
	const Case cases[] = {{1, Colour4f(31 * s)},
	                      {2, Colour4f(31 * s)}, // the alpha is not returned
	                      {3, Colour4f(31 * s, 32 * s, 33 * s, 0)},
	                      {4, Colour4f(31 * s, 32 * s, 33 * s, 0)}};
	for(const Case& c : cases)
	{
		RefCountedPtr<Map2D> map = makeMap<ImageMapUInt8>(2, 2, c.n, fill);
		EXPECT_EQ(map->getPixelColour(1, 1), c.expected_at_1_1) << "n=" << c.n;
	}
	RefCountedPtr<Map2D> f = makeMap<ImageMapFloat>(2, 2, 4, fill);
	// Float components come back unscaled: pixel (0, 1) starts at 10 * 2 + 1 = 21. The fourth
	// component is 0, not the stored alpha 24.
	EXPECT_EQ(f->getPixelColour(0, 1), Colour4f(21, 22, 23, 0));
}

TEST(ImageMapTest, ExtractFirstChannelAsLinearFloat)
{
	struct Case
	{
		RefCountedPtr<Map2D> map;
		float expected;
	};
	auto u8 = [](double v) { return makeMap<ImageMapUInt8>(2, 1, 3, [=](size_t, size_t, size_t) { return v; }); };
	// With gamma 1 the power step changes nothing: 128 stays about 0.502, where the default 2.2
	// makes it about 0.22.
	RefCountedPtr<ImageMapUInt8> gamma_one = u8(128);
	gamma_one->gamma = 1.0f;
	const Case cases[] = {
	    {u8(0), 0.0f},
	    {u8(255), 1.0f},
	    {u8(128), powf(128 * 0.003921569f, 2.2f)},
	    {gamma_one, 128 * 0.003921569f},
	    {makeMap<ImageMapUInt16>(2, 1, 1, [](size_t, size_t, size_t) { return 65535; }),
	     powf(65535 * 0.000015259022f, 2.2f)},
	    // Float and half values are taken as linear whatever gamma reads.
	    {makeMap<ImageMapFloat>(2, 1, 2, [](size_t, size_t, size_t) { return 0.5; }), 0.5f},
	    {makeMap<ImageMapHalf>(2, 1, 4, [](size_t, size_t, size_t) { return 0.5; }), 0.5f},
	};
	for(const Case& c : cases)
	{
		RefCountedPtr<Map2D> lin = c.map->extractFirstChannelAsLinearFloat();
		ASSERT_TRUE(lin.isType<ImageMapFloat>());
		const ImageMapFloat& m = *lin.downcastToPtr<ImageMapFloat>();
		EXPECT_EQ(m.num_channels, 1u);
		EXPECT_EQ(m.width, 2u);
		EXPECT_EQ(m.data[0], c.expected);
		EXPECT_EQ(m.data[1], c.expected);
	}
}

TEST(ImageMapTest, DerivedMapsHaveDefaultGammaAndNoAllocator)
{
	RefCountedPtr<ImageMapFloat> exr = makeMap<ImageMapFloat>(8, 6, 4, [](size_t x, size_t, size_t) { return x; });
	// Gamma and channel names are set to non-default values so that anything carried over to a
	// derived map shows.
	exr->gamma = 1.0f;
	exr->channel_names = {"R", "G", "B", "A"};
	quelm::TaskManager manager(2);
	bool linear = false;
	struct Case
	{
		const char* name;
		RefCountedPtr<Map2D> map;
		bool keeps_names;
	};
	const Case cases[] = {
	    {"extractFirstChannel", exr->extractFirstChannel(), false},
	    {"extractAlphaChannel", exr->extractAlphaChannel(), false},
	    {"extractFirstChannelAsLinearFloat", exr->extractFirstChannelAsLinearFloat(), false},
	    {"makeBlurredGreyscaleFloatMap", exr->makeBlurredGreyscaleFloatMap(manager), false},
	    {"resizeToFloatMap", exr->resizeToFloatMap(4, linear), false},
	    {"resizeMidQuality", exr->resizeMidQuality(4, 3, &manager), true},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.map->getGamma(), 2.2f);
		// The table entry holds the only reference, so neither the source map nor a cache shares
		// the result.
		EXPECT_EQ(c.map->getRefCount(), 1);
		// f is dereferenced only after the type assertion below, which ends the test if the class
		// is wrong.
		const ImageMapFloat* f = c.map.downcastToPtr<ImageMapFloat>();
		ASSERT_TRUE(c.map.isType<ImageMapFloat>());
		// A null allocator stands for the default heap.
		EXPECT_TRUE(f->data.getAllocator().isNull());
		EXPECT_EQ(f->channel_names, c.keeps_names ? exr->channel_names : std::vector<std::string>());
	}
}

// The grey values that slot 16 blurs: a constant image blurs to itself (the kernel sums to 1), so
// the result shows the grey value of the pixels.
TEST(ImageMapTest, BlurredGreyscaleInputs)
{
	quelm::TaskManager manager(3);
	struct Case
	{
		const char* name;
		RefCountedPtr<Map2D> map;
		float expected_grey;
	};
	const float s = 0.003921569f;
	// The channels that must not count (alpha) vary from pixel to pixel.
	auto u8 = [](size_t n, std::vector<double> colour)
	{
		return makeMap<ImageMapUInt8>(40, 30, n,
		                              [=](size_t x, size_t y, size_t c)
		                              { return c < colour.size() ? colour[c] : (double)((x * 7 + y * 13) % 256); });
	};
	RefCountedPtr<ImageMapUInt8> gamma_one = u8(3, {30, 60, 90});
	gamma_one->gamma = 1.0f;
	// For three colour channels the expected grey starts from 60, the mean of 30, 60 and 90, and
	// is raised to the gamma afterwards. Linearising each channel first and then averaging would
	// give about 0.051 instead of 0.041.
	const Case cases[] = {
	    {"uint8 N=1", u8(1, {200}), powf(200 * s, 2.2f)},
	    {"uint8 N=2 alpha ignored", u8(2, {200}), powf(200 * s, 2.2f)},
	    {"uint8 N=3", u8(3, {30, 60, 90}), powf(60 * s, 2.2f)},
	    {"uint8 N=4 alpha ignored", u8(4, {30, 60, 90}), powf(60 * s, 2.2f)},
	    {"uint8 white", u8(4, {255, 255, 255}), 1.0f},
	    {"uint8 black", u8(3, {0, 0, 0}), 0.0f},
	    {"uint8 gamma 1", gamma_one, 60 * s},
	    {"uint16 N=4", makeMap<ImageMapUInt16>(40, 30, 4, [](size_t x, size_t, size_t c) { return c == 3 ? x : 6000; }),
	     powf(6000 * 0.000015259022f, 2.2f)},
	    {"float N=4 linear",
	     makeMap<ImageMapFloat>(40, 30, 4, [](size_t x, size_t, size_t c) { return c == 3 ? x : 2.5; }), 2.5f},
	    {"half N=2 linear",
	     makeMap<ImageMapHalf>(40, 30, 2, [](size_t x, size_t, size_t c) { return c == 1 ? x : 0.75; }), 0.75f},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		RefCountedPtr<Map2D> blurred = c.map->makeBlurredGreyscaleFloatMap(manager);
		ASSERT_TRUE(blurred.isType<ImageMapFloat>());
		const ImageMapFloat& b = *blurred.downcastToPtr<ImageMapFloat>();
		ASSERT_EQ(b.num_channels, 1u);
		ASSERT_EQ(b.width, 40u);
		ASSERT_EQ(b.height, 30u);
		for(size_t i = 0; i < b.data.size(); ++i)
		{
			// The tolerance is absolute up to a grey of 1 and grows with the value beyond it: 5e-6
			// for 2.5. The kernel weights sum to 1 only within float rounding.
			ASSERT_NEAR(b.data[i], c.expected_grey, 2e-6f * std::max(1.0f, c.expected_grey)) << "at " << i;
			// Integer maps must also stay between 0 and 1; white may pass 1 by rounding alone.
			// Float and half maps have no such limit, as the 2.5 case shows.
			if(c.map->valuesAreNormalised())
			{
				ASSERT_GE(b.data[i], 0.0f);
				ASSERT_LE(b.data[i], 1.0f + 1e-6f);
			}
		}
	}
}

TEST(ImageMapTest, HalfConversions)
{
	// Half to float is exact; float to half is to nearest with ties to even, overflow to infinity.
	struct Case
	{
		float in;
		float out;
	};
	const float inf = std::numeric_limits<float>::infinity();
	// From 1 to 2, neighbouring halves lie 1/1024 apart, so 1/2048 is exactly half a step. 1 +
	// 3/2048 lies midway between 1 + 2/2048 and 1 + 4/2048 and goes to the latter, whose last bit
	// is 0. Near the top the step is 32, so 65520 is the midpoint between 65504 and 65536, and the
	// tie goes to infinity.
	const Case cases[] = {
	    {1.0f, 1.0f},
	    {1.0f + 1.0f / 2048, 1.0f},                              // tie: to the even neighbour 1
	    {1.0f + 3.0f / 2048, 1.0f + 4.0f / 2048},                // tie: to the even neighbour 1 + 2^-9
	    {1.0f + 1.0f / 2048 + 1.0f / 65536, 1.0f + 1.0f / 1024}, // above the tie
	    {65504.0f, 65504.0f},                                    // the largest half
	    {65520.0f, inf},                                         // rounds past it
	    {-1e9f, -inf},
	    {5.9604645e-8f, 5.9604645e-8f}, // the smallest subnormal half
	};
	for(const Case& c : cases)
		EXPECT_EQ((float)HalfComponentValueTraits::fromUnscaled(c.in), c.out) << c.in;
}

TEST(ImageMapTest, IntegerConversionsTruncateAndNeverSeeOutOfRangeValues)
{
	struct Case
	{
		float in;
		int u8;
		int u16;
	};
	const float nan = std::numeric_limits<float>::quiet_NaN();
	const float inf = std::numeric_limits<float>::infinity();
	// In C++ converting a NaN or an out-of-range float to an integer is undefined, so the value
	// has to be limited before the cast. 65534.99 becomes 255 as uint8 by the limit but 65534 as
	// uint16 by truncation, and NaN is expected to give 0.
	const Case cases[] = {{127.99f, 127, 127}, {0.0f, 0, 0},      {254.9999f, 254, 254}, {255.0f, 255, 255},
	                      {-0.5f, 0, 0},       {-3.0f, 0, 0},     {1e6f, 255, 65535},    {65534.99f, 255, 65534},
	                      {nan, 0, 0},         {inf, 255, 65535}, {-inf, 0, 0}};
	for(const Case& c : cases)
	{
		// The casts to int make a failure print numbers; a uint8 would appear as a character.
		EXPECT_EQ((int)UInt8ComponentValueTraits::fromUnscaled(c.in), c.u8) << c.in;
		EXPECT_EQ((int)UInt16ComponentValueTraits::fromUnscaled(c.in), c.u16) << c.in;
	}
}

} // namespace
