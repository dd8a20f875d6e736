#include "world/LODChunkCoords.h"

#include <cmath>
#include <cstdint>

namespace
{

std::optional<int32_t> chunkIndex(float v)
{
	const float f = std::floor(v / LOD_CHUNK_WIDTH);
	// Compared as doubles: 2^31 is exact in both types, and NaN fails both tests.
	if(!((double)f >= -2147483648.0 && (double)f < 2147483648.0)) return std::nullopt;
	return (int32_t)f;
}

} // namespace

std::optional<Vec3i> lodChunkCoordsForPoint(float x, float y)
{
	const std::optional<int32_t> cx = chunkIndex(x);
	const std::optional<int32_t> cy = chunkIndex(y);
	if(!cx || !cy) return std::nullopt;
	return Vec3i(*cx, *cy, 0);
}
