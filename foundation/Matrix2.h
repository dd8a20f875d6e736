// 2x2 matrices of float32 (Matrix2f) and float64 (Matrix2d), elements in row-major order:
// e[0] e[1] is the first row, e[2] e[3] the second; (x, y) maps to (e0 x + e1 y, e2 x + e3 y).
#pragma once

#include "foundation/Vec2.h"

template <typename T> class Matrix2
{
public:
	Matrix2() = default; // uninitialised
	constexpr Matrix2(T e0, T e1, T e2, T e3) : e{e0, e1, e2, e3} {}

	static constexpr Matrix2 identity() { return Matrix2(1, 0, 0, 1); }

	constexpr Vec2<T> operator*(const Vec2<T>& v) const
	{
		return Vec2<T>(e[0] * v.x + e[1] * v.y, e[2] * v.x + e[3] * v.y);
	}
	constexpr Matrix2 operator*(const Matrix2& b) const
	{
		return Matrix2(e[0] * b.e[0] + e[1] * b.e[2], e[0] * b.e[1] + e[1] * b.e[3], e[2] * b.e[0] + e[3] * b.e[2],
		               e[2] * b.e[1] + e[3] * b.e[3]);
	}
	constexpr bool operator==(const Matrix2& b) const
	{
		return e[0] == b.e[0] && e[1] == b.e[1] && e[2] == b.e[2] && e[3] == b.e[3];
	}
	constexpr bool operator!=(const Matrix2& b) const { return !(*this == b); }

	constexpr Matrix2 transpose() const { return Matrix2(e[0], e[2], e[1], e[3]); }
	constexpr T determinant() const { return e[0] * e[3] - e[1] * e[2]; }

	T e[4];
};

using Matrix2f = Matrix2<float>;
using Matrix2d = Matrix2<double>;
