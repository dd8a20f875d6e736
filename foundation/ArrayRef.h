// A non-owning view of a run of elements (usually bytes).
#pragma once

#include <cstddef>
#include <cstdint>

template <typename T> class ArrayRef
{
public:
	ArrayRef() : data_(nullptr), len(0) {}
	ArrayRef(T* data, uint64_t len_) : data_(data), len(len_) {}

	T* data() const { return data_; }
	uint64_t size() const { return len; }
	bool empty() const { return len == 0; }
	T& operator[](uint64_t i) const { return data_[i]; }

	// The view of elements [offset, offset + slice_len). The caller checks the range.
	ArrayRef getSlice(uint64_t offset, uint64_t slice_len) const { return ArrayRef(data_ + offset, slice_len); }

private:
	T* data_;

public:
	uint64_t len;
};
