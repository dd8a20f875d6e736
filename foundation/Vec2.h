// Two-component vectors: Vec2f (float32) and Vec2d (float64).
#pragma once

#include "foundation/StringUtils.h"

#include <cmath>
#include <string>

// A plain value type: operators return new vectors and the compound forms change this one in
// place. T is expected to be a floating-point type, as length and toString show.
template <typename T> class Vec2
{
public:
	Vec2() = default; // uninitialised, like the other value types
	constexpr Vec2(T x_, T y_) : x(x_), y(y_) {}

	constexpr Vec2 operator+(const Vec2& b) const { return Vec2(x + b.x, y + b.y); }
	constexpr Vec2 operator-(const Vec2& b) const { return Vec2(x - b.x, y - b.y); }
	constexpr Vec2 operator-() const { return Vec2(-x, -y); }
	constexpr Vec2 operator*(T s) const { return Vec2(x * s, y * s); }
	constexpr Vec2 operator/(T s) const { return Vec2(x / s, y / s); }
	Vec2& operator+=(const Vec2& b)
	{
		x += b.x;
		y += b.y;
		return *this;
	}
	Vec2& operator-=(const Vec2& b)
	{
		x -= b.x;
		y -= b.y;
		return *this;
	}
	Vec2& operator*=(T s)
	{
		x *= s;
		y *= s;
		return *this;
	}
	// Exact comparison with no tolerance: a vector holding a NaN is unequal even to itself, and 0
	// equals -0.
	constexpr bool operator==(const Vec2& b) const { return x == b.x && y == b.y; }
	constexpr bool operator!=(const Vec2& b) const { return !(*this == b); }

	// There is no range check: any index other than 0 selects y.
	T& operator[](int i) { return i == 0 ? x : y; }
	const T& operator[](int i) const { return i == 0 ? x : y; }

	constexpr T dot(const Vec2& b) const { return x * b.x + y * b.y; }
	T length() const { return std::sqrt(x * x + y * y); }
	// Avoids the square root, which is enough when lengths are only compared.
	constexpr T length2() const { return x * x + y * y; }
	T getDist(const Vec2& b) const { return (*this - b).length(); }

	// "(x,y)", each by StringUtils::formatDoubleShortest.
	std::string toString() const
	{
		return "(" + StringUtils::formatDoubleShortest((double)x) + "," + StringUtils::formatDoubleShortest((double)y) +
		       ")";
	}

	T x, y;
};

// Allows the scalar on the left. T is deduced from both operands, so they must agree: 2.0f * v
// compiles for a Vec2f, 2 * v does not.
template <typename T> inline constexpr Vec2<T> operator*(T s, const Vec2<T>& v)
{
	return v * s;
}

template <typename T> inline constexpr T dot(const Vec2<T>& a, const Vec2<T>& b)
{
	return a.dot(b);
}

using Vec2f = Vec2<float>;
using Vec2d = Vec2<double>;
