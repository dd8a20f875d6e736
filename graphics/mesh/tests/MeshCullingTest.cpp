/*
 * Checks the two reductions cullHiddenTriangles and dropSmallPieces on small meshes whose correct
 * result can be worked out by hand. The tests build a mesh, set the bounding box that the culling
 * rays cover, run the reduction and compare batches, indices and vertices with the expected ones.
 * Culling also fills a map from old index positions to new ones, while dropping pieces may hand
 * back the input mesh itself. Both require batches that cover the index data in order, and the
 * refusals are compared by their exact messages.
 */
#include "graphics/mesh/MeshCulling.h"

#include "foundation/Exception.h"
#include "foundation/TaskManager.h"
#include "graphics/mesh/tests/MeshTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

using namespace mesh_test;
using MeshSimplification::cullHiddenTriangles;
using MeshSimplification::dropSmallPieces;

namespace
{

// The 12 triangles of an axis-aligned box, all wound outwards, over 8 vertices from first_vertex.
std::vector<uint32_t> boxIndices(uint32_t first_vertex)
{
	// Vertex i is at (i & 1, i & 2, i & 4) of the box's corners.
	const uint32_t faces[6][4] = {{0, 2, 6, 4}, {1, 5, 7, 3}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 1, 3, 2}, {4, 6, 7, 5}};
	// Each face is split along the diagonal from its first to its third corner. With first_vertex
	// 8, the face {0, 2, 6, 4} gives 8, 10, 14 and 8, 14, 12.
	std::vector<uint32_t> out;
	for(const auto& f : faces)
		for(uint32_t k : {f[0], f[1], f[2], f[0], f[2], f[3]})
			out.push_back(first_vertex + k);
	return out;
}

// The corner order must match the numbering in boxIndices: bit 0 selects x, bit 1 y and bit 2 z.
// Corner 5 is therefore (hi.x, lo.y, hi.z).
void appendBoxCorners(std::vector<Vec4f>& p, const Vec4f& lo, const Vec4f& hi)
{
	for(int i = 0; i < 8; ++i)
		p.push_back(Vec4f((i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z, 1));
}

// Widens the indices to 32 bits so that tests need not care which width a result uses. Any type
// but UInt16 is read as 32-bit, so it does not suit a mesh with 8-bit indices.
std::vector<uint32_t> indexList(const BatchedMesh& m)
{
	std::vector<uint32_t> out;
	for(uint64_t i = 0; i < m.numIndices(); ++i)
	{
		if(m.index_type == BatchedMesh::ComponentType_UInt16)
			out.push_back(((const uint16_t*)m.index_data.data())[i]);
		else
			out.push_back(((const uint32_t*)m.index_data.data())[i]);
	}
	return out;
}

// Finds the position by its attribute offset, so it also works when other attributes come first.
// The position must be three floats; w is set to 1 to compare equal with the test's points.
Vec4f vertexPos(const BatchedMesh& m, uint32_t v)
{
	float p[3];
	std::memcpy(
	    p, m.vertex_data.data() + v * m.vertexSize() + m.getAttribute(BatchedMesh::VertAttribute_Position).offset_B,
	    12);
	return Vec4f(p[0], p[1], p[2], 1);
}

// The triangles of the mesh as position triples, in index order.
std::vector<Vec4f> trianglePositions(const BatchedMesh& m)
{
	std::vector<Vec4f> out;
	for(uint32_t i : indexList(m))
		out.push_back(vertexPos(m, i));
	return out;
}

// An empty string means that nothing was thrown, so it serves both for expected messages and for
// calls that must succeed.
std::string errorOf(const std::function<void()>& f)
{
	try
	{
		f();
	}
	catch(const quelm::Exception& e)
	{
		return e.what();
	}
	return "";
}

} // namespace

