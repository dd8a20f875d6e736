/*
 * Tests import of indexed meshes into a RayMesh, the hit and sampling queries on its triangles,
 * and the ray and sphere traversals of its BVH. Small hand-made meshes are checked against worked
 * values, while random soups and bumpy grids are checked against slower reference searches. A mesh
 * goes through fromBatchedMesh, then build, and then gets queried through RayMesh itself or
 * through getBVH(). Fixed PCG32 seeds drive the random cases, and the comparisons with reference
 * results are mostly exact, so a change in floating-point evaluation order inside a traversal can
 * fail them.
 */
#include "graphics/mesh/RayMesh.h"

#include "foundation/Exception.h"
#include "foundation/PCG32.h"
#include "graphics/mesh/BatchedMesh.h"
#include "graphics/mesh/PaddingAllocator.h"
#include "graphics/mesh/tests/MeshTestSupport.h"
#include "graphics/mesh/tests/RayTestSupport.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <tuple>

using namespace mesh_test;

namespace
{

// Both kinds of output land in one list in call order, one entry per call, so a test can check the
// number and order of messages.
struct CapturingPrintOutput : PrintOutput
{
	void printLine(const std::string& s) override { lines.push_back(s); }
	void printText(const std::string& s) override { lines.push_back(s); }
	std::vector<std::string> lines;
};

// Asks for cancellation from the first poll, so a build stops at whichever point it first checks
// the callback.
struct AlwaysCancel : ShouldCancelCallback
{
	bool shouldCancel() override { return true; }
};

// Runs a quiet build with a task manager and callbacks that live just for this call. The second
// option byte switches on the common normal test, whose answer getCommonNormal later gives; the
// printed output is dropped.
void buildMesh(RayMesh& rm, size_t runners = 0, bool common_normal_test = false)
{
	quelm::TaskManager tm(runners);
	DummyShouldCancelCallback cancel;
	CapturingPrintOutput out;
	const uint8_t options[2] = {0, (uint8_t)(common_normal_test ? 1 : 0)};
	rm.build(options, cancel, out, false, tm);
}

// Random rays per mesh for the brute-force comparison: each one tests all 10,000 to 20,000
// triangles, about a millisecond under the sanitizers and 0.4 ms in a release build, so neither
// build runs the full 100,000 (which agreed when run once in release).
#if defined(__SANITIZE_ADDRESS__)
constexpr int brute_force_rays = 3000;
#else
constexpr int brute_force_rays = 30000;
#endif

// Shoots rays from random points in the cube [0, extent)^3 in random directions and requires the
// distance from traceRay to equal the exhaustive search exactly. The rng is taken by reference, so
// rays continue the caller's sequence. A failed ASSERT_EQ leaves this helper but not the calling
// test.
void expectAgreesWithBruteForce(const RayMesh& rm, PCG32& rng, int num_rays, float extent)
{
	int num_hits = 0;
	for(int i = 0; i < num_rays; ++i)
	{
		const Vec4f o(rng.unitRandom() * extent, rng.unitRandom() * extent, rng.unitRandom() * extent, 1);
		Vec4f d(rng.unitRandom() - 0.5f, rng.unitRandom() - 0.5f, rng.unitRandom() - 0.5f, 0);
		// Normalised so that t is a length along the ray.
		d = d / d.length();
		const Ray ray = makeRay(o, d);
		HitInfo hit{};
		uint32_t expected_tri = 0;
		const double t = rm.traceRay(ray, hit);
		const double expected = bruteForce(rm, ray, expected_tri);
		ASSERT_EQ(t, expected) << i;
		if(t >= 0)
		{
			++num_hits;
			// Distances are already known to be equal here, so a different index is acceptable if
			// that triangle really lies at t, as on a shared edge.
			if(hit.tri_index != expected_tri)
			{
				// A tie: the other triangle must be hit at the same distance.
				uint32_t same = 0;
				EXPECT_EQ(bruteForce(rm, ray, same, hit.tri_index), t) << i;
			}
		}
	}
	// Guards against a vacuous pass: if nearly every ray missed, -1 would equal -1 and prove
	// little. With 3000 rays, more than 300 must hit.
	EXPECT_GT(num_hits, num_rays / 10);
}

// 100 x 100 quads of a bumpy surface: many shared edges and vertices, where ties happen.
void makeGrid(RayMesh& rm)
{
	const int n = 101;
	std::vector<Vec4f> p;
	for(int y = 0; y < n; ++y)
		for(int x = 0; x < n; ++x)
			p.push_back(Vec4f((float)x, (float)y, std::sin(x * 0.3f) * std::cos(y * 0.2f) * 3, 1));
	std::vector<uint32_t> idx;
	for(int y = 0; y + 1 < n; ++y)
		for(int x = 0; x + 1 < n; ++x)
		{
			// Vertices are stored row by row, so a + 1 is the neighbour in x and a + n the one in
			// y. For x = 2, y = 1, a is 103 and the triangles are (103, 104, 205) and (103, 205,
			// 204), sharing the diagonal and both wound to face +z.
			const uint32_t a = y * n + x;
			idx.insert(idx.end(), {a, a + 1, a + n + 1, a, a + n + 1, a + n});
		}
	rm.fromBatchedMesh(*makeMesh(p, idx));
	buildMesh(rm, 0);
}

// The closest-hit traversal with one triangle at a time, read from the mesh's own arrays: which
// of several equal hits wins is fixed by the visiting order and the first-tested rule.
double oneAtATimeTrace(const RayMesh& rm, const Ray& ray, HitInfo& hit_out)
{
	const kq::BVH& bvh = *rm.getBVH();
	// Shrinks with each accepted hit and serves both as the far limit of the box tests and as the
	// upper limit for later triangles. It starts at max_t, so still being max_t at the end means a
	// miss.
	float closest = ray.max_t;
	struct Entry
	{
		float key;
		int32_t ref;
	};
	// Each entry pairs a postponed subtree with the distance at which the ray enters its box.
	// Minus infinity for the root means it can't be skipped.
	std::vector<Entry> stack{{-std::numeric_limits<float>::infinity(), bvh.root_ref}};
	const Vec4f d(ray.dir.x, ray.dir.y, ray.dir.z, 0), orig(ray.origin.x, ray.origin.y, ray.origin.z, 0);
	while(!stack.empty())
	{
		const Entry e = stack.back();
		stack.pop_back();
		// A hit found since the push may lie in front of this box. The comparison is strict, so a
		// box entered at exactly the closest distance is still visited.
		if(e.key > closest) continue;
		int32_t ref = e.ref;
		// Non-negative references are inner nodes and negative ones are leaves, so this loop
		// descends until it reaches a leaf or both children are missed.
		while(ref >= 0)
		{
			const kq::BVH::Node& n = bvh.nodes[ref];
			// Slab distances with the vector min and max, whose choice on NaN the traversal shares.
			float t_near[2], t_far[2];
			for(int c = 0; c < 2; ++c)
			{
				// In each row, entries c and c + 2 bound child c on that axis: 0 and 2 for child
				// A, 1 and 3 for child B.
				const float* rows[3] = {n.x, n.y, n.z};
				const float o[3] = {ray.origin.x, ray.origin.y, ray.origin.z};
				const float r[3] = {ray.recip_dir.x, ray.recip_dir.y, ray.recip_dir.z};
				__m128 tn = _mm_set_ss(ray.min_t), tf = _mm_set_ss(closest);
				for(int a = 0; a < 3; ++a)
				{
					const __m128 lo = _mm_set_ss((rows[a][c] - o[a]) * r[a]);
					const __m128 hi = _mm_set_ss((rows[a][c + 2] - o[a]) * r[a]);
					// The SSE min and max return their second operand when either one is NaN. With
					// the running bound in second place, a NaN slab term leaves it unchanged;
					// swapping the operands would let the NaN through and alter which boxes are
					// entered.
					tn = _mm_max_ss(_mm_min_ss(lo, hi), tn);
					tf = _mm_min_ss(_mm_max_ss(lo, hi), tf);
				}
				t_near[c] = _mm_cvtss_f32(tn);
				t_far[c] = _mm_cvtss_f32(tf);
			}
			const bool in_a = t_near[0] <= t_far[0], in_b = t_near[1] <= t_far[1];
			if(in_a && in_b)
			{
				// Equal entry distances go to child B first, and that choice decides which of
				// several equal hits is tested first. With entries 3 for A and 2 for B, B is
				// descended and A is pushed with key 3; a hit at 2.5 in B then discards A when it
				// is popped.
				const bool b_nearer = t_near[0] >= t_near[1];
				stack.push_back(b_nearer ? Entry{t_near[0], n.child_a} : Entry{t_near[1], n.child_b});
				ref = b_nearer ? n.child_b : n.child_a;
			}
			else if(in_a || in_b)
				ref = in_a ? n.child_a : n.child_b;
			else
				break;
		}
		// Still an inner node here means the loop broke off because both boxes were missed, so
		// there is no leaf to test.
		if(ref >= 0) continue;
		const uint32_t first = kq::BVH::leafFirst(ref), count = kq::BVH::leafCount(ref);
		for(uint32_t k = first; k < first + count; ++k)
		{
			const uint32_t ti = bvh.leaf_tri_indices[k];
			float u, v;
			// Passing the current closest distance as the limit is what makes the first of several
			// equal hits win, since a hit exactly at the limit does not count.
			const float tt = mesh_test::triangleHitT(rm, ti, orig, d, ray.min_t, closest, u, v);
			if(tt >= 0)
			{
				hit_out = HitInfo{u, v, ti};
				closest = tt;
			}
		}
	}
	// On a miss hit_out keeps whatever the caller put there, which lets callers detect stray
	// writes with sentinel values.
	return closest < ray.max_t ? (double)closest : -1.0;
}

} // namespace

