/*
 * Smooths one float channel with a bell-shaped kernel, weighting neighbours first along rows and
 * then along columns, which gives the two-dimensional blur for the cost of two one-dimensional
 * ones. gaussianBlurFloatMap builds the kernel, has the X tasks fill a one-channel temporary map
 * from src, then has the Y tasks turn that map into dst. The tasks share one BlurClosure, which
 * they only read, and each writes just the rows from its start_row up to its end_row. The Y pass
 * must not start before the X pass has ended, because its taps reach into rows of other bands.
 */
#include "graphics/image/GaussianBlur.h"

#include "foundation/StringUtils.h"
#include "foundation/Task.h"
#include "foundation/TaskManager.h"
#include "graphics/image/RowBands.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace
{

// Four lanes of independent sums: lane i only ever holds the sum for its own output, so the
// vector loops add exactly the terms, in exactly the order, of the plain loop.
typedef float Vec4 __attribute__((vector_size(16)));
constexpr size_t block = 16; // outputs per vector block, in four Vec4 accumulators

inline Vec4 load4(const float* p)
{
	Vec4 v;
	std::memcpy(&v, p, sizeof(v));
	return v;
}
inline void store4(float* p, Vec4 v)
{
	std::memcpy(p, &v, sizeof(v));
}

// Shared input of the tasks of both passes. It owns nothing, so the maps and the kernel weights
// must outlive the passes.
struct BlurClosure
{
	const ImageMapFloat* src;
	ImageMapFloat* temp;
	ImageMapFloat* dst;
	const float* kernel;
	int radius;
};

class XBlurTask : public quelm::Task
{
public:
	XBlurTask(const BlurClosure* closure_, int32_t start_row_, int32_t end_row_)
	    : closure(closure_), start_row(start_row_), end_row(end_row_)
	{
	}

	void run(size_t /*thread_index*/) override
	{
		const ImageMapFloat& src = *closure->src;
		const float* const k = closure->kernel;
		const int r = closure->radius;
		const int taps = 2 * r + 1;
		const int w = (int)src.width;
		const size_t n = src.num_channels;
		for(int y = start_row; y < end_row; ++y)
		{
			// src rows hold n interleaved floats per pixel, but temp has a single channel, so its
			// rows are just src.width floats long.
			const float* const row = src.data.data() + (size_t)y * src.width * n;
			float* const out = closure->temp->data.data() + (size_t)y * src.width;

			auto wrappedSum = [&](int x)
			{
				float sum = 0;
				for(int t = 0; t < taps; ++t)
				{
					// The radius never exceeds w, so one addition or subtraction of w is enough to
					// bring a tap back into the row. With w = 10, r = 3 and x = 1, tap 0 falls on
					// -2 and reads column 8.
					int u = x - r + t;
					if(u < 0)
						u += w;
					else if(u >= w)
						u -= w;
					sum += k[t] * row[(size_t)u * n];
				}
				return sum;
			};

			// Outputs whose taps all lie inside the row: x - r >= 0 and x + r < w.
			const int inner_begin = std::min(r, w);
			// max stops the range from running backwards when the kernel nearly spans the row.
			// With w = 5 and r = 4 both bounds are 4, so columns 0 to 3 and then column 4 all take
			// the wrapping path.
			const int inner_end = std::max(inner_begin, w - r);
			int x = 0;
			for(; x < inner_begin; ++x)
				out[x] = wrappedSum(x);
			// The vector loads take four neighbouring floats, which are neighbouring pixels only
			// when there is one channel.
			if(n == 1)
			{
				// The furthest float loaded is at x + 15 + r, which is below w because x + 16 <= w
				// - r. Columns that do not fill a block go to the plain loop below.
				for(; x + (int)block <= inner_end; x += (int)block)
				{
					Vec4 a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
					const float* p = row + (x - r);
					for(int t = 0; t < taps; ++t)
					{
						const Vec4 kt = {k[t], k[t], k[t], k[t]};
						a0 += kt * load4(p + t);
						a1 += kt * load4(p + t + 4);
						a2 += kt * load4(p + t + 8);
						a3 += kt * load4(p + t + 12);
					}
					store4(out + x, a0);
					store4(out + x + 4, a1);
					store4(out + x + 8, a2);
					store4(out + x + 12, a3);
				}
			}
			for(; x < inner_end; ++x)
			{
				const float* p = row + (size_t)(x - r) * n;
				float sum = 0;
				for(int t = 0; t < taps; ++t)
					sum += k[t] * p[(size_t)t * n];
				out[x] = sum;
			}
			for(; x < w; ++x)
				out[x] = wrappedSum(x);
		}
	}

private:
	const BlurClosure* closure;
	int32_t start_row;
	int32_t end_row;
};

class YBlurTask : public quelm::Task
{
public:
	YBlurTask(const BlurClosure* closure_, int32_t start_row_, int32_t end_row_)
	    : closure(closure_), start_row(start_row_), end_row(end_row_)
	{
	}

	void run(size_t /*thread_index*/) override
	{
		const ImageMapFloat& temp = *closure->temp;
		ImageMapFloat& dst = *closure->dst;
		const float* const k = closure->kernel;
		const int r = closure->radius;
		const int taps = 2 * r + 1;
		const int h = (int)temp.height;
		const size_t w = temp.width;
		const size_t dst_n = dst.num_channels;
		// One row start per tap, refilled for each output row, so wrapping is settled once per row
		// and the pixel loops need no test.
		std::vector<const float*> rows((size_t)taps);
		for(int y = start_row; y < end_row; ++y)
		{
			for(int t = 0; t < taps; ++t)
			{
				// The same single-step wrap as in the horizontal pass: with h = 4, r = 1 and y =
				// 3, the last tap falls on row 4 and reads row 0.
				int v = y - r + t;
				if(v < 0)
					v += h;
				else if(v >= h)
					v -= h;
				rows[(size_t)t] = temp.data.data() + (size_t)v * w;
			}
			// The stride comes from dst, which may be wider than temp and have more channels.
			float* const out = dst.data.data() + (size_t)y * dst.width * dst_n;

			size_t x = 0;
			for(; x + block <= w; x += block)
			{
				Vec4 a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
				for(int t = 0; t < taps; ++t)
				{
					const Vec4 kt = {k[t], k[t], k[t], k[t]};
					const float* p = rows[(size_t)t] + x;
					a0 += kt * load4(p);
					a1 += kt * load4(p + 4);
					a2 += kt * load4(p + 8);
					a3 += kt * load4(p + 12);
				}
				if(dst_n == 1)
				{
					store4(out + x, a0);
					store4(out + x + 4, a1);
					store4(out + x + 8, a2);
					store4(out + x + 12, a3);
				}
				else
				{
					// With several channels the outputs are dst_n floats apart, so lanes are
					// stored one by one and the other channels stay untouched.
					const Vec4 acc[4] = {a0, a1, a2, a3};
					for(size_t i = 0; i < block; ++i)
						out[(x + i) * dst_n] = acc[i / 4][i % 4];
				}
			}
			for(; x < w; ++x)
			{
				float sum = 0;
				for(int t = 0; t < taps; ++t)
					sum += k[t] * rows[(size_t)t][x];
				out[x * dst_n] = sum;
			}
		}
	}

private:
	const BlurClosure* closure;
	int32_t start_row;
	int32_t end_row;
};

// Runs one task per band and waits for them all. The tasks keep the address of closure, so it must
// stay alive until runAsGroup returns.
template <class BlurTask> void runPass(const BlurClosure& closure, size_t num_rows, quelm::TaskManager& task_manager)
{
	std::vector<RefCountedPtr<quelm::Task>> tasks;
	for(const RowBands::Band& band : RowBands::split(num_rows, task_manager.getNumThreads()))
		tasks.push_back(new BlurTask(&closure, (int32_t)band.start_row, (int32_t)band.end_row));
	RowBands::runAsGroup(task_manager, tasks);
}

} // namespace

