/*
 * Exercises mesh simplification in its edge-collapse and sloppy modes, along with vertex
 * compaction and the sRGB conversion. Helpers generate a bumpy height field, wrap it in a mesh,
 * rewrite its indices in a chosen width and read a result's indices back as 32-bit values. Tests
 * simplify such a grid, put the result through a shared check of its form, then compare it with
 * the input or with a second run. Comparing index lists number for number works because the output
 * numbers its vertices in order of first use. Each test builds its own meshes, so no state passes
 * between tests.
 */
#include "graphics/mesh/MeshSimplification.h"

#include "foundation/Exception.h"
#include "foundation/tests/TempDir.h"
#include "graphics/mesh/tests/MeshTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <vector>

using namespace mesh_test;
using foundation_test::messageOf;
using MeshSimplification::simplify;

namespace
{

// Positions only, or positions then a float UV pair holding the vertex's number (to recognise a
// vertex after compaction), then as many extra UV pairs as asked (to widen the vertex).
struct Layout
{
	// Puts the vertex number at byte 12, straight after the three position floats.
	bool with_id = false;
	int extra_uvs = 0;
};

// Vertices are interleaved with a stride of 12 + 8 * num_uvs bytes, so {with_id, extra_uvs = 2}
// gives 12 + 24 = 36. The index width is left to assignIndexData; a test that needs a particular
// one overwrites it with setIndices.
RefCountedPtr<BatchedMesh> buildMesh(const std::vector<float>& positions, const std::vector<uint32_t>& indices,
                                     std::vector<BatchedMesh::MaterialBatch> batches, Layout layout = {})
{
	RefCountedPtr<BatchedMesh> mesh = new BatchedMesh();
	mesh->vert_attributes.emplace_back(BatchedMesh::VertAttribute_Position, BatchedMesh::ComponentType_Float, 0);
	// The id pair counts as UV pair 0, so extra pairs start at byte 20 when it is present and at
	// byte 12 otherwise.
	const int num_uvs = (layout.with_id ? 1 : 0) + layout.extra_uvs;
	for(int i = 0; i < num_uvs; ++i)
		mesh->vert_attributes.emplace_back(BatchedMesh::VertAttribute_UV_0, BatchedMesh::ComponentType_Float,
		                                   12 + 8 * i);
	ByteWriter v;
	for(size_t i = 0; i < positions.size() / 3; ++i)
	{
		// Write order must match the attribute offsets above: position first, then each pair as
		// (vertex number, pair number * 0.5).
		v.f32(positions[i * 3]).f32(positions[i * 3 + 1]).f32(positions[i * 3 + 2]);
		for(int k = 0; k < num_uvs; ++k)
			v.f32((float)i).f32((float)k * 0.5f);
	}
	setVertexBytes(*mesh, v.bytes);
	mesh->assignIndexData(indices, positions.size() / 3);
	mesh->batches = std::move(batches);
	// A fixed box that has nothing to do with the positions, so a result whose box was recomputed
	// from its vertices can be told from one whose box was copied.
	mesh->aabb_os = AABBox(Vec4f(-1, -2, -3, 1), Vec4f(100, 200, 300, 1));
	return mesh;
}

// Vertex i occupies positions[3 * i] to positions[3 * i + 2]; every three indices form a triangle.
struct Geometry
{
	std::vector<float> positions;
	std::vector<uint32_t> indices;
};

// A bumpy height field of n x n quads spaced 1 apart, every coordinate times scale (a power of
// two keeps the floats exact).
Geometry bumpyGrid(uint32_t n, float scale = 1, float offset = 0)
{
	// Gives (n + 1)² vertices, row by row, and 6 * n² indices: n = 60 makes 3,721 vertices and
	// 21,600 indices.
	Geometry g;
	for(uint32_t y = 0; y <= n; ++y)
		for(uint32_t x = 0; x <= n; ++x)
		{
			// The height comes from the grid numbers before offset and scale, so a moved or
			// enlarged grid keeps the same shape.
			const float h = 0.5f * std::sin(0.1f * (float)x) * std::cos(0.07f * (float)y);
			g.positions.insert(g.positions.end(),
			                   {((float)x + offset) * scale, ((float)y + offset) * scale, h * scale});
		}
	for(uint32_t y = 0; y < n; ++y)
		for(uint32_t x = 0; x < n; ++x)
		{
			// a and b are neighbours in one row, c and d lie above them in the next. For n = 1
			// they are 0, 1, 2, 3, giving triangles 0 1 2 and 2 1 3, which share the edge 1-2 and
			// wind the same way.
			const uint32_t a = y * (n + 1) + x, b = a + 1, c = a + n + 1, d = c + 1;
			g.indices.insert(g.indices.end(), {a, b, c, c, b, d});
		}
	return g;
}

// The single batch covers the whole index list with material 0.
RefCountedPtr<BatchedMesh> oneBatch(const Geometry& g, Layout layout = {})
{
	return buildMesh(g.positions, g.indices, {{0, (uint32_t)g.indices.size(), 0}}, layout);
}

// Replaces the index data by indices in the given width.
void setIndices(BatchedMesh& mesh, BatchedMesh::ComponentType type, const std::vector<uint32_t>& indices)
{
	// Values are cut to the chosen width without a check, so 8-bit indices need a grid of at most
	// 256 vertices; the 49- and 81-vertex grids used with them fit.
	ByteWriter w;
	for(uint32_t i : indices)
	{
		if(type == BatchedMesh::ComponentType_UInt8)
			w.u8((uint8_t)i);
		else if(type == BatchedMesh::ComponentType_UInt16)
			w.u16((uint16_t)i);
		else
			w.u32(i);
	}
	setIndexBytes(mesh, type, w.bytes);
}

// Widens to 32 bits so that lists from meshes of different index widths compare directly. Anything
// but 16-bit data is read four bytes at a time, so do not pass a mesh with 8-bit indices.
std::vector<uint32_t> indicesOf(const BatchedMesh& mesh)
{
	std::vector<uint32_t> out(mesh.numIndices());
	for(size_t i = 0; i < out.size(); ++i)
	{
		if(mesh.index_type == BatchedMesh::ComponentType_UInt16)
		{
			uint16_t v;
			std::memcpy(&v, mesh.index_data.data() + i * 2, 2);
			out[i] = v;
		}
		else
			std::memcpy(&out[i], mesh.index_data.data() + i * 4, 4);
	}
	return out;
}

// The result is a mesh the rest of the system accepts, with the input's layout, box and materials.
void expectWellFormedResult(const BatchedMesh& in, const BatchedMesh& out)
{
	// Validation is run on a separate mesh because out is const. Only the layout, index data,
	// vertex data and batches are carried over, so the box and animation data take no part in it.
	BatchedMesh copy;
	copy.vert_attributes = out.vert_attributes;
	copy.index_type = out.index_type;
	copy.index_data = out.index_data;
	copy.vertex_data = out.vertex_data;
	copy.batches = out.batches;
	EXPECT_NO_THROW(copy.validateAndSanitise());
	EXPECT_EQ(out.vert_attributes, in.vert_attributes);
	EXPECT_EQ(out.aabb_os, in.aabb_os);
	// A failed ASSERT leaves this helper only, and the calling test runs on. It is needed here
	// because the loop indexes both batch lists with the same i.
	ASSERT_EQ(out.batches.size(), in.batches.size());
	// Output batches must lie back to back from 0 whatever the input order was: counts of 30 and
	// 12 must start at 0 and 30, and their sum 42 must be the whole index count.
	uint32_t start = 0;
	for(size_t i = 0; i < out.batches.size(); ++i)
	{
		EXPECT_EQ(out.batches[i].indices_start, start);
		EXPECT_EQ(out.batches[i].num_indices % 3, 0u);
		EXPECT_LE(out.batches[i].num_indices, in.batches[i].num_indices);
		EXPECT_EQ(out.batches[i].material_index, in.batches[i].material_index);
		start += out.batches[i].num_indices;
	}
	EXPECT_EQ(start, out.numIndices());
}

} // namespace

