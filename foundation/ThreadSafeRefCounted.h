// Reference-counted bases; objects of these types are held through RefCountedPtr.
#pragma once

#include <atomic>
#include <cstdint>

// Base of objects shared between threads: the count is changed only by atomic increment and
// decrement, and whoever takes it to 0 destroys the object through its virtual destructor.
class ThreadSafeRefCounted
{
public:
	ThreadSafeRefCounted() : refcount(0) {}
	// A copy is a new object: it starts with no references.
	ThreadSafeRefCounted(const ThreadSafeRefCounted&) : refcount(0) {}
	ThreadSafeRefCounted& operator=(const ThreadSafeRefCounted&) { return *this; }
	virtual ~ThreadSafeRefCounted() = default;

	void incRefCount() const { refcount.fetch_add(1, std::memory_order_relaxed); }
	// Returns the count after the decrement.
	int64_t decRefCount() const { return refcount.fetch_sub(1, std::memory_order_acq_rel) - 1; }
	int64_t getRefCount() const { return refcount.load(std::memory_order_acquire); }

private:
	mutable std::atomic<int64_t> refcount;
};

// The same with a plain count, for objects used by one thread at a time.
class RefCounted
{
public:
	RefCounted() : refcount(0) {}
	RefCounted(const RefCounted&) : refcount(0) {}
	RefCounted& operator=(const RefCounted&) { return *this; }
	virtual ~RefCounted() = default;

	void incRefCount() const { ++refcount; }
	int64_t decRefCount() const { return --refcount; }
	int64_t getRefCount() const { return refcount; }

private:
	mutable int64_t refcount;
};
