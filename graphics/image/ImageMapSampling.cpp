// Sampling of image maps at continuous texture coordinates. A pixel's value sits at its integer
// position (no half-pixel offset), except in sampleChannelWithGradient.
#include "graphics/image/ImageMap.h"

#include <algorithm>
#include <cmath>

namespace
{

inline float fract(float a)
{
	return a - std::floor(a);
}

// frac(coord) * size. A NaN or infinite coordinate gives NaN here; it reads index 0, so that no
// conversion to an index sees NaN and no tap leaves the map.
inline float pixelPosition(float coord, size_t size)
{
	const float p = fract(coord) * (float)size;
	return p >= 0 ? p : 0.0f;
}

struct BilinearAxis
{
	size_t i0, i1; // the tap at or before the position, and the one after it
	float f;       // the weight of i1
};

// p >= 0 and at most about size (frac may round up to 1).
inline BilinearAxis bilinearAxis(float p, size_t size, bool tile)
{
	// Above 2^24 the size as float may round up past the size itself.
	const size_t g = std::min(size, (size_t)p);
	BilinearAxis a;
	a.i0 = std::min(size - 1, g);
	a.i1 = tile ? (g + 1 < size ? g + 1 : 0) : std::min(size - 1, g + 1);
	a.f = p - (float)a.i0;
	return a;
}

struct BicubicAxis
{
	size_t i[4];
	float f; // distance from the position back to its whole part
};

inline BicubicAxis bicubicAxis(float p, size_t size, bool tile)
{
	const size_t g = std::min(size, (size_t)p);
	BicubicAxis a;
	if(tile)
	{
		a.i[0] = g > 0 ? g - 1 : size - 1;
		a.i[1] = std::min(size - 1, g);
		a.i[2] = g + 1 < size ? g + 1 : 0;
		a.i[3] = (g + 2) % size;
	}
	else
	{
		a.i[0] = g > 0 ? g - 1 : 0;
		a.i[1] = std::min(size - 1, g);
		a.i[2] = std::min(size - 1, g + 1);
		a.i[3] = std::min(size - 1, g + 2);
	}
	a.f = p - (float)g;
	return a;
}

// Mitchell-Netravali cubic with B = 1/2, C = 1/4.
inline float mitchellNetravali(float d)
{
	const float d2 = d * d;
	const float d3 = d2 * d;
	if(d < 1) return d3 - 1.75f * d2 + 0.8333334f;
	if(d < 2) return -d3 / 3.0f + 1.75f * d2 - 3.0f * d + 1.6666667f;
	return 0;
}

} // namespace

template <class V, class Traits> Colour4f ImageMap<V, Traits>::sampleColour(float u, float v, bool wrap) const
{
	const BilinearAxis ax = bilinearAxis(pixelPosition(u, width), width, wrap);
	const BilinearAxis ay = bilinearAxis(pixelPosition(-v, height), height, wrap);
	const float w00 = (1 - ax.f) * (1 - ay.f);
	const float w10 = ax.f * (1 - ay.f);
	const float w01 = (1 - ax.f) * ay.f;
	const float w11 = ax.f * ay.f;
	const V* p00 = getPixel(ax.i0, ay.i0);
	const V* p10 = getPixel(ax.i1, ay.i0);
	const V* p01 = getPixel(ax.i0, ay.i1);
	const V* p11 = getPixel(ax.i1, ay.i1);
	auto channel = [&](size_t c)
	{
		const float sum = Traits::unscaled(p00[c]) * w00 + Traits::unscaled(p10[c]) * w10 +
		                  Traits::unscaled(p01[c]) * w01 + Traits::unscaled(p11[c]) * w11;
		return sum * Traits::scale;
	};
	if(num_channels > 2) return Colour4f(channel(0), channel(1), channel(2), 0);
	return Colour4f(channel(0));
}

template <class V, class Traits>
float ImageMap<V, Traits>::sampleChannelBilinear(float u, float v, size_t channel) const
{
	const BilinearAxis ax = bilinearAxis(pixelPosition(u, width), width, /*tile=*/true);
	const BilinearAxis ay = bilinearAxis(pixelPosition(-v, height), height, /*tile=*/true);
	const float sum = Traits::unscaled(getPixel(ax.i0, ay.i0)[channel]) * ((1 - ax.f) * (1 - ay.f)) +
	                  Traits::unscaled(getPixel(ax.i1, ay.i0)[channel]) * (ax.f * (1 - ay.f)) +
	                  Traits::unscaled(getPixel(ax.i0, ay.i1)[channel]) * ((1 - ax.f) * ay.f) +
	                  Traits::unscaled(getPixel(ax.i1, ay.i1)[channel]) * (ax.f * ay.f);
	return sum * Traits::scale;
}