// The result is the quotient cut to an integer and capped at the count: 29 / 10 gives 2, while 300
// / 0.5 = 600 is held to 300. It need not be a multiple of 3. In the case just above ratio 1, the
// count becomes 2^32 as a float and the quotient lands 512 below it, at 4294966784.
TEST(MeshSimplificationTest, TargetIndexCountIsTruncatedAndAtMostTheBatchCount)
{
	struct Case
	{
		uint32_t num_indices;
		float ratio;
		uint64_t expected;
	} cases[] = {
	    {30, 10, 3},
	    {29, 10, 2},
	    {9, 10, 0},
	    {0, 10, 0},
	    {300, 1, 300},
	    {300, 0.5f, 300},                         // would ask for more than the batch has
	    {300, 1e-30f, 300},                       // a quotient far past what uint64 holds
	    {0xFFFFFFFFu, 1e-30f, 0xFFFFFFFFu},       // float(count) rounds up past the count
	    {0xFFFFFFFFu, 1.0000001f, 4294966784ull}, // just below: the float quotient, truncated
	    {3000000, 1000, 3000},
	};
	for(const Case& c : cases)
		EXPECT_EQ(MeshSimplification::targetIndexCount(c.num_indices, c.ratio), c.expected)
		    << c.num_indices << " / " << c.ratio;
}