// Reads beyond the requested size on purpose, which is valid because the allocator adds the
// padding. Size 0 is included: even an empty block must be aligned and followed by 16 readable
// zero bytes.
TEST(PaddingAllocatorTest, SixteenZeroBytesFollowEachBlock)
{
	RefCountedPtr<PaddingAllocator> a = new PaddingAllocator();
	for(size_t size : {0, 1, 24, 100, 4096})
	{
		uint8_t* p = static_cast<uint8_t*>(a->alloc(size, 32));
		EXPECT_EQ((uintptr_t)p % 32, 0u);
		for(size_t i = 0; i < 16; ++i)
			EXPECT_EQ(p[size + i], 0) << size << " " << i;
		a->free(p);
	}
}

TEST(RayMeshTest, FromBatchedMeshRefusesBadMeshes)
{
	const std::vector<Vec4f> tri = {Vec4f(0, 0, 0, 1), Vec4f(1, 0, 0, 1), Vec4f(0, 1, 0, 1)};
	struct Case
	{
		const char* what;
		RefCountedPtr<BatchedMesh> mesh;
		std::string message;
	};
	// These two start as valid meshes and get one attribute field altered each, so that a single
	// check is responsible for each refusal.
	RefCountedPtr<BatchedMesh> no_pos = makeMesh(tri, {0, 1, 2});
	no_pos->vert_attributes[0].type = BatchedMesh::VertAttribute_Normal;
	RefCountedPtr<BatchedMesh> half_pos = makeMesh(tri, {0, 1, 2});
	half_pos->vert_attributes[0].component_type = BatchedMesh::ComponentType_Half;
	// Batches are given as first index, index count and material. In the overfilling case each
	// batch lies within the 6 indices, but together they ask for 9, or three triangles where the
	// index data makes room for two.
	const Case cases[] = {
	    {"no position", no_pos, "Pos attribute not present."},
	    {"half positions", half_pos, "Pos attribute must have float type."},
	    {"bad index type", makeMesh(tri, {0, 1, 2}, {}, BatchedMesh::ComponentType_Float), "Invalid index type."},
	    {"batch past the indices", makeMesh(tri, {0, 1, 2}, {{0, 6, 0}}), "Invalid batch index range"},
	    {"batches overfilling the triangles", makeMesh(tri, {0, 1, 2, 0, 2, 1}, {{0, 6, 0}, {0, 3, 1}}),
	     "Invalid batch index range"},
	    {"vertex index out of range", makeMesh(tri, {0, 1, 3}),
	     "Triangle vertex index is out of bounds.  (vertex index=3, num verts: 3)"},
	};
	for(const Case& c : cases)
	{
		RayMesh rm("m", false);
		try
		{
			rm.fromBatchedMesh(*c.mesh);
			ADD_FAILURE() << c.what << ": no exception";
		}
		catch(quelm::Exception& e)
		{
			EXPECT_EQ(e.what(), c.message) << c.what;
		}
	}
	// The index type matters only when a triangle is read.
	RayMesh rm("m", false);
	// A batch of zero indices reads no index, so the import succeeds with no triangles; the
	// refusal comes later, from build.
	EXPECT_NO_THROW(rm.fromBatchedMesh(*makeMesh(tri, {}, {{0, 0, 0}}, BatchedMesh::ComponentType_Float)));
	EXPECT_EQ(rm.triangles.size(), 0u);
	try
	{
		buildMesh(rm);
		ADD_FAILURE() << "built without triangles";
	}
	catch(quelm::Exception& e)
	{
		EXPECT_EQ(e.what(), "No triangles in mesh.");
	}
}

