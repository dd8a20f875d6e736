// Resizing of image maps with the separable tent filter. Each destination value is the sum, over
// the window rows and then the window columns, of weight_x * weight_y * component, times
// 1 / (the sum of the weights); the sums are plain float additions in that order.
#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "foundation/TaskManager.h"
#include "graphics/image/ImageMap.h"
#include "graphics/image/ResizeMidQualityTask.h"
#include "graphics/image/RowBands.h"
#include "graphics/image/TentFilter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace
{

// Lane c holds the sum of channel c only, so a vector add is four independent float additions.
typedef float Vec4 __attribute__((vector_size(16)));

inline Vec4 load4(const float* p)
{
	Vec4 v;
	std::memcpy(&v, p, sizeof(v));
	return v;
}

// For every destination column i, adds the window columns of one source row of float values,
// each weighing weight_x * row_weight, to acc[i * nc + c] (channels 0 .. nc - 1 of pixels src_n
// values apart) and the weights to weight_sums[i]. NC is nc when known at compile time, else 0.
// Each destination column has its own chain of additions in window order.
template <int NC>
void accumulateRow(const float* row, size_t src_n, size_t nc, const TentAxis& ax, float row_weight, float* acc,
                   float* weight_sums)
{
	const size_t dest_width = ax.begin.size();
	for(size_t i = 0; i < dest_width; ++i)
	{
		const float* wx = ax.weights.data() + ax.weight_start[i];
		const size_t b = ax.begin[i];
		const size_t e = ax.end[i];
		float* a = acc + i * nc;
		if constexpr(NC == 4)
		{
			// Two neighbouring columns with windows of one length go together, so that their two
			// chains of additions overlap.
			const size_t len = e - b;
			if(i + 1 < dest_width && ax.end[i + 1] - ax.begin[i + 1] == len)
			{
				const float* wx2 = ax.weights.data() + ax.weight_start[i + 1];
				const float* p1 = row + b * 4;
				const float* p2 = row + ax.begin[i + 1] * 4;
				float weight_sum1 = weight_sums[i], weight_sum2 = weight_sums[i + 1];
				Vec4 sums1 = load4(a), sums2 = load4(a + 4);
				for(size_t k = 0; k < len; ++k)
				{
					const float w1 = wx[k] * row_weight;
					const float w2 = wx2[k] * row_weight;
					weight_sum1 += w1;
					weight_sum2 += w2;
					sums1 += Vec4{w1, w1, w1, w1} * load4(p1 + k * 4);
					sums2 += Vec4{w2, w2, w2, w2} * load4(p2 + k * 4);
				}
				std::memcpy(a, &sums1, sizeof(sums1));
				std::memcpy(a + 4, &sums2, sizeof(sums2));
				weight_sums[i] = weight_sum1;
				weight_sums[i + 1] = weight_sum2;
				++i;
				continue;
			}
			float weight_sum = weight_sums[i];
			Vec4 sums = load4(a);
			for(size_t x = b; x < e; ++x)
			{
				const float w = wx[x - b] * row_weight;
				weight_sum += w;
				sums += Vec4{w, w, w, w} * load4(row + x * 4);
			}
			std::memcpy(a, &sums, sizeof(sums));
			weight_sums[i] = weight_sum;
		}
		else if constexpr(NC > 0)
		{
			float weight_sum = weight_sums[i];
			float sums[NC];
			for(int c = 0; c < NC; ++c)
				sums[c] = a[c];
			for(size_t x = b; x < e; ++x)
			{
				const float w = wx[x - b] * row_weight;
				weight_sum += w;
				const float* p = row + x * src_n;
				for(int c = 0; c < NC; ++c)
					sums[c] += w * p[c];
			}
			for(int c = 0; c < NC; ++c)
				a[c] = sums[c];
			weight_sums[i] = weight_sum;
		}
		else
		{
			float weight_sum = weight_sums[i];
			for(size_t x = b; x < e; ++x)
			{
				const float w = wx[x - b] * row_weight;
				weight_sum += w;
				const float* p = row + x * src_n;
				for(size_t c = 0; c < nc; ++c)
					a[c] += w * p[c];
			}
			weight_sums[i] = weight_sum;
		}
	}
}

// Sums one destination row (window rows rb .. re - 1 of the row axis, starting at row_weights)
// into acc and weight_sums, which it clears first. Integer and half rows are first converted to
// their unscaled float values in row_buffer (exact conversions), so the inner loops read floats.
template <int NC, class V, class Traits>
void accumulateDestRow(const ImageMap<V, Traits>& src, size_t nc, const TentAxis& ax, size_t rb, size_t re,
                       const float* row_weights, std::vector<float>& row_buffer, std::vector<float>& acc,
                       std::vector<float>& weight_sums)
{
	std::fill(acc.begin(), acc.end(), 0.0f);
	std::fill(weight_sums.begin(), weight_sums.end(), 0.0f);
	const size_t row_size = src.width * src.num_channels;
	for(size_t y = rb; y < re; ++y)
	{
		const V* row = src.data.data() + y * row_size;
		if constexpr(std::is_same_v<V, float>)
			accumulateRow<NC>(row, src.num_channels, nc, ax, row_weights[y - rb], acc.data(), weight_sums.data());
		else
		{
			row_buffer.resize(row_size);
			float* buf = row_buffer.data();
			for(size_t k = 0; k < row_size; ++k)
				buf[k] = Traits::unscaled(row[k]);
			accumulateRow<NC>(buf, src.num_channels, nc, ax, row_weights[y - rb], acc.data(), weight_sums.data());
		}
	}
}

template <int NC, class V, class Traits>
void resizeRows(const ImageMap<V, Traits>& src, ImageMap<V, Traits>& dst, size_t start_row, size_t end_row)
{
	const size_t n = src.num_channels;
	const float sx = (float)src.width / (float)dst.width;
	const float sy = (float)src.height / (float)dst.height;
	const TentAxis ax(src.width, dst.width, sx, std::max(sx, 1.0f));
	const TentAxis ay(src.height, dst.height, sy, std::max(sy, 1.0f));

	std::vector<float> row_buffer;
	std::vector<float> acc(dst.width * n);
	std::vector<float> weight_sums(dst.width);
	for(size_t j = start_row; j < end_row; ++j)
	{
		accumulateDestRow<NC>(src, n, ax, ay.begin[j], ay.end[j], ay.weights.data() + ay.weight_start[j], row_buffer,
		                      acc, weight_sums);
		V* out = dst.data.data() + j * dst.width * n;
		for(size_t i = 0; i < dst.width; ++i)
		{
			// An empty source leaves the sum of the weights 0; such a value is 0.
			const float inv = weight_sums[i] != 0 ? 1 / weight_sums[i] : 0.0f;
			for(size_t c = 0; c < n; ++c)
				out[i * n + c] = Traits::fromUnscaled(weight_sums[i] != 0 ? inv * acc[i * n + c] : 0.0f);
		}
	}
}

std::string sizeText(int width, int height)
{
	return "Invalid size for resizing: " + int32ToString(width) + " x " + int32ToString(height);
}

} // namespace

