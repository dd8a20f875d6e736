// The triangles of a grid surface of grid x grid vertices in row order: two per cell, wound alike.
#pragma once

#include <cstdint>
#include <vector>

inline std::vector<uint32_t> gridTriangleIndices(uint32_t grid)
{
	std::vector<uint32_t> indices;
	if(grid < 2) return indices;
	indices.reserve((uint64_t)(grid - 1) * (grid - 1) * 6);
	for(uint32_t y = 0; y + 1 < grid; ++y)
		for(uint32_t x = 0; x + 1 < grid; ++x)
		{
			const uint32_t a = y * grid + x, b = a + 1, c = a + grid, d = c + 1;
			indices.insert(indices.end(), {a, b, c, c, b, d});
		}
	return indices;
}
