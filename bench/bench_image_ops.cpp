// Image resizing and blurring against libvips and stb_image_resize: 4096 x 4096 RGBA 8-bit maps
// reduced to 1024 x 1024 and 64 x 64, on one thread and on 7 runners plus the caller, and the blur
// of a 1024 x 1024 float map at sigma 10.24. The time_per_tap counters of the blurs divide the time
// by the multiply-adds of both passes (pixels x taps x 2).
#include "foundation/TaskManager.h"
#include "graphics/image/GaussianBlur.h"
#include "graphics/image/ImageMap.h"

#include <benchmark/benchmark.h>
#include <stb_image_resize.h>
#include <vips/vips.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace
{

constexpr int source_size = 4096;
constexpr int blur_size = 1024;
constexpr float blur_sigma = 10.24f;
// Amplitude at which vips cuts the Gaussian off; a smaller value gives a longer mask. At sigma
// 10.24 the curve is about 0.00102 at distance 38 and 0.00071 at 39, so the mask reaches about 38
// pixels to either side.
constexpr double vips_min_ampl = 0.001;

// Made on first use and kept until exit. vips images refer to these pixels without copying them,
// so the map has to outlive them.
const RefCountedPtr<ImageMapUInt8>& sourceRGBA()
{
	static const RefCountedPtr<ImageMapUInt8> map = []
	{
		RefCountedPtr<ImageMapUInt8> m = new ImageMapUInt8(source_size, source_size, 4);
		uint32_t state = 12345;
		for(size_t i = 0; i < m->data.size(); ++i)
		{
			state = state * 1664525u + 1013904223u;
			// Takes the top byte because the low bits of such a generator repeat after short
			// periods.
			m->data[i] = (unsigned char)(state >> 24);
		}
		return m;
	}();
	return map;
}

const RefCountedPtr<ImageMapFloat>& blurSource()
{
	static const RefCountedPtr<ImageMapFloat> map = []
	{
		RefCountedPtr<ImageMapFloat> m = new ImageMapFloat(blur_size, blur_size, 1);
		uint32_t state = 777;
		for(size_t i = 0; i < m->data.size(); ++i)
		{
			state = state * 1664525u + 1013904223u;
			// Scales a 24-bit integer by 2^-24, giving values from 0 up to but not including 1. A
			// float holds 24 significant bits, so no value is rounded up to 1.
			m->data[i] = (float)(state >> 8) * (1.0f / 16777216.0f);
		}
		return m;
	}();
	return map;
}

// The library starts once per process, while the thread count is set on each call, so a benchmark
// gets its own concurrency whatever ran before it.
void initVips(int concurrency)
{
	static const bool started = []
	{
		if(VIPS_INIT("bench_image_ops")) std::abort();
		vips_cache_set_max(0); // every iteration computes
		return true;
	}();
	(void)started;
	vips_concurrency_set(concurrency);
}

// Runs a vips operation on in and writes the result to memory, which makes vips compute it.
template <class Op> void runVips(VipsImage* in, Op op)
{
	VipsImage* out = nullptr;
	// The operation returns 0 on success and leaves a new reference in out, which is released
	// below.
	if(op(in, &out) != 0) std::abort();
	size_t size = 0;
	void* mem = vips_image_write_to_memory(out, &size);
	if(mem == nullptr) std::abort();
	benchmark::DoNotOptimize(mem);
	// The pixels come from GLib's allocator, so they go back through g_free. Releasing both here
	// keeps memory from growing with the iterations.
	g_free(mem);
	g_object_unref(out);
}

void BM_ResizeMidQuality(benchmark::State& state)
{
	const int target = (int)state.range(0);
	const int runners = (int)state.range(1);
	// Stays null for 0 runners, and the resize then gets no task manager. It is created outside
	// the loop, so starting threads isn't timed.
	std::unique_ptr<quelm::TaskManager> manager;
	if(runners > 0) manager = std::make_unique<quelm::TaskManager>((size_t)runners);
	const RefCountedPtr<ImageMapUInt8>& src = sourceRGBA();
	for(auto _ : state)
	{
		RefCountedPtr<Map2D> out = src->resizeMidQuality(target, target, manager.get());
		benchmark::DoNotOptimize(out.ptr());
	}
	// Counts source pixels, 16,777,216 per iteration, so rates for different target sizes compare
	// directly. The 64-bit iteration count comes first, which keeps the product out of int.
	state.SetItemsProcessed(state.iterations() * source_size * source_size);
}
BENCHMARK(BM_ResizeMidQuality)
    ->Args({1024, 0})
    ->Args({64, 0})
    ->Args({1024, 7})
    ->Args({64, 7})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_StbResizeTriangle(benchmark::State& state)
{
	const int target = (int)state.range(0);
	const RefCountedPtr<ImageMapUInt8>& src = sourceRGBA();
	// Reused by all iterations, so the allocation isn't timed here.
	std::vector<unsigned char> out((size_t)target * target * 4);
	for(auto _ : state)
	{
		// Strides of 0 mean packed rows. With no alpha channel named, the four channels are
		// filtered alike, and the linear colour space avoids an sRGB conversion. A result of 0
		// means failure.
		if(!stbir_resize_uint8_generic(src->data.data(), source_size, source_size, 0, out.data(), target, target, 0, 4,
		                               STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
		                               STBIR_COLORSPACE_LINEAR, nullptr))
			std::abort();
		benchmark::DoNotOptimize(out.data());
	}
	state.SetItemsProcessed(state.iterations() * source_size * source_size);
}
BENCHMARK(BM_StbResizeTriangle)->Arg(1024)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VipsReduceLinear(benchmark::State& state)
{
	const int target = (int)state.range(0);
	initVips((int)state.range(1));
	const RefCountedPtr<ImageMapUInt8>& src = sourceRGBA();
	// Wraps the existing pixels without a copy, so src must stay alive until in is released.
	VipsImage* in = vips_image_new_from_memory(src->data.data(), src->data.dataSizeBytes(), source_size, source_size, 4,
	                                           VIPS_FORMAT_UCHAR);
	// vips takes the reduction factor, not the target size: 4096 / 1024 gives 4 and 4096 / 64
	// gives 64. The cast avoids integer division.
	const double shrink = (double)source_size / target;
	for(auto _ : state)
		runVips(in, [&](VipsImage* i, VipsImage** o)
		        { return vips_reduce(i, o, shrink, shrink, "kernel", VIPS_KERNEL_LINEAR, nullptr); });
	g_object_unref(in);
	state.SetItemsProcessed(state.iterations() * source_size * source_size);
}
// The second argument is vips' thread count: 1 and 8 match 0 and 7 runners plus the calling thread
// in BM_ResizeMidQuality.
BENCHMARK(BM_VipsReduceLinear)
    ->Args({1024, 1})
    ->Args({64, 1})
    ->Args({1024, 8})
    ->Args({64, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_GaussianBlur(benchmark::State& state)
{
	quelm::TaskManager manager((size_t)state.range(0));
	const RefCountedPtr<ImageMapFloat>& src = blurSource();
	// One destination serves all iterations, so its allocation isn't measured, whereas runVips
	// gets new output memory each time.
	ImageMapFloat dst(blur_size, blur_size, 1);
	for(auto _ : state)
	{
		gaussianBlurFloatMap(*src, dst, blur_sigma, manager);
		benchmark::DoNotOptimize(dst.data.data());
	}
	// The kernel is built again after the loop just to learn its length.
	const size_t taps = makeGaussianBlurKernel(blur_sigma, blur_size, blur_size).weights.size();
	state.counters["taps"] = (double)taps;
	state.counters["time_per_tap"] = benchmark::Counter((double)state.iterations() * blur_size * blur_size * taps * 2,
	                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GaussianBlur)->Arg(0)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VipsGaussBlur(benchmark::State& state)
{
	initVips((int)state.range(0));
	const RefCountedPtr<ImageMapFloat>& src = blurSource();
	VipsImage* in = vips_image_new_from_memory(src->data.data(), src->data.dataSizeBytes(), blur_size, blur_size, 1,
	                                           VIPS_FORMAT_FLOAT);
	for(auto _ : state)
		runVips(in,
		        [&](VipsImage* i, VipsImage** o) {
			        return vips_gaussblur(i, o, blur_sigma, "precision", VIPS_PRECISION_FLOAT, "min_ampl",
			                              vips_min_ampl, nullptr);
		        });
	g_object_unref(in);

	VipsImage* mask = nullptr;
	// Builds a mask with the same sigma, cut-off and precision as the blur, to learn its length. A
	// separable mask is a single row, so its width is the number of taps.
	if(vips_gaussmat(&mask, blur_sigma, vips_min_ampl, "separable", TRUE, "precision", VIPS_PRECISION_FLOAT, nullptr))
		std::abort();
	const double taps = (double)mask->Xsize;
	g_object_unref(mask);
	state.counters["taps"] = taps;
	// The rate flag divides the count by the time, and the invert flag turns that into seconds per
	// multiply-add. With 77 taps an iteration counts 1024 x 1024 x 77 x 2 = 161,480,704, so a blur
	// of 16.1 ms shows about 0.1 ns.
	state.counters["time_per_tap"] = benchmark::Counter((double)state.iterations() * blur_size * blur_size * taps * 2,
	                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VipsGaussBlur)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
