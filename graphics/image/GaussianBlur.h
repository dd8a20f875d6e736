// Separable Gaussian blur of one float channel, with the image treated as periodic in both
// directions.
#pragma once

#include "graphics/image/ImageMap.h"

#include <cstddef>
#include <vector>

namespace quelm
{
class TaskManager;
}

struct GaussianBlurKernel
{
	int radius;                 // the kernel covers offsets -radius .. radius
	std::vector<float> weights; // 2 * radius + 1 weights; each 1-D kernel sums to 1
};

// The kernel for sigma (pixels) on a width x height image: the radius is where the normalised
// Gaussian falls to about 1e-5, at least 1, and once that is at least 1 never more than
// min(width, height) - 1, so the taps reach at most one period away.
GaussianBlurKernel makeGaussianBlurKernel(float sigma, size_t width, size_t height);

// Blurs channel 0 of src into channel 0 of dst: a horizontal pass into a temporary map, then a
// vertical pass, each in bands of rows on the task manager's runners and the calling thread.
// dst must be at least as wide and as high as src (a failed runtime check otherwise); its other
// channels are left alone. An empty src does nothing.
void gaussianBlurFloatMap(const ImageMapFloat& src, ImageMapFloat& dst, float sigma, quelm::TaskManager& task_manager);
