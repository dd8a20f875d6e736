#include "foundation/AlignedMemory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace AlignedMemory
{

void* allocate(size_t size, size_t alignment)
{
	if(alignment < 5) alignment = 4;
	if(size > SIZE_MAX - alignment) throw std::bad_alloc();

	void* block = std::malloc(size + alignment);
	if(block == nullptr) throw std::bad_alloc();

	// The first multiple of alignment strictly above the start leaves at least 4 bytes (alignment
	// >= 4) for the offset.
	const uintptr_t start = reinterpret_cast<uintptr_t>(block);
	const uintptr_t result = (start + alignment) & ~(uintptr_t)(alignment - 1);
	const uint32_t offset = (uint32_t)(result - start);
	std::memcpy(reinterpret_cast<void*>(result - sizeof(uint32_t)), &offset, sizeof(uint32_t));
	return reinterpret_cast<void*>(result);
}

void free(void* ptr)
{
	if(ptr == nullptr) return;
	uint32_t offset;
	std::memcpy(&offset, static_cast<uint8_t*>(ptr) - sizeof(uint32_t), sizeof(uint32_t));
	std::free(static_cast<uint8_t*>(ptr) - offset);
}

} // namespace AlignedMemory
