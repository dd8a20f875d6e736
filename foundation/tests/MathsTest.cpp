/*
 * Checks the vector, matrix and bounding box types against small results worked out by hand.
 * Values that the arithmetic gives exactly are compared with EXPECT_EQ, while rotations and
 * inverses are compared component by component with a small tolerance. Matrix4f is stored as
 * columns, whereas Matrix2 takes its elements row by row.
 */
#include "foundation/AABBox.h"
#include "foundation/MathsUtils.h"
#include "foundation/Matrix2.h"
#include "foundation/Matrix4f.h"
#include "foundation/Vec2.h"
#include "foundation/Vec3.h"
#include "foundation/Vec4f.h"

#include <gtest/gtest.h>

#include <map>

namespace
{

void expectNear(const Vec4f& a, const Vec4f& b, float eps = 1e-6f)
{
	EXPECT_NEAR(a.x, b.x, eps);
	EXPECT_NEAR(a.y, b.y, eps);
	EXPECT_NEAR(a.z, b.z, eps);
	EXPECT_NEAR(a.w, b.w, eps);
}

void expectNear(const Matrix4f& a, const Matrix4f& b, float eps = 1e-6f)
{
	for(int i = 0; i < 4; ++i)
		expectNear(a.cols[i], b.cols[i], eps);
}

} // namespace

TEST(MathsTest, TextForms)
{
	EXPECT_EQ(Vec3i(1, -2, 3).toString(), "(1,-2,3)");
	EXPECT_EQ(Vec3i(-2147483647 - 1, 0, 2147483647).toString(), "(-2147483648,0,2147483647)");
	EXPECT_EQ(Vec3d(0.5, -1, 1e21).toString(), "(0.5,-1,1e21)");
	// The argument is the number of significant digits, so 3 gives 1.00; in the box below a zero
	// prints as plain 0 even at 4.
	EXPECT_EQ(Vec4f(1, 2, 3, 4).toString(3), "(1.00, 2.00, 3.00, 4.00)");
	EXPECT_EQ(Vec4f(1, 2, 3, 4).toString(0), "(1, 2, 3, 4)");                          // clamped to 1
	EXPECT_EQ(Vec4f(0.1f, 0, 0, 1).toString(200), Vec4f(0.1f, 0, 0, 1).toString(120)); // clamped to 120
	EXPECT_EQ(AABBox(Vec4f(0, -1.5f, 2, 1), Vec4f(10, 20, 30, 1)).toString(4),
	          "min=(0, -1.500, 2.000, 1.000), max=(10.00, 20.00, 30.00, 1.000)");
}

TEST(MathsTest, Vec3iOrdersByXThenYThenZ)
{
	std::map<Vec3i, int> m;
	// Each value is the rank of its key in sorted order: (0,0,9), (0,5,0), (1,0,0).
	m[Vec3i(1, 0, 0)] = 3;
	m[Vec3i(0, 5, 0)] = 2;
	m[Vec3i(0, 0, 9)] = 1;
	m[Vec3i(0, 0, 9)] = 1; // same key
	ASSERT_EQ(m.size(), 3u);
	int expected = 1;
	for(const auto& [k, v] : m)
		EXPECT_EQ(v, expected++);
}

TEST(MathsTest, VectorOperations)
{
	const Vec3f a(1, 0, 0), b(0, 1, 0);
	EXPECT_EQ(a.cross(b), Vec3f(0, 0, 1));
	EXPECT_EQ(dot(a + b, b), 1.f);
	EXPECT_FLOAT_EQ(Vec3d(3, 4, 0).length(), 5.0);
	EXPECT_EQ(Vec2d(1, 2) * 2.0, Vec2d(2, 4));
	EXPECT_EQ(Vec4f(1, 0, 0, 0).cross3(Vec4f(0, 1, 0, 0)), Vec4f(0, 0, 1, 0));
	EXPECT_EQ(alignof(Vec4f), 16u);
	EXPECT_FLOAT_EQ(Maths::degreesToRadians(180.0), Maths::pi<double>);
}

TEST(MathsTest, Matrix2MapsPointsRowMajor)
{
	const Matrix2d m(1, 2, 3, 4);
	EXPECT_EQ(m * Vec2d(1, 10), Vec2d(21, 43)); // (e0 x + e1 y, e2 x + e3 y)
	EXPECT_EQ(m * Matrix2d::identity(), m);
	EXPECT_EQ(Matrix2d(0, -1, 1, 0) * Matrix2d(0, -1, 1, 0), Matrix2d(-1, 0, 0, -1));
	EXPECT_EQ(Matrix2f::identity() * Vec2f(3, 4), Vec2f(3, 4));
}