template <class V, class Traits>
float ImageMap<V, Traits>::sampleChannelBicubic(float u, float v, size_t channel, bool wrap) const
{
	const BicubicAxis ax = bicubicAxis(pixelPosition(u, width), width, wrap);
	const BicubicAxis ay = bicubicAxis(pixelPosition(-v, height), height, wrap);
	// The kernel is radial: each tap's weight depends on its Euclidean distance.
	const float dx[4] = {ax.f + 1, ax.f, ax.f - 1, ax.f - 2};
	const float dy[4] = {ay.f + 1, ay.f, ay.f - 1, ay.f - 2};
	float sum = 0;
	float weight_sum = 0;
	for(int j = 0; j < 4; ++j)
		for(int i = 0; i < 4; ++i)
		{
			const float w = mitchellNetravali(std::sqrt(dx[i] * dx[i] + dy[j] * dy[j]));
			weight_sum += w;
			sum += w * Traits::unscaled(getPixel(ax.i[i], ay.i[j])[channel]);
		}
	return sum / weight_sum * Traits::scale;
}

template <class V, class Traits>
float ImageMap<V, Traits>::sampleChannelWithGradient(float u, float v, float& d_du_out, float& d_dv_out) const
{
	// Pixel centres at half-texel offsets here.
	const float px = pixelPosition(u - half_texel_u, width);
	const float py = pixelPosition(-v - half_texel_v, height);
	const size_t x0 = std::min(width - 1, (size_t)px);
	const float tx = px - (float)x0;
	const size_t x1 = x0 + 1 == width ? 0 : x0 + 1;
	const size_t x2 = x1 + 1 == width ? 0 : x1 + 1;
	const size_t y0 = std::min(height - 1, (size_t)py);
	const float ty = py - (float)y0;
	const size_t y1 = y0 + 1 == height ? 0 : y0 + 1;
	const size_t y2 = y1 + 1 == height ? 0 : y1 + 1;

	const float a = tx + 0.5f;
	const bool right = a >= 1;
	const size_t ca = right ? x1 : x0;
	const size_t cb = right ? x2 : x1;
	const float alpha = right ? a - 1 : a;
	const float b = ty + 0.5f;
	const bool lower = b >= 1;
	const size_t ra = lower ? y1 : y0;
	const size_t rb = lower ? y2 : y1;
	const float beta = lower ? b - 1 : b;

	auto val = [&](size_t x, size_t y) { return Traits::toFloat(getPixel(x, y)[0]); };

	const float value = (1 - alpha) * (1 - beta) * val(ca, ra) + alpha * (1 - beta) * val(cb, ra) +
	                    (1 - alpha) * beta * val(ca, rb) + alpha * beta * val(cb, rb);

	// Derivatives of the quadratic B-spline through three columns (rows).
	auto dx = [&](size_t y) { return -(1 - tx) * val(x0, y) + (1 - 2 * tx) * val(x1, y) + tx * val(x2, y); };
	auto dy = [&](size_t x) { return -(1 - ty) * val(x, y0) + (1 - 2 * ty) * val(x, y1) + ty * val(x, y2); };
	d_du_out = (float)width * ((1 - beta) * dx(ra) + beta * dx(rb));
	// Rows run downwards, v upwards.
	d_dv_out = -(float)height * ((1 - alpha) * dy(ca) + alpha * dy(cb));
	return value;
}

#define INSTANTIATE_SAMPLING(V, Traits)                                                                                \
	template Colour4f ImageMap<V, Traits>::sampleColour(float, float, bool) const;                                     \
	template float ImageMap<V, Traits>::sampleChannelBilinear(float, float, size_t) const;                             \
	template float ImageMap<V, Traits>::sampleChannelBicubic(float, float, size_t, bool) const;                        \
	template float ImageMap<V, Traits>::sampleChannelWithGradient(float, float, float&, float&) const;

INSTANTIATE_SAMPLING(unsigned char, UInt8ComponentValueTraits)
INSTANTIATE_SAMPLING(unsigned short, UInt16ComponentValueTraits)
INSTANTIATE_SAMPLING(half, HalfComponentValueTraits)
INSTANTIATE_SAMPLING(float, FloatComponentValueTraits)