TEST(CullHiddenTrianglesTest, InnerBoxIsCulledAndItsBatchDisappears)
{
	// Batch 0: the outer box's first six triangles; batch 1: the whole inner box; batch 2: the rest
	// of the outer box. Vertices 0-7 outer, 8-15 inner; every vertex carries a second attribute.
	std::vector<Vec4f> p;
	appendBoxCorners(p, Vec4f(-4, -3, -5, 1), Vec4f(4, 5, 3, 1));
	appendBoxCorners(p, Vec4f(-1.3f, -0.7f, -1.1f, 1), Vec4f(0.9f, 1.7f, 0.6f, 1));
	const std::vector<uint32_t> outer = boxIndices(0), inner = boxIndices(8);
	// The first 18 indices are three of the six outer faces. Splitting the outer box around the
	// inner one makes the last batch move when the middle batch vanishes.
	std::vector<uint32_t> idx(outer.begin(), outer.begin() + 18);
	idx.insert(idx.end(), inner.begin(), inner.end());
	idx.insert(idx.end(), outer.begin() + 18, outer.end());

	RefCountedPtr<BatchedMesh> mesh = new BatchedMesh();
	// The UVs come first, so the position sits at offset 8 of a 20-byte vertex and code that
	// assumes offset 0 would fail here.
	setAttributes(*mesh, {{BatchedMesh::VertAttribute_UV_0, BatchedMesh::ComponentType_Float},
	                      {BatchedMesh::VertAttribute_Position, BatchedMesh::ComponentType_Float}});
	ByteWriter v;
	// The UVs hold the vertex number and its negative, which makes each vertex's bytes distinct
	// and shows up a copy from the wrong vertex.
	for(size_t i = 0; i < p.size(); ++i)
		v.f32((float)i).f32(-(float)i).f32(p[i].x).f32(p[i].y).f32(p[i].z);
	setVertexBytes(*mesh, v.bytes);
	mesh->assignIndexData(idx, p.size());
	mesh->batches = {{0, 18, 5}, {18, 36, 7}, {54, 18, 9}};
	mesh->aabb_os = AABBox(Vec4f(-4, -3, -5, 1), Vec4f(4, 5, 3, 1));
	addSkeleton(*mesh);
	// Taken before the call, to compare the input with itself afterwards.
	const std::vector<uint8_t> original_vertices = arrayBytes(mesh->vertex_data);

	quelm::TaskManager tm(3);
	std::vector<uint32_t> map;
	const RefCountedPtr<BatchedMesh> out = cullHiddenTriangles(mesh, map, tm);

	using Batch = BatchedMesh::MaterialBatch;
	EXPECT_EQ(out->batches, (std::vector<Batch>{{0, 18, 5}, {18, 18, 9}}));
	// One entry for each of the 72 old index positions, plus one for the end.
	ASSERT_EQ(map.size(), 73u);
	for(uint32_t k = 0; k < 72; ++k)
	{
		// An entry is the number of kept indices before that position. Position 10 stays 10, all
		// the culled positions 18 to 53 give 18, and position 60 becomes 24.
		const uint32_t expected = k < 18 ? k : k < 54 ? 18 : k - 36;
		EXPECT_EQ(map[k], expected) << k;
	}
	// The end entry is the total number of kept indices, so a range of old positions can be mapped
	// by its two ends.
	EXPECT_EQ(map[72], 36u);
	EXPECT_EQ(out->numIndices(), 36u);

	// Only the outer vertices stay, with all their bytes, in order of first use.
	EXPECT_EQ(out->vert_attributes, mesh->vert_attributes);
	ASSERT_EQ(out->numVerts(), 8u);
	// The expected new order of the vertices, with old numbers as values. The outer list begins 0,
	// 2, 6, 0, 6, 4, so new vertex 1 is old vertex 2. Old numbers index the original bytes
	// directly because the outer corners were stored first.
	std::vector<uint32_t> first_use;
	for(uint32_t i : outer)
		if(std::find(first_use.begin(), first_use.end(), i) == first_use.end()) first_use.push_back(i);
	for(uint32_t n = 0; n < 8; ++n)
		EXPECT_EQ(0, std::memcmp(out->vertex_data.data() + n * 20, original_vertices.data() + first_use[n] * 20, 20))
		    << n;
	std::vector<Vec4f> expected_tris;
	for(size_t k : {0, 1})
		for(size_t i = 0; i < 18; ++i)
			expected_tris.push_back(p[outer[k * 18 + i]]);
	EXPECT_EQ(trianglePositions(*out), expected_tris);
	EXPECT_EQ(out->aabb_os, mesh->aabb_os);
	expectSameAnimation(mesh->animation_data, out->animation_data);
	EXPECT_EQ(arrayBytes(mesh->vertex_data), original_vertices); // the input is only read
}

