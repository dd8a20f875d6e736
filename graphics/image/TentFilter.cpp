#include "graphics/image/TentFilter.h"

#include <algorithm>
#include <cmath>

namespace
{

// trunc(x) clamped to 0 .. size. Clamping before the conversion gives the same index as
// converting first, and keeps NaN and out-of-range values away from the conversion.
size_t clampedTrunc(float x, size_t size)
{
	if(!(x > 0)) return 0;
	if(x >= (float)size) return size;
	return std::min(size, (size_t)x);
}

} // namespace

TentAxis::TentAxis(size_t source_size, size_t dest_size, float s, float r)
{
	begin.resize(dest_size);
	end.resize(dest_size);
	weight_start.resize(dest_size);
	const float inv_r = 1 / r;
	for(size_t i = 0; i < dest_size; ++i)
	{
		const float c = (float)i * s;
		const size_t b = clampedTrunc(c - (r - 1), source_size);
		const size_t e = std::max(b, clampedTrunc(c + r + 1, source_size));
		begin[i] = b;
		end[i] = e;
		weight_start[i] = weights.size();
		for(size_t k = b; k < e; ++k)
			weights.push_back(std::max(0.0f, 1 - std::fabs((float)k - c) * inv_r));
	}
}
