// The heap of the Zarnet mesh code: malloc that throws instead of returning null.
#pragma once

#include <cstdlib>
#include <new>

namespace Zarnet
{

inline void* checkedMalloc(size_t size)
{
	void* p = std::malloc(size);
	if(p == nullptr) throw std::bad_alloc();
	return p;
}

// Null is ignored.
inline void checkedFree(void* p)
{
	std::free(p);
}

} // namespace Zarnet
