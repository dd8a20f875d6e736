// Image maps: width x height pixels of N components of one type, rows one after another from row
// 0 (the top row of an image file), pixels left to right, the components of a pixel adjacent in
// channel order, alpha last when there is one.
#pragma once

#include "foundation/Allocator.h"
#include "foundation/AllocatorBackedArray.h"
#include "graphics/image/Map2D.h"

#include <Imath/half.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The rules that differ between component types. "Unscaled" values are what the filters weight:
// the stored integer for 8- and 16-bit maps, the value as float otherwise; multiplying an unscaled
// value by scale gives the component as float.
struct UInt8ComponentValueTraits
{
	static constexpr float scale = 0.003921569f; // the float nearest 1/255
	static constexpr double bits_per_channel = 8;
	static constexpr bool values_normalised = true;
	static constexpr bool gamma_applies = true; // to linear float and greyscale conversions
	static constexpr unsigned char opaque_alpha = 255;

	static float unscaled(unsigned char v) { return (float)v; }
	static float toFloat(unsigned char v) { return (float)v * scale; }
	// Truncation toward zero; NaN and values outside 0 to 255 (which a normalised filter does not
	// produce) are clamped first, so the conversion is always defined.
	static unsigned char fromUnscaled(float f) { return !(f > 0) ? 0 : (f >= 255.f ? 255 : (unsigned char)f); }
	static bool isOpaque(unsigned char v) { return v == opaque_alpha; }
};

struct UInt16ComponentValueTraits
{
	static constexpr float scale = 0.000015259022f; // the float nearest 1/65535
	static constexpr double bits_per_channel = 16;
	static constexpr bool values_normalised = true;
	static constexpr bool gamma_applies = true;
	static constexpr unsigned short opaque_alpha = 65535;

	static float unscaled(unsigned short v) { return (float)v; }
	static float toFloat(unsigned short v) { return (float)v * scale; }
	static unsigned short fromUnscaled(float f) { return !(f > 0) ? 0 : (f >= 65535.f ? 65535 : (unsigned short)f); }
	static bool isOpaque(unsigned short v) { return v == opaque_alpha; }
};

struct HalfComponentValueTraits
{
	static constexpr float scale = 1.0f;
	static constexpr double bits_per_channel = 16;
	static constexpr bool values_normalised = false;
	static constexpr bool gamma_applies = false;

	static float unscaled(half v) { return (float)v; } // exact
	static float toFloat(half v) { return (float)v; }
	static half fromUnscaled(float f) { return half(f); } // nearest, ties to even; overflow gives infinity
	// A NaN alpha does not count as transparent.
	static bool isOpaque(half v)
	{
		const float f = (float)v;
		return !(f < 1.0f || f > 1.0f);
	}
};

struct FloatComponentValueTraits
{
	static constexpr float scale = 1.0f;
	static constexpr double bits_per_channel = 32;
	static constexpr bool values_normalised = false;
	static constexpr bool gamma_applies = false;

	static float unscaled(float v) { return v; }
	static float toFloat(float v) { return v; }
	static float fromUnscaled(float f) { return f; }
	static bool isOpaque(float v) { return !(v < 1.0f || v > 1.0f); }
};

// The members are public: decoders and converters write data directly, at index
// (x + y * width) * num_channels + channel. A map's size, channel count and type never change;
// operations that convert or resize return new maps made with the constructor's defaults (no
// allocator, gamma 2.2, no channel names) unless they say otherwise. No lock: a map being written
// belongs to one thread, a finished map may be read by any number.
template <class V, class Traits> class ImageMap final : public Map2D
{
public:
	using Value = V;
	using ValueTraits = Traits;

	// data holds width * height * num_channels uninitialised components, 16-byte aligned, from the
	// allocator when one is given (the map keeps a reference to it), else from the aligned heap.
	// A size that overflows or cannot be allocated throws quelm::Exception "Failed to create image
	// (memory allocation failure)" with nothing left allocated. Sizes of 0 are valid.
	ImageMap(size_t width, size_t height, size_t num_channels, quelm::Allocator* allocator = nullptr);
	~ImageMap() override;

	Colour4f getPixelColour(size_t x, size_t y) const override;
	Colour4f sampleColour(float u, float v, bool wrap) const override;
	float sampleChannelBilinear(float u, float v, size_t channel) const override;
	float sampleChannelBicubic(float u, float v, size_t channel, bool wrap) const override;
	float sampleChannelWithGradient(float u, float v, float& d_du_out, float& d_dv_out) const override;

	size_t getWidth() const override { return width; }
	size_t getHeight() const override { return height; }
	size_t getNumChannels() const override { return num_channels; }
	double getBitsPerChannel() const override { return Traits::bits_per_channel; }
	bool valuesAreNormalised() const override { return Traits::values_normalised; }

	bool hasAlphaChannel() const override { return num_channels == 2 || num_channels == 4; }
	// Channel N - 1 of every pixel, whether or not it is an alpha channel.
	RefCountedPtr<Map2D> extractAlphaChannel() const override;
	bool isAlphaFullyOpaque() const override;

	RefCountedPtr<Map2D> extractFirstChannel() const override;
	RefCountedPtr<Map2D> extractFirstChannelAsLinearFloat() const override;
	RefCountedPtr<Map2D> makeBlurredGreyscaleFloatMap(quelm::TaskManager& task_manager) const override;
	// Throws quelm::Exception "Invalid size for resizing: " + target + " x " + target for a target
	// below 1. Rows whose filter window holds no pixel of positive weight (possible for maps taller
	// than wide) get 0.
	RefCountedPtr<Map2D> resizeToFloatMap(int target, bool& values_are_linear_out) const override;
	// Throws quelm::Exception "Invalid size for resizing: " + new_width + " x " + new_height for a
	// size below 1, and "Invalid num channels for resizing: " + N for more than 4 channels unless
	// the first channel name begins with "wavelength". The result keeps the channel names.
	RefCountedPtr<Map2D> resizeMidQuality(int new_width, int new_height,
	                                      quelm::TaskManager* task_manager) const override;

	size_t getByteSize() const override { return width * height * num_channels * sizeof(V); }
	float getGamma() const override { return gamma; }

	V* getPixel(size_t x, size_t y) { return data.data() + (x + y * width) * num_channels; }
	const V* getPixel(size_t x, size_t y) const { return data.data() + (x + y * width) * num_channels; }

	std::vector<std::string> channel_names; // empty unless a decoder names the channels
	size_t width;
	size_t height;
	size_t num_channels;
	AllocatorBackedArray<V> data;
	float gamma;        // exponent from stored values to linear values
	float half_texel_u; // 0.5 / width
	float half_texel_v; // 0.5 / height
};

using ImageMapUInt8 = ImageMap<unsigned char, UInt8ComponentValueTraits>;
using ImageMapUInt16 = ImageMap<unsigned short, UInt16ComponentValueTraits>;
using ImageMapHalf = ImageMap<half, HalfComponentValueTraits>;
using ImageMapFloat = ImageMap<float, FloatComponentValueTraits>;

extern template class ImageMap<unsigned char, UInt8ComponentValueTraits>;
extern template class ImageMap<unsigned short, UInt16ComponentValueTraits>;
extern template class ImageMap<half, HalfComponentValueTraits>;
extern template class ImageMap<float, FloatComponentValueTraits>;
