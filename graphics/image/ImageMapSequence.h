// The frames of an animated image, fully composed, with their display times. A container: its own
// Map2D operations answer neutral values, and consumers use the frames.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "graphics/image/ImageMap.h"

#include <vector>

// The three vectors run in parallel: entry i of each belongs to frame i, so whoever fills them
// must add to all three together. Each frame is fully composed and can be shown without its
// predecessors.
template <class V, class Traits> class ImageMapSequence final : public Map2D
{
public:
	Colour4f getPixelColour(size_t, size_t) const override { return Colour4f(0, 0, 0, 0); }
	Colour4f sampleColour(float, float, bool) const override { return Colour4f(0, 0, 0, 0); }
	float sampleChannelBilinear(float, float, size_t) const override { return 0; }
	float sampleChannelBicubic(float, float, size_t, bool) const override { return 0; }
	float sampleChannelWithGradient(float, float, float&, float&) const override { return 0; }

	// Fixed answers that do not follow the frames; a caller that needs the real size must ask an
	// entry of images.
	size_t getWidth() const override { return 1; }
	size_t getHeight() const override { return 1; }
	size_t getNumChannels() const override { return 1; }
	double getBitsPerChannel() const override { return 8; }
	bool valuesAreNormalised() const override { return true; }

	bool hasAlphaChannel() const override { return false; }
	// Null here and in the map-making functions below, so a caller holding a plain Map2D must test
	// the result before using it.
	RefCountedPtr<Map2D> extractAlphaChannel() const override { return nullptr; }
	bool isAlphaFullyOpaque() const override { return false; }

	RefCountedPtr<Map2D> extractFirstChannel() const override { return nullptr; }
	RefCountedPtr<Map2D> extractFirstChannelAsLinearFloat() const override { return nullptr; }
	RefCountedPtr<Map2D> makeBlurredGreyscaleFloatMap(quelm::TaskManager&) const override { return nullptr; }
	RefCountedPtr<Map2D> resizeToFloatMap(int, bool&) const override { return nullptr; }
	RefCountedPtr<Map2D> resizeMidQuality(int, int, quelm::TaskManager*) const override { return nullptr; }

	size_t getByteSize() const override { return 1; }
	float getGamma() const override { return 1.0f; }

	std::vector<RefCountedPtr<ImageMap<V, Traits>>> images;
	std::vector<double> frame_durations;   // seconds
	// Durations 0.1, 0.2 and 0.3 give starts 0, 0.1 and 0.3; the last start plus the last duration
	// is the whole length, 0.6.
	std::vector<double> frame_start_times; // seconds: the sum of the durations before
};

using ImageMapSequenceUInt8 = ImageMapSequence<unsigned char, UInt8ComponentValueTraits>;
