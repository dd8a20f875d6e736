// Growable array of plain elements on 16-byte-aligned storage, optionally taken from an allocator.
#pragma once

#include "foundation/AlignedMemory.h"
#include "foundation/Allocator.h"
#include "foundation/RefCountedPtr.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

// Elements are copied as bytes and never constructed or destroyed: T must be trivially copyable.
// New elements from resize are left uninitialised.
template <class T> class AllocatorBackedArray
{
	static_assert(std::is_trivially_copyable_v<T>, "AllocatorBackedArray holds plain elements only");

public:
	static constexpr size_t alignment = alignof(T) > 16 ? alignof(T) : 16;

	AllocatorBackedArray() = default;
	explicit AllocatorBackedArray(size_t n) { resize(n); }
	AllocatorBackedArray(const AllocatorBackedArray& other) : allocator(other.allocator)
	{
		resizeNoCopy(other.num);
		if(num != 0) std::memcpy(elems, other.elems, num * sizeof(T));
	}
	AllocatorBackedArray(AllocatorBackedArray&& other) noexcept
	    : elems(other.elems), num(other.num), cap(other.cap), allocator(std::move(other.allocator))
	{
		other.elems = nullptr;
		other.num = 0;
		other.cap = 0;
	}
	~AllocatorBackedArray() { freeStorage(elems); }

	AllocatorBackedArray& operator=(const AllocatorBackedArray& other)
	{
		if(this != &other)
		{
			resizeNoCopy(other.num);
			if(num != 0) std::memcpy(elems, other.elems, num * sizeof(T));
		}
		return *this;
	}
	AllocatorBackedArray& operator=(AllocatorBackedArray&& other) noexcept
	{
		if(this != &other)
		{
			freeStorage(elems);
			elems = other.elems;
			num = other.num;
			cap = other.cap;
			allocator = std::move(other.allocator);
			other.elems = nullptr;
			other.num = 0;
			other.cap = 0;
		}
		return *this;
	}

	// Storage taken after this call comes from (and goes back to) the allocator. Set it while
	// the array holds no storage.
	void setAllocator(const RefCountedPtr<quelm::Allocator>& a) { allocator = a; }
	const RefCountedPtr<quelm::Allocator>& getAllocator() const { return allocator; }

	// Capacity becomes exactly n when n exceeds it, keeping the contents.
	void reserve(size_t n)
	{
		if(n > cap) reallocate(n, /*copy=*/true);
	}

	// When n exceeds the capacity, the capacity becomes max(2 * capacity, n), keeping the
	// contents. Throws std::bad_alloc when out of memory, leaving the array unchanged.
	void resize(size_t n)
	{
		if(n > cap) reallocate(grownCapacity(n), /*copy=*/true);
		num = n;
	}

	// As resize, but the old contents may be dropped (for buffers that are overwritten next).
	void resizeNoCopy(size_t n)
	{
		if(n > cap) reallocate(grownCapacity(n), /*copy=*/false);
		num = n;
	}

	void clear() { num = 0; }

	T* data() { return elems; }
	const T* data() const { return elems; }
	size_t size() const { return num; }
	size_t capacity() const { return cap; }
	bool empty() const { return num == 0; }
	size_t dataSizeBytes() const { return num * sizeof(T); }

	T& operator[](size_t i) { return elems[i]; }
	const T& operator[](size_t i) const { return elems[i]; }
	T* begin() { return elems; }
	T* end() { return elems + num; }
	const T* begin() const { return elems; }
	const T* end() const { return elems + num; }

private:
	size_t grownCapacity(size_t n) const { return (cap > SIZE_MAX / 2 || 2 * cap < n) ? n : 2 * cap; }

	void reallocate(size_t new_cap, bool copy)
	{
		if(new_cap > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
		T* new_elems = static_cast<T*>(allocator.nonNull() ? allocator->alloc(new_cap * sizeof(T), alignment)
		                                                   : AlignedMemory::allocate(new_cap * sizeof(T), alignment));
		if(new_elems == nullptr) throw std::bad_alloc();
		if(copy && num != 0) std::memcpy(new_elems, elems, num * sizeof(T));
		freeStorage(elems);
		elems = new_elems;
		cap = new_cap;
	}

	void freeStorage(T* p)
	{
		if(p == nullptr) return;
		if(allocator.nonNull())
			allocator->free(p);
		else
			AlignedMemory::free(p);
	}

	T* elems = nullptr;
	size_t num = 0;
	size_t cap = 0;
	RefCountedPtr<quelm::Allocator> allocator;
};
