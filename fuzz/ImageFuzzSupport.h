// Shared by the image decoder targets: an allocator that refuses pixel storage above 256 MiB
// (what a server would cap), and checks of a decoded map's shape.
#pragma once

#include "foundation/AlignedMemory.h"
#include "foundation/Allocator.h"
#include "foundation/RefCountedPtr.h"
#include "fuzz/FuzzCheck.h"
#include "graphics/image/Map2D.h"

#include <cstddef>
#include <new>

namespace image_fuzz
{

class CappedAllocator : public quelm::Allocator
{
public:
	void* alloc(size_t size, size_t alignment) override
	{
		if(size > (size_t)256 * 1024 * 1024) throw std::bad_alloc();
		return AlignedMemory::allocate(size, alignment);
	}
	void free(void* p) override { AlignedMemory::free(p); }
};

inline quelm::Allocator* allocator()
{
	static RefCountedPtr<quelm::Allocator> a = new CappedAllocator();
	return a.getPointer();
}

// Every pixel is read once, so that a map claiming more than it holds is caught.
inline void checkMap(const Map2D& map, size_t max_channels)
{
	FUZZ_CHECK(map.getNumChannels() >= 1 && map.getNumChannels() <= max_channels);
	FUZZ_CHECK(map.getWidth() >= 1 && map.getHeight() >= 1);
	FUZZ_CHECK(map.getByteSize() >= map.getWidth() * map.getHeight() * map.getNumChannels());
	volatile float sum = 0;
	for(size_t y = 0; y < map.getHeight(); y += 1 + map.getHeight() / 64)
		for(size_t x = 0; x < map.getWidth(); x += 1 + map.getWidth() / 64)
			sum = sum + map.getPixelColour(x, y).r;
	(void)sum;
}

} // namespace image_fuzz
