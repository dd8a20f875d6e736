// An open-addressing hash map for plain keys and values: a power-of-two bucket count, linear
// probing, an empty-key value that is never stored, and doubling when the entry count reaches
// half the buckets, so a probe always ends at a free bucket. Hash is a functor from key to uint64;
// keys compare with ==. A key equal to the empty key is counted and kept as an entry but never
// found (it reads as a free bucket).
//
// A bucket holds only an entry number plus one (0 is a free bucket); the keys and values sit in
// insertion order in arrays of their own. The buckets are a few bytes each, so a table sized for
// a low load mostly stays in cache, and growing it moves no keys. Storage comes from the given
// allocator when there is one; without one, large arrays come straight from the kernel (zeroed,
// on huge pages), small ones 64-byte aligned from the heap.
#pragma once

#include "foundation/AlignedMemory.h"
#include "foundation/Allocator.h"
#include "foundation/RefCountedPtr.h"
#include "graphics/mesh/PageMemory.h"

#include <algorithm>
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
		allocateBuckets(n);
	}
	~ProbingHashMap()
	{
		freeBlock(buckets, (mask + 1) * sizeof(uint32_t));
		freeBlock(keys, key_capacity * sizeof(Key));
		freeBlock(values, value_capacity * sizeof(Value));
		freeBlock(snapshot, snapshot_count * sizeof(Entry));
	}
	ProbingHashMap(const ProbingHashMap&) = delete;
	ProbingHashMap& operator=(const ProbingHashMap&) = delete;

	uint64_t size() const { return num_items; }
	uint64_t bucketCount() const { return mask + 1; }

	// The table as key and value per bucket, free buckets holding the empty key: a copy made on
	// each call, for inspection, valid until the next call or change.
	const Entry* bucketData() const
	{
		const uint64_t n = mask + 1;
		if(snapshot_count != n)
		{
			freeBlock(snapshot, snapshot_count * sizeof(Entry));
			snapshot = nullptr;
			snapshot_count = 0;
			snapshot = static_cast<Entry*>(allocateBlock(n * sizeof(Entry), nullptr));
			snapshot_count = n;
		}
		for(uint64_t i = 0; i < n; ++i)
		{
			if(buckets[i] == 0)
			{
				snapshot[i].key = empty_key;
				std::memset(static_cast<void*>(&snapshot[i].value), 0, sizeof(Value));
			}
			else
				snapshot[i] = Entry{keys[buckets[i] - 1], values[buckets[i] - 1]};
		}
		return snapshot;
	}

	// Entry i in insertion order (i < size()), empty-key entries included.
	const Key& keyAt(uint64_t i) const { return keys[i]; }
	Value& valueAt(uint64_t i) { return values[i]; }
	const Value& valueAt(uint64_t i) const { return values[i]; }

	uint64_t hashOf(const Key& key) const { return hash(key); }

	// The value stored under key, or null. Valid until the next insertion.
	Value* find(const Key& key)
	{
		const uint64_t i = probe(key, hash(key));
		return buckets[i] == 0 ? nullptr : &values[buckets[i] - 1];
	}

	// Inserts key with value when absent. Returns the stored value (valid until the next insertion)
	// and whether it was inserted.
	std::pair<Value*, bool> insert(const Key& key, const Value& value) { return insertHashed(key, hash(key), value); }

	// insert with h == hashOf(key) computed by the caller (for instance while prefetching).
	std::pair<Value*, bool> insertHashed(const Key& key, uint64_t h, const Value& value)
	{
		const uint64_t i = probe(key, h);
		if(buckets[i] != 0) return {&values[buckets[i] - 1], false};
		return {append(key, h, i, value), true};
	}

	// REQUIRES: key is not in the map. Returns the stored value, valid until the next insertion.
	Value* insertNew(const Key& key, const Value& value)
	{
		const uint64_t h = hash(key);
		return append(key, h, freeBucketFor(h), value);
	}

	// Doubles the bucket count and reinserts every entry.
	void expand()
	{
		allocateBuckets(2 * (mask + 1));
		for(uint64_t e = 0; e < num_items; ++e)
			if(!(keys[e] == empty_key)) buckets[freeBucketFor(hash(keys[e]))] = (uint32_t)(e + 1);
	}

	// Room for num_entries entries in total without moving the key and value arrays.
	void reserve(uint64_t num_entries)
	{
		if(num_entries > entryCapacity()) growEntries(num_entries);
	}

	// Starts loading the first bucket a lookup with hash h reads; a hint only.
	void prefetchHashed(uint64_t h) const
	{
		const uint32_t* b = &buckets[h & mask];
#if defined(__x86_64__)
		// g++ 12 drops __builtin_prefetch as dead code in some loops; the asm stays.
		asm volatile("prefetcht0 %0" : : "m"(*b));
#else
		__builtin_prefetch(b);
#endif
	}
	void prefetch(const Key& key) const
	{
		prefetchHashed(hash(key));
	}

