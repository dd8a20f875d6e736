// An open-addressing hash map for plain keys and values: a power-of-two bucket count, linear
// probing, an empty-key value that marks a free bucket, and doubling when the entry count reaches
// half the buckets, so a probe always ends at a free bucket. Buckets are 64-byte aligned, from the
// given allocator when there is one. Hash is a functor from key to uint64; keys compare with ==.
// A key equal to the empty key cannot be stored (it reads as a free bucket).
#pragma once

#include "foundation/AlignedMemory.h"
#include "foundation/Allocator.h"
#include "foundation/RefCountedPtr.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

// FNV-1a, 64 bits.
inline uint64_t fnv1aHash64(const void* data, size_t len)
{
	const uint8_t* b = static_cast<const uint8_t*>(data);
	uint64_t h = 0xCBF29CE484222325ull;
	for(size_t i = 0; i < len; ++i)
	{
		h ^= b[i];
		h *= 0x100000001B3ull;
	}
	return h;
}

template <class Key, class Value, class Hash> class ProbingHashMap
{
	static_assert(std::is_trivially_copyable_v<Key> && std::is_trivially_copyable_v<Value>);

public:
	struct Entry
	{
		Key key;
		Value value;
	};

	// num_buckets is rounded up to a power of two, at least 2.
	ProbingHashMap(const Key& empty_key_, uint64_t num_buckets,
	               const RefCountedPtr<quelm::Allocator>& allocator_ = nullptr)
	    : empty_key(empty_key_), allocator(allocator_)
	{
		uint64_t n = 2;
		while(n < num_buckets)
			n *= 2;
		buckets = allocateBuckets(n);
		mask = n - 1;
	}
	~ProbingHashMap() { freeBuckets(buckets); }
	ProbingHashMap(const ProbingHashMap&) = delete;
	ProbingHashMap& operator=(const ProbingHashMap&) = delete;

	uint64_t size() const { return num_items; }
	uint64_t bucketCount() const { return mask + 1; }
	const Entry* bucketData() const { return buckets; }

	// The value stored under key, or null.
	Value* find(const Key& key)
	{
		for(uint64_t i = hash(key) & mask;; i = (i + 1) & mask)
		{
			if(buckets[i].key == key && !(key == empty_key)) return &buckets[i].value;
			if(buckets[i].key == empty_key) return nullptr;
		}
	}

	// Inserts key with value when absent. Returns the stored value and whether it was inserted.
	std::pair<Value*, bool> insert(const Key& key, const Value& value)
	{
		if(Value* v = find(key)) return {v, false};
		return {insertNew(key, value), true};
	}

	// REQUIRES: key is not in the map.
	Value* insertNew(const Key& key, const Value& value)
	{
		++num_items;
		if(num_items >= (mask + 1) / 2) expand();
		Entry* e = freeBucketFor(key);
		e->key = key;
		e->value = value;
		return &e->value;
	}

	// Doubles the bucket count and reinserts every entry.
	void expand()
	{
		const uint64_t old_count = mask + 1;
		Entry* old = buckets;
		buckets = allocateBuckets(old_count * 2);
		mask = old_count * 2 - 1;
		for(uint64_t i = 0; i < old_count; ++i)
			if(!(old[i].key == empty_key)) *freeBucketFor(old[i].key) = old[i];
		freeBuckets(old);
	}

private:
	Entry* freeBucketFor(const Key& key)
	{
		uint64_t i = hash(key) & mask;
		while(!(buckets[i].key == empty_key))
			i = (i + 1) & mask;
		return &buckets[i];
	}

	Entry* allocateBuckets(uint64_t n)
	{
		if(n > SIZE_MAX / sizeof(Entry)) throw std::bad_alloc();
		Entry* b = static_cast<Entry*>(allocator.nonNull() ? allocator->alloc(n * sizeof(Entry), 64)
		                                                   : AlignedMemory::allocate(n * sizeof(Entry), 64));
		for(uint64_t i = 0; i < n; ++i)
		{
			b[i].key = empty_key;
			std::memset(static_cast<void*>(&b[i].value), 0, sizeof(Value));
		}
		return b;
	}

	void freeBuckets(Entry* b)
	{
		if(allocator.nonNull())
			allocator->free(b);
		else
			AlignedMemory::free(b);
	}

	Key empty_key;
	RefCountedPtr<quelm::Allocator> allocator;
	Entry* buckets = nullptr;
	uint64_t mask = 0;
	uint64_t num_items = 0;
	Hash hash;
};
