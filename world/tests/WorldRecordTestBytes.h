// Builds record bytes by hand for the record tests, independently of the writers under test:
// little-endian integers, raw IEEE floats, strings as a uint32 count then the bytes.
#pragma once

#include "foundation/BufferViewInStream.h"
#include "foundation/Exception.h"
#include "foundation/tests/TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct TestBytes
{
	TestBytes& raw(const void* p, size_t n)
	{
		// Byte by byte: a range insert or a resize here trips false overflow warnings of g++ 12.
		const uint8_t* b = static_cast<const uint8_t*>(p);
		for(size_t i = 0; i < n; ++i)
			data.push_back(b[i]);
		return *this;
	}
	TestBytes& u32(uint32_t x)
	{
		const uint8_t b[4] = {(uint8_t)x, (uint8_t)(x >> 8), (uint8_t)(x >> 16), (uint8_t)(x >> 24)};
		return raw(b, 4);
	}
	TestBytes& i32(int32_t x) { return u32((uint32_t)x); }
	TestBytes& u64(uint64_t x)
	{
		u32((uint32_t)x);
		return u32((uint32_t)(x >> 32));
	}
	TestBytes& f32(float x)
	{
		uint32_t bits;
		std::memcpy(&bits, &x, 4);
		return u32(bits);
	}
	TestBytes& f64(double x)
	{
		uint64_t bits;
		std::memcpy(&bits, &x, 8);
		return u64(bits);
	}
	TestBytes& str(const std::string& s)
	{
		u32((uint32_t)s.size());
		return raw(s.data(), s.size());
	}
	TestBytes& fill(uint8_t byte, size_t n)
	{
		data.insert(data.end(), n, byte);
		return *this;
	}
	TestBytes& zeros(size_t n) { return fill(0, n); }
	TestBytes& append(const TestBytes& o) { return raw(o.data.data(), o.data.size()); }
	TestBytes& append(const std::vector<uint8_t>& bytes) { return raw(bytes.data(), bytes.size()); }
	// TimeStamp form: uint32 version 1, then the seconds as 8 bytes.
	TestBytes& timeStamp(uint64_t seconds) { return u32(1).u64(seconds); }

	void patchU32(size_t at, uint32_t x)
	{
		for(int i = 0; i < 4; ++i)
			data.at(at + i) = (uint8_t)(x >> (8 * i));
	}
	size_t size() const { return data.size(); }
	BufferViewInStream stream() const { return BufferViewInStream(data.data(), data.size()); }
	// The bytes as text, for comparing with what a writer produced.
	std::string_view view() const { return std::string_view(reinterpret_cast<const char*>(data.data()), data.size()); }

	std::vector<uint8_t> data;
};

// The message of the quelm::Exception that f throws, or "<no exception>".
inline constexpr auto& thrownMessage = foundation_test::messageOf;

// Runs f and expects a quelm::Exception whose message is exactly `message`.
inline void expectThrowsMessage(const std::function<void()>& f, const std::string& message)
{
	EXPECT_EQ(thrownMessage(f), message);
}

inline uint32_t floatBits(float x)
{
	uint32_t b;
	std::memcpy(&b, &x, 4);
	return b;
}
