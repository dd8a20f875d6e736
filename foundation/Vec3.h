// Three-component vectors: Vec3f (float32), Vec3d (float64) and Vec3i (int32).
#pragma once

#include "foundation/StringUtils.h"

#include <cmath>
#include <cstdint>
#include <string>

// The three-component counterpart of Vec2, with the same operator rules, plus a cross product,
// normalising and conversion between component types.
template <typename T> class Vec3
{
public:
	Vec3() = default; // uninitialised
	constexpr Vec3(T x_, T y_, T z_) : x(x_), y(y_), z(z_) {}
	// Explicit because a conversion such as Vec3d to Vec3f can lose precision, so the caller has
	// to spell it out.
	template <typename S> constexpr explicit Vec3(const Vec3<S>& v) : x((T)v.x), y((T)v.y), z((T)v.z) {}

	constexpr Vec3 operator+(const Vec3& b) const { return Vec3(x + b.x, y + b.y, z + b.z); }
	constexpr Vec3 operator-(const Vec3& b) const { return Vec3(x - b.x, y - b.y, z - b.z); }
	constexpr Vec3 operator-() const { return Vec3(-x, -y, -z); }
	constexpr Vec3 operator*(T s) const { return Vec3(x * s, y * s, z * s); }
	constexpr Vec3 operator/(T s) const { return Vec3(x / s, y / s, z / s); }
	Vec3& operator+=(const Vec3& b)
	{
		x += b.x;
		y += b.y;
		z += b.z;
		return *this;
	}
	Vec3& operator-=(const Vec3& b)
	{
		x -= b.x;
		y -= b.y;
		z -= b.z;
		return *this;
	}
	Vec3& operator*=(T s)
	{
		x *= s;
		y *= s;
		z *= s;
		return *this;
	}
	// Exact, component by component. A NaN in any of them makes the vectors unequal.
	constexpr bool operator==(const Vec3& b) const { return x == b.x && y == b.y && z == b.z; }
	constexpr bool operator!=(const Vec3& b) const { return !(*this == b); }

	// Index 0 is x and 1 is y; every other value falls through to z without a check.
	T& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
	const T& operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }

	constexpr T dot(const Vec3& b) const { return x * b.x + y * b.y + z * b.z; }
	// Order matters, as swapping the operands flips the sign: (1,0,0) cross (0,1,0) gives (0,0,1).
	// Parallel vectors give zero, up to rounding.
	constexpr Vec3 cross(const Vec3& b) const { return Vec3(y * b.z - z * b.y, z * b.x - x * b.z, x * b.y - y * b.x); }
	T length() const { return std::sqrt(x * x + y * y + z * z); }
	constexpr T length2() const { return x * x + y * y + z * z; }
	T getDist(const Vec3& b) const { return (*this - b).length(); }
	// (3,0,4) has length 5 and becomes (0.6,0,0.8). PRECONDITION: the length is not zero; a zero
	// vector is divided by 0 and yields NaN components, which isFinite reports as false.
	Vec3 normalise() const { return *this / length(); }
	bool isFinite() const { return std::isfinite(x) && std::isfinite(y) && std::isfinite(z); }

	// "(x,y,z)", each by StringUtils::formatDoubleShortest, no spaces.
	std::string toString() const
	{
		return "(" + StringUtils::formatDoubleShortest((double)x) + "," + StringUtils::formatDoubleShortest((double)y) +
		       "," + StringUtils::formatDoubleShortest((double)z) + ")";
	}

	T x, y, z;
};

// As with Vec2, the scalar must have exactly the component type, because T is deduced from both
// arguments.
template <typename T> inline constexpr Vec3<T> operator*(T s, const Vec3<T>& v)
{
	return v * s;
}

template <typename T> inline constexpr T dot(const Vec3<T>& a, const Vec3<T>& b)
{
	return a.dot(b);
}

// Free form of cross, with a as the left operand, so the sign follows the argument order.
template <typename T> inline constexpr Vec3<T> crossProduct(const Vec3<T>& a, const Vec3<T>& b)
{
	return a.cross(b);
}

using Vec3f = Vec3<float>;
using Vec3d = Vec3<double>;

// Integer coordinates (cells, tiles, chunks). Ordered by x, then y, then z.
class Vec3i
{
public:
	Vec3i() = default; // uninitialised
	constexpr Vec3i(int32_t x_, int32_t y_, int32_t z_) : x(x_), y(y_), z(z_) {}

	constexpr bool operator==(const Vec3i& b) const { return x == b.x && y == b.y && z == b.z; }
	constexpr bool operator!=(const Vec3i& b) const { return !(*this == b); }
	// A strict ordering that agrees with ==, so Vec3i can be the key of a std::map or std::set.
	// Later components count only on a tie: (1,9,9) comes before (2,0,0).
	constexpr bool operator<(const Vec3i& b) const
	{
		if(x != b.x) return x < b.x;
		if(y != b.y) return y < b.y;
		return z < b.z;
	}

	// "(x,y,z)", each by StringUtils::formatInt32, no spaces.
	std::string toString() const
	{
		return "(" + StringUtils::formatInt32(x) + "," + StringUtils::formatInt32(y) + "," +
		       StringUtils::formatInt32(z) + ")";
	}

	// No default values, so a default-constructed Vec3i must be assigned before it is compared or
	// printed.
	int32_t x, y, z;
};
