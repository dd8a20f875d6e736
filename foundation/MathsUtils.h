// Small numeric helpers shared by the value types.
#pragma once

#include <cmath>

namespace Maths
{

template <typename T> inline constexpr T pi = (T)3.141592653589793238462643383279502884;

template <typename T> inline constexpr T square(T x)
{
	return x * x;
}

template <typename T> inline constexpr T clamp(T x, T lo, T hi)
{
	// Expects lo <= hi. A NaN x fails both comparisons and is returned unchanged.
	return x < lo ? lo : (x > hi ? hi : x);
}

template <typename T> inline constexpr T degreesToRadians(T degrees)
{
	// T must be a floating-point type: with int, pi<T> is 3 and 3 / 180 is 0.
	return degrees * (pi<T> / (T)180);
}

template <typename T> inline constexpr T radiansToDegrees(T radians)
{
	return radians * ((T)180 / pi<T>);
}

template <typename T> inline bool isFinite(T x)
{
	return std::isfinite(x);
}

} // namespace Maths