TEST(CullHiddenTrianglesTest, MeshNoRayHitsKeepsNothing)
{
	// The rays cover aabb_os, which here lies far from the triangles.
	RefCountedPtr<BatchedMesh> mesh =
	    makeMesh({Vec4f(0, 0, 0, 1), Vec4f(1, 0, 0, 1), Vec4f(0, 1, 0, 1), Vec4f(0, 0, 1, 1)}, {0, 1, 2, 0, 2, 3},
	             {{0, 3, 0}, {3, 3, 1}}, BatchedMesh::ComponentType_UInt32);
	mesh->aabb_os = AABBox(Vec4f(100, 100, 100, 1), Vec4f(101, 101, 101, 1));
	quelm::TaskManager tm(0); // the calling thread alone
	std::vector<uint32_t> map;
	const RefCountedPtr<BatchedMesh> out = cullHiddenTriangles(mesh, map, tm);
	EXPECT_TRUE(out->batches.empty());
	EXPECT_EQ(out->numIndices(), 0u);
	EXPECT_EQ(out->vertex_data.size(), 0u);
	// Six old index positions and the end entry, all 0 because no index is kept before any of
	// them.
	EXPECT_EQ(map, std::vector<uint32_t>(7, 0));
}

TEST(CullHiddenTrianglesTest, EightBitIndicesAndBothSidesOfAFlatMesh)
{
	// A single quad seen from both sides: each of its two triangles is hit from above and below.
	RefCountedPtr<BatchedMesh> mesh =
	    makeMesh({Vec4f(0, 0, 0, 1), Vec4f(1, 0, 0, 1), Vec4f(1, 1, 0, 1), Vec4f(0, 1, 0, 1)}, {});
	// Replaces the empty index data with 8-bit indices, which the culling has to read as well.
	setIndexBytes(*mesh, BatchedMesh::ComponentType_UInt8, {0, 1, 2, 0, 2, 3});
	mesh->batches = {{0, 6, 3}};
	// The box has no thickness in z, so the rays must also work for a flat box.
	mesh->aabb_os = AABBox(Vec4f(0, 0, 0, 1), Vec4f(1, 1, 0, 1));
	quelm::TaskManager tm(2);
	std::vector<uint32_t> map;
	const RefCountedPtr<BatchedMesh> out = cullHiddenTriangles(mesh, map, tm);
	EXPECT_EQ(out->batches, (std::vector<BatchedMesh::MaterialBatch>{{0, 6, 3}}));
	EXPECT_EQ(indexList(*out), (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
	// With nothing culled, the map is the identity and ends with the full count of 6.
	EXPECT_EQ(map, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(CullHiddenTrianglesTest, RefusesMeshesItCannotCull)
{
	const std::vector<Vec4f> p = {Vec4f(0, 0, 0, 1), Vec4f(1, 0, 0, 1), Vec4f(0, 1, 0, 1)};
	quelm::TaskManager tm(0);
	std::vector<uint32_t> map;
	RefCountedPtr<BatchedMesh> empty = makeMesh(p, {}, {{0, 0, 0}});
	// Cleared afterwards, so the mesh has no batches at all whatever makeMesh has set up.
	empty->batches.clear();
	EXPECT_EQ(errorOf([&] { cullHiddenTriangles(empty, map, tm); }), "No triangles in mesh.");
	RefCountedPtr<BatchedMesh> no_pos = makeMesh(p, {0, 1, 2});
	setAttributes(*no_pos, {{BatchedMesh::VertAttribute_Normal, BatchedMesh::ComponentType_Float}});
	EXPECT_EQ(errorOf([&] { cullHiddenTriangles(no_pos, map, tm); }), "Pos attribute not present.");
	// Index 3 with 3 vertices is the smallest value out of range, which catches a check that is
	// off by one.
	RefCountedPtr<BatchedMesh> bad_index = makeMesh(p, {0, 1, 3});
	EXPECT_EQ(errorOf([&] { cullHiddenTriangles(bad_index, map, tm); }),
	          "Triangle vertex index is out of bounds.  (vertex index=3, num verts: 3)");
}

// Meshes whose batches do not map triangle t to index positions 3t .. 3t + 2.
TEST(MeshCullingTest, BatchesMustCoverTheIndexDataInOrder)
{
	using Batch = BatchedMesh::MaterialBatch;
	struct Case
	{
		// Added to the failure output, since all the cases share the same checks.
		const char* what;
		std::vector<Batch> batches;
	};
	// All are tried on 12 indices. The gap leaves positions 3 to 5 uncovered, and the overlap
	// covers them twice. Lengths 4 and 8 do add up to 12 without a gap, but neither is a multiple
	// of 3, so a triangle would straddle two batches.
	const Case cases[] = {
	    {"a gap", {{0, 3, 0}, {6, 6, 0}}},
	    {"out of order", {{6, 6, 0}, {0, 6, 0}}},
	    {"not from 0", {{3, 9, 0}}},
	    {"short of the end", {{0, 9, 0}}},
	    {"past the end", {{0, 15, 0}}},
	    {"overlapping", {{0, 6, 0}, {3, 9, 0}}},
	    {"not whole triangles", {{0, 4, 0}, {4, 8, 0}}},
	    {"no batches", {}},
	};
	std::vector<Vec4f> p;
	// y takes only the values 0, 1 and 4, so the box set below, up to (11, 4, 0), encloses all the
	// points.
	for(int i = 0; i < 12; ++i)
		p.push_back(Vec4f((float)i, (float)(i * i % 5), 0, 1));
	std::vector<uint32_t> idx(12);
	for(uint32_t i = 0; i < 12; ++i)
		idx[i] = i;
	quelm::TaskManager tm(0);
	for(const Case& c : cases)
	{
		RefCountedPtr<BatchedMesh> mesh = makeMesh(p, idx);
		mesh->batches = c.batches;
		mesh->aabb_os = AABBox(Vec4f(0, 0, 0, 1), Vec4f(11, 4, 0, 1));
		std::vector<uint32_t> map;
		EXPECT_EQ(errorOf([&] { cullHiddenTriangles(mesh, map, tm); }),
		          "Mesh batches must cover the index data in order.")
		    << c.what;
		// Size 100 is larger than the whole mesh, so without the check the call would drop
		// everything instead of refusing.
		EXPECT_EQ(errorOf([&] { dropSmallPieces(mesh, 100); }), "Mesh batches must cover the index data in order.")
		    << c.what;
	}
	// Empty batches anywhere in the sequence are fine.
	RefCountedPtr<BatchedMesh> mesh = makeMesh(p, idx, {{0, 0, 1}, {0, 6, 0}, {6, 0, 2}, {6, 6, 0}});
	// The batches of length 0 start where the previous one ended, at 0 and at 6, so the sequence
	// still has no gap.
	EXPECT_EQ(errorOf([&] { MeshSimplification::checkBatchesCoverIndexData(*mesh); }), "");
}

TEST(DropSmallPiecesTest, SmallTriangleAndItsVerticesAreDropped)
{
	// Batch 0: the small triangle (vertices 0-2); batch 1: the large one (vertices 3-5).
	RefCountedPtr<BatchedMesh> mesh =
	    makeMesh({Vec4f(50, 50, 50, 1), Vec4f(50.01f, 50, 50, 1), Vec4f(50, 50.005f, 50, 1), Vec4f(0, 0, 0, 1),
	              Vec4f(10, 0, 0, 1), Vec4f(0, 3, 1, 1)},
	             {0, 1, 2, 3, 4, 5}, {{0, 3, 2}, {3, 3, 4}});
	mesh->aabb_os = AABBox(Vec4f(0, 0, 0, 1), Vec4f(50.01f, 50.005f, 50, 1));
	addSkeleton(*mesh);
	// The small triangle spans at most 0.01 and goes; the large one spans 10 and stays.
	const RefCountedPtr<BatchedMesh> out = dropSmallPieces(mesh, 1);
	ASSERT_NE(out.ptr(), mesh.ptr());
	// The remaining batch keeps its material 4 but now starts at 0, and its vertices 3 to 5 are
	// renumbered 0 to 2.
	EXPECT_EQ(out->batches, (std::vector<BatchedMesh::MaterialBatch>{{0, 3, 4}}));
	EXPECT_EQ(out->index_type, BatchedMesh::ComponentType_UInt16);
	EXPECT_EQ(indexList(*out), (std::vector<uint32_t>{0, 1, 2}));
	EXPECT_EQ(out->numVerts(), 3u);
	EXPECT_EQ(trianglePositions(*out), (std::vector<Vec4f>{Vec4f(0, 0, 0, 1), Vec4f(10, 0, 0, 1), Vec4f(0, 3, 1, 1)}));
	EXPECT_EQ(out->aabb_os, mesh->aabb_os); // not recomputed
	expectSameAnimation(mesh->animation_data, out->animation_data);
	EXPECT_EQ(mesh->numVerts(), 6u);
}

TEST(DropSmallPiecesTest, WhatFormsAPiece)
{
	// Two triangles 1 wide side by side make 2 together; with size 1.5 they stay only as one piece.
	const Vec4f a(0, 0, 0, 1), b(1, 0, 0, 1), c(1, 1, 0, 1), d(2, 0, 0, 1), e(2, 1, 0, 1), f(0, 1, 0, 1);
	struct Case
	{
		const char* what;
		std::vector<Vec4f> positions;
		std::vector<uint32_t> indices;
		std::vector<BatchedMesh::MaterialBatch> batches;
		float min_size;
		bool same_mesh; // nothing dropped
		uint64_t num_kept_indices;
	};
	// Triangles join into a piece through an edge with equal end positions, in either direction
	// and across batches; a common corner or vertex index is not enough. The size is the largest
	// extent along an axis, not the diagonal: a, b, f has a diagonal of 1.41 but is dropped just
	// above 1. A piece exactly at the minimum stays. Infinity minus infinity gives a NaN size,
	// which is dropped even at minimum 0, while an infinite size passes.
	const Case cases[] = {
	    {"shared edge, own vertex copies", {a, b, c, b, d, c}, {0, 1, 2, 3, 4, 5}, {}, 1.5f, true, 6},
	    {"shared edge, reversed direction", {a, b, c, c, b, d}, {0, 1, 2, 3, 4, 5}, {}, 1.5f, true, 6},
	    {"shared edge across batches", {a, b, c, b, d, c}, {0, 1, 2, 3, 4, 5}, {{0, 3, 0}, {3, 3, 1}}, 1.5f, true, 6},
	    {"one shared corner", {a, b, c, c, d, e}, {0, 1, 2, 3, 4, 5}, {}, 1.5f, false, 0},
	    {"one shared vertex index", {a, b, c, d, e}, {0, 1, 2, 2, 3, 4}, {}, 1.5f, false, 0},
	    {"exactly the minimum size", {a, b, f}, {0, 1, 2}, {}, 1.f, true, 3},
	    {"just below the minimum size", {a, b, f}, {0, 1, 2}, {}, 1.0000001f, false, 0},
	    {"minimum size 0 keeps a point-sized piece", {a, a, a}, {0, 1, 2}, {}, 0.f, true, 3},
	    {"negative minimum size", {a, a, a}, {0, 1, 2}, {}, -5.f, true, 3},
	    {"no triangles", {a, b, c}, {}, {}, 1.f, true, 0},
	    {"infinite in x, a NaN size",
	     {Vec4f(INFINITY, 0, 0, 1), Vec4f(INFINITY, 1, 0, 1), Vec4f(INFINITY, 0, 1, 1)},
	     {0, 1, 2},
	     {},
	     0.f,
	     false,
	     0},
	    {"one infinite corner, an infinite size", {a, b, Vec4f(INFINITY, 0, 0, 1)}, {0, 1, 2}, {}, 1e30f, true, 3},
	};
	for(const Case& cs : cases)
	{
		RefCountedPtr<BatchedMesh> mesh = makeMesh(cs.positions, cs.indices, cs.batches);
		// Here a mesh without triangles has no batches either. dropSmallPieces hands it back,
		// where cullHiddenTriangles refuses it.
		if(cs.indices.empty()) mesh->batches.clear();
		mesh->aabb_os = AABBox(Vec4f(0, 0, 0, 1), Vec4f(2, 1, 0, 1));
		const RefCountedPtr<BatchedMesh> out = dropSmallPieces(mesh, cs.min_size);
		// When nothing is dropped, the result is the input object itself and not a copy, so a
		// caller that changes the result changes its input too.
		EXPECT_EQ(out.ptr() == mesh.ptr(), cs.same_mesh) << cs.what;
		EXPECT_EQ(out->numIndices(), cs.num_kept_indices) << cs.what;
		if(!cs.same_mesh)
		{
			EXPECT_EQ(out->batches.empty(), cs.num_kept_indices == 0) << cs.what;
		}
	}
}

TEST(DropSmallPiecesTest, ManyPiecesGrowTheEdgeMap)
{
	// 3,000 separate triangles give 9,000 edges, past half of the initial 16,384 buckets. Every
	// third one is large; a strip of 30 small connected triangles spans 7.5 and stays.
	std::vector<Vec4f> p;
	std::vector<uint32_t> idx;
	std::vector<Vec4f> expected;
	for(uint32_t i = 0; i < 3000; ++i)
	{
		const float s = i % 3 == 0 ? 2.f : 0.5f;
		// A grid of 60 per row at a spacing of 3. The largest triangles are 2 wide, so neighbours
		// never touch and each one is a piece of its own.
		const Vec4f o((float)(i % 60) * 3, (float)(i / 60) * 3, 0, 1);
		for(const Vec4f& q : {o, o + Vec4f(s, 0, 0, 0), o + Vec4f(0, s, 0, 0)})
		{
			// The index is taken before the push, when the size equals the number of the vertex
			// about to be added. No vertices are shared, so pieces can form only through equal
			// positions.
			idx.push_back((uint32_t)p.size());
			p.push_back(q);
			if(i % 3 == 0) expected.push_back(q);
		}
	}
	for(uint32_t i = 0; i < 30; ++i)
	{
		// Quad i / 2 of the strip: its two triangles share the diagonal, its sides the neighbours'.
		const Vec4f o((float)(i / 2) * 0.5f, 0, 10, 1);
		const Vec4f q1 = o + Vec4f(0.5f, 0, 0, 0), q2 = o + Vec4f(0.5f, 0.5f, 0, 0), q3 = o + Vec4f(0, 0.5f, 0, 0);
		// Even triangles are o, q1, q2 and odd ones o, q2, q3, with the diagonal o to q2 in
		// common. The edge q1 to q2 is the next quad's edge o to q3, which links all 15 quads.
		for(const Vec4f& q : {o, i % 2 ? q2 : q1, i % 2 ? q3 : q2})
		{
			idx.push_back((uint32_t)p.size());
			p.push_back(q);
			expected.push_back(q);
		}
	}
	RefCountedPtr<BatchedMesh> mesh = makeMesh(p, idx);
	// One strip triangle spans only 0.5, below the limit of 1.5, so the strip stays only if all
	// its links survive the growth of the map.
	const RefCountedPtr<BatchedMesh> out = dropSmallPieces(mesh, 1.5f);
	EXPECT_EQ(trianglePositions(*out), expected);
}

TEST(DropSmallPiecesTest, RefusesMeshesWithoutUsablePositions)
{
	const std::vector<Vec4f> p = {Vec4f(0, 0, 0, 1), Vec4f(1, 0, 0, 1), Vec4f(0, 1, 0, 1)};
	RefCountedPtr<BatchedMesh> no_pos = makeMesh(p, {0, 1, 2});
	setAttributes(*no_pos, {{BatchedMesh::VertAttribute_Normal, BatchedMesh::ComponentType_Float}});
	EXPECT_EQ(errorOf([&] { dropSmallPieces(no_pos, 1); }), "Could not find attribute.");
	RefCountedPtr<BatchedMesh> half = makeMesh(p, {0, 1, 2});
	// Only the declared type changes, not the vertex bytes, so the refusal has to come from the
	// attribute's type.
	setAttributes(*half, {{BatchedMesh::VertAttribute_Position, BatchedMesh::ComponentType_Half}});
	EXPECT_EQ(errorOf([&] { dropSmallPieces(half, 1); }), "Mesh simplification needs float position type.");
	RefCountedPtr<BatchedMesh> bad_index = makeMesh(p, {0, 1, 3});
	EXPECT_EQ(errorOf([&] { dropSmallPieces(bad_index, 1); }),
	          "Triangle vertex index is out of bounds.  (vertex index=3, num verts: 3)");
}