// The overflow case starts its batch at 0xFFFFFFFF with 3 indices: a 32-bit sum would wrap to 2
// and seem to fit the 3 indices present, so the range check has to be made without wrapping.
TEST(MeshSimplificationTest, RefusesFaultyInputWithItsTextAndLeavesTheInputUnchanged)
{
	// One triangle with 16-bit indices, so writing 3 to index_data[2] changes the low byte of the
	// second index and makes it one past the last vertex.
	const auto tri = []() { return buildMesh({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, {{0, 3, 0}}); };
	struct Case
	{
		const char* name;
		std::function<void(BatchedMesh&)> spoil;
		float ratio;
		const char* message;
	} cases[] = {
	    {"ratio 0", [](BatchedMesh&) {}, 0.f, "Invalid target reduction ratio."},
	    {"negative ratio", [](BatchedMesh&) {}, -2.f, "Invalid target reduction ratio."},
	    {"NaN ratio", [](BatchedMesh&) {}, std::numeric_limits<float>::quiet_NaN(), "Invalid target reduction ratio."},
	    {"infinite ratio", [](BatchedMesh&) {}, std::numeric_limits<float>::infinity(),
	     "Invalid target reduction ratio."},
	    {"no positions", [](BatchedMesh& m) { m.vert_attributes[0].type = BatchedMesh::VertAttribute_Normal; }, 2.f,
	     "Could not find attribute."},
	    {"half positions",
	     [](BatchedMesh& m)
	     {
		     // A half-float position takes 6 bytes, so the added colour begins right behind it.
		     // The layout stays free of overlap and the refusal is about the component type alone.
		     m.vert_attributes[0].component_type = BatchedMesh::ComponentType_Half;
		     m.vert_attributes.emplace_back(BatchedMesh::VertAttribute_Colour, BatchedMesh::ComponentType_Half, 6);
	     },
	     2.f, "Mesh simplification needs float position type."},
	    {"batch not whole triangles", [](BatchedMesh& m) { m.batches[0].num_indices = 2; }, 2.f,
	     "Mesh simplification requires batch num indices to be a multiple of 3."},
	    {"batch past the index data", [](BatchedMesh& m) { m.batches[0].indices_start = 3; }, 2.f,
	     "Invalid batch index range"},
	    {"batch end overflows", [](BatchedMesh& m) { m.batches[0].indices_start = 0xFFFFFFFFu; }, 2.f,
	     "Invalid batch index range"},
	    {"vertex index out of range", [](BatchedMesh& m) { m.index_data[2] = 3; }, 2.f,
	     "Triangle vertex index is out of bounds.  (vertex index=3, num verts: 3)"},
	    {"positions outside the vertex",
	     [](BatchedMesh& m)
	     {
		     // Three floats from offset 8 end at byte 20, yet the two attributes together take
		     // only 12 + 4 = 16 bytes.
		     m.vert_attributes[0].offset_B = 8;
		     m.vert_attributes.emplace_back(BatchedMesh::VertAttribute_UV_0, BatchedMesh::ComponentType_Half, 0);
	     },
	     2.f, "vertex attribute is invalid"},
	};
	for(const Case& c : cases)
		for(bool sloppy : {false, true})
		{
			// The same change is applied to two fresh meshes; the second is never passed to
			// simplify and serves as the reference. A spoil function must therefore do the same
			// thing on every call.
			RefCountedPtr<BatchedMesh> mesh = tri();
			c.spoil(*mesh);
			RefCountedPtr<BatchedMesh> before = tri();
			c.spoil(*before);
			EXPECT_EQ(messageOf([&] { simplify(*mesh, c.ratio, 0.01f, sloppy); }), c.message)
			    << c.name << (sloppy ? " (sloppy)" : "");
			expectSameMesh(*mesh, *before);
		}
}

// The library aborts on an index not below its vertex count and on a target above the index
// count; both must end in an exception or a result.
TEST(MeshSimplificationTest, LibraryPreconditionsNeverAbort)
{
	// 49 vertices and 216 indices. A ratio of 0.5 would ask for 432 indices, twice what the batch
	// has.
	const Geometry g = bumpyGrid(6);
	const uint32_t num_verts = (uint32_t)(g.positions.size() / 3);
	for(BatchedMesh::ComponentType type :
	    {BatchedMesh::ComponentType_UInt8, BatchedMesh::ComponentType_UInt16, BatchedMesh::ComponentType_UInt32})
		for(bool sloppy : {false, true})
		{
			RefCountedPtr<BatchedMesh> mesh = oneBatch(g);
			setIndices(*mesh, type, g.indices);
			RefCountedPtr<BatchedMesh> half = simplify(*mesh, 0.5f, 0.01f, sloppy);
			expectWellFormedResult(*mesh, *half);
			// With the target capped at the full count, edge collapse has nothing to remove and
			// must return all 216 indices. The sloppy mode is held only to a well-formed result.
			if(!sloppy)
			{
				EXPECT_EQ(indicesOf(*half).size(), g.indices.size());
			}

			// Tries one index inside the list and the very last one, so a range check that stops
			// early would show.
			for(size_t at : {(size_t)40, g.indices.size() - 1})
			{
				std::vector<uint32_t> bad = g.indices;
				// 49 is the first invalid number, as the vertices run from 0 to 48, and it still
				// fits 8 bits. Each round starts from the good list again, leaving one bad index
				// at a time.
				bad[at] = num_verts;
				setIndices(*mesh, type, bad);
				EXPECT_EQ(messageOf([&] { simplify(*mesh, 0.5f, 0.01f, sloppy); }),
				          "Triangle vertex index is out of bounds.  (vertex index=49, num verts: 49)")
				    << type << " " << sloppy << " " << at;
			}
		}
}

// The edge-collapse error is a distance in mesh units. Enlarging the mesh and the error by the
// same 1024 must give the same triangles.
TEST(MeshSimplificationTest, AbsoluteErrorScalesWithTheMesh)
{
	const float error = 0.002f;
	RefCountedPtr<BatchedMesh> unit = oneBatch(bumpyGrid(60));
	RefCountedPtr<BatchedMesh> big = oneBatch(bumpyGrid(60, 1024));
	RefCountedPtr<BatchedMesh> a = simplify(*unit, 10, error, false);
	RefCountedPtr<BatchedMesh> b = simplify(*big, 10, error * 1024, false);
	RefCountedPtr<BatchedMesh> c = simplify(*big, 10, error, false);
	expectWellFormedResult(*unit, *a);
	EXPECT_EQ(indicesOf(*a), indicesOf(*b));
	EXPECT_NE(indicesOf(*a), indicesOf(*c));
	// The same distance on a mesh 1024 times larger is a far smaller share of it: fewer collapses.
	EXPECT_GT(c->numIndices(), a->numIndices());
	// Taken as a share of the 60-unit extent, 0.002 would reach the 2,160 indices asked.
	EXPECT_GT(a->numIndices(), 2160u);
	// Shows that the error was what stopped the first run: at 0.002 * 60 = 0.12 the same grid does
	// reach its target of 21,600 / 10 = 2,160.
	EXPECT_LE(simplify(*unit, 10, error * 60, false)->numIndices(), 2160u);
}

// The sloppy simplifier's error is relative to the extent of the whole mesh.
TEST(MeshSimplificationTest, SloppyErrorIsRelativeToTheMesh)
{
	RefCountedPtr<BatchedMesh> unit = oneBatch(bumpyGrid(60));
	RefCountedPtr<BatchedMesh> big = oneBatch(bumpyGrid(60, 1024));
	RefCountedPtr<BatchedMesh> a = simplify(*unit, 10, 0.1f, true);
	RefCountedPtr<BatchedMesh> b = simplify(*big, 10, 0.1f, true);
	expectWellFormedResult(*unit, *a);
	EXPECT_EQ(indicesOf(*a), indicesOf(*b));
	EXPECT_LE(a->numIndices(), 2160u);
	// Two empty results would also pass the equality above, so something has to be left.
	EXPECT_GT(a->numIndices(), 0u);
}

// Each batch is simplified over the vertices it uses alone: where the other vertices lie and in
// what order the buffer stores them changes nothing.
TEST(MeshSimplificationTest, OnlyTheBatchsOwnVerticesMatter)
{
	// The grid is first simplified alone for reference, then again inside a larger mesh, where its
	// batch must yield the same indices and vertex bytes.
	const Geometry g = bumpyGrid(30);
	const uint32_t n = (uint32_t)(g.positions.size() / 3);
	RefCountedPtr<BatchedMesh> alone = oneBatch(g);
	RefCountedPtr<BatchedMesh> expected = simplify(*alone, 10, 0.01f, false);
	// Without an actual reduction, the comparison below would say nothing about the simplifier.
	ASSERT_LT(expected->numIndices(), g.indices.size());

	// The grid's vertices stored in reverse, after unused vertices far away, and a second batch
	// of a far grid behind it.
	const uint32_t num_far = 500;
	std::vector<float> positions;
	for(uint32_t i = 0; i < num_far; ++i)
		positions.insert(positions.end(), {1e6f + (float)i, -3e5f, 7e5f * (float)(i % 3)});
	// The test comes before the decrement, so the body sees n - 1 down to 0 and the unsigned
	// counter ends the loop without indexing past the front.
	for(uint32_t v = n; v-- > 0;)
		positions.insert(positions.end(), g.positions.begin() + v * 3, g.positions.begin() + v * 3 + 3);
	std::vector<uint32_t> indices;
	// Maps each index to its reversed place. With n = 961, vertex 0 moves to 500 + 960 = 1460 and
	// vertex 960 to 500.
	for(uint32_t i : g.indices)
		indices.push_back(num_far + (n - 1 - i));
	// Spans 40,000 to 40,080 in x and y, far outside the first grid; an extent taken over the
	// whole mesh would change the effect of the error.
	const Geometry far = bumpyGrid(10, 8, 5000);
	const uint32_t far_start = (uint32_t)(positions.size() / 3);
	positions.insert(positions.end(), far.positions.begin(), far.positions.end());
	for(uint32_t i : far.indices)
		indices.push_back(far_start + i);
	RefCountedPtr<BatchedMesh> mixed =
	    buildMesh(positions, indices,
	              {{0, (uint32_t)g.indices.size(), 0}, {(uint32_t)g.indices.size(), (uint32_t)far.indices.size(), 1}});
	RefCountedPtr<BatchedMesh> result = simplify(*mixed, 10, 0.01f, false);
	expectWellFormedResult(*mixed, *result);
	const uint32_t first = result->batches[0].num_indices;
	ASSERT_EQ(first, expected->numIndices());
	const std::vector<uint32_t> got = indicesOf(*result);
	// Holds only because batch 0 comes first in the output, so its vertices are numbered from 0
	// just as in the run on its own.
	EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.begin() + first), indicesOf(*expected));
	// The first batch's vertices are also stored first, so the lone result must be a byte-for-byte
	// prefix of the mixed vertex data.
	const uint64_t first_bytes = expected->vertex_data.size();
	ASSERT_GE(result->vertex_data.size(), first_bytes);
	EXPECT_EQ(0, std::memcmp(result->vertex_data.data(), expected->vertex_data.data(), first_bytes));
}

