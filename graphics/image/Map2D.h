// The reference-counted two-dimensional image interface that every decoded or generated image
// implements.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "graphics/image/Colour4f.h"

#include <cstddef>

namespace quelm
{
class TaskManager;
}

// Texture coordinates: u grows to the right, v grows upwards (against the row order in memory),
// and both repeat with period 1. Coordinates and channel indices given to the pixel operations are
// not checked: x < width, y < height and channel < number of channels are the caller's duty.
// Every operation only reads the map, so any number of threads may call them at once.
class Map2D : public ThreadSafeRefCounted
{
public:
	~Map2D() override = default;

	// With more than 2 channels (c0, c1, c2, 0); with 1 or 2 channels c0 in all four places.
	virtual Colour4f getPixelColour(size_t x, size_t y) const = 0;
	// Bilinear colour, tiling when wrap is true and clamping otherwise (same channel rule).
	virtual Colour4f sampleColour(float u, float v, bool wrap) const = 0;
	// Bilinear value of one channel, always tiling.
	virtual float sampleChannelBilinear(float u, float v, size_t channel) const = 0;
	// Radial Mitchell-Netravali cubic over 4 x 4 taps.
	virtual float sampleChannelBicubic(float u, float v, size_t channel, bool wrap) const = 0;
	// Channel 0 with its derivatives along u and v, always tiling.
	virtual float sampleChannelWithGradient(float u, float v, float& d_du_out, float& d_dv_out) const = 0;

	virtual size_t getWidth() const = 0;
	virtual size_t getHeight() const = 0;
	virtual size_t getNumChannels() const = 0;
	virtual double getBitsPerChannel() const = 0;
	// True when the values as float lie in 0 to 1 (the integer component types).
	virtual bool valuesAreNormalised() const = 0;

	virtual bool hasAlphaChannel() const { return false; }
	// Null when the map has no alpha to give.
	virtual RefCountedPtr<Map2D> extractAlphaChannel() const { return nullptr; }
	virtual bool isAlphaFullyOpaque() const { return false; }

	virtual RefCountedPtr<Map2D> extractFirstChannel() const = 0;
	// A one-channel float map of linear values.
	virtual RefCountedPtr<Map2D> extractFirstChannelAsLinearFloat() const = 0;
	// A one-channel float map of the linear grey values (alpha left out), blurred with a sigma of
	// 1% of the longer side, in bands on the task manager's runners and the calling thread.
	virtual RefCountedPtr<Map2D> makeBlurredGreyscaleFloatMap(quelm::TaskManager& task_manager) const = 0;
	// A one- or three-channel float map whose longer side is target (at least 1), on the calling
	// thread. values_are_linear_out is set first: false for integer maps, true for float maps.
	virtual RefCountedPtr<Map2D> resizeToFloatMap(int target, bool& values_are_linear_out) const = 0;
	// A map of the same type and channel count at the new size (each at least 1), in bands on the
	// task manager (which may be null: then on the calling thread, with the same result).
	virtual RefCountedPtr<Map2D> resizeMidQuality(int new_width, int new_height,
	                                              quelm::TaskManager* task_manager) const = 0;

	virtual size_t getByteSize() const = 0;
	virtual float getGamma() const = 0;

	// Whether the pixels live in memory that the map does not own. No map does, so every map
	// answers false and nothing relies on the answer.
	virtual bool usesExternalPixelStorage() const { return false; }
};