TEST(RayMeshTest, QueriesFollowTheTriangleFormulas)
{
	// Two batches, the second first in the index data: triangles follow batch order.
	const std::vector<Vec4f> p = {Vec4f(1, 2, 3, 1), Vec4f(5, 2, 3, 1), Vec4f(1, 6, 3, 1),
	                              Vec4f(0, 0, 0, 1), Vec4f(0, 0, 2, 1), Vec4f(2, 0, 0, 1)};
	RayMesh rm("quads", true);
	// The first batch starts at index 3, so triangle 0 uses vertices 0, 1, 2 with material 7, and
	// triangle 1 uses vertices 3, 4, 5 with material 2.
	rm.fromBatchedMesh(*makeMesh(p, {3, 4, 5, 0, 1, 2}, {{3, 3, 7}, {0, 3, 2}}));
	ASSERT_EQ(rm.triangles.size(), 2u);
	EXPECT_EQ(rm.triangles[0].vertex_indices[0], 0u);
	EXPECT_EQ(rm.getMaterialIndexForTri(0), 7u);
	EXPECT_EQ(rm.getMaterialIndexForTri(1), 2u);
	EXPECT_EQ(rm.triangles[0].flags & 1, 1u);
	EXPECT_EQ(rm.getAABBoxOS(), AABBox(Vec4f(0, 0, 0, 1), Vec4f(5, 6, 3, 1)));
	buildMesh(rm);
	EXPECT_EQ(rm.getAABBoxOS(), AABBox(Vec4f(0, 0, 0, 1), Vec4f(5, 6, 3, 1)));

	// The weights of the second and third vertices are u = 0.25 and v = 0.5, leaving 0.25 for the
	// first. On triangle 0 that gives the point (2, 4, 3).
	const HitInfo hit{0.25f, 0.5f, 0};
	Vec4f pos, n;
	float err;
	rm.getPosAndGeomNormal(hit, pos, err, n);
	EXPECT_EQ(pos, Vec4f(0.25f * 1 + 0.25f * 5 + 0.5f * 1, 0.25f * 2 + 0.25f * 2 + 0.5f * 6, 3, 1));
	EXPECT_EQ(n, Vec4f(0, 0, 1, 0));
	EXPECT_FLOAT_EQ(err, (10.f * 0.25f + 10.f * 0.5f) * 0x1p-22f + 6.f * (0.75f * 5 * 0x1p-24f + 3 * 0x1p-24f));
	unsigned int mat = 0;
	// This normal is not of unit length: it is half the cross product of the edges (4, 0, 0) and
	// (0, 4, 0), so its length is the triangle's area.
	EXPECT_EQ(rm.getGeometricNormalAndMatIndex(hit, mat), Vec4f(0, 0, 8, 0)); // area 8
	EXPECT_EQ(mat, 7u);
	Vec4f da, db;
	// The derivatives by u and v are the edges from the first vertex to the second and to the
	// third, the same anywhere on the triangle.
	rm.getPositionPartialDerivs(hit, da, db);
	EXPECT_EQ(da, Vec4f(4, 0, 0, 0));
	EXPECT_EQ(db, Vec4f(0, 4, 0, 0));
	Vec4f ng, ns;
	// Starts at a non-zero value so that the check below proves getAllHitInfo writes it.
	UVCoordsType uv(9, 9);
	rm.getAllHitInfo(hit, ng, ns, mat, pos, err, uv);
	EXPECT_EQ(ng, Vec4f(0, 0, 1, 0));
	EXPECT_EQ(ns, Vec4f(0, 0, 0, 0)); // interpolated from zero vertex normals
	EXPECT_EQ(uv, UVCoordsType(0, 0));
	float partials[4];
	// The mesh has no UV sets, so set 0 is as absent as set 3. Both must give zero coordinates and
	// an identity matrix of derivatives.
	for(unsigned int set : {0u, 3u})
	{
		EXPECT_EQ(rm.getUVCoords(hit, set), UVCoordsType(0, 0));
		EXPECT_EQ(rm.getUVCoordsAndPartialDerivs(hit, set, partials), UVCoordsType(0, 0));
		EXPECT_EQ(partials[0], 1);
		EXPECT_EQ(partials[1], 0);
		EXPECT_EQ(partials[2], 0);
		EXPECT_EQ(partials[3], 1);
	}
	std::vector<float> areas;
	// The translation drops out of the edges and the scale doubles x alone. Triangle 0 gets legs 8
	// and 4 and area 16; triangle 1 gets legs 2 and 4 and area 4.
	rm.computeTriangleAreas(Matrix4f::scaleMatrix(2, 1, 1) * Matrix4f::translationMatrix(5, 5, 5), areas);
	ASSERT_EQ(areas.size(), 2u);
	EXPECT_FLOAT_EQ(areas[0], 16);
	EXPECT_FLOAT_EQ(areas[1], 2 * std::sqrt(2.f) * std::sqrt(2.f)); // legs (0,0,2)->(0,0,4) and (4,0,0)
	UVCoordsType suv;
	HitInfo shit;
	// The expected weights fit a square-root mapping: sqrt(0.25) = 0.5 is split in half by the
	// second sample into 0.25 and 0.25, leaving 0.5 for the first vertex and the point (2, 3, 3).
	rm.samplePointOnTriangle(0, 0.25f, 0.5f, pos, n, shit, mat, suv);
	EXPECT_EQ(shit.u, 0.25f);
	EXPECT_EQ(shit.v, 0.25f);
	EXPECT_EQ(pos, Vec4f(0.5f * 1 + 0.25f * 5 + 0.25f * 1, 0.5f * 2 + 0.25f * 2 + 0.25f * 6, 3, 1));
	Geometry::SampleResults sample;
	// Triangles are chosen by equal shares of the first sample, not by area: 0.625 * 2 = 1.25
	// gives index 1 and leaves 0.25 to reuse on the triangle. Weighting by the areas 8 and 2 would
	// have chosen triangle 0.
	rm.samplePointOnMesh(0.625f, 0.5f, sample); // triangle 1, fraction 0.25
	EXPECT_EQ(sample.hitinfo.tri_index, 1u);
	EXPECT_EQ(sample.hitinfo.u, 0.25f);
	EXPECT_EQ(rm.interpolateVertexFloat(hit), 0);
	EXPECT_TRUE(rm.getTightAABBoxWS(Matrix4f::identity()).isEmpty());
	EXPECT_THROW(rm.subdivideAndDisplace(), quelm::Exception);
	// The build above did not ask for the common normal test, so the query reports false and fills
	// the output with its placeholder value.
	Vec4f common;
	EXPECT_FALSE(rm.getCommonNormal(common));
	EXPECT_EQ(common, Vec4f(666, 666, 666, 666));
}