TEST(MathsTest, RotationAroundAxis)
{
	const Matrix4f r = Matrix4f::rotationAroundAxis(Vec4f(0, 0, 1, 0), Maths::pi<float> / 2);
	// A positive angle turns x towards y.
	expectNear(r.transformVector(Vec4f(1, 0, 0, 0)), Vec4f(0, 1, 0, 0));
	expectNear(r.transformVector(Vec4f(0, 1, 0, 0)), Vec4f(-1, 0, 0, 0));
	expectNear(r * Vec4f(0, 0, 1, 1), Vec4f(0, 0, 1, 1));
}

TEST(MathsTest, UpperLeftInverseTransposed)
{
	// A rotation gives itself.
	const Matrix4f r = Matrix4f::rotationAroundAxis(Vec4f(0.6f, 0.8f, 0, 0), 0.7f);
	Matrix4f out;
	// The axis has unit length (0.36 + 0.64 = 1), so r is a pure rotation, its inverse is its
	// transpose, and transposing that again returns r.
	ASSERT_TRUE(r.getUpperLeftInverseTransposed(out));
	expectNear(out, r);

	// A uniform scale by 2 (with a translation) gives a scale by 0.5 and no translation.
	Matrix4f s = Matrix4f::uniformScaleMatrix(2);
	s.cols[3] = Vec4f(5, 6, 7, 1);
	ASSERT_TRUE(s.computeUpperLeftInverse(out));
	expectNear(out, Matrix4f::uniformScaleMatrix(0.5f));

	// A non-uniform shear: out^T times the block is the identity.
	const Matrix4f m(Vec4f(1, 2, 0, 0), Vec4f(0, 1, 3, 0), Vec4f(4, 0, 1, 0), Vec4f(0, 0, 0, 1));
	// The first output column works out as the cross product of the other two input columns over
	// the determinant: (1, 12, -4) / 25. Its dot products with the input columns are 1, 0 and 0.
	ASSERT_TRUE(m.getUpperLeftInverseTransposed(out));
	for(int i = 0; i < 3; ++i)
		for(int j = 0; j < 3; ++j)
			EXPECT_NEAR(out.cols[i].dot3(m.cols[j]), i == j ? 1.f : 0.f, 1e-6f) << i << j;

	// Singular (zero first column) and NaN blocks leave out untouched.
	const Matrix4f sentinel = Matrix4f::translationMatrix(9, 9, 9);
	const float nan = std::numeric_limits<float>::quiet_NaN();
	// In the second block one column is twice another, so the determinant is 0. A NaN determinant
	// does not compare equal to 0, so a bare test for zero would let the third block through.
	const Matrix4f singulars[] = {
	    Matrix4f(Vec4f(0, 0, 0, 0), Vec4f(0, 1, 0, 0), Vec4f(0, 0, 1, 0), Vec4f(0, 0, 0, 1)),
	    Matrix4f(Vec4f(1, 2, 3, 0), Vec4f(2, 4, 6, 0), Vec4f(0, 0, 1, 0), Vec4f(0, 0, 0, 1)),
	    Matrix4f(Vec4f(nan, 0, 0, 0), Vec4f(0, 1, 0, 0), Vec4f(0, 0, 1, 0), Vec4f(0, 0, 0, 1)),
	};
	for(const Matrix4f& sing : singulars)
	{
		out = sentinel;
		EXPECT_FALSE(sing.getUpperLeftInverseTransposed(out));
		EXPECT_EQ(out, sentinel);
	}
}

TEST(MathsTest, EmptyBoxGrowsToItsPoints)
{
	AABBox b = AABBox::emptyAABBox();
	EXPECT_TRUE(b.isEmpty());
	EXPECT_FALSE(b.containsPoint(Vec4f(0, 0, 0, 1)));
	b.enlargeToHoldPoint(Vec4f(1, 2, 3, 1));
	// The corners are taken per component: min (-1, 2, 0) and max (1, 5, 3) are neither of the two
	// points.
	b.enlargeToHoldPoint(Vec4f(-1, 5, 0, 1));
	EXPECT_EQ(b, AABBox(Vec4f(-1, 2, 0, 1), Vec4f(1, 5, 3, 1)));
	EXPECT_TRUE(b.containsPoint(Vec4f(0, 3, 1, 1)));
	// Boxes that share only the corner (1, 5, 3) count as intersecting; a gap on x alone, from 1
	// to 1.5, is enough to part them.
	EXPECT_TRUE(b.intersectsAABB(AABBox(Vec4f(1, 5, 3, 1), Vec4f(2, 6, 4, 1))));
	EXPECT_FALSE(b.intersectsAABB(AABBox(Vec4f(1.5f, 5, 3, 1), Vec4f(2, 6, 4, 1))));
}
