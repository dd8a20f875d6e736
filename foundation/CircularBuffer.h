// A growable ring buffer of references, the storage of every message queue.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

// First-in-first-out ring of elements of type T (a RefCountedPtr in every use). It grows
// geometrically and never shrinks, so steady-state use allocates nothing. At most capacity - 1
// elements are held, so that a full buffer never looks empty (begin == end). Not thread-safe: a
// BlockingQueue guards it.
template <class T> class CircularBuffer
{
public:
	CircularBuffer() : begin(0), end(0), capacity_slots(0) {}
	CircularBuffer(const CircularBuffer&) = delete;
	CircularBuffer& operator=(const CircularBuffer&) = delete;

	bool empty() const { return begin == end; }

	size_t size() const { return end >= begin ? end - begin : end + capacity_slots - begin; }

	// Number of slots allocated; 0 until the first push.
	size_t capacity() const { return capacity_slots; }

	// The i-th element from the front. REQUIRES: i < size().
	const T& at(size_t i) const
	{
		const size_t index = begin + i;
		return items[index >= capacity_slots ? index - capacity_slots : index];
	}
	size_t beginIndex() const { return begin; }
	size_t endIndex() const { return end; }

	void pushBack(const T& x)
	{
		const size_t cur_size = size();
		if(cur_size + 1 >= capacity_slots) growTo(std::max(2 * capacity_slots, cur_size + 2));
		items[end] = x;
		end = (end + 1 == capacity_slots) ? 0 : end + 1;
	}

	// REQUIRES: !empty(). The slot gives up its reference to the caller.
	T popFront()
	{
		T x = std::move(items[begin]);
		items[begin] = T();
		begin = (begin + 1 == capacity_slots) ? 0 : begin + 1;
		return x;
	}

	// Reallocates to at least n slots (4 when n is below 5), keeping every element at its index;
	// the wrapped-around run moves to just past the old capacity. Never shrinks. On allocation
	// failure (std::bad_alloc) the buffer is unchanged.
	void growTo(size_t n)
	{
		size_t new_capacity = n < 5 ? 4 : n;
		const bool wrapped = end < begin;
		// The moved run must end before the new last slot, and size must stay below capacity.
		if(wrapped) new_capacity = std::max(new_capacity, capacity_slots + end + 1);
		if(new_capacity <= capacity_slots) return;

		std::unique_ptr<T[]> new_items(new T[new_capacity]);
		if(wrapped)
		{
			for(size_t i = begin; i < capacity_slots; ++i)
				new_items[i] = std::move(items[i]);
			for(size_t i = 0; i < end; ++i)
				new_items[capacity_slots + i] = std::move(items[i]);
			end = capacity_slots + end;
		}
		else
		{
			for(size_t i = begin; i < end; ++i)
				new_items[i] = std::move(items[i]);
		}
		items = std::move(new_items); // Frees the old slots, now all empty.
		capacity_slots = new_capacity;
	}

private:
	size_t begin;               // Index of the front element.
	size_t end;                 // Index one past the back element, wrapping.
	std::unique_ptr<T[]> items; // capacity_slots slots; only begin..end (wrapping) hold references.
	size_t capacity_slots;
};