// Neither import nor build has run, so the box query must cope with having no vertices.
TEST(RayMeshTest, EmptyMeshBoxIsTheOrigin)
{
	RayMesh rm("e", false);
	EXPECT_EQ(rm.getAABBoxOS(), AABBox(Vec4f(0, 0, 0, 1), Vec4f(0, 0, 0, 1)));
}

// The three points lie on one line, so the cross product is zero and its inverse infinite. Import
// has to accept such a triangle and not throw.
TEST(RayMeshTest, DegenerateTriangleHasInfiniteInverseCross)
{
	RayMesh rm("d", false);
	rm.fromBatchedMesh(*makeMesh({Vec4f(0, 0, 0, 1), Vec4f(1, 1, 1, 1), Vec4f(2, 2, 2, 1)}, {0, 1, 2}));
	EXPECT_TRUE(std::isinf(rm.triangles[0].inv_cross_magnitude));
}

TEST(RayMeshTest, CommonNormalTest)
{
	const std::vector<Vec4f> quad = {Vec4f(0, 0, 0, 1), Vec4f(1, 0, 0, 1), Vec4f(1, 1, 0, 1), Vec4f(0, 1, 0, 1)};
	struct Case
	{
		std::vector<uint32_t> indices;
		bool share;
	};
	// Both index lists cover the same flat square. In the second list the last triangle is wound
	// the other way and faces -z, so being coplanar is not enough to share a normal.
	for(const Case& c : {Case{{0, 1, 2, 0, 2, 3}, true}, Case{{0, 1, 2, 0, 3, 2}, false}})
	{
		RayMesh rm("q", false);
		rm.fromBatchedMesh(*makeMesh(quad, c.indices));
		buildMesh(rm, 0, true);
		Vec4f n;
		EXPECT_EQ(rm.getCommonNormal(n), c.share);
		// Holds in both cases: even when the answer is false, the output is the first triangle's
		// normal.
		EXPECT_EQ(n, Vec4f(0, 0, 1, 0));
	}
}

TEST(RayMeshTest, VerboseBuildPrintsItsLines)
{
	RayMesh rm("tri", false);
	rm.fromBatchedMesh(*makeMesh({Vec4f(0, 0, 0, 1), Vec4f(1, 0, 0, 1), Vec4f(0, 1, 0, 1)}, {0, 1, 2}));
	quelm::TaskManager tm(0);
	DummyShouldCancelCallback cancel;
	CapturingPrintOutput out;
	const uint8_t options[2] = {0, 0};
	rm.build(options, cancel, out, true, tm);
	ASSERT_EQ(out.lines.size(), 5u);
	EXPECT_EQ(out.lines[0], "Building Mesh 'tri'...");
	// 72 bytes are three vertices of 24 bytes each, and the 32 bytes below are one triangle
	// record, so changing either layout changes these lines.
	EXPECT_EQ(out.lines[1], "\t3 vertices (" + StringUtils::formatByteSize(72) + ")");
	EXPECT_EQ(out.lines[2], "\t1 triangles (" + StringUtils::formatByteSize(32) + ")");
	EXPECT_EQ(out.lines[3], "\t0 UVs (" + StringUtils::formatByteSize(0) + ")");
	// The elapsed time varies between runs, so just the start and the end of this line are
	// checked. Searching backwards from position 0 can match nowhere but at the start.
	EXPECT_EQ(out.lines[4].rfind("Done Building Mesh. (Time taken: ", 0), 0u);
	EXPECT_EQ(out.lines[4].substr(out.lines[4].size() - 3), " s)");
}

