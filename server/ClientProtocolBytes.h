// Internal to the client protocol codec: little-endian field access on a message body without a
// virtual call per field.
#pragma once

#include "foundation/Exception.h"
#include "foundation/RandomAccessInStream.h"
#include "foundation/StringUtils.h"
#include "foundation/Vec3.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

static_assert(std::endian::native == std::endian::little, "the protocol's fields are copied as they lie in memory");

namespace ProtocolBytes
{

// One append without vector::insert's general range path, which is slower on this hot path.
inline void appendBytes(std::vector<uint8_t>& buf, const void* src, size_t n)
{
	const size_t at = buf.size();
	buf.resize(at + n);
	if(n > 0) std::memcpy(buf.data() + at, src, n);
}

inline std::string stringTooLongText(uint64_t length)
{
	return "String length too long (length=" + uint64ToString(length) + ")";
}

// Reads the fields of one body from the stream's read index to its end. Reads that run past the
// end throw "Read past end of buffer.", as the stream itself does.
class BodyReader
{
public:
	explicit BodyReader(RandomAccessInStream& stream_) : stream(stream_) { sync(); }

	void need(uint64_t n) const
	{
		if(n > left) throw quelm::Exception("Read past end of buffer.");
	}
	uint64_t bytesLeft() const { return left; }

	template <class T> T raw()
	{
		need(sizeof(T));
		T x;
		std::memcpy(&x, p, sizeof(T));
		p += sizeof(T);
		left -= sizeof(T);
		return x;
	}
	uint32_t u32() { return raw<uint32_t>(); }
	int32_t i32() { return raw<int32_t>(); }
	uint64_t u64() { return raw<uint64_t>(); }
	float f32() { return raw<float>(); }
	double f64() { return raw<double>(); }
	Vec3d vec3d()
	{
		const double x = f64(), y = f64(), z = f64();
		return Vec3d(x, y, z);
	}
	Vec3f vec3f()
	{
		const float x = f32(), y = f32(), z = f32();
		return Vec3f(x, y, z);
	}
	Vec3i vec3i()
	{
		const int32_t x = i32(), y = i32(), z = i32();
		return Vec3i(x, y, z);
	}
	void bytes(void* dst, size_t n)
	{
		need(n);
		if(n > 0) std::memcpy(dst, p, n);
		p += n;
		left -= n;
	}

	// A uint32 count of at most max_length, checked before anything is allocated, then the bytes.
	std::string string(uint64_t max_length)
	{
		const uint32_t n = u32();
		if(n > max_length) throw quelm::Exception(stringTooLongText(n));
		need(n);
		return take(n);
	}
	// A string without a maximum of its own: at most the bytes left in the body.
	std::string stringInBody()
	{
		const uint32_t n = u32();
		if(n > left) throw quelm::Exception(stringTooLongText(n));
		return take(n);
	}

	// Hands the stream, positioned at the next field, to a record reader, and continues after what
	// it read.
	template <class F> void record(F read_record)
	{
		stream.setReadIndex(stream.size() - left);
		read_record(stream);
		sync();
	}

	// Leaves the stream's read index after the fields read.
	void finish() { stream.setReadIndex(stream.size() - left); }

private:
	std::string take(uint32_t n)
	{
		std::string s(reinterpret_cast<const char*>(p), n);
		p += n;
		left -= n;
		return s;
	}
	void sync()
	{
		p = static_cast<const uint8_t*>(stream.getReadPtr());
		left = stream.size() - stream.getReadIndex();
	}

	RandomAccessInStream& stream;
	const uint8_t* p;
	uint64_t left;
};

// The fields of a body of at most N bytes, written straight into the buffer: one resize, then
// copies of known sizes. finish() trims the buffer to what was put.
template <size_t N> class FixedBytes
{
public:
	explicit FixedBytes(std::vector<uint8_t>& buf_) : buf(buf_), start(buf_.size())
	{
		buf.resize(start + N);
		p = buf.data() + start;
	}
	template <class T> void put(const T& x)
	{
		static_assert(std::is_trivially_copyable_v<T>);
		std::memcpy(p + n, &x, sizeof(T));
		n += sizeof(T);
	}
	void putVec3(const Vec3d& v)
	{
		put(v.x);
		put(v.y);
		put(v.z);
	}
	void putVec3(const Vec3f& v)
	{
		put(v.x);
		put(v.y);
		put(v.z);
	}
	void finish()
	{
		if(n < N) buf.resize(start + n);
	}

private:
	std::vector<uint8_t>& buf;
	size_t start;
	uint8_t* p;
	size_t n = 0;
};

// Appends little-endian fields of variable-length bodies.
class BodyWriter
{
public:
	explicit BodyWriter(std::vector<uint8_t>& buf_) : buf(buf_) {}

	template <class T> void raw(const T& x)
	{
		static_assert(std::is_trivially_copyable_v<T>);
		appendBytes(buf, &x, sizeof(T));
	}
	void vec3i(const Vec3i& v)
	{
		raw(v.x);
		raw(v.y);
		raw(v.z);
	}
	void bytes(const void* src, size_t n) { appendBytes(buf, src, n); }
	void string(const std::string& s)
	{
		raw((uint32_t)s.size());
		bytes(s.data(), s.size());
	}

private:
	std::vector<uint8_t>& buf;
};

} // namespace ProtocolBytes
