// The growable array of the Zarnet mesh code, on checkedMalloc. Trivially copyable elements move
// bytewise; others (the strings, whose inline buffer a bytewise move would leave behind) are
// copied into the new block and the old ones destroyed.
#pragma once

#include "graphics/mesh/PageMemory.h"
#include "graphics/mesh/ZarnetMemory.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

namespace Zarnet
{

template <class T> class MallocArray
{
public:
	MallocArray() = default;
	MallocArray(const MallocArray&) = delete;
	MallocArray& operator=(const MallocArray&) = delete;
	~MallocArray()
	{
		destroyRange(0, count);
		checkedFree(items);
	}

	uint64_t size() const { return count; }
	uint64_t capacity() const { return capacity_; }
	bool empty() const { return count == 0; }
	T* data() { return items; }
	const T* data() const { return items; }
	T& operator[](uint64_t i) { return items[i]; }
	const T& operator[](uint64_t i) const { return items[i]; }
	T* begin() { return items; }
	T* end() { return items + count; }
	const T* begin() const { return items; }
	const T* end() const { return items + count; }
	T& back() { return items[count - 1]; }

	void push_back(const T& v)
	{
		if(count == capacity_)
		{
			// v may live inside this array: copy it before the block moves.
			T copy(v);
			reallocate(grown(count + 1));
			new(items + count) T(copy);
		}
		else
			new(items + count) T(v);
		++count;
	}

	// New elements are zero-filled (value-initialised for non-trivial types).
	void resize(uint64_t n)
	{
		if(n > capacity_) reallocate(grown(n));
		if(n > count)
		{
			if constexpr(std::is_trivially_copyable_v<T>)
				std::memset(static_cast<void*>(items + count), 0, (n - count) * sizeof(T));
			else
				for(uint64_t i = count; i < n; ++i)
					new(items + i) T();
		}
		else
			destroyRange(n, count);
		count = n;
	}

	// As resize, but new elements are left as they are, for arrays written whole next.
	void resizeUninitialised(uint64_t n)
	{
		static_assert(std::is_trivially_copyable_v<T>);
		if(n > capacity_) reallocate(grown(n));
		count = n;
	}

	// Moves the items into a block of exactly n elements (n not below the count).
	void reserve(uint64_t n)
	{
		if(n >= count && n != capacity_) reallocate(n);
	}

	void clear()
	{
		destroyRange(0, count);
		count = 0;
	}

private:
	uint64_t grown(uint64_t needed) const
	{
		return (capacity_ > UINT64_MAX / 2 || 2 * capacity_ < needed) ? needed : 2 * capacity_;
	}

	void reallocate(uint64_t new_cap)
	{
		if(new_cap > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
		T* new_items = new_cap == 0 ? nullptr : static_cast<T*>(checkedMalloc(new_cap * sizeof(T)));
		// A mesh array of millions of items is filled right after: huge pages spare most faults.
		if(new_cap * sizeof(T) >= huge_page_min_bytes) PageMemory::adviseHugePages(new_items, new_cap * sizeof(T));
		if constexpr(std::is_trivially_copyable_v<T>)
		{
			if(count != 0) std::memcpy(static_cast<void*>(new_items), items, count * sizeof(T));
		}
		else
		{
			uint64_t i = 0;
			try
			{
				for(; i < count; ++i)
					new(new_items + i) T(items[i]);
			}
			catch(...)
			{
				for(uint64_t k = 0; k < i; ++k)
					new_items[k].~T();
				checkedFree(new_items);
				throw;
			}
			destroyRange(0, count);
		}
		checkedFree(items);
		items = new_items;
		capacity_ = new_cap;
	}

	void destroyRange(uint64_t from, uint64_t to)
	{
		if constexpr(!std::is_trivially_destructible_v<T>)
			for(uint64_t i = from; i < to; ++i)
				items[i].~T();
	}

	static constexpr size_t huge_page_min_bytes = 2 * PageMemory::huge_page_size;

	T* items = nullptr;
	uint64_t count = 0;
	uint64_t capacity_ = 0;
};

} // namespace Zarnet