// Uses the number stored in each vertex to trace it back to its source and compare all 36 bytes.
TEST(MeshSimplificationTest, KeptVerticesKeepTheirBytesInOrderOfFirstUse)
{
	const Geometry g = bumpyGrid(20);
	for(bool sloppy : {false, true})
	{
		RefCountedPtr<BatchedMesh> mesh = oneBatch(g, {.with_id = true, .extra_uvs = 2});
		RefCountedPtr<BatchedMesh> out = simplify(*mesh, 8, 0.05f, sloppy);
		expectWellFormedResult(*mesh, *out);
		const uint64_t vs = mesh->vertexSize();
		const std::vector<uint32_t> indices = indicesOf(*out);
		ASSERT_FALSE(indices.empty());
		EXPECT_LT(out->numVerts(), mesh->numVerts());
		// Holds the lowest number not yet seen. The sequence 0 1 2 2 1 3 passes, while 0 2 fails
		// because 2 turns up before 1.
		uint32_t next_new = 0;
		std::set<float> ids;
		for(uint32_t i : indices)
		{
			ASSERT_LE(i, next_new) << "not in order of first use";
			if(i == next_new) ++next_new;
		}
		EXPECT_EQ(next_new, out->numVerts()); // every kept vertex is used
		for(uint32_t v = 0; v < out->numVerts(); ++v)
		{
			// Read through memcpy from byte 12, where with_id put it. Vertex numbers up to 440 are
			// exact as floats, so a fraction or a value out of range means damaged or misplaced
			// bytes.
			float id;
			std::memcpy(&id, out->vertex_data.data() + v * vs + 12, 4);
			ASSERT_TRUE(id >= 0 && id < (float)mesh->numVerts() && id == std::floor(id));
			EXPECT_TRUE(ids.insert(id).second) << "vertex kept twice";
			EXPECT_EQ(0,
			          std::memcmp(out->vertex_data.data() + v * vs, mesh->vertex_data.data() + (uint64_t)id * vs, vs));
		}
	}
}

