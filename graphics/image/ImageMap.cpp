/*
 * Creates image maps and derives new one-channel maps from them: the alpha channel, the first
 * channel as stored or in linear form, and a blurred greyscale. The derived maps are filled by
 * walking the pixels as one flat array, stepping num_channels components at a time, while the
 * component traits supply scaling and the choice of gamma. The greyscale is built in full before
 * it is handed to gaussianBlurFloatMap.
 */
#include "graphics/image/ImageMap.h"

#include "foundation/Exception.h"
#include "graphics/image/GaussianBlur.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>

namespace
{

// width * height * num_channels components of component_size bytes, or false on overflow.
bool componentCount(size_t width, size_t height, size_t num_channels, size_t component_size, size_t& count_out)
{
	size_t count;
	size_t bytes;
	// The byte size is computed only to detect overflow. count_out is left unset on failure.
	if(__builtin_mul_overflow(width, height, &count) || __builtin_mul_overflow(count, num_channels, &count) ||
	   __builtin_mul_overflow(count, component_size, &bytes))
		return false;
	count_out = count;
	return true;
}

} // namespace

template <class V, class Traits>
ImageMap<V, Traits>::ImageMap(size_t width_, size_t height_, size_t num_channels_, quelm::Allocator* allocator)
    : width(width_), height(height_), num_channels(num_channels_), gamma(2.2f), half_texel_u(0.5f / (float)width_),
      half_texel_v(0.5f / (float)height_)
{
	size_t count;
	if(!componentCount(width, height, num_channels, sizeof(V), count))
		throw quelm::Exception("Failed to create image (memory allocation failure)");
	// Must come before the resize, so that the storage is taken from this allocator.
	if(allocator != nullptr) data.setAllocator(allocator);
	try
	{
		data.resizeNoCopy(count);
	}
	catch(std::bad_alloc&)
	{
		// data and its allocator reference go with the half-made object.
		throw quelm::Exception("Failed to create image (memory allocation failure)");
	}
}

template <class V, class Traits> ImageMap<V, Traits>::~ImageMap() = default;

template <class V, class Traits> Colour4f ImageMap<V, Traits>::getPixelColour(size_t x, size_t y) const
{
	const V* p = getPixel(x, y);
	// Maps with one or two channels give a colour made from the first channel alone, so alpha is
	// not mistaken for a colour.
	if(num_channels > 2) return Colour4f(Traits::toFloat(p[0]), Traits::toFloat(p[1]), Traits::toFloat(p[2]), 0);
	return Colour4f(Traits::toFloat(p[0]));
}

template <class V, class Traits> RefCountedPtr<Map2D> ImageMap<V, Traits>::extractAlphaChannel() const
{
	RefCountedPtr<ImageMap> result = new ImageMap(width, height, 1);
	const size_t num_pixels = width * height;
	// Starts at the last channel of pixel 0; with 4 channels the loop reads components 3, 7, 11
	// and so on.
	const V* src = data.data() + (num_channels - 1);
	for(size_t i = 0; i < num_pixels; ++i)
		result->data[i] = src[i * num_channels];
	return result;
}

template <class V, class Traits> bool ImageMap<V, Traits>::isAlphaFullyOpaque() const
{
	if(!hasAlphaChannel()) return true;
	const size_t num_pixels = width * height;
	const V* src = data.data() + (num_channels - 1);
	for(size_t i = 0; i < num_pixels; ++i)
		if(!Traits::isOpaque(src[i * num_channels])) return false;
	return true;
}

template <class V, class Traits> RefCountedPtr<Map2D> ImageMap<V, Traits>::extractFirstChannel() const
{
	RefCountedPtr<ImageMap> result = new ImageMap(width, height, 1);
	const size_t num_pixels = width * height;
	for(size_t i = 0; i < num_pixels; ++i)
		result->data[i] = data[i * num_channels];
	return result;
}

template <class V, class Traits> RefCountedPtr<Map2D> ImageMap<V, Traits>::extractFirstChannelAsLinearFloat() const
{
	RefCountedPtr<ImageMapFloat> result = new ImageMapFloat(width, height, 1);
	const size_t num_pixels = width * height;
	for(size_t i = 0; i < num_pixels; ++i)
	{
		const float v = Traits::toFloat(data[i * num_channels]);
		// Integer maps are scaled to 0..1 before the power: at gamma 2.2 a stored 128 becomes
		// about 0.502 and then about 0.22. Half and float values pass through unchanged.
		result->data[i] = Traits::gamma_applies ? powf(v, gamma) : v;
	}
	return result;
}

template <class V, class Traits>
RefCountedPtr<Map2D> ImageMap<V, Traits>::makeBlurredGreyscaleFloatMap(quelm::TaskManager& task_manager) const
{
	// Maps with more than four channels are averaged over their first three.
	const size_t n = (num_channels == 1 || num_channels == 2) ? 1 : 3; // alpha never counts
	const float inv_n = 1.0f / (float)n;
	RefCountedPtr<ImageMapFloat> grey = new ImageMapFloat(width, height, 1);
	const size_t num_pixels = width * height;
	for(size_t i = 0; i < num_pixels; ++i)
	{
		const V* p = data.data() + i * num_channels;
		float sum = 0;
		for(size_t c = 0; c < n; ++c)
			sum += Traits::unscaled(p[c]);
		const float mean = sum * inv_n;
		// The mean is taken over stored values and gamma applied afterwards, which differs from
		// averaging linear values.
		grey->data[i] = Traits::gamma_applies ? powf(mean * Traits::scale, gamma) : mean;
	}

	RefCountedPtr<ImageMapFloat> result = new ImageMapFloat(width, height, 1);
	// Sigma is 1% of the longer side: a 100 x 100 map gets sigma 1 and therefore a kernel of
	// radius 4.
	gaussianBlurFloatMap(*grey, *result, 0.01f * (float)std::max(width, height), task_manager);
	return result;
}

// The header declares these four instantiations extern, so the members defined above must be
// instantiated here or users would fail to link. The resizing members are instantiated beside
// their own definitions.
template class ImageMap<unsigned char, UInt8ComponentValueTraits>;
template class ImageMap<unsigned short, UInt16ComponentValueTraits>;
template class ImageMap<half, HalfComponentValueTraits>;
template class ImageMap<float, FloatComponentValueTraits>;