TEST(RayMeshTest, CancelledBuildThrowsCancelled)
{
	RayMesh rm("tri", false);
	rm.fromBatchedMesh(*makeMesh({Vec4f(0, 0, 0, 1), Vec4f(1, 0, 0, 1), Vec4f(0, 1, 0, 1)}, {0, 1, 2}));
	quelm::TaskManager tm(0);
	AlwaysCancel cancel;
	CapturingPrintOutput out;
	const uint8_t options[2] = {0, 0};
	// One triangle is the smallest mesh that can be built, so the build has to poll the callback
	// even when there is next to nothing to do.
	EXPECT_THROW(rm.build(options, cancel, out, false, tm), quelm::CancelledException);
}

TEST(BVHTest, LeafReferencesRoundTrip)
{
	// The largest values, 2^26 - 1 and 31, need 26 and 5 bits, which together with the sign bit
	// fill an int32_t. The pair 0, 0 matters too: it must still come out negative to be told apart
	// from node 0.
	for(uint32_t first : {0u, 1u, 12345u, (1u << 26) - 1})
		for(uint32_t count : {0u, 1u, 31u})
		{
			const int32_t ref = kq::BVH::leafRef(first, count);
			EXPECT_LT(ref, 0);
			EXPECT_EQ(kq::BVH::leafFirst(ref), first);
			EXPECT_EQ(kq::BVH::leafCount(ref), count);
		}
}

TEST(BVHTest, RayEdgeCasesOnOneTriangle)
{
	RayMesh rm("tri", false);
	rm.fromBatchedMesh(*makeMesh({Vec4f(0, 0, 0, 1), Vec4f(1, 0, 0, 1), Vec4f(0, 1, 0, 1)}, {0, 1, 2}));
	buildMesh(rm);
	EXPECT_LT(rm.getBVH()->root_ref, 0); // a single leaf
	struct Case
	{
		const char* what;
		Ray ray;
		double t;
	};
	const Vec4f down(0, 0, -1, 0);
	// The trailing makeRay arguments are min_t and max_t, and max_t is exclusive: a hit at 2 is
	// refused for a limit of 2 but kept for 2.0001. The miss fails because 0.75 + 0.75 exceeds 1.
	// The hit distances are exactly representable, so they are compared without tolerance.
	const Case cases[] = {
	    {"straight down", makeRay(Vec4f(0.25f, 0.25f, 2, 1), down), 2},
	    {"hit at exactly max_t", makeRay(Vec4f(0.25f, 0.25f, 2, 1), down, 0, 2), -1},
	    {"hit just before max_t", makeRay(Vec4f(0.25f, 0.25f, 2, 1), down, 0, 2.0001f), 2},
	    {"hit before min_t", makeRay(Vec4f(0.25f, 0.25f, 2, 1), down, 2.5f), -1},
	    {"behind the origin", makeRay(Vec4f(0.25f, 0.25f, -2, 1), down), -1},
	    {"miss", makeRay(Vec4f(0.75f, 0.75f, 2, 1), down), -1},
	    {"parallel", makeRay(Vec4f(-1, 0.25f, 0, 1), Vec4f(1, 0, 0, 0)), -1},
	};
	for(const Case& c : cases)
	{
		// Sentinels that no valid hit on this mesh can produce; on a miss the triangle index must
		// remain 99.
		HitInfo hit{-1, -1, 99};
		EXPECT_EQ(rm.traceRay(c.ray, hit), c.t) << c.what;
		if(c.t > 0)
		{
			EXPECT_EQ(hit.u, 0.25f) << c.what;
			EXPECT_EQ(hit.v, 0.25f) << c.what;
			EXPECT_EQ(hit.tri_index, 0u) << c.what;
		}
		else
			EXPECT_EQ(hit.tri_index, 99u) << c.what;
	}
}

TEST(BVHTest, TraceRayAgreesWithBruteForceOnARandomSoup)
{
	PCG32 rng = PCG32::fromSeed(42, 3);
	std::vector<Vec4f> p;
	std::vector<uint32_t> idx;
	for(uint32_t i = 0; i < 20000; ++i)
	{
		const Vec4f c(rng.unitRandom() * 100, rng.unitRandom() * 100, rng.unitRandom() * 100, 1);
		for(int k = 0; k < 3; ++k)
		{
			// The offset has w = 0 so that the sum remains a point. Each corner lies within 2
			// units of the centre on each axis, and no vertices are shared between triangles.
			p.push_back(c + Vec4f(rng.unitRandom() * 4 - 2, rng.unitRandom() * 4 - 2, rng.unitRandom() * 4 - 2, 0));
			idx.push_back(i * 3 + k);
		}
	}
	RayMesh rm("soup", false);
	rm.fromBatchedMesh(*makeMesh(p, idx));
	// Three runners here, against none for the grid, so the comparison also covers a tree built
	// with worker threads.
	buildMesh(rm, 3);
	expectAgreesWithBruteForce(rm, rng, brute_force_rays, 100);
}

TEST(BVHTest, TraceRayAgreesWithBruteForceOnAGrid)
{
	RayMesh rm("grid", false);
	makeGrid(rm);
	PCG32 rng = PCG32::fromSeed(9, 9);
	expectAgreesWithBruteForce(rm, rng, brute_force_rays, 100);
	// Axis-aligned rays (zero direction components). Rays exactly on a box face in such an axis
	// give a 0 * 1e30 slab term and may be taken by the neighbouring triangle, so these stay off the
	// grid lines.
	for(int i = 0; i < 500; ++i)
	{
		// Starts at height 10, above the surface's peak of 3. The last ray, i = 499, is at x =
		// 99.37 and y = 99.61, still inside the 100 x 100 grid.
		const Ray ray = makeRay(Vec4f((float)(i % 100) + 0.37f, (float)(i / 5) + 0.61f, 10, 1), Vec4f(0, 0, -1, 0));
		HitInfo hit;
		uint32_t tri;
		EXPECT_EQ(rm.traceRay(ray, hit), bruteForce(rm, ray, tri)) << i;
	}
}

