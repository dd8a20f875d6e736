// Abstract allocator that growable arrays and circular buffers may take their storage from.
#pragma once

#include "foundation/ThreadSafeRefCounted.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace quelm
{

// Thread-safe reference-counted allocator interface; held through RefCountedPtr<Allocator>.
class Allocator : public ThreadSafeRefCounted
{
public:
	virtual ~Allocator() = default;

	// Returns a block of at least size bytes aligned to alignment (a power of two). Throws
	// std::bad_alloc when out of memory.
	virtual void* alloc(size_t size, size_t alignment) = 0;
	// Releases a block returned by alloc.
	virtual void free(void* ptr) = 0;

	// Information query; no operation of the server relies on its value.
	virtual std::pair<uint64_t, uint64_t> getInfoPair() { return {0, 14}; }
};

} // namespace quelm
