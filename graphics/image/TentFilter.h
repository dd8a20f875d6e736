// The tent (triangle) filter that the resizing operations share, for one axis.
#pragma once

#include <cstddef>
#include <vector>

// Destination index i is centred on source position c = i * s (no half-pixel alignment), with
// radius r; its window runs from max(0, trunc(c - (r - 1))) up to but not including
// min(source size, trunc(c + r + 1)), and source index k weighs max(0, 1 - |k - c| * (1 / r)).
// All in float. A window may be empty (then begin == end).
struct TentAxis
{
	// s is the reduction factor, r the radius (max(s, 1) for the callers). s must be finite.
	TentAxis(size_t source_size, size_t dest_size, float s, float r);

	std::vector<size_t> begin;        // per destination index
	std::vector<size_t> end;          // per destination index
	std::vector<size_t> weight_start; // per destination index, into weights
	std::vector<float> weights;       // end - begin weights per destination index
};