TEST(BVHTest, TraceRayKeepsTheOneAtATimeHitAmongEqualOnes)
{
	// Rays through grid vertices and edges hit several triangles at exactly the same distance; the
	// one kept, and its weights, must be those of testing triangles one at a time in visiting order.
	RayMesh rm("grid", false);
	makeGrid(rm);
	PCG32 rng = PCG32::fromSeed(5, 11);
	int num_hits = 0;
	for(int i = 0; i < 4000; ++i)
	{
		// By i % 3 the target is a grid vertex, the middle of an edge along y, or the middle of an
		// edge along x. As 2 and 3 are coprime, each kind is hit both straight down and at a
		// slant.
		const float x = (float)(i % 97) + (i % 3 == 2 ? 0.5f : 0), y = (float)(i % 89) + (i % 3 == 1 ? 0.5f : 0);
		Vec4f d(rng.unitRandom() - 0.5f, rng.unitRandom() - 0.5f, -1 - rng.unitRandom(), 0);
		d = d / d.length();
		const Vec4f target(x, y, std::sin(x * 0.3f) * std::cos(y * 0.2f) * 3, 1);
		// Straight down through the point for half the rays, slanted towards it for the rest.
		const Vec4f dir = i % 2 ? d : Vec4f(0, 0, -1, 0);
		// Starting 20 units back along the direction puts the ray well clear of the surface. At
		// edge middles the formula's height can differ slightly from the flat edge, which does no
		// harm because both traces get the same ray.
		const Ray ray = makeRay(target - dir * 20.f, dir);
		HitInfo hit{-1, -1, 99}, expected{-1, -1, 99};
		const double t = rm.traceRay(ray, hit);
		// This call also fills expected, so it must come before the comparisons of index and
		// weights.
		ASSERT_EQ(t, oneAtATimeTrace(rm, ray, expected)) << i;
		EXPECT_EQ(hit.tri_index, expected.tri_index) << i;
		EXPECT_EQ(hit.u, expected.u) << i;
		EXPECT_EQ(hit.v, expected.v) << i;
		num_hits += t >= 0;
	}
	// Half of the 4000 rays go straight down, so more than 3000 hits means many slanted ones must
	// hit too.
	EXPECT_GT(num_hits, 3000);
}

TEST(BVHTest, SphereSweepContacts)
{
	RayMesh rm("tri", false);
	rm.fromBatchedMesh(*makeMesh({Vec4f(0, 0, 0, 1), Vec4f(1, 0, 0, 1), Vec4f(0, 1, 0, 1)}, {0, 1, 2}));
	buildMesh(rm);
	const Matrix4f id = Matrix4f::identity();
	struct Case
	{
		const char* what;
		Vec4f origin, dir;
		float max_t;
		double t;
		bool interior;
		Vec4f normal;
	};
	// With radius 0.5, a sphere falling from height 2 touches when its centre is at 0.5, hence t =
	// 1.5, and a limit of 1.4 stops it short. A centre at 0.2 already overlaps the face, so
	// contact is at time 0.
	const Case cases[] = {
	    {"falling onto the face", Vec4f(0.25f, 0.25f, 2, 1), Vec4f(0, 0, -1, 0), 10, 1.5, true, Vec4f(0, 0, 1, 0)},
	    {"overlapping the face, moving towards it", Vec4f(0.25f, 0.25f, 0.2f, 1), Vec4f(0, 0, -1, 0), 10, 0, true,
	     Vec4f(0, 0, 1, 0)},
	    // Motion within the plane counts as parallel, so even the edge ahead is not reported.
	    {"moving in the plane towards an edge", Vec4f(-1, 0.25f, 0, 1), Vec4f(1, 0, 0, 0), 10, -1, false,
	     Vec4f(0, 0, 0, 0)},
	    {"moving parallel above the face", Vec4f(-2, 0.25f, 0.7f, 1), Vec4f(1, 0, 0, 0), 10, -1, false,
	     Vec4f(0, 0, 0, 0)},
	    {"stopping short", Vec4f(0.25f, 0.25f, 2, 1), Vec4f(0, 0, -1, 0), 1.4f, -1, false, Vec4f(0, 0, 0, 0)},
	};
	for(const Case& c : cases)
	{
		Vec4f point(9, 9, 9, 9), normal(9, 9, 9, 9);
		// Seeded with the opposite of the expected answer, so a traversal that forgets to set it
		// on a contact fails.
		bool interior = !c.interior;
		const Ray ray = makeRay(c.origin, c.dir, 0, c.max_t);
		const double t = rm.getBVH()->traceSphere(ray, id, id, 0.5f, point, normal, interior);
		EXPECT_NEAR(t, c.t, 1e-6) << c.what;
		if(c.t >= 0)
		{
			EXPECT_EQ(interior, c.interior) << c.what;
			EXPECT_NEAR((normal - c.normal).length(), 0, 1e-6) << c.what;
		}
	}
}