template <class V, class Traits> void ResizeMidQualityTask<V, Traits>::run(size_t /*thread_index*/)
{
	const size_t start = (size_t)std::max(0, start_row);
	const size_t end = (size_t)std::max(start_row, end_row);
	switch(src_map->num_channels)
	{
	case 1:
		resizeRows<1>(*src_map, *dst_map, start, end);
		break;
	case 2:
		resizeRows<2>(*src_map, *dst_map, start, end);
		break;
	case 3:
		resizeRows<3>(*src_map, *dst_map, start, end);
		break;
	case 4:
		resizeRows<4>(*src_map, *dst_map, start, end);
		break;
	default: // spectral maps
		resizeRows<0>(*src_map, *dst_map, start, end);
		break;
	}
}

template <class V, class Traits>
RefCountedPtr<Map2D> ImageMap<V, Traits>::resizeMidQuality(int new_width, int new_height,
                                                           quelm::TaskManager* task_manager) const
{
	const bool spectral = !channel_names.empty() && StringUtils::beginsWith(channel_names[0], "wavelength");
	if(num_channels > 4 && !spectral)
		throw quelm::Exception("Invalid num channels for resizing: " + StringUtils::formatUInt64(num_channels));
	if(new_width < 1 || new_height < 1) throw quelm::Exception(sizeText(new_width, new_height));
	// The filter works with 32-bit indices.
	runtimeCheck(width <= (size_t)INT32_MAX && height <= (size_t)INT32_MAX);

	RefCountedPtr<ImageMap> result = new ImageMap((size_t)new_width, (size_t)new_height, num_channels);
	result->channel_names = channel_names;

	if(task_manager != nullptr)
	{
		std::vector<RefCountedPtr<quelm::Task>> tasks;
		for(const RowBands::Band& band : RowBands::split((size_t)new_height, task_manager->getNumThreads()))
		{
			RefCountedPtr<ResizeMidQualityTask<V, Traits>> task = new ResizeMidQualityTask<V, Traits>();
			task->start_row = (int32_t)band.start_row;
			task->end_row = (int32_t)band.end_row;
			task->src_map = this;
			task->dst_map = result.ptr();
			tasks.push_back(task);
		}
		RowBands::runAsGroup(*task_manager, tasks);
	}
	else
	{
		ResizeMidQualityTask<V, Traits> task;
		task.start_row = 0;
		task.end_row = new_height;
		task.src_map = this;
		task.dst_map = result.ptr();
		task.run(0);
	}
	return result;
}

