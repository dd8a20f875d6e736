// Growable array of plain elements on aligned storage (16 bytes unless asked otherwise), without an
// allocator: used for temporary buffers and arrays of vectors.
#pragma once

#include "foundation/AlignedArrayBase.h"
#include "foundation/AlignedMemory.h"

#include <cstddef>

// Storage from the aligned allocation; holds nothing.
struct AlignedMemoryStorage
{
	void* alloc(size_t size, size_t alignment) { return AlignedMemory::allocate(size, alignment); }
	void free(void* p) { AlignedMemory::free(p); }
};

template <class T, size_t align = 16> class AlignedArray : public AlignedArrayBase<T, align, AlignedMemoryStorage>
{
public:
	using AlignedArrayBase<T, align, AlignedMemoryStorage>::AlignedArrayBase;
};
