// Helpers for the image tests: maps filled from a function or with random values, and the
// component type as text for test names.
#pragma once

#include "foundation/PCG32.h"
#include "foundation/RefCountedPtr.h"
#include "graphics/image/ImageMap.h"

#include <cstddef>
#include <cstring>
#include <functional>

namespace image_test
{

// A map whose component (x, y, c) is value(x, y, c), converted to the component type.
template <class MapT>
RefCountedPtr<MapT> makeMap(size_t width, size_t height, size_t num_channels,
                            const std::function<double(size_t x, size_t y, size_t c)>& value)
{
	RefCountedPtr<MapT> map = new MapT(width, height, num_channels);
	for(size_t y = 0; y < height; ++y)
		for(size_t x = 0; x < width; ++x)
			for(size_t c = 0; c < num_channels; ++c)
				map->getPixel(x, y)[c] = (typename MapT::Value)value(x, y, c);
	return map;
}

// The largest value the random maps use: the full range of integer types, 0 to 4 otherwise.
template <class MapT> double randomRange()
{
	return MapT::ValueTraits::values_normalised ? (sizeof(typename MapT::Value) == 1 ? 255.0 : 65535.0) : 4.0;
}

template <class MapT> RefCountedPtr<MapT> makeRandomMap(size_t width, size_t height, size_t num_channels, uint64_t seed)
{
	PCG32 rng = PCG32::fromSeed(seed, 7);
	const double range = randomRange<MapT>();
	const bool integer = MapT::ValueTraits::values_normalised;
	return makeMap<MapT>(width, height, num_channels,
	                     [&](size_t, size_t, size_t)
	                     {
		                     const uint32_t r = rng.next();
		                     return integer ? (double)(r % ((uint32_t)range + 1)) : range * (r / 4294967296.0);
	                     });
}

// The component (x, y, c) as float.
template <class MapT> float componentAsFloat(const MapT& map, size_t x, size_t y, size_t c)
{
	return MapT::ValueTraits::toFloat(map.getPixel(x, y)[c]);
}

template <class MapT> bool sameBits(const MapT& a, const MapT& b)
{
	return a.width == b.width && a.height == b.height && a.num_channels == b.num_channels &&
	       (a.data.dataSizeBytes() == 0 || std::memcmp(a.data.data(), b.data.data(), a.data.dataSizeBytes()) == 0);
}

} // namespace image_test
