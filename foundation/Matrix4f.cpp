/*
 * Holds the longer matrix operations: building a rotation, deriving the normal transform and
 * formatting as text.
 */
#include "foundation/Matrix4f.h"

// Each Vec4f is a column. For the z axis and a quarter turn, s = 1, c = 0 and t = 1 up to
// rounding, so column 0 is (0, 1, 0) and x turns into y.
Matrix4f Matrix4f::rotationAroundAxis(const Vec4f& axis, float angle)
{
	const float s = std::sin(angle);
	const float c = std::cos(angle);
	const float t = 1.f - c;
	const float x = axis.x, y = axis.y, z = axis.z;
	return Matrix4f(Vec4f(t * x * x + c, t * x * y + s * z, t * x * z - s * y, 0), //
	                Vec4f(t * x * y - s * z, t * y * y + c, t * y * z + s * x, 0), //
	                Vec4f(t * x * z + s * y, t * y * z - s * x, t * z * z + c, 0), //
	                Vec4f(0, 0, 0, 1));
}

bool Matrix4f::getUpperLeftInverseTransposed(Matrix4f& out) const
{
	// Working from copies lets out be this same matrix.
	const Vec4f c0(cols[0].x, cols[0].y, cols[0].z, 0);
	const Vec4f c1(cols[1].x, cols[1].y, cols[1].z, 0);
	const Vec4f c2(cols[2].x, cols[2].y, cols[2].z, 0);
	const Vec4f c1_x_c2 = c1.cross3(c2);
	const float det = c0.dot3(c1_x_c2);
	if(det == 0 || std::isnan(det)) return false;
	// The cross products over the determinant are already the transposed inverse's columns:
	// scaling x by 2 gives 0.5 here.
	out.cols[0] = c1_x_c2 / det;
	out.cols[1] = c2.cross3(c0) / det;
	out.cols[2] = c0.cross3(c1) / det;
	out.cols[3] = Vec4f(0, 0, 0, 1);
	return true;
}

std::string Matrix4f::toString(int num_sig_figs) const
{
	std::string s;
	for(int row = 0; row < 4; ++row)
	{
		if(row > 0) s += "\n";
		for(int col = 0; col < 4; ++col)
		{
			if(col > 0) s += " ";
			s += StringUtils::formatFloatSigFigs(elem(row, col), num_sig_figs);
		}
	}
	return s;
}