TEST(BVHTest, ClosestPointsInSphere)
{
	RayMesh rm("tri", false);
	rm.fromBatchedMesh(*makeMesh({Vec4f(0, 0, 0, 1), Vec4f(1, 0, 0, 1), Vec4f(0, 1, 0, 1)}, {0, 1, 2}));
	buildMesh(rm);
	const Matrix4f id = Matrix4f::identity();
	std::vector<Vec4f> points;
	rm.getBVH()->appendClosestPointsInSphere(Vec4f(0.25f, 0.25f, 0.3f, 1), 0.5f, id, id, points);
	ASSERT_EQ(points.size(), 1u);
	EXPECT_NEAR((points[0] - Vec4f(0.25f, 0.25f, 0, 1)).length(), 0, 1e-6);
	// Results are appended to the same vector, so the earlier point has to survive. This centre is
	// 0.3 to the left of the edge x = 0, and the distant sphere below must add nothing.
	rm.getBVH()->appendClosestPointsInSphere(Vec4f(-0.3f, 0.5f, 0, 1), 0.5f, id, id, points); // nearest: an edge
	ASSERT_EQ(points.size(), 2u);
	EXPECT_NEAR((points[1] - Vec4f(0, 0.5f, 0, 1)).length(), 0, 1e-6);
	rm.getBVH()->appendClosestPointsInSphere(Vec4f(3, 3, 3, 1), 0.5f, id, id, points);
	EXPECT_EQ(points.size(), 2u);
}

namespace
{

// The brute force for the sphere queries: a mesh of each triangle alone, whose root is a leaf
// visited without any box test.
std::vector<std::unique_ptr<RayMesh>> oneTriangleMeshes(const std::vector<Vec4f>& p, const std::vector<uint32_t>& idx)
{
	std::vector<std::unique_ptr<RayMesh>> out;
	quelm::TaskManager tm(0);
	DummyShouldCancelCallback cancel;
	CapturingPrintOutput print;
	const uint8_t options[2] = {0, 0};
	for(size_t t = 0; t < idx.size(); t += 3)
	{
		out.push_back(std::make_unique<RayMesh>("one", false));
		out.back()->fromBatchedMesh(*makeMesh({p[idx[t]], p[idx[t + 1]], p[idx[t + 2]]}, {0, 1, 2}));
		out.back()->build(options, cancel, print, false, tm);
	}
	return out;
}

// Keeps the raw points and indices because they are needed twice: for the mesh under test and for
// the one-triangle meshes it is compared with.
struct SphereQueryMesh
{
	std::vector<Vec4f> p;
	std::vector<uint32_t> idx;
};

// 1,500 random triangles in a 30-unit cube.
SphereQueryMesh sphereQuerySoup()
{
	PCG32 rng = PCG32::fromSeed(77, 5);
	SphereQueryMesh m;
	for(uint32_t i = 0; i < 1500; ++i)
	{
		const Vec4f c(rng.unitRandom() * 30, rng.unitRandom() * 30, rng.unitRandom() * 30, 1);
		for(int k = 0; k < 3; ++k)
		{
			m.p.push_back(
			    c + Vec4f(rng.unitRandom() * 3 - 1.5f, rng.unitRandom() * 3 - 1.5f, rng.unitRandom() * 3 - 1.5f, 0));
			m.idx.push_back(i * 3 + k);
		}
	}
	return m;
}

// 30 x 30 quads of a bumpy surface over [0, 30]^2.
SphereQueryMesh sphereQueryGrid(float bump)
{
	SphereQueryMesh m;
	const int n = 31;
	for(int y = 0; y < n; ++y)
		for(int x = 0; x < n; ++x)
			m.p.push_back(Vec4f((float)x, (float)y, std::sin(x * 0.7f) * std::cos(y * 0.4f) * bump, 1));
	for(int y = 0; y + 1 < n; ++y)
		for(int x = 0; x + 1 < n; ++x)
		{
			const uint32_t a = y * n + x;
			m.idx.insert(m.idx.end(), {a, a + 1, a + n + 1, a, a + n + 1, a + n});
		}
	return m;
}

// A rotation, a uniform scale and a translation, and its inverse.
void sphereQueryTransforms(Matrix4f& to_world, Matrix4f& to_object)
{
	const Vec4f axis = Vec4f(1, 2, 3, 0) / std::sqrt(14.f);
	to_world = Matrix4f::translationMatrix(5, -3, 2) * Matrix4f::rotationAroundAxis(axis, 0.7f) *
	           Matrix4f::uniformScaleMatrix(2);
	// Undoes the steps of to_world in reverse order, each with its own inverse. Because of the
	// scale of 2, a sphere of world radius 1 has radius 0.5 in object space, so mixing up the two
	// spaces shows up in the results.
	to_object = Matrix4f::uniformScaleMatrix(0.5f) * Matrix4f::rotationAroundAxis(axis, -0.7f) *
	            Matrix4f::translationMatrix(-5, 3, -2);
}

// Compares the full BVH with the nearest contact and the collected points over the one-triangle
// meshes. Results must match exactly, so both sides have to run the same arithmetic per triangle
// and differ just in which triangles they reach.
void expectSphereQueriesAgreeWithBruteForce(const SphereQueryMesh& m, uint64_t seed)
{
	RayMesh rm("sphere queries", false);
	rm.fromBatchedMesh(*makeMesh(m.p, m.idx));
	buildMesh(rm, 2);
	const std::vector<std::unique_ptr<RayMesh>> singles = oneTriangleMeshes(m.p, m.idx);
	Matrix4f to_world, to_object;
	sphereQueryTransforms(to_world, to_object);
	PCG32 rng = PCG32::fromSeed(seed, 1);
	int num_contacts = 0, num_points = 0;
	for(int i = 0; i < 300; ++i)
	{
		// Centres around the mesh's world-space place, directions of unit length.
		const Vec4f c =
		    to_world * Vec4f(rng.unitRandom() * 34 - 2, rng.unitRandom() * 34 - 2, rng.unitRandom() * 34 - 2, 1);
		Vec4f d(rng.unitRandom() - 0.5f, rng.unitRandom() - 0.5f, rng.unitRandom() - 0.5f, 0);
		d = d / d.length();
		const float radius = 0.2f + rng.unitRandom() * 3;
		const Ray ray = makeRay(c, d, 0, 5 + rng.unitRandom() * 20);

		Vec4f point, normal;
		bool interior = false;
		const double t = rm.getBVH()->traceSphere(ray, to_object, to_world, radius, point, normal, interior);
		double expected = -1;
		// Counts the triangles touched at the earliest time. With a tie, the contact reported
		// depends on the visiting order, so point, normal and interior are compared just when the
		// count is 1.
		int num_at_expected = 0;
		Vec4f expected_point, expected_normal;
		bool expected_interior = false;
		for(const auto& single : singles)
		{
			Vec4f sp, sn;
			bool si = false;
			const double st = single->getBVH()->traceSphere(ray, to_object, to_world, radius, sp, sn, si);
			if(st < 0) continue;
			if(expected < 0 || st < expected)
			{
				expected = st;
				num_at_expected = 1;
				expected_point = sp;
				expected_normal = sn;
				expected_interior = si;
			}
			else if(st == expected)
				++num_at_expected;
		}
		ASSERT_EQ(t, expected) << i;
		if(t >= 0)
		{
			++num_contacts;
			if(num_at_expected == 1)
			{
				EXPECT_EQ(point, expected_point) << i;
				EXPECT_EQ(normal, expected_normal) << i;
				EXPECT_EQ(interior, expected_interior) << i;
			}
		}

		std::vector<Vec4f> points, expected_points;
		rm.getBVH()->appendClosestPointsInSphere(c, radius, to_object, to_world, points);
		for(const auto& single : singles)
			single->getBVH()->appendClosestPointsInSphere(c, radius, to_object, to_world, expected_points);
		// The tree yields points in visiting order and the reference in triangle order, so both
		// are sorted before comparing. Duplicates stay in: two triangles sharing the nearest edge
		// each add their own point.
		const auto less = [](const Vec4f& a, const Vec4f& b)
		{ return std::tie(a.x, a.y, a.z, a.w) < std::tie(b.x, b.y, b.z, b.w); };
		std::sort(points.begin(), points.end(), less);
		std::sort(expected_points.begin(), expected_points.end(), less);
		EXPECT_EQ(points, expected_points) << i;
		num_points += (int)points.size();
	}
	// The queries are not all empty.
	EXPECT_GT(num_contacts, 30);
	EXPECT_GT(num_points, 30);
}

} // namespace