// Wider than the 256 bytes the library takes as a stride.
TEST(MeshSimplificationTest, WideVerticesSimplify)
{
	const Geometry g = bumpyGrid(12);
	for(bool sloppy : {false, true})
	{
		// 33 UV pairs make 12 + 33 * 8 = 276 bytes per vertex.
		RefCountedPtr<BatchedMesh> mesh = oneBatch(g, {.with_id = true, .extra_uvs = 32});
		ASSERT_GT(mesh->vertexSize(), 256u);
		RefCountedPtr<BatchedMesh> narrow = oneBatch(g);
		RefCountedPtr<BatchedMesh> out = simplify(*mesh, 6, 0.5f, sloppy);
		expectWellFormedResult(*mesh, *out);
		EXPECT_LT(out->numIndices(), g.indices.size());
		// Attributes other than the position must not influence the choice of triangles, so the
		// 12-byte mesh gives the same index list.
		EXPECT_EQ(indicesOf(*out), indicesOf(*simplify(*narrow, 6, 0.5f, sloppy)));
	}
}

TEST(MeshSimplificationTest, BatchesKeepTheirMaterialsAndEmptyOnesStay)
{
	const Geometry g = bumpyGrid(16);
	std::vector<uint32_t> indices = g.indices;
	const uint32_t grid_count = (uint32_t)indices.size();
	indices.insert(indices.end(), {0, 1, 17}); // one triangle: a target of 0 indices
	// The halves hold 768 indices each and the lone triangle starts at 1536. The batches are out
	// of index order and one is empty, so materials are seen to follow batch order, not the
	// position in the index data.
	std::vector<BatchedMesh::MaterialBatch> batches = {
	    {0, grid_count / 2, 4}, {grid_count, 3, 7}, {0, 0, 2}, {grid_count / 2, grid_count / 2, 9}};
	for(bool sloppy : {false, true})
	{
		RefCountedPtr<BatchedMesh> mesh = buildMesh(g.positions, indices, batches);
		RefCountedPtr<BatchedMesh> out = simplify(*mesh, 10, 1e6f, sloppy);
		expectWellFormedResult(*mesh, *out);
		// 3 / 10 is cut to 0, so the triangle disappears but its batch must remain, keeping the
		// later batches at their places.
		EXPECT_EQ(out->batches[1].num_indices, 0u) << sloppy;
		EXPECT_EQ(out->batches[2].num_indices, 0u) << sloppy;
		// With an error that allows anything, each half comes near its target of 76 indices (edge
		// collapses may stop a few triangles short where the border allows no more).
		EXPECT_LE(out->batches[0].num_indices, sloppy ? 76u : 90u) << sloppy;
		EXPECT_LE(out->batches[3].num_indices, sloppy ? 76u : 90u) << sloppy;
		EXPECT_GT(out->batches[3].num_indices, 0u) << sloppy;
	}
}