template <class V, class Traits>
RefCountedPtr<Map2D> ImageMap<V, Traits>::resizeToFloatMap(int target, bool& values_are_linear_out) const
{
	values_are_linear_out = !Traits::values_normalised;
	if(target < 1) throw quelm::Exception(sizeText(target, target));
	runtimeCheck(width <= (size_t)INT32_MAX && height <= (size_t)INT32_MAX);

	// The longer side becomes target; the other keeps the aspect ratio, truncated. Both results
	// lie in 0 .. target (0 / 0 for an empty map counts as 0).
	auto truncatedSide = [](float x) { return !(x > 0) ? (size_t)0 : (size_t)x; };
	size_t new_width, new_height;
	if(height > width)
	{
		new_width = truncatedSide((float)width * (float)target / (float)height);
		new_height = (size_t)target;
	}
	else
	{
		new_width = (size_t)target;
		new_height = truncatedSide((float)height * (float)target / (float)width);
	}

	const size_t out_n = num_channels < 3 ? 1 : 3; // alpha dropped
	RefCountedPtr<ImageMapFloat> result = new ImageMapFloat(new_width, new_height, out_n);
	if(new_width == 0 || new_height == 0) return result; // nothing to filter (and s would be infinite)

	// One reduction factor for both axes.
	const float s = (float)width / (float)new_width;
	const float r = std::max(s, 1.0f);
	const TentAxis ax(width, new_width, s, r);
	const TentAxis ay(height, new_height, s, r);

	std::vector<float> row_buffer;
	std::vector<float> acc(new_width * out_n);
	std::vector<float> weight_sums(new_width);
	for(size_t j = 0; j < new_height; ++j)
	{
		const float* row_weights = ay.weights.data() + ay.weight_start[j];
		if(out_n == 1)
			accumulateDestRow<1>(*this, 1, ax, ay.begin[j], ay.end[j], row_weights, row_buffer, acc, weight_sums);
		else
			accumulateDestRow<3>(*this, 3, ax, ay.begin[j], ay.end[j], row_weights, row_buffer, acc, weight_sums);
		float* out = result->data.data() + j * new_width * out_n;
		for(size_t i = 0; i < new_width; ++i)
		{
			// Rows whose window holds no pixel of positive weight (maps taller than wide) get 0.
			const float factor = weight_sums[i] != 0 ? Traits::scale / weight_sums[i] : 0.0f;
			for(size_t c = 0; c < out_n; ++c)
				out[i * out_n + c] = weight_sums[i] != 0 ? factor * acc[i * out_n + c] : 0.0f;
		}
	}
	return result;
}

#define INSTANTIATE_RESIZING(V, Traits)                                                                                \
	template class ResizeMidQualityTask<V, Traits>;                                                                    \
	template RefCountedPtr<Map2D> ImageMap<V, Traits>::resizeMidQuality(int, int, quelm::TaskManager*) const;          \
	template RefCountedPtr<Map2D> ImageMap<V, Traits>::resizeToFloatMap(int, bool&) const;

INSTANTIATE_RESIZING(unsigned char, UInt8ComponentValueTraits)
INSTANTIATE_RESIZING(unsigned short, UInt16ComponentValueTraits)
INSTANTIATE_RESIZING(half, HalfComponentValueTraits)
INSTANTIATE_RESIZING(float, FloatComponentValueTraits)
