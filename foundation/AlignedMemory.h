// Aligned memory blocks on top of malloc.
#pragma once

#include <cstddef>

namespace AlignedMemory
{

// Returns size bytes starting at a multiple of alignment (a power of two; values below 4 are
// taken as 4). The uint32 just before the returned address holds the distance back to the start
// of the underlying malloc block. Throws std::bad_alloc when out of memory.
void* allocate(size_t size, size_t alignment);

// Frees a block from allocate; null is ignored.
void free(void* ptr);

} // namespace AlignedMemory