// 40,000 vertices need 32-bit indices; after simplification the few kept fit 16 bits.
TEST(MeshSimplificationTest, IndexWidthFollowsTheKeptVertexCount)
{
	const Geometry g = bumpyGrid(199);
	ASSERT_EQ(g.positions.size() / 3, 40000u);
	RefCountedPtr<BatchedMesh> mesh = oneBatch(g);
	// Makes sure the input starts wide; otherwise a 16-bit result would not show that the width
	// was chosen anew.
	ASSERT_EQ(mesh->index_type, BatchedMesh::ComponentType_UInt32);
	// Ratio 1 keeps all 40,000 vertices and so the wide type. Ratio 20 asks for 237,606 / 20, cut
	// to 11,880 indices, which can name at most 11,880 vertices.
	struct Case
	{
		float ratio;
		bool sloppy;
		BatchedMesh::ComponentType expected;
	} cases[] = {
	    {1, false, BatchedMesh::ComponentType_UInt32},
	    {20, false, BatchedMesh::ComponentType_UInt16},
	    {20, true, BatchedMesh::ComponentType_UInt16},
	};
	for(const Case& c : cases)
	{
		RefCountedPtr<BatchedMesh> out = simplify(*mesh, c.ratio, 1.f, c.sloppy);
		expectWellFormedResult(*mesh, *out);
		EXPECT_EQ(out->index_type, c.expected) << c.ratio << " " << c.sloppy;
		// Ties the width to the vertex count itself: 16 bits up to 32,767 vertices, 32 bits
		// beyond.
		EXPECT_EQ(out->index_type == BatchedMesh::ComponentType_UInt16, out->numVerts() <= 32767);
	}
}

