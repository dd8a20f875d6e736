// Large working arrays straight from the kernel: anonymous mappings come zero-filled, and where
// lookups or writes land all over an array, huge pages spare a page fault per 4 KB and a page walk
// per access. Blocks are freed with their size.
#pragma once

#include <cstddef>

namespace PageMemory
{

inline constexpr size_t huge_page_size = size_t(2) << 20;

// A zero-filled, page-aligned block of bytes (rounded up to whole pages), advised for huge pages.
// Throws std::bad_alloc when out of memory.
void* allocateZeroed(size_t bytes);

// The block of old_bytes at p resized to new_bytes, possibly moved; the contents are kept and the
// new bytes are zero. On failure throws std::bad_alloc and p stays valid.
void* resize(void* p, size_t old_bytes, size_t new_bytes);

// Null is ignored.
void free(void* p, size_t bytes);

// Asks for huge pages under the whole pages of a block that came from elsewhere (malloc); a hint
// only, ignored where the kernel refuses it.
void adviseHugePages(void* p, size_t bytes);

} // namespace PageMemory
