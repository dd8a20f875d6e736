// An allocator with a budget, for readers that must fail cleanly when a file asks for more
// memory than they are given (the mesh tests and the bmesh fuzz target).
#pragma once

#include "foundation/Allocator.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

namespace mesh_test
{

// An allocator that refuses (std::bad_alloc) once more than budget bytes are live.
class BudgetAllocator : public quelm::Allocator
{
public:
	explicit BudgetAllocator(uint64_t budget_) : budget(budget_) {}
	void* alloc(size_t size, size_t alignment) override
	{
		// The arrays ask for 16-byte alignment; the size is kept in the 16 bytes before the block.
		if(alignment > 16 || size > budget - used) throw std::bad_alloc();
		void* p = ::operator new(size + 16, std::align_val_t(16));
		std::memcpy(p, &size, sizeof(size));
		used += size;
		++num_allocs;
		return static_cast<uint8_t*>(p) + 16;
	}
	void free(void* ptr) override
	{
		uint8_t* p = static_cast<uint8_t*>(ptr) - 16;
		size_t size;
		std::memcpy(&size, p, sizeof(size));
		used -= size;
		::operator delete(p, std::align_val_t(16));
	}

	const uint64_t budget;
	std::atomic<uint64_t> used{0};
	std::atomic<uint64_t> num_allocs{0};
};

} // namespace mesh_test
