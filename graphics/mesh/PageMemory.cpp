/*
 * Obtains, resizes and releases blocks through mmap, mremap and munmap, and requests huge pages
 * again after a resize because the block may have moved or grown.
 */
#include "graphics/mesh/PageMemory.h"

#include <cstdint>
#include <new>
#include <sys/mman.h>

namespace PageMemory
{

namespace
{

constexpr uintptr_t page_size = 4096;

void adviseWholePages(void* p, size_t bytes)
{
	// The start rounds up and the end down, so neighbouring memory is never advised: 4194304 bytes
	// at address 5000 give 8192 to 4198400. Ranges shorter than one huge page are left alone.
	const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + page_size - 1) & ~(page_size - 1);
	const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page_size - 1);
	if(end >= start + huge_page_size) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

} // namespace

void* allocateZeroed(size_t bytes)
{
	void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if(p == MAP_FAILED) throw std::bad_alloc();
	adviseWholePages(p, bytes);
	return p;
}

void* resize(void* p, size_t old_bytes, size_t new_bytes)
{
	// mremap moves the pages themselves instead of copying their contents.
	void* q = ::mremap(p, old_bytes, new_bytes, MREMAP_MAYMOVE);
	if(q == MAP_FAILED) throw std::bad_alloc();
	adviseWholePages(q, new_bytes);
	return q;
}

void free(void* p, size_t bytes)
{
	if(p != nullptr) ::munmap(p, bytes);
}

void adviseHugePages(void* p, size_t bytes)
{
	adviseWholePages(p, bytes);
}

} // namespace PageMemory
