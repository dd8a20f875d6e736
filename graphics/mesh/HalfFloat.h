// IEEE 754 binary16 conversions.
#pragma once

#include <cstdint>
#include <cstring>

// Exact: every binary16 value is a binary32 value.
inline float halfToFloat(uint16_t h)
{
	const uint32_t sign = (uint32_t)(h & 0x8000) << 16;
	const uint32_t exp = (h >> 10) & 0x1F;
	uint32_t mant = h & 0x3FF;
	uint32_t bits;
	if(exp == 0x1F)
		bits = sign | 0x7F800000 | (mant << 13); // infinity or NaN
	else if(exp != 0)
		bits = sign | ((exp + 112) << 23) | (mant << 13);
	else if(mant == 0)
		bits = sign;
	else
	{
		// Subnormal: shift the leading one up to the implicit bit.
		int e = 113;
		while((mant & 0x400) == 0)
		{
			mant <<= 1;
			--e;
		}
		bits = sign | ((uint32_t)e << 23) | ((mant & 0x3FF) << 13);
	}
	float f;
	std::memcpy(&f, &bits, 4);
	return f;
}

// Round to nearest, ties to even, subnormals included; too large gives infinity; a NaN keeps its
// ten highest mantissa bits, with the lowest of them set when all ten would be zero.
inline uint16_t floatToHalf(float f)
{
	uint32_t bits;
	std::memcpy(&bits, &f, 4);
	const uint16_t sign = (uint16_t)((bits >> 16) & 0x8000);
	const uint32_t exp = (bits >> 23) & 0xFF;
	const uint32_t mant = bits & 0x7FFFFF;

	if(exp == 0xFF)
	{
		if(mant == 0) return sign | 0x7C00;
		uint16_t m = (uint16_t)(mant >> 13);
		if(m == 0) m = 1;
		return sign | 0x7C00 | m;
	}

	const int e = (int)exp - 127 + 15; // biased binary16 exponent
	if(e >= 0x1F) return sign | 0x7C00;
	if(e <= 0)
	{
		// Subnormal or zero in binary16.
		if(e < -10) return sign;               // below half the smallest subnormal (ties cannot occur here)
		const uint32_t full = mant | 0x800000; // implicit bit
		const int shift = 14 - e;              // 14..24
		uint32_t m = full >> shift;
		const uint32_t rem = full & ((1u << shift) - 1);
		const uint32_t half = 1u << (shift - 1);
		if(rem > half || (rem == half && (m & 1))) ++m;
		return sign | (uint16_t)m; // a carry into bit 10 gives the smallest normal, as it should
	}

	uint32_t m = mant >> 13;
	const uint32_t rem = mant & 0x1FFF;
	uint32_t h = ((uint32_t)e << 10) | m;
	if(rem > 0x1000 || (rem == 0x1000 && (m & 1))) ++h; // a carry may round up to infinity: correct
	return sign | (uint16_t)h;
}
