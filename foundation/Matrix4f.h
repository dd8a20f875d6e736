// 4x4 float32 matrix held as four Vec4f columns (column-major). Columns 0 to 2 are the basis,
// column 3 the translation: a point p maps to c0 p.x + c1 p.y + c2 p.z + c3.
#pragma once

#include "foundation/Vec4f.h"

#include <cmath>
#include <string>

class Matrix4f
{
public:
	Matrix4f() = default; // uninitialised
	constexpr Matrix4f(const Vec4f& c0, const Vec4f& c1, const Vec4f& c2, const Vec4f& c3) : cols{c0, c1, c2, c3} {}

	static constexpr Matrix4f identity()
	{
		return Matrix4f(Vec4f(1, 0, 0, 0), Vec4f(0, 1, 0, 0), Vec4f(0, 0, 1, 0), Vec4f(0, 0, 0, 1));
	}
	static constexpr Matrix4f translationMatrix(float x, float y, float z)
	{
		return Matrix4f(Vec4f(1, 0, 0, 0), Vec4f(0, 1, 0, 0), Vec4f(0, 0, 1, 0), Vec4f(x, y, z, 1));
	}
	static constexpr Matrix4f scaleMatrix(float x, float y, float z)
	{
		return Matrix4f(Vec4f(x, 0, 0, 0), Vec4f(0, y, 0, 0), Vec4f(0, 0, z, 0), Vec4f(0, 0, 0, 1));
	}
	static constexpr Matrix4f uniformScaleMatrix(float s) { return scaleMatrix(s, s, s); }

	// Right-handed rotation by angle radians about axis, which must be of unit length with w = 0.
	static Matrix4f rotationAroundAxis(const Vec4f& axis, float angle);

	// Element at (row, column).
	float elem(int row, int col) const { return cols[col][row]; }

	Vec4f operator*(const Vec4f& v) const { return cols[0] * v.x + cols[1] * v.y + cols[2] * v.z + cols[3] * v.w; }
	Matrix4f operator*(const Matrix4f& b) const
	{
		return Matrix4f(*this * b.cols[0], *this * b.cols[1], *this * b.cols[2], *this * b.cols[3]);
	}
	bool operator==(const Matrix4f& b) const
	{
		return cols[0] == b.cols[0] && cols[1] == b.cols[1] && cols[2] == b.cols[2] && cols[3] == b.cols[3];
	}

	// Points use the translation, vectors do not (w is ignored in both).
	Vec4f transformPoint(const Vec4f& p) const { return cols[0] * p.x + cols[1] * p.y + cols[2] * p.z + cols[3]; }
	Vec4f transformVector(const Vec4f& v) const { return cols[0] * v.x + cols[1] * v.y + cols[2] * v.z; }

	// The inverse transpose of the upper-left 3x3 block, as a 4x4 matrix (the matrix that
	// transforms surface normals). Returns false and leaves out untouched when the block is
	// singular (determinant 0 or NaN).
	bool getUpperLeftInverseTransposed(Matrix4f& out) const;
	// The same operation under the name the mesh code uses.
	bool computeUpperLeftInverse(Matrix4f& out) const { return getUpperLeftInverseTransposed(out); }

	std::string toString(int num_sig_figs = 4) const;

	Vec4f cols[4];
};
