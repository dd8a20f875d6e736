// The string of the Zarnet mesh code: up to 16 bytes inline, longer texts in a heap block of exactly
// their size. No terminating zero.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Zarnet
{

class InlineString
{
public:
	InlineString() : data_(inline_buf), size_(0), capacity_(INLINE_CAPACITY) {}
	InlineString(const char* zero_terminated);
	InlineString(const char* bytes, uint64_t len);
	InlineString(const std::string& s) : InlineString(s.data(), s.size()) {}
	InlineString(const InlineString& other) : InlineString(other.data_, other.size_) {}
	InlineString& operator=(const InlineString& other);
	~InlineString();

	const char* data() const { return data_; }
	uint64_t size() const { return size_; }
	uint64_t capacity() const { return capacity_; }
	bool isInline() const { return data_ == inline_buf; }
	std::string_view view() const { return std::string_view(data_, size_); }
	std::string toString() const { return std::string(data_, size_); }

	bool operator==(const InlineString& b) const { return view() == b.view(); }

	static constexpr uint64_t INLINE_CAPACITY = 16;

private:
	void assign(const char* bytes, uint64_t len);

	char* data_;
	char inline_buf[INLINE_CAPACITY];
	uint64_t size_;
	uint64_t capacity_;
};

InlineString operator+(const InlineString& a, const InlineString& b);

} // namespace Zarnet
