// A GPU block-compressed texture with all of its mip levels, as a Map2D whose pixels are not
// decoded: per-pixel queries answer zero and derived images are empty references.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "graphics/image/Map2D.h"
#include "graphics/image/TextureData.h"

class CompressedImage : public Map2D
{
public:
	// A new payload of the given size and format code with num_images 1, num_array_images 0, and
	// no levels or frames yet: the reader lays those out.
	CompressedImage(size_t width, size_t height, int format);
	~CompressedImage() override;

	Colour4f getPixelColour(size_t x, size_t y) const override;
	Colour4f sampleColour(float u, float v, bool wrap) const override;
	float sampleChannelBilinear(float u, float v, size_t channel) const override;
	float sampleChannelBicubic(float u, float v, size_t channel, bool wrap) const override;
	float sampleChannelWithGradient(float u, float v, float& d_du_out, float& d_dv_out) const override;

	size_t getWidth() const override { return (size_t)texture_data->width; }
	size_t getHeight() const override { return (size_t)texture_data->height; }
	size_t getNumChannels() const override { return texture_data->numChannels(); }
	double getBitsPerChannel() const override { return (double)texture_data->bitsPerChannel(); }
	bool valuesAreNormalised() const override { return false; }

	bool hasAlphaChannel() const override { return texture_data->numChannels() == 4; }
	RefCountedPtr<Map2D> extractAlphaChannel() const override { return nullptr; }
	bool isAlphaFullyOpaque() const override { return true; }

	RefCountedPtr<Map2D> extractFirstChannel() const override { return nullptr; }
	RefCountedPtr<Map2D> extractFirstChannelAsLinearFloat() const override { return nullptr; }
	RefCountedPtr<Map2D> makeBlurredGreyscaleFloatMap(quelm::TaskManager& task_manager) const override;
	RefCountedPtr<Map2D> resizeToFloatMap(int target, bool& values_are_linear_out) const override;
	RefCountedPtr<Map2D> resizeMidQuality(int new_width, int new_height,
	                                      quelm::TaskManager* task_manager) const override;

	size_t getByteSize() const override { return texture_data->totalByteSize(); }
	float getGamma() const override { return 2.2f; }

	// Never null.
	RefCountedPtr<TextureData> texture_data;
};