private:
	// The bucket holding key, or the free bucket where the probe for it ends.
	uint64_t probe(const Key& key, uint64_t h) const
	{
		for(uint64_t i = h & mask;; i = (i + 1) & mask)
		{
			const uint32_t b = buckets[i];
			if(b == 0 || keys[b - 1] == key) return i;
		}
	}

	uint64_t freeBucketFor(uint64_t h) const
	{
		uint64_t i = h & mask;
		while(buckets[i] != 0)
			i = (i + 1) & mask;
		return i;
	}

	// Appends the entry and places it in free bucket i, the end of its probe, unless the table
	// grows first or the key is the empty key.
	Value* append(const Key& key, uint64_t h, uint64_t i, const Value& value)
	{
		// Bucket contents are entry numbers plus one.
		if(num_items >= UINT32_MAX - 1) throw std::bad_alloc();
		if(num_items == entryCapacity()) growEntries(std::max<uint64_t>(16, 2 * entryCapacity()));
		const bool placed = !(key == empty_key);
		if(num_items + 1 >= (mask + 1) / 2)
		{
			expand();
			i = freeBucketFor(h);
		}
		const uint64_t e = num_items++;
		keys[e] = key;
		values[e] = value;
		if(placed) buckets[i] = (uint32_t)(e + 1);
		return &values[e];
	}

	void allocateBuckets(uint64_t n)
	{
		if(n > SIZE_MAX / sizeof(uint32_t)) throw std::bad_alloc();
		bool zeroed = false;
		uint32_t* b = static_cast<uint32_t*>(allocateBlock(n * sizeof(uint32_t), &zeroed));
		if(!zeroed) std::memset(b, 0, n * sizeof(uint32_t));
		if(buckets != nullptr) freeBlock(buckets, (mask + 1) * sizeof(uint32_t));
		buckets = b;
		mask = n - 1;
	}

	void growEntries(uint64_t n)
	{
		if(n > SIZE_MAX / sizeof(Key) || n > SIZE_MAX / sizeof(Value)) throw std::bad_alloc();
		keys =
		    static_cast<Key*>(resizeBlock(keys, key_capacity * sizeof(Key), num_items * sizeof(Key), n * sizeof(Key)));
		key_capacity = n;
		values = static_cast<Value*>(
		    resizeBlock(values, value_capacity * sizeof(Value), num_items * sizeof(Value), n * sizeof(Value)));
		value_capacity = n;
	}

	uint64_t entryCapacity() const
	{
		return std::min(key_capacity, value_capacity);
	}

	// Blocks of this size or more come straight from the kernel when there is no allocator.
	static constexpr size_t page_block_min = PageMemory::huge_page_size;

	bool isPageBlock(size_t bytes) const
	{
		return allocator.isNull() && bytes >= page_block_min;
	}

	// *zeroed (when given) tells whether the block came zero-filled.
	void* allocateBlock(size_t bytes, bool* zeroed) const
	{
		if(zeroed != nullptr) *zeroed = false;
		if(allocator.nonNull()) return allocator->alloc(bytes, 64);
		if(isPageBlock(bytes))
		{
			if(zeroed != nullptr) *zeroed = true;
			return PageMemory::allocateZeroed(bytes);
		}
		return AlignedMemory::allocate(bytes, 64);
	}

	void freeBlock(void* p, size_t bytes) const
	{
		if(p == nullptr) return;
		if(allocator.nonNull())
			allocator->free(p);
		else if(isPageBlock(bytes))
			PageMemory::free(p, bytes);
		else
			AlignedMemory::free(p);
	}

	// A block of new_bytes holding the first used_bytes of the old block, which is released.
	void* resizeBlock(void* p, size_t old_bytes, size_t used_bytes, size_t new_bytes) const
	{
		if(p != nullptr && isPageBlock(old_bytes)) return PageMemory::resize(p, old_bytes, new_bytes);
		void* q = allocateBlock(new_bytes, nullptr);
		if(used_bytes != 0) std::memcpy(q, p, used_bytes);
		freeBlock(p, old_bytes);
		return q;
	}

	Key empty_key;
	RefCountedPtr<quelm::Allocator> allocator;
	uint32_t* buckets = nullptr;
	uint64_t mask = 0;
	Key* keys = nullptr;
	Value* values = nullptr;
	uint64_t key_capacity = 0;
	uint64_t value_capacity = 0;
	uint64_t num_items = 0;
	mutable Entry* snapshot = nullptr;
	mutable uint64_t snapshot_count = 0;
	Hash hash;
};
