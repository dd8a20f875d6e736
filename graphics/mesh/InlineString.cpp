/*
 * Keeps a text in a buffer inside the object when it fits, else in a heap block, with data_
 * pointing at whichever is in use. assign only fills an empty inline string, so the constructors
 * and operator= put the object in that state first.
 */
#include "graphics/mesh/InlineString.h"

#include "graphics/mesh/ZarnetMemory.h"

#include <cstring>

namespace Zarnet
{

InlineString::InlineString(const char* zero_terminated) : InlineString(zero_terminated, std::strlen(zero_terminated)) {}

InlineString::InlineString(const char* bytes, uint64_t len) : data_(inline_buf), size_(0), capacity_(INLINE_CAPACITY)
{
	assign(bytes, len);
}

InlineString& InlineString::operator=(const InlineString& other)
{
	if(this != &other)
	{
		// Copy before freeing: other cannot alias this, but its bytes may be needed below.
		InlineString copy(other);
		if(!isInline()) checkedFree(data_);
		data_ = inline_buf;
		size_ = 0;
		capacity_ = INLINE_CAPACITY;
		assign(copy.data_, copy.size_);
	}
	return *this;
}

InlineString::~InlineString()
{
	if(!isInline()) checkedFree(data_);
}

// REQUIRES: the string is empty and inline.
void InlineString::assign(const char* bytes, uint64_t len)
{
	if(len > INLINE_CAPACITY)
	{
		data_ = static_cast<char*>(checkedMalloc(len));
		capacity_ = len;
	}
	// memcpy needs valid pointers even for zero bytes, and an empty text may come with a null one.
	if(len != 0) std::memcpy(data_, bytes, len);
	size_ = len;
}

InlineString operator+(const InlineString& a, const InlineString& b)
{
	std::string joined;
	joined.reserve(a.size() + b.size());
	joined.append(a.data(), a.size());
	joined.append(b.data(), b.size());
	return InlineString(joined);
}

} // namespace Zarnet
