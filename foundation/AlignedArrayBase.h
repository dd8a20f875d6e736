// The one implementation behind AlignedArray and AllocatorBackedArray: a growable array of plain
// elements on aligned storage. Storage supplies alloc(bytes, alignment) and free(pointer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

// Elements are copied as bytes and never constructed or destroyed: T must be trivially copyable.
// New elements from resize are left uninitialised.
template <class T, size_t align, class Storage> class AlignedArrayBase
{
	static_assert(std::is_trivially_copyable_v<T>, "aligned arrays hold plain elements only");
	static_assert(align != 0 && (align & (align - 1)) == 0, "alignment must be a power of two");

public:
	static constexpr size_t alignment = alignof(T) > align ? alignof(T) : align;

	AlignedArrayBase() = default;
	explicit AlignedArrayBase(size_t n) { resize(n); }
	// A copy takes the same storage source as the original.
	AlignedArrayBase(const AlignedArrayBase& other) : storage(other.storage)
	{
		resizeNoCopy(other.num);
		if(num != 0) std::memcpy(elems, other.elems, num * sizeof(T));
	}
	AlignedArrayBase(AlignedArrayBase&& other) noexcept
	    : storage(std::move(other.storage)), elems(other.elems), num(other.num), cap(other.cap)
	{
		other.elems = nullptr;
		other.num = 0;
		other.cap = 0;
	}
	~AlignedArrayBase() { freeStorage(elems); }

	// Copy assignment keeps this array's storage source.
	AlignedArrayBase& operator=(const AlignedArrayBase& other)
	{
		if(this != &other)
		{
			resizeNoCopy(other.num);
			if(num != 0) std::memcpy(elems, other.elems, num * sizeof(T));
		}
		return *this;
	}
	AlignedArrayBase& operator=(AlignedArrayBase&& other) noexcept
	{
		if(this != &other)
		{
			freeStorage(elems);
			storage = std::move(other.storage);
			elems = other.elems;
			num = other.num;
			cap = other.cap;
			other.elems = nullptr;
			other.num = 0;
			other.cap = 0;
		}
		return *this;
	}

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

protected:
	[[no_unique_address]] Storage storage;

private:
	size_t grownCapacity(size_t n) const { return (cap > SIZE_MAX / 2 || 2 * cap < n) ? n : 2 * cap; }

	void reallocate(size_t new_cap, bool copy)
	{
		if(new_cap > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
		T* new_elems = static_cast<T*>(storage.alloc(new_cap * sizeof(T), alignment));
		if(new_elems == nullptr) throw std::bad_alloc();
		if(copy && num != 0) std::memcpy(new_elems, elems, num * sizeof(T));
		freeStorage(elems);
		elems = new_elems;
		cap = new_cap;
	}

	void freeStorage(T* p)
	{
		if(p != nullptr) storage.free(p);
	}

	T* elems = nullptr;
	size_t num = 0;
	size_t cap = 0;
};