GaussianBlurKernel makeGaussianBlurKernel(float sigma, size_t width, size_t height)
{
	const double s = sigma;
	// Solves exp(-r * r / (2 * s * s)) / (s * sqrt(2 * pi)) = 1e-5 for r; the constant is sqrt(2 *
	// pi) * 1e-5. For sigma 1 this gives about 4.6, truncated to radius 4 and so 9 taps.
	const double raw_radius = std::sqrt(-2.0 * s * s * std::log(s * 2.5066282113082444e-5));
	GaussianBlurKernel kernel;
	// For a sigma above roughly 39900 the logarithm turns positive and the root is NaN. Writing
	// the test as a negation sends that case here too.
	if(!(raw_radius >= 1.0)) // also NaN
		kernel.radius = 1;
	else
	{
		const size_t min_side = std::min(width, height);
		const double max_radius = min_side == 0 ? 0.0 : (double)(min_side - 1);
		// raw_radius is finite here and far below 2^31 (its largest value is about 24200).
		kernel.radius = (int)std::min(std::trunc(raw_radius), max_radius);
	}

	const int r = kernel.radius;
	const double inv_sigma = 1.0 / s;
	kernel.weights.resize((size_t)(2 * r + 1));
	for(int i = 0; i <= 2 * r; ++i)
	{
		const float x = (float)(i - r);
		float w = (float)(inv_sigma * 0.3989422804014327 * std::exp(inv_sigma * inv_sigma * x * (-0.5 * x)));
		if(w < 1e-12f) w = 0;
		kernel.weights[(size_t)i] = w;
	}

	// The sum over all pairs is the square of the plain sum, so the root of its inverse scales the
	// one-dimensional weights to sum to 1. If they summed to 0.5, sum_2d would be 0.25 and the
	// factor 2.
	float sum_2d = 0;
	for(float a : kernel.weights)
		for(float b : kernel.weights)
			sum_2d += a * b;
	const double normalise = std::sqrt(1.0 / (double)sum_2d);
	for(float& w : kernel.weights)
		w = (float)(w * normalise);
	return kernel;
}

void gaussianBlurFloatMap(const ImageMapFloat& src, ImageMapFloat& dst, float sigma, quelm::TaskManager& task_manager)
{
	runtimeCheck(dst.width >= src.width && dst.height >= src.height);
	if(src.width == 0 || src.height == 0) return;
	// Row and column indices are 32-bit in the passes.
	runtimeCheck(src.width <= (size_t)INT32_MAX && src.height <= (size_t)INT32_MAX);

	const GaussianBlurKernel kernel = makeGaussianBlurKernel(sigma, src.width, src.height);
	// The first pass writes only here, so src is no longer read once the second pass starts to
	// write dst.
	ImageMapFloat temp(src.width, src.height, 1);
	const BlurClosure closure{&src, &temp, &dst, kernel.weights.data(), kernel.radius};

	// Each pass's group returns only when all its bands are done, so the vertical pass sees the
	// whole temporary map.
	runPass<XBlurTask>(closure, src.height, task_manager);
	runPass<YBlurTask>(closure, src.height, task_manager);
}
