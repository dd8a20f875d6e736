// Growable array of plain elements on 16-byte-aligned storage, optionally taken from an allocator.
#pragma once

#include "foundation/AlignedArrayBase.h"
#include "foundation/AlignedMemory.h"
#include "foundation/Allocator.h"
#include "foundation/RefCountedPtr.h"

#include <cstddef>

// Storage from the allocator when one is set, else from the aligned allocation.
struct AllocatorOrAlignedMemoryStorage
{
	void* alloc(size_t size, size_t alignment)
	{
		return allocator.nonNull() ? allocator->alloc(size, alignment) : AlignedMemory::allocate(size, alignment);
	}
	void free(void* p)
	{
		if(allocator.nonNull())
			allocator->free(p);
		else
			AlignedMemory::free(p);
	}
	RefCountedPtr<quelm::Allocator> allocator;
};

template <class T> class AllocatorBackedArray : public AlignedArrayBase<T, 16, AllocatorOrAlignedMemoryStorage>
{
public:
	using AlignedArrayBase<T, 16, AllocatorOrAlignedMemoryStorage>::AlignedArrayBase;

	// Storage taken after this call comes from (and goes back to) the allocator. Set it while
	// the array holds no storage.
	void setAllocator(const RefCountedPtr<quelm::Allocator>& a) { this->storage.allocator = a; }
	const RefCountedPtr<quelm::Allocator>& getAllocator() const { return this->storage.allocator; }
};
