/*
 * Checks the tent-filter resizing of image maps against an independent reference computed in
 * double. referenceTentResize holds the formula and reads its pixels through a callback;
 * referenceResizeMidQuality feeds it a map's unscaled components with a separate reduction factor
 * per axis, while the resizeToFloatMap test passes one factor for both. Small cases with
 * hand-worked weights pin the windows, the truncation and the edges, and random maps then cover
 * the four component types. Further tests fix that the result does not depend on the number of
 * runner threads, how rows are split into bands, and which sizes and channel layouts are refused.
 */
#include "foundation/Exception.h"
#include "foundation/TaskManager.h"
#include "foundation/tests/TempDir.h"
#include "graphics/image/ImageMap.h"
#include "graphics/image/RowBands.h"
#include "graphics/image/TentFilter.h"
#include "graphics/image/tests/ImageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using foundation_test::messageOf;
using image_test::makeMap;
using image_test::makeRandomMap;
using image_test::sameBits;

namespace
{

// The tent filter written from its definition, in double: the nc first channels of a sw x sh
// source given by value(x, y, c), resized to dw x dh with reduction factors sx and sy. A window
// without weight gives 0.
std::vector<double> referenceTentResize(const std::function<double(size_t, size_t, size_t)>& value, size_t sw,
                                        size_t sh, size_t nc, size_t dw, size_t dh, double sx, double sy)
{
	// The radius follows the reduction factor but stays at least 1, so that enlarging, with
	// factors below 1, still blends neighbouring pixels.
	const double rx = std::max(sx, 1.0), ry = std::max(sy, 1.0);
	std::vector<double> out(dw * dh * nc);
	for(size_t j = 0; j < dh; ++j)
		for(size_t i = 0; i < dw; ++i)
		{
			const double cx = (double)i * sx, cy = (double)j * sy;
			// The window runs from begin up to but not including end, cut to the source. Reducing
			// 4 to 2 gives factor and radius 2: index 1 is centred on 2 and takes trunc(2 - 1) = 1
			// up to min(4, trunc(2 + 2 + 1)) = 4, so pixels 1 to 3. The signed type lets the start
			// go negative before it is raised to 0.
			const long y_begin = std::max(0L, (long)std::trunc(cy - (ry - 1)));
			const long y_end = std::min((long)sh, (long)std::trunc(cy + ry + 1));
			const long x_begin = std::max(0L, (long)std::trunc(cx - (rx - 1)));
			const long x_end = std::min((long)sw, (long)std::trunc(cx + rx + 1));
			double weight_sum = 0;
			std::vector<double> sums(nc, 0.0);
			for(long y = y_begin; y < y_end; ++y)
				for(long x = x_begin; x < x_end; ++x)
				{
					// The weight falls linearly from 1 at the centre to 0 at the radius,
					// separately in x and y, and the two are multiplied.
					const double w = std::max(0.0, 1 - std::fabs((double)x - cx) / rx) *
					                 std::max(0.0, 1 - std::fabs((double)y - cy) / ry);
					weight_sum += w;
					for(size_t c = 0; c < nc; ++c)
						sums[c] += w * value((size_t)x, (size_t)y, c);
				}
			// Dividing by the weight sum keeps a uniform image uniform where the source edge cuts
			// the window. The sum is 0 when the window holds no pixel, as with an empty source.
			for(size_t c = 0; c < nc; ++c)
				out[(i + j * dw) * nc + c] = weight_sum == 0 ? 0.0 : sums[c] / weight_sum;
		}
	return out;
}

template <class MapT> std::vector<double> referenceResizeMidQuality(const MapT& src, size_t dw, size_t dh)
{
	// The values stay in stored units, for example 0 to 255 for 8-bit maps, so that tests can
	// compare them with stored components and apply the type's scale themselves.
	return referenceTentResize([&](size_t x, size_t y, size_t c)
	                           { return (double)MapT::ValueTraits::unscaled(src.getPixel(x, y)[c]); },
	                           src.width, src.height, src.num_channels, dw, dh, (double)src.width / (double)dw,
	                           (double)src.height / (double)dh);
}

template <class MapT> RefCountedPtr<MapT> as(const RefCountedPtr<Map2D>& m)
{
	// This has to be an EXPECT: the fatal ASSERT macros only compile in functions that return
	// void.
	EXPECT_TRUE(m.isType<MapT>());
	return m.downcast<MapT>();
}

TEST(TentFilterTest, WindowsAndWeights)
{
	struct Case
	{
		const char* name;
		size_t source, dest;
		std::vector<std::vector<float>> weights; // per destination index, from begin
		std::vector<size_t> begins;
	};
	const Case cases[] = {
	    // s = 2, r = 2: column 0 centred on 0 sees 0..2, column 1 centred on 2 sees 1..3.
	    {"4 to 2", 4, 2, {{1, 0.5f, 0}, {0.5f, 1, 0.5f}}, {0, 1}},
	    // Enlarging: radius 1, centres at 0, 0.5, 1 and 1.5.
	    {"2 to 4", 2, 4, {{1, 0}, {0.5f, 0.5f}, {1}, {0.5f}}, {0, 0, 1, 1}},
	    {"3 to 3", 3, 3, {{1, 0}, {1, 0}, {1}}, {0, 1, 2}},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const float s = (float)c.source / (float)c.dest;
		// The radius is passed in rather than derived by TentAxis, so the caller applies the lower
		// bound of 1, as the reference does.
		const TentAxis axis(c.source, c.dest, s, std::max(s, 1.0f));
		for(size_t i = 0; i < c.dest; ++i)
		{
			EXPECT_EQ(axis.begin[i], c.begins[i]) << i;
			// Fatal, because the loop below reads as many weights as the table lists. The weights
			// of all destination indices lie in one array, and weight_start gives the place where
			// those of index i begin.
			ASSERT_EQ(axis.end[i] - axis.begin[i], c.weights[i].size()) << i;
			for(size_t k = 0; k < c.weights[i].size(); ++k)
				EXPECT_EQ(axis.weights[axis.weight_start[i] + k], c.weights[i][k]) << i << " " << k;
		}
	}
}

TEST(ImageResizeTest, FourByFourToTwoByTwo)
{
	RefCountedPtr<ImageMapFloat> src =
	    makeMap<ImageMapFloat>(4, 4, 1, [](size_t x, size_t y, size_t) { return (double)(x + 4 * y) * 1.5; });
	// dst_ref holds the reference that keeps the resized map alive while dst is used as a plain
	// alias.
	const RefCountedPtr<ImageMapFloat> dst_ref = as<ImageMapFloat>(src->resizeMidQuality(2, 2, nullptr));
	const ImageMapFloat& dst = *dst_ref;
	auto v = [&](size_t x, size_t y) { return (double)(x + 4 * y) * 1.5; };
	// Weight of source column x for destination column i. Both axes shrink by the same factor, so
	// the table serves for rows too.
	const double wx[2][4] = {{1, 0.5, 0, 0}, {0, 0.5, 1, 0.5}};
	for(size_t j = 0; j < 2; ++j)
		for(size_t i = 0; i < 2; ++i)
		{
			double sum = 0, weights = 0;
			for(size_t y = 0; y < 4; ++y)
				for(size_t x = 0; x < 4; ++x)
				{
					sum += wx[i][x] * wx[j][y] * v(x, y);
					weights += wx[i][x] * wx[j][y];
				}
			// For pixel (0, 0) the sum is 0.5 * 1.5 + 0.5 * 6 + 0.25 * 7.5 = 5.625 and the weights
			// add up to 2.25, which gives 2.5.
			EXPECT_NEAR(dst.getPixel(i, j)[0], sum / weights, 1e-5) << i << "," << j;
		}
}

TEST(ImageResizeTest, EnlargingRepeatsTheLastPixelAndTruncates)
{
	RefCountedPtr<ImageMapFloat> f =
	    makeMap<ImageMapFloat>(2, 1, 1, [](size_t x, size_t, size_t) { return 10 + 10 * x; });
	const RefCountedPtr<ImageMapFloat> fr_ref = as<ImageMapFloat>(f->resizeMidQuality(4, 1, nullptr));
	const ImageMapFloat& fr = *fr_ref;
	// The centres are 0, 0.5, 1 and 1.5. The last one sees only column 1 with weight 0.5, and
	// normalising turns that back into the full 20. The parentheses around the vector stop the
	// macro from splitting it at the commas.
	EXPECT_EQ(std::vector<float>(fr.data.begin(), fr.data.end()), (std::vector<float>{10, 15, 20, 20}));

	// 127.5 is stored as 127: truncation, not rounding.
	RefCountedPtr<ImageMapUInt8> u =
	    makeMap<ImageMapUInt8>(2, 1, 2, [](size_t x, size_t, size_t c) { return 127 + x + 100 * c; });
	const RefCountedPtr<ImageMapUInt8> ur_ref = as<ImageMapUInt8>(u->resizeMidQuality(4, 1, nullptr));
	const ImageMapUInt8& ur = *ur_ref;
	// Channel 0 comes to 127, 127.5, 128, 128 and channel 1 to 227, 227.5, 228, 228 before
	// storing, so truncation shows in the second pixel of both.
	EXPECT_EQ(std::vector<int>(ur.data.begin(), ur.data.end()),
	          (std::vector<int>{127, 227, 127, 227, 128, 228, 128, 228}));
}

TEST(ImageResizeTest, SpectralMapsResizeAndOtherWideMapsAreRefused)
{
	RefCountedPtr<ImageMapFloat> spectral = makeRandomMap<ImageMapFloat>(9, 7, 5, 11);
	spectral->channel_names = {"wavelength400", "wavelength450", "wavelength500", "wavelength550", "wavelength600"};
	quelm::TaskManager manager(3);
	const RefCountedPtr<ImageMapFloat> r_ref = as<ImageMapFloat>(spectral->resizeMidQuality(4, 3, &manager));
	const ImageMapFloat& r = *r_ref;
	EXPECT_EQ(r.num_channels, 5u);
	EXPECT_EQ(r.channel_names, spectral->channel_names);
	const std::vector<double> ref = referenceResizeMidQuality(*spectral, 4, 3);
	// The tolerance is relative, with a small absolute part for values close to 0.
	for(size_t i = 0; i < ref.size(); ++i)
		EXPECT_NEAR(r.data[i], ref[i], 1e-5 * std::fabs(ref[i]) + 1e-7) << i;

	// Same size and seed as the spectral map, so the missing channel names are the only difference
	// that can cause the refusal.
	RefCountedPtr<ImageMapFloat> unnamed = makeRandomMap<ImageMapFloat>(9, 7, 5, 11);
	EXPECT_EQ(messageOf([&] { unnamed->resizeMidQuality(4, 3, &manager); }), "Invalid num channels for resizing: 5");
	RefCountedPtr<ImageMapUInt8> named = makeRandomMap<ImageMapUInt8>(3, 3, 6, 1);
	// Wavelength names on some channels are not enough. The component type is not what is refused
	// here: 8-bit maps with 5 or 6 channels all named as wavelengths are resized in
	// SameBitsWithAndWithoutATaskManager.
	named->channel_names = {"R", "G", "B", "A", "wavelength1", "wavelength2"};
	EXPECT_EQ(messageOf([&] { named->resizeMidQuality(2, 2, nullptr); }), "Invalid num channels for resizing: 6");
}

TEST(ImageResizeTest, InvalidSizesThrow)
{
	RefCountedPtr<ImageMapUInt8> map = makeRandomMap<ImageMapUInt8>(8, 8, 3, 2);
	struct Case
	{
		int w, h;
		const char* message;
	};
	const Case cases[] = {{0, 5, "Invalid size for resizing: 0 x 5"},
	                      {5, 0, "Invalid size for resizing: 5 x 0"},
	                      {-3, -7, "Invalid size for resizing: -3 x -7"}};
	for(const Case& c : cases)
		EXPECT_EQ(messageOf([&] { map->resizeMidQuality(c.w, c.h, nullptr); }), c.message);
	// The flag starts as the opposite of what the call must store, so a call that threw without
	// setting it would be noticed.
	bool linear = true;
	EXPECT_EQ(messageOf([&] { map->resizeToFloatMap(0, linear); }), "Invalid size for resizing: 0 x 0");
	EXPECT_FALSE(linear); // set before anything else
	RefCountedPtr<ImageMapHalf> half_map = makeRandomMap<ImageMapHalf>(8, 8, 3, 2);
	linear = false;
	EXPECT_EQ(messageOf([&] { half_map->resizeToFloatMap(-2, linear); }), "Invalid size for resizing: -2 x -2");
	EXPECT_TRUE(linear);
}

TEST(ImageResizeTest, RowBands)
{
	struct Case
	{
		size_t rows, runners;
		std::vector<size_t> band_rows;
	};
	// The sizes fit a band height of rows / (runners + 1), rounded up: 10 rows and 3 runners give
	// 10 / 4, so 3 rows per band and 1 left for the last. No band may be empty, so 2 rows with 3
	// runners make just two bands.
	const Case cases[] = {{10, 3, {3, 3, 3, 1}},
	                      {2, 3, {1, 1}},
	                      {1, 7, {1}},
	                      {5, 0, {5}},
	                      {5, 3, {2, 2, 1}}, // 4 bands of 2 rows would leave the last one empty
	                      {16, 7, {2, 2, 2, 2, 2, 2, 2, 2}},
	                      {0, 3, {}}};
	for(const Case& c : cases)
	{
		const std::vector<RowBands::Band> bands = RowBands::split(c.rows, c.runners);
		std::vector<size_t> sizes;
		size_t next = 0;
		for(const RowBands::Band& b : bands)
		{
			// Each band must begin where the one before ended, which rules out gaps and overlaps;
			// together with the sizes this fixes the whole split.
			EXPECT_EQ(b.start_row, next);
			next = b.end_row;
			sizes.push_back(b.end_row - b.start_row);
		}
		EXPECT_EQ(sizes, c.band_rows) << c.rows << " rows, " << c.runners << " runners";
	}
}

// Holds nothing; it only carries the map type into the typed tests.
template <class MapT> class ImageResizeTypedTest : public ::testing::Test
{
};
using MapTypes = ::testing::Types<ImageMapUInt8, ImageMapUInt16, ImageMapHalf, ImageMapFloat>;
TYPED_TEST_SUITE(ImageResizeTypedTest, MapTypes);

TYPED_TEST(ImageResizeTypedTest, SameBitsWithAndWithoutATaskManager)
{
	// A manager without threads must work as well, and give what a null manager gives.
	quelm::TaskManager none(0);
	quelm::TaskManager three(3);
	quelm::TaskManager seven(7);
	struct Size
	{
		size_t sw, sh;
		int dw, dh;
	};
	// Shrinking, enlarging, shrinking in width while enlarging in height, and an unchanged size.
	const Size sizes[] = {{37, 29, 11, 7}, {5, 4, 13, 9}, {64, 3, 10, 10}, {16, 16, 16, 16}};
	for(size_t n = 1; n <= 6; ++n)
		for(const Size& s : sizes)
		{
			RefCountedPtr<TypeParam> src = makeRandomMap<TypeParam>(s.sw, s.sh, n, 100 + n);
			// Maps with more than 4 channels are refused unless their channels are named as
			// wavelengths.
			if(n > 4) src->channel_names.assign(n, "wavelength");
			const RefCountedPtr<TypeParam> plain_ref = as<TypeParam>(src->resizeMidQuality(s.dw, s.dh, nullptr));
			const TypeParam& plain = *plain_ref;
			for(quelm::TaskManager* m : {&none, &three, &seven})
			{
				RefCountedPtr<Map2D> r = src->resizeMidQuality(s.dw, s.dh, m);
				EXPECT_TRUE(sameBits(plain, *as<TypeParam>(r)))
				    << "n=" << n << " " << s.sw << "x" << s.sh << " runners=" << m->getNumThreads();
			}
		}
}

TYPED_TEST(ImageResizeTypedTest, MatchesTheFilterFormula)
{
	quelm::TaskManager manager(3);
	struct Size
	{
		size_t sw, sh;
		int dw, dh;
	};
	const Size sizes[] = {{61, 47, 17, 13}, {20, 20, 33, 29}, {128, 96, 8, 8}, {7, 50, 3, 11}};
	size_t mismatches = 0, total = 0;
	for(const Size& s : sizes)
	{
		RefCountedPtr<TypeParam> src = makeRandomMap<TypeParam>(s.sw, s.sh, 4, s.sw * 131 + s.sh);
		const RefCountedPtr<TypeParam> dst_ref = as<TypeParam>(src->resizeMidQuality(s.dw, s.dh, &manager));
		const TypeParam& dst = *dst_ref;
		const std::vector<double> ref = referenceResizeMidQuality(*src, (size_t)s.dw, (size_t)s.dh);
		ASSERT_EQ(dst.data.size(), ref.size());
		for(size_t i = 0; i < ref.size(); ++i)
		{
			const double got = (double)TypeParam::ValueTraits::unscaled(dst.data[i]);
			if(TypeParam::ValueTraits::values_normalised)
			{
				// Within one level, and different from the truncated exact value only where that
				// value lies at a truncation boundary.
				const double expected = std::trunc(ref[i]);
				// The filter sums in float may land just across an integer from the double result:
				// 127.0001 against 126.9999 is stored as 127 instead of 126. One level is
				// therefore allowed, and the check below demands that the exact value really lies
				// at such a boundary.
				ASSERT_LE(std::fabs(got - expected), 1.0) << i;
				if(got != expected)
				{
					++mismatches;
					// Float sums carry a relative error of a few 1e-7 of the largest level.
					const double boundary = 1e-6 * image_test::randomRange<TypeParam>() + 1e-3;
					EXPECT_LT(std::fabs(ref[i] - std::round(ref[i])), boundary)
					    << i << ": " << ref[i] << " stored as " << got;
				}
			}
			else
			{
				// Half maps also round the result to 11 significant bits.
				const double tolerance = sizeof(typename TypeParam::Value) == 2 ? 1.0 / 1024 : 1e-5;
				// A 2-byte component means half here, since 16-bit integer maps took the branch
				// above.
				ASSERT_NEAR(got, ref[i], tolerance * std::fabs(ref[i]) + 1e-7) << i;
			}
			++total;
		}
	}
	// The four sizes give 5100 values, so at most 50 may differ from the truncated reference. For
	// the floating-point maps the count stays 0.
	EXPECT_LT(mismatches * 100, total) << mismatches << " of " << total;
}

// Without source pixels no window has any weight, and the output must be 0 rather than the result
// of 0 / 0.
TYPED_TEST(ImageResizeTypedTest, EmptySourceGivesZeros)
{
	for(const auto& [w, h] : std::vector<std::pair<size_t, size_t>>{{0, 4}, {4, 0}, {0, 0}})
	{
		RefCountedPtr<TypeParam> src = new TypeParam(w, h, 3);
		const RefCountedPtr<TypeParam> dst_ref = as<TypeParam>(src->resizeMidQuality(3, 2, nullptr));
		const TypeParam& dst = *dst_ref;
		ASSERT_EQ(dst.data.size(), 18u);
		for(size_t i = 0; i < dst.data.size(); ++i)
			EXPECT_EQ((float)dst.data[i], 0.0f);
		bool linear;
		const RefCountedPtr<ImageMapFloat> f_ref = as<ImageMapFloat>(src->resizeToFloatMap(5, linear));
		const ImageMapFloat& f = *f_ref;
		for(size_t i = 0; i < f.data.size(); ++i)
			EXPECT_EQ(f.data[i], 0.0f);
	}
}

TYPED_TEST(ImageResizeTypedTest, ResizeToFloatMapMatchesTheFilterFormula)
{
	const bool integer = TypeParam::ValueTraits::values_normalised;
	struct Case
	{
		size_t sw, sh, n;
		int target;
		size_t dw, dh, dn;
	};
	// The longer side gets the target and the other follows in proportion, rounded down: 61 x 47
	// to 20 gives 47 * 20 / 61 = 15.4, so 15. Of 3 or 4 channels the first 3 remain, of 1 or 2 the
	// first only.
	const Case cases[] = {
	    {61, 47, 4, 20, 20, 15, 3}, {47, 61, 3, 20, 15, 20, 3}, {30, 30, 2, 7, 7, 7, 1},
	    {10, 5, 1, 40, 40, 20, 1},  {2, 10, 3, 9, 1, 9, 3}, // rows 6 to 8 lie beyond the source: 0
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh));
		RefCountedPtr<TypeParam> src = makeRandomMap<TypeParam>(c.sw, c.sh, c.n, c.sw + 7 * c.sh);
		// Starts as the opposite of the expected answer, which is true for the floating-point
		// types only.
		bool linear = integer;
		const RefCountedPtr<ImageMapFloat> dst_ref = as<ImageMapFloat>(src->resizeToFloatMap(c.target, linear));
		const ImageMapFloat& dst = *dst_ref;
		EXPECT_EQ(linear, !integer);
		ASSERT_EQ(dst.width, c.dw);
		ASSERT_EQ(dst.height, c.dh);
		ASSERT_EQ(dst.num_channels, c.dn);
		// One factor, taken from the widths, serves both axes. Rounding the shorter side down can
		// make it too large for the rows: 2 x 10 becomes 1 x 9 with factor 2, where the heights
		// alone would give 1.11.
		const double s = (double)c.sw / (double)c.dw;
		const double scale = TypeParam::ValueTraits::scale;
		const std::vector<double> ref =
		    referenceTentResize([&](size_t x, size_t y, size_t ch)
		                        { return (double)TypeParam::ValueTraits::unscaled(src->getPixel(x, y)[ch]); },
		                        c.sw, c.sh, c.dn, c.dw, c.dh, s, s);
		for(size_t i = 0; i < ref.size(); ++i)
			ASSERT_NEAR(dst.data[i], ref[i] * scale, 1e-5 * std::fabs(ref[i] * scale) + 1e-7) << i;
		// Row 6 is centred on 12 with radius 2, so its window would start at row 11 of a source
		// with 10 rows. Row 5, centred on 10, still reaches row 9. The zeros must be exact, not
		// merely within the tolerance above.
		if(c.sw == 2)
		{
			for(size_t i = 6 * 3; i < ref.size(); ++i)
				EXPECT_EQ(dst.data[i], 0.0f) << i;
		}
	}
}

