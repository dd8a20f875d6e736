/*
 * Carries block-compressed texture data through the image map interface without giving access to
 * its pixels: colour and sampling calls return zeros, and calls that would derive another map
 * return null, which callers must expect. The constructor sets only format and size, leaving image
 * count, levels and bytes to be filled in through texture_data.
 */
#include "graphics/image/CompressedImage.h"

CompressedImage::CompressedImage(size_t width, size_t height, int format) : texture_data(new TextureData())
{
	texture_data->format = format;
	texture_data->width = width;
	texture_data->height = height;
}

CompressedImage::~CompressedImage() = default;

Colour4f CompressedImage::getPixelColour(size_t, size_t) const
{
	return Colour4f(0, 0, 0, 0);
}

Colour4f CompressedImage::sampleColour(float, float, bool) const
{
	return Colour4f(0, 0, 0, 0);
}

float CompressedImage::sampleChannelBilinear(float, float, size_t) const
{
	return 0;
}

float CompressedImage::sampleChannelBicubic(float, float, size_t, bool) const
{
	return 0;
}

float CompressedImage::sampleChannelWithGradient(float, float, float& d_du_out, float& d_dv_out) const
{
	d_du_out = 0;
	d_dv_out = 0;
	return 0;
}

RefCountedPtr<Map2D> CompressedImage::makeBlurredGreyscaleFloatMap(quelm::TaskManager&) const
{
	return nullptr;
}

RefCountedPtr<Map2D> CompressedImage::resizeToFloatMap(int, bool& values_are_linear_out) const
{
	// Set even though no map is returned, so the caller never reads an unset flag.
	values_are_linear_out = false;
	return nullptr;
}

RefCountedPtr<Map2D> CompressedImage::resizeMidQuality(int, int, quelm::TaskManager*) const
{
	return nullptr;
}
