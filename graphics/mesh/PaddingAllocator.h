// Allocator whose blocks are followed by 16 zero bytes, so a 16-byte load of an array's last
// element stays inside the block.
#pragma once

#include "foundation/AlignedMemory.h"
#include "foundation/Allocator.h"

#include <cstring>

class PaddingAllocator : public quelm::Allocator
{
public:
	void* alloc(size_t size, size_t alignment) override
	{
		uint8_t* p = static_cast<uint8_t*>(AlignedMemory::allocate(size + 16, alignment));
		std::memset(p + size, 0, 16);
		return p;
	}
	void free(void* ptr) override { AlignedMemory::free(ptr); }
};