TEST(BVHTest, SphereQueriesAgreeWithBruteForceOnARandomSoup)
{
	expectSphereQueriesAgreeWithBruteForce(sphereQuerySoup(), 3);
}

TEST(BVHTest, SphereQueriesAgreeWithBruteForceOnAGrid)
{
	expectSphereQueriesAgreeWithBruteForce(sphereQueryGrid(2), 4);
}

TEST(BVHTest, SpheresOverlappingOrMovingAlongAFlatSurface)
{
	const Matrix4f id = Matrix4f::identity();
	PCG32 rng = PCG32::fromSeed(12, 12);
	// A flat grid, where contacts at time 0 may come from a face or an edge, and one large quad,
	// where spheres kept away from its edges and diagonal can only touch a face.
	const SphereQueryMesh grid = sphereQueryGrid(0);
	RayMesh grid_mesh("flat grid", false);
	grid_mesh.fromBatchedMesh(*makeMesh(grid.p, grid.idx));
	buildMesh(grid_mesh);
	RayMesh quad("quad", false);
	quad.fromBatchedMesh(*makeMesh({Vec4f(0, 0, 0, 1), Vec4f(30, 0, 0, 1), Vec4f(30, 30, 0, 1), Vec4f(0, 30, 0, 1)},
	                               {0, 1, 2, 0, 2, 3}));
	buildMesh(quad);
	for(int i = 0; i < 400; ++i)
	{
		const RayMesh& rm = i % 2 ? quad : grid_mesh;
		const float radius = 0.3f + rng.unitRandom();
		Vec4f above(2 + rng.unitRandom() * 26, 2 + rng.unitRandom() * 26, 0, 1);
		// Distance from the diagonal x = y is |x - y| / sqrt(2). A gap of at least 2 radii keeps
		// the centre 1.41 radii away, and closer ones are moved to a gap of 3, or 2.12 radii. The
		// direction of the shift depends on y so that the sphere stays over the quad; the outer
		// edges are at least 2 away, more than the largest radius of 1.3.
		if(i % 2 && std::fabs(above.x - above.y) < 2 * radius) above.x = above.y + (above.y < 15 ? 3 : -3) * radius;
		Vec4f point, normal;
		bool interior = false;
		// Overlapping the surface (centre within the radius of it) and moving towards it.
		const Vec4f c = above + Vec4f(0, 0, (0.05f + rng.unitRandom() * 0.9f) * radius, 0);
		Vec4f down(rng.unitRandom() - 0.5f, rng.unitRandom() - 0.5f, -1, 0);
		down = down / down.length();
		EXPECT_EQ(rm.getBVH()->traceSphere(makeRay(c, down, 0, 10), id, id, radius, point, normal, interior), 0.0) << i;
		// On the quad just a face can be touched, so the contact is known: the point straight
		// below the centre and the upward normal. On the grid an edge may win at time 0, so these
		// checks are left out.
		if(i % 2)
		{
			EXPECT_TRUE(interior) << i;
			EXPECT_EQ(normal, Vec4f(0, 0, 1, 0)) << i;
			EXPECT_EQ(point, Vec4f(c.x, c.y, 0, 1)) << i;
		}
		// Moving parallel to it, overlapping or not, never touches the interior.
		const float angle = rng.unitRandom() * 6.2831853f;
		const Vec4f along(std::cos(angle), std::sin(angle), 0, 0);
		// Reset because the previous sweep may have set it, and the check below reads it.
		interior = false;
		const double t = rm.getBVH()->traceSphere(makeRay(c, along, 0, 10), id, id, radius, point, normal, interior);
		// A contact with an edge is allowed here, as the grid has many; what may not happen is a
		// contact flagged as interior.
		EXPECT_TRUE(t < 0 || !interior) << i;
	}
}
