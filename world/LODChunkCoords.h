// Which level-of-detail chunk (a 128 x 128 cell of a world, z = 0) holds a world-space point.
// The worker that flags chunks for rebuilding and the chunk builder both use it, so that they
// agree on the cell of every object.
#pragma once

#include "foundation/Vec3.h"

#include <optional>

inline constexpr float LOD_CHUNK_WIDTH = 128.0f;

// (floor(x / 128), floor(y / 128), 0) in float32. No chunk when either floor is not finite or lies
// outside the int32 range: positions come from clients, and the conversion would be undefined.
std::optional<Vec3i> lodChunkCoordsForPoint(float x, float y);