TEST(MeshSimplificationTest, ReadsEveryIndexWidth)
{
	// 81 vertices, so every index fits even the 8-bit form.
	const Geometry g = bumpyGrid(8);
	for(bool sloppy : {false, true})
	{
		RefCountedPtr<BatchedMesh> mesh = oneBatch(g);
		// The reference run reads the width that assignIndexData chose; the loop then rewrites the
		// same mesh's indices in the other widths and expects the same triangles.
		const std::vector<uint32_t> expected = indicesOf(*simplify(*mesh, 4, 0.5f, sloppy));
		ASSERT_LT(expected.size(), g.indices.size());
		for(BatchedMesh::ComponentType type : {BatchedMesh::ComponentType_UInt8, BatchedMesh::ComponentType_UInt32})
		{
			setIndices(*mesh, type, g.indices);
			EXPECT_EQ(indicesOf(*simplify(*mesh, 4, 0.5f, sloppy)), expected) << type << " " << sloppy;
		}
	}
}

TEST(MeshSimplificationTest, BoxAndAnimationDataAreCopied)
{
	const Geometry g = bumpyGrid(10);
	RefCountedPtr<BatchedMesh> mesh = oneBatch(g);
	addSkeleton(*mesh);
	for(bool sloppy : {false, true})
	{
		RefCountedPtr<BatchedMesh> out = simplify(*mesh, 50, 1e6f, sloppy);
		EXPECT_EQ(out->aabb_os, mesh->aabb_os); // kept as given, though far larger than the grid
		expectSameAnimation(out->animation_data, mesh->animation_data);
	}
}

