// Builds stored-record bytes by hand, field by field, so that the readers are checked against the
// stored layout rather than against their own writers.
#pragma once

#include "foundation/BufferViewInStream.h"
#include "foundation/Exception.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace site_record_test
{

class Fixture
{
public:
	Fixture& u32(uint32_t x) { return raw(&x, 4); } // little-endian on this platform
	Fixture& i32(int32_t x) { return raw(&x, 4); }
	Fixture& u64(uint64_t x) { return raw(&x, 8); }
	Fixture& f64(double x) { return raw(&x, 8); }
	Fixture& str(const std::string& s)
	{
		u32((uint32_t)s.size());
		bytes += s;
		return *this;
	}
	// A TimeStamp: version 1, then the seconds.
	Fixture& time(uint64_t seconds) { return u32(1).u64(seconds); }
	Fixture& raw(const void* p, size_t n)
	{
		bytes.append(static_cast<const char*>(p), n);
		return *this;
	}
	Fixture& fill(uint8_t byte, size_t n)
	{
		bytes.append(n, (char)byte);
		return *this;
	}

	BufferViewInStream stream() const { return BufferViewInStream(bytes.data(), bytes.size()); }

	std::string bytes;
};

// The message of the quelm::Exception that f throws, or "<no exception>".
template <class F> std::string thrownMessage(F f)
{
	try
	{
		f();
	}
	catch(const quelm::Exception& e)
	{
		return e.what();
	}
	return "<no exception>";
}

} // namespace site_record_test
