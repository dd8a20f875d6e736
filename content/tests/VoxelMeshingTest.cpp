/*
 * Checks the mesh built from a voxel group, where faces of equal material and direction are merged
 * into larger quads. Merging changes the number of triangles but not the area, so the random test
 * compares area per material and direction with a plain cell-by-cell count, while the small cases
 * fix exact counts. areasByMaterial also checks that the mesh is well formed as it sums. The last
 * tests cover the limits on coordinates and box volume, using messageOf to turn an exception into
 * text.
 */
#include "content/VoxelMeshing.h"
#include "foundation/PCG32.h"
#include "foundation/tests/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <string>
#include <vector>

using foundation_test::messageOf;

namespace
{
Vec3f sub(const Vec3f& a, const Vec3f& b)
{
	return Vec3f(a.x - b.x, a.y - b.y, a.z - b.z);
}
// The length is twice the area of the triangle spanned by a and b, and the direction follows the
// winding.
Vec3f cross(const Vec3f& a, const Vec3f& b)
{
	return Vec3f(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

// Face direction 0..5 (axis * 2 + (positive ? 1 : 0)) of a unit normal along one axis.
int directionOf(const Vec3f& n)
{
	// The first non-zero component decides: (0, -1, 0) gives 2 and (0, 0, 1) gives 5. A zero
	// normal gives -1, which callers treat as a failure.
	for(int a = 0; a < 3; ++a)
		if(n[a] != 0) return a * 2 + (n[a] > 0 ? 1 : 0);
	return -1;
}

// Indexed by directionOf. The zeros matter because entries are created on first use in a map and
// then added to.
struct FaceArea
{
	double area[6] = {0, 0, 0, 0, 0, 0};
};

// Triangle area per (material, direction), after checking indices, UV indices, normals and winding.
std::map<uint32_t, FaceArea> areasByMaterial(const Zarnet::Mesh& mesh)
{
	std::map<uint32_t, FaceArea> out;
	const uint64_t nv = mesh.vert_positions.size();
	// Normals and texture coordinates run parallel to the positions, so one index serves all three
	// arrays.
	EXPECT_EQ(mesh.vert_normals.size(), nv);
	EXPECT_EQ(mesh.uv_pairs.size(), nv);
	EXPECT_EQ(mesh.num_uv_mappings, 1u);
	EXPECT_EQ(mesh.quads.size(), 0u);
	for(const Zarnet::MeshTriangle& t : mesh.triangles)
	{
		for(int i = 0; i < 3; ++i)
		{
			EXPECT_LT(t.vertex_indices[i], nv);
			EXPECT_EQ(t.uv_indices[i], t.vertex_indices[i]);
			// EXPECT_LT only records the failure, so leaving here is what prevents a read past the
			// end of the positions.
			if(t.vertex_indices[i] >= nv) return out;
		}
		const Vec3f& a = mesh.vert_positions[t.vertex_indices[0]];
		const Vec3f c =
		    cross(sub(mesh.vert_positions[t.vertex_indices[1]], a), sub(mesh.vert_positions[t.vertex_indices[2]], a));
		const Vec3f& n = mesh.vert_normals[t.vertex_indices[0]];
		const int dir = directionOf(n);
		EXPECT_GE(dir, 0);
		// Corners may be shared between quads, but only between those facing the same way;
		// otherwise a normal would be wrong for one of them.
		for(int i = 1; i < 3; ++i)
			EXPECT_EQ(directionOf(mesh.vert_normals[t.vertex_indices[i]]), dir);
		// Positive when the triangle winds counter-clockwise seen from the side its normal points
		// to.
		const double along = (double)c.x * n.x + (double)c.y * n.y + (double)c.z * n.z;
		EXPECT_GT(along, 0) << "winding disagrees with the normal";
		out[t.mat_index].area[dir] += 0.5 * std::sqrt((double)c.x * c.x + (double)c.y * c.y + (double)c.z * c.z);
	}
	return out;
}

// Integer division truncates towards zero, so with factor 2 both -1 and 1 fall into cell 0. The
// cell at zero therefore spans three coordinates, the others two.
int32_t cellCoord(int32_t x, int f)
{
	return x / f;
}

// Faces the rule draws, counted cell by cell: a cell of material m shows a face towards each
// neighbour that does not hold m.
std::map<uint32_t, FaceArea> bruteForceFaces(const VoxelGroup& voxels, int f)
{
	// Assignment lets a later voxel replace an earlier one in the same cell, the same rule the
	// mesh builder follows.
	std::map<std::array<int32_t, 3>, int32_t> cells;
	for(const Voxel& v : voxels)
		cells[{cellCoord(v.x, f), cellCoord(v.y, f), cellCoord(v.z, f)}] = v.mat_index;
	std::map<uint32_t, FaceArea> out;
	for(const auto& [c, m] : cells)
		for(int a = 0; a < 3; ++a)
			for(int s = 0; s < 2; ++s)
			{
				std::array<int32_t, 3> nb = c;
				nb[a] += s ? 1 : -1;
				const auto it = cells.find(nb);
				// A face counts as area 1 whatever the factor, since the mesh positions are in
				// cells too. Between two materials both sides are drawn.
				if(it == cells.end() || it->second != m) out[(uint32_t)m].area[a * 2 + s] += 1;
			}
	return out;
}

size_t countTriangles(const Zarnet::Mesh& mesh, uint32_t mat)
{
	size_t n = 0;
	for(const Zarnet::MeshTriangle& t : mesh.triangles)
		n += t.mat_index == mat;
	return n;
}
} // namespace

TEST(VoxelMeshingTest, SmallGroups)
{
	struct Case
	{
		const char* name;
		VoxelGroup voxels;
		int factor;
		size_t triangles;
		size_t vertices;
		size_t mat1_triangles;
	};
	// A lone cube has 6 quads, so 12 triangles and 24 vertices. Two materials side by side give 12
	// quads with 48 corners; in the four directions along the pair the quads share 2 corners each,
	// which leaves 40. In the last case 2000001 / 2 and 2000000 / 2 both give 1000000, the cell
	// that is skipped.
	const Case cases[] = {
	    {"empty", {}, 1, 0, 0, 0},
	    {"single voxel", {{0, 0, 0, 0}}, 1, 12, 24, 0},
	    {"2 x 1 x 1 bar", {{0, 0, 0, 0}, {1, 0, 0, 0}}, 1, 12, 24, 0},
	    {"two materials side by side", {{0, 0, 0, 0}, {1, 0, 0, 1}}, 1, 24, 40, 12}, // same-direction corners shared
	    {"factor 2 joins (0,0,0) and (1,1,1)", {{0, 0, 0, 0}, {1, 1, 1, 0}}, 2, 12, 24, 0},
	    {"factor 2 joins (-1,0,0) and (1,0,0)", {{-1, 0, 0, 0}, {1, 0, 0, 0}}, 2, 12, 24, 0},
	    {"later voxel decides the cell", {{5, 5, 5, 0}, {5, 5, 5, 1}}, 1, 12, 24, 12},
	    {"empty-key cell is skipped", {{1000000, 1000000, 1000000, 0}}, 1, 0, 0, 0},
	    {"empty-key cell after subsampling", {{2000001, 2000000, 2000001, 0}, {0, 0, 0, 0}}, 2, 12, 24, 0},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const RefCountedPtr<Zarnet::Mesh> mesh = buildMeshForVoxelGroup(c.voxels, c.factor);
		EXPECT_EQ(mesh->triangles.size(), c.triangles);
		EXPECT_EQ(mesh->vert_positions.size(), c.vertices);
		EXPECT_EQ(countTriangles(*mesh, 1), c.mat1_triangles);
		EXPECT_TRUE(mesh->finalised);
		// Called for the checks inside it; the areas are not needed here.
		areasByMaterial(*mesh);
	}
}

TEST(VoxelMeshingTest, BarFacesAreMergedAndInnerFaceIsNotDrawn)
{
	const RefCountedPtr<Zarnet::Mesh> mesh = buildMeshForVoxelGroup({{0, 0, 0, 0}, {1, 0, 0, 0}}, 1);
	const FaceArea a = areasByMaterial(*mesh)[0];
	// The ends have area 1 and the four long sides 2. A face drawn between the voxels would raise
	// one of the x entries to 2.
	const double expected[6] = {1, 1, 2, 2, 2, 2}; // -x, +x, -y, +y, -z, +z
	for(int d = 0; d < 6; ++d)
		EXPECT_DOUBLE_EQ(a.area[d], expected[d]) << "direction " << d;
	for(const Vec3f& p : mesh->vert_positions)
		EXPECT_NE(p.x, 1.0f + 0.5f); // positions are corners only
	// A voxel at x fills x to x + 1, so the bar ends at 2.
	EXPECT_EQ(mesh->aabb_os.max.x, 2.0f);
}

TEST(VoxelMeshingTest, GreedyGrowthAlternatesColumnAndRow)
{
	// +z face region: three cells in row y = 0, two left-aligned in row y = 1.
	const VoxelGroup l_shape = {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}, {0, 1, 0, 0}, {1, 1, 0, 0}};
	const RefCountedPtr<Zarnet::Mesh> mesh = buildMeshForVoxelGroup(l_shape, 1);
	// Each quad is two consecutive triangles (A, B, C), (A, C, D); twice the first one's area is the quad's.
	std::vector<double> up_quads;
	ASSERT_EQ(mesh->triangles.size() % 2, 0u);
	for(size_t i = 0; i < mesh->triangles.size(); i += 2)
	{
		// Both triangles must start at A and share C, or doubling the first one's area would not
		// give the quad's.
		const Zarnet::MeshTriangle& t = mesh->triangles[i];
		EXPECT_EQ(t.vertex_indices[0], mesh->triangles[i + 1].vertex_indices[0]);
		EXPECT_EQ(t.vertex_indices[2], mesh->triangles[i + 1].vertex_indices[1]);
		// Only the +z quads are compared; the shape's other sides have quads of their own.
		if(mesh->vert_normals[t.vertex_indices[0]].z <= 0) continue;
		const Vec3f& a = mesh->vert_positions[t.vertex_indices[0]];
		const Vec3f c =
		    cross(sub(mesh->vert_positions[t.vertex_indices[1]], a), sub(mesh->vert_positions[t.vertex_indices[2]], a));
		up_quads.push_back(c.z);
	}
	// Growing by column, then by row, gives 2 x 2. Taking the full row first would have given 3
	// and 2.
	EXPECT_EQ(up_quads, (std::vector<double>{4, 1})) << "a 2 x 2 square, then the lone cell";
}

TEST(VoxelMeshingTest, RandomBlobAreasMatchTheFacesTheRuleDraws)
{
	for(int factor : {1, 2})
	{
		SCOPED_TRACE("factor " + std::to_string(factor));
		// The seed depends only on the factor, so a failure can be repeated.
		PCG32 rng = PCG32::fromSeed(1234 + factor, 5);
		// Coordinates run from -6 to 5, so truncation below zero is covered, and random draws can
		// hit the same cell twice with different materials.
		VoxelGroup blob;
		for(int i = 0; i < 500; ++i)
			blob.push_back(Voxel{(int32_t)(rng.next() % 12) - 6, (int32_t)(rng.next() % 12) - 6,
			                     (int32_t)(rng.next() % 12) - 6, (int32_t)(rng.next() % 3)});
		const RefCountedPtr<Zarnet::Mesh> mesh = buildMeshForVoxelGroup(blob, factor);
		const std::map<uint32_t, FaceArea> got = areasByMaterial(*mesh);
		const std::map<uint32_t, FaceArea> want = bruteForceFaces(blob, factor);
		// Must hold before the loop, where at() throws for a material that the mesh lacks.
		ASSERT_EQ(got.size(), want.size());
		for(const auto& [m, w] : want)
			for(int d = 0; d < 6; ++d)
				EXPECT_DOUBLE_EQ(got.at(m).area[d], w.area[d]) << "material " << m << " direction " << d;
		// Greedy merging must have joined faces: fewer quads than faces.
		double faces = 0;
		for(const auto& [m, w] : want)
			for(double x : w.area)
				faces += x;
		EXPECT_LT((double)mesh->triangles.size() / 2, faces);
		// A vertex's texture coordinate follows from its position and face direction.
		for(uint64_t v = 0; v < mesh->vert_positions.size(); ++v)
		{
			const Vec3f& p = mesh->vert_positions[v];
			const int d = directionOf(mesh->vert_normals[v]);
			// One row per direction, in the order of directionOf. The sides use z as the second
			// coordinate and ±z faces use y; the sign of the first flips between opposite faces,
			// so a texture is not mirrored on one of them.
			const float expected[6][2] = {{-p.y, p.z}, {p.y, p.z}, {p.x, p.z}, {-p.x, p.z}, {-p.x, p.y}, {p.x, p.y}};
			EXPECT_EQ(mesh->uv_pairs[v].x, expected[d][0]);
			EXPECT_EQ(mesh->uv_pairs[v].y, expected[d][1]);
		}
	}
}

TEST(VoxelMeshingTest, CoordinateLimits)
{
	const int32_t n = (int32_t)MAX_VOXEL_CELL_COORD;
	struct Case
	{
		Voxel voxel;
		int factor;
		bool accepted;
	};
	// The limit applies to the cell after division: with factor 2, 2n + 1 gives cell n and passes,
	// while 2n + 2 gives n + 1 and is refused. INT32_MIN is included because its negation does not
	// fit in 32 bits.
	const Case cases[] = {
	    {{n, 0, 0, 0}, 1, true},          {{0, -n, 0, 0}, 1, true},        {{n + 1, 0, 0, 0}, 1, false},
	    {{0, 0, -n - 1, 0}, 1, false},    {{2 * n + 1, 0, 0, 0}, 2, true}, {{0, 2 * n + 2, 0, 0}, 2, false},
	    {{INT32_MIN, 0, 0, 0}, 1, false},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(std::to_string(c.voxel.x) + ", " + std::to_string(c.voxel.y) + ", " + std::to_string(c.voxel.z));
		const std::string message = messageOf(
		    [&]
		    {
			    const RefCountedPtr<Zarnet::Mesh> mesh = buildMeshForVoxelGroup({c.voxel}, c.factor);
			    EXPECT_EQ(mesh->triangles.size(), 12u);
		    });
		if(c.accepted)
			EXPECT_EQ(message, "<no exception>");
		else
			EXPECT_EQ(message.rfind("Voxel cell coordinate out of range: ", 0), 0u) << message;
	}
	// A negative material index and a zero factor, which would divide by zero, must be refused
	// with an exception.
	EXPECT_NE(messageOf([] { buildMeshForVoxelGroup({{0, 0, 0, -1}}, 1); }), "<no exception>");
	EXPECT_NE(messageOf([] { buildMeshForVoxelGroup({{0, 0, 0, 0}}, 0); }), "<no exception>");
}

TEST(VoxelMeshingTest, BoxVolumeLimitIsCheckedBeforeAnyMask)
{
	const int32_t n = (int32_t)MAX_VOXEL_CELL_COORD;
	// 2^10 x 2^9 x 2^9 = 2^28 cells in one box; one more cell in a second material's box exceeds it.
	const VoxelGroup at_limit = {{0, 0, 0, 0}, {1023, 511, 511, 0}};
	// Exactly at the limit is still accepted.
	EXPECT_EQ(countVoxelBoxCells(at_limit, 1), MAX_VOXEL_BOX_CELLS);
	VoxelGroup over = at_limit;
	over.push_back({5, 5, 5, 1});
	EXPECT_EQ(messageOf([&] { countVoxelBoxCells(over, 1); }).rfind("Voxel material boxes cover too many cells", 0),
	          0u);

	// These would ask for far more mask memory than the machine has; the refusal comes first (the
	// sanitizer would report an allocation this large).
	const VoxelGroup far_apart[] = {
	    {{-n, -n, -n, 0}, {n, n, n, 0}},
	    {{0, 0, 0, 0}, {1023, 511, 255, 0}, {0, 0, 0, 1}, {1023, 511, 256, 1}}, // each under, the sum over
	    {{0, 0, 0, 0}, {16384, 16384, 0, 0}},
	};
	// In the second group the boxes hold 2^27 and 1024 x 512 x 257 cells, so only their sum is too
	// large. The third is flat, yet 16385 x 16385 is just over 2^28.
	for(const VoxelGroup& g : far_apart)
		EXPECT_EQ(
		    messageOf([&] { buildMeshForVoxelGroup(g, 1); }).rfind("Voxel material boxes cover too many cells", 0), 0u);
	// Under the limit the same shape builds.
	EXPECT_EQ(buildMeshForVoxelGroup({{0, 0, 0, 0}, {40, 30, 20, 0}}, 1)->triangles.size(), 24u);
}
