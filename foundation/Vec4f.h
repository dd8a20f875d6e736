// Four float32 components in one 16-byte aligned vector.
#pragma once

#include "foundation/StringUtils.h"

#include <cmath>
#include <string>

class alignas(16) Vec4f
{
public:
	Vec4f() = default; // uninitialised
	constexpr Vec4f(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}

	constexpr Vec4f operator+(const Vec4f& b) const { return Vec4f(x + b.x, y + b.y, z + b.z, w + b.w); }
	constexpr Vec4f operator-(const Vec4f& b) const { return Vec4f(x - b.x, y - b.y, z - b.z, w - b.w); }
	constexpr Vec4f operator-() const { return Vec4f(-x, -y, -z, -w); }
	constexpr Vec4f operator*(float s) const { return Vec4f(x * s, y * s, z * s, w * s); }
	constexpr Vec4f operator/(float s) const { return Vec4f(x / s, y / s, z / s, w / s); }
	Vec4f& operator+=(const Vec4f& b)
	{
		x += b.x;
		y += b.y;
		z += b.z;
		w += b.w;
		return *this;
	}
	constexpr bool operator==(const Vec4f& b) const { return x == b.x && y == b.y && z == b.z && w == b.w; }
	constexpr bool operator!=(const Vec4f& b) const { return !(*this == b); }

	float& operator[](int i) { return (&x)[i]; }
	const float& operator[](int i) const { return (&x)[i]; }

	// Dot product of all four components.
	constexpr float dot4(const Vec4f& b) const { return x * b.x + y * b.y + z * b.z + w * b.w; }
	// Dot product of x, y, z.
	constexpr float dot3(const Vec4f& b) const { return x * b.x + y * b.y + z * b.z; }
	// Cross product of x, y, z; w of the result is 0.
	constexpr Vec4f cross3(const Vec4f& b) const
	{
		return Vec4f(y * b.z - z * b.y, z * b.x - x * b.z, x * b.y - y * b.x, 0.f);
	}
	float length() const { return std::sqrt(dot4(*this)); }

	// "(x, y, z, w)", each by StringUtils::formatFloatSigFigs with num_sig_figs (clamped to 1..120).
	std::string toString(int num_sig_figs) const
	{
		return "(" + StringUtils::formatFloatSigFigs(x, num_sig_figs) + ", " +
		       StringUtils::formatFloatSigFigs(y, num_sig_figs) + ", " +
		       StringUtils::formatFloatSigFigs(z, num_sig_figs) + ", " +
		       StringUtils::formatFloatSigFigs(w, num_sig_figs) + ")";
	}

	float x, y, z, w;
};

static_assert(sizeof(Vec4f) == 16 && alignof(Vec4f) == 16);

inline constexpr Vec4f operator*(float s, const Vec4f& v)
{
	return v * s;
}
inline constexpr float dot(const Vec4f& a, const Vec4f& b)
{
	return a.dot4(b);
}
inline constexpr Vec4f crossProduct(const Vec4f& a, const Vec4f& b)
{
	return a.cross3(b);
}