TEST(ImageResizeTest, ResizeToFloatMapSizes)
{
	bool linear = true;
	const RefCountedPtr<ImageMapFloat> thin_ref =
	    as<ImageMapFloat>(makeRandomMap<ImageMapUInt8>(1, 1000, 1, 3)->resizeToFloatMap(100, linear));
	const ImageMapFloat& thin = *thin_ref;
	EXPECT_FALSE(linear);
	// 1 * 100 / 1000 rounds down to 0, and an empty map comes back instead of an exception.
	EXPECT_EQ(thin.width, 0u);
	EXPECT_EQ(thin.height, 100u);

	const RefCountedPtr<ImageMapFloat> rgba_ref =
	    as<ImageMapFloat>(makeRandomMap<ImageMapUInt8>(300, 200, 4, 4)->resizeToFloatMap(150, linear));
	const ImageMapFloat& rgba = *rgba_ref;
	EXPECT_EQ(rgba.width, 150u);
	EXPECT_EQ(rgba.height, 100u);
	EXPECT_EQ(rgba.num_channels, 3u);
	for(float v : rgba.data)
	{
		// Integer components are scaled to 0 to 1, and a weighted mean cannot leave the range of
		// its inputs.
		ASSERT_GE(v, 0.0f);
		ASSERT_LE(v, 1.0f);
	}
	const RefCountedPtr<ImageMapFloat> square_ref =
	    as<ImageMapFloat>(makeRandomMap<ImageMapHalf>(33, 33, 2, 5)->resizeToFloatMap(8, linear));
	const ImageMapFloat& square = *square_ref;
	// The previous call left the flag false, so the half map must have set it.
	EXPECT_TRUE(linear);
	EXPECT_EQ(square.width, 8u);
	EXPECT_EQ(square.height, 8u);
	EXPECT_EQ(square.num_channels, 1u);
}

} // namespace