TEST(MeshSimplificationTest, NoBatchesGiveAnEmptyMesh)
{
	for(bool sloppy : {false, true})
	{
		RefCountedPtr<BatchedMesh> mesh = oneBatch(bumpyGrid(3));
		// The index data stays in place. The output is built from the batches alone, so without
		// them no index or vertex is kept, while the vertex layout still is.
		mesh->batches.clear();
		RefCountedPtr<BatchedMesh> out = simplify(*mesh, 2, 0.01f, sloppy);
		EXPECT_EQ(out->numIndices(), 0u);
		EXPECT_TRUE(out->batches.empty());
		EXPECT_EQ(out->vertex_data.size(), 0u);
		EXPECT_EQ(out->vert_attributes, mesh->vert_attributes);
	}
}

// Calls the compaction step directly with its own index list; the mesh's stored indices and its
// lack of batches play no part.
TEST(BatchedMeshTest, CompactVertexDataKeepsUsedVerticesInOrderOfFirstUse)
{
	std::vector<float> positions;
	for(int i = 0; i < 8; ++i)
		positions.insert(positions.end(), {(float)i, 0, 0});
	RefCountedPtr<BatchedMesh> mesh = buildMesh(positions, {0, 1, 2}, {}, {.with_id = true});
	RefCountedPtr<mesh_test::BudgetAllocator> allocator = new mesh_test::BudgetAllocator(1 << 20);
	AllocatorBackedArray<uint8_t> out;
	out.setAllocator(allocator);
	std::vector<uint32_t> indices = {5, 2, 5, 7, 2};
	// Rewrites the list in place: 5, 2 and 7 are met in that order and become 0, 1 and 2, and
	// repeats reuse the number given at first sight.
	mesh->buildCompactVertexData(indices, out);
	EXPECT_EQ(indices, (std::vector<uint32_t>{0, 1, 0, 2, 1}));
	const uint64_t vs = mesh->vertexSize();
	ASSERT_EQ(out.size(), 3 * vs);
	const uint32_t sources[] = {5, 2, 7};
	for(int k = 0; k < 3; ++k)
		EXPECT_EQ(0, std::memcmp(out.data() + k * vs, mesh->vertex_data.data() + sources[k] * vs, vs));
	// The output must take its memory from the allocator set on the array beforehand.
	EXPECT_GT(allocator->used, 0u);

	// 8 is one past the last of the eight vertices; the valid 1 before it must not hide it.
	std::vector<uint32_t> bad = {1, 8};
	EXPECT_EQ(messageOf([&] { mesh->buildCompactVertexData(bad, out); }),
	          "Triangle vertex index is out of bounds.  (vertex index=8, num verts: 8)");
}

TEST(MeshSimplificationTest, SRGBToLinear)
{
	const float nan = std::numeric_limits<float>::quiet_NaN();
	// 0.04045 is the upper end of the linear branch, where the result is 0.04045 / 12.92 =
	// 0.0031308.
	const Vec3f a = sRGBColourToLinear(Vec3f(0.04045f, 1.f, 0.f));
	EXPECT_NEAR(a.x, 0.0031308f, 1e-7f);
	EXPECT_NEAR(a.y, 1.f, 1e-6f);
	EXPECT_EQ(a.z, 0.f);
	const Vec3f b = sRGBColourToLinear(Vec3f(0.5f, 0.04046f, nan));
	EXPECT_NEAR(b.x, 0.2140411f, 1e-6f);
	EXPECT_NEAR(b.y, 0.0031317f, 1e-6f); // the curve, just above the linear branch
	// A NaN channel must stay NaN and not be turned into a number by a comparison or clamp.
	EXPECT_TRUE(std::isnan(b.z));
}
