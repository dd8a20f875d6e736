/*
 * Checks how reduced meshes are made from model files: loading by extension, validation,
 * simplification per level and writing the result as a bmesh. Synthetic grids pin down which
 * simplifier call makeLODMesh settles on, by comparing its output byte for byte with direct
 * MeshSimplification::simplify calls. The bunny model, when installed, takes the whole path from
 * source file to written file and back. The failure tests look at the thrown message and at the
 * directory afterwards, because a failed run must not leave a partial file.
 */
#include "content/LODGeneration.h"
#include "content/tests/ContentTestSupport.h"
#include "foundation/PCG32.h"
#include "foundation/tests/TempDir.h"
#include "graphics/mesh/MeshSimplification.h"
#include "graphics/mesh/ZarnetMesh.h"
#include "graphics/mesh/ZarnetMeshConversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

using foundation_test::messageOf;
using foundation_test::readRawFile;
using foundation_test::TempDir;
using foundation_test::writeRawFile;

namespace
{
// An n x n grid of vertices with random heights far above the simplifier's error, so that edge
// collapses barely reduce it.
RefCountedPtr<BatchedMesh> makeRuggedGrid(uint32_t n, uint64_t seed)
{
	// The heights run from 0 to 9.99 and depend only on the seed, so each run simplifies the same
	// mesh. A side of n gives n * n vertices and 2 * (n - 1) * (n - 1) triangles.
	Zarnet::Mesh mesh;
	PCG32 rng = PCG32::fromSeed(seed, 3);
	for(uint32_t y = 0; y < n; ++y)
		for(uint32_t x = 0; x < n; ++x)
			mesh.addVertex(Vec3f((float)x, (float)y, (float)(rng.next() % 1000) * 0.01f));
	const uint32_t uv[3] = {0, 0, 0};
	for(uint32_t y = 0; y + 1 < n; ++y)
		for(uint32_t x = 0; x + 1 < n; ++x)
		{
			// a and b lie on one row, c and d right above them on the next. Both triangles share
			// the diagonal from a to d and have the same winding, so the surface faces one way.
			const uint32_t a = y * n + x, b = a + 1, c = a + n, d = c + 1;
			const uint32_t t0[3] = {a, b, d}, t1[3] = {a, d, c};
			mesh.addTriangle(t0, uv, 0);
			mesh.addTriangle(t1, uv, 0);
		}
	mesh.finalise();
	RefCountedPtr<BatchedMesh> out = buildBatchedMeshFromZarnetMesh(mesh);
	out->validateAndSanitise();
	return out;
}

// Exact equality of the buffers, not of the shapes: the same triangles in another order count as
// different. The sizes are compared before each memcmp, which keeps it inside both buffers.
bool sameMesh(const BatchedMesh& a, const BatchedMesh& b)
{
	return a.numVerts() == b.numVerts() && a.numIndices() == b.numIndices() &&
	       a.index_data.size() == b.index_data.size() &&
	       std::memcmp(a.index_data.data(), b.index_data.data(), a.index_data.size()) == 0 &&
	       a.vertex_data.size() == b.vertex_data.size() &&
	       std::memcmp(a.vertex_data.data(), b.vertex_data.data(), a.vertex_data.size()) == 0;
}

// A unit square of 4 vertices and 2 triangles, so 6 indices. OBJ counts vertices from 1.
const char* small_obj = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3\nf 1 3 4\n";
} // namespace

TEST(LODMeshTest, BunnyLevelsAreReducedInsideTheSourceBox)
{
	const std::string bunny = content_test::glmarkFile("models/bunny.obj");
	if(bunny.empty()) GTEST_SKIP() << "glmark2-data is not installed (scripts/install-deps installs it)";
	TempDir dir;
	const RefCountedPtr<BatchedMesh> source = loadModelForLOD(bunny);
	// Pins the model, since the limits at the end are worked out from this count.
	ASSERT_EQ(source->numIndices() / 3, 69666u);
	const AABBox box = source->aabb_os;

	uint64_t triangles[3] = {source->numIndices() / 3, 0, 0};
	for(int level = 1; level <= 2; ++level)
	{
		SCOPED_TRACE("level " + std::to_string(level));
		const std::string dest = dir.file("bunny_lod" + std::to_string(level) + ".bmesh");
		generateLODMeshFile(bunny, level, dest);

		const std::string bytes = readRawFile(dest);
		// The flags occupy bytes 12 to 15, so a shorter file must stop the test before the copy
		// below.
		ASSERT_GE(bytes.size(), 16u);
		uint32_t flags;
		std::memcpy(&flags, bytes.data() + 12, 4);
		EXPECT_EQ(flags & 3u, 1u) << "zstd on, meshopt off";

		const RefCountedPtr<BatchedMesh> lod = readBatchedMeshFromFile(dest);
		lod->validateAndSanitise();
		triangles[level] = lod->numIndices() / 3;
		EXPECT_GT(triangles[level], 0u);
		const BatchedMesh::VertAttribute& pos = lod->getAttribute(BatchedMesh::VertAttribute_Position);
		// The loop below copies three floats per vertex, which would read nonsense from a packed
		// position format.
		ASSERT_EQ(pos.component_type, BatchedMesh::ComponentType_Float);
		const uint64_t stride = lod->vertexSize();
		for(uint64_t v = 0; v < lod->numVerts(); ++v)
		{
			float p[3];
			std::memcpy(p, lod->vertex_data.data() + v * stride + pos.offset_B, sizeof(p));
			for(int a = 0; a < 3; ++a)
			{
				// No tolerance: simplified vertices may not leave the source's box even slightly.
				// ASSERT stops at the first stray vertex instead of reporting thousands.
				ASSERT_GE(p[a], box.min_[a]) << "vertex " << v;
				ASSERT_LE(p[a], box.max_[a]) << "vertex " << v;
			}
		}
	}
	// A tenth of 69666 is 6966.6, rounded down. The level 2 limit is a fiftieth, 1393.3, which is
	// looser than the factor of 100 that level 2 asks of the simplifier.
	EXPECT_LE(triangles[1], 6966u);
	EXPECT_LE(triangles[2], 1393u);
	EXPECT_LT(triangles[2], triangles[1]);
}

// Level 1 first tries the normal simplifier and turns to the sloppy one only if the source has
// more than 1024 vertices and over a quarter of them remain. The expected mesh is built here with
// the same arguments, so changing the ratio or error in makeLODMesh means changing them here too.
TEST(LODMeshTest, SloppyPassOnlyForLargeSourcesLeftAboveAQuarter)
{
	struct Case
	{
		uint32_t side;
		bool sloppy_expected;
	};
	// Side 32 has exactly 1024 vertices and stays with the normal result; side 33 has 1089 and is
	// the first square grid over the limit.
	const Case cases[] = {{32, false}, {33, true}, {45, true}}; // 1024 vertices is not "more than 1024"
	for(const Case& c : cases)
	{
		SCOPED_TRACE("side " + std::to_string(c.side));
		const RefCountedPtr<BatchedMesh> grid = makeRuggedGrid(c.side, c.side);
		const RefCountedPtr<BatchedMesh> normal = MeshSimplification::simplify(*grid, 10, 0.02f, false);
		const RefCountedPtr<BatchedMesh> sloppy = MeshSimplification::simplify(*grid, 10, 0.02f, true);
		// The grid must resist the normal pass for the case to say anything.
		ASSERT_GT((float)normal->numVerts(), 0.25f * (float)grid->numVerts());
		// If both passes gave the same mesh, the comparison below could not tell which one was
		// used.
		ASSERT_FALSE(sameMesh(*normal, *sloppy));

		const RefCountedPtr<BatchedMesh> lod1 = makeLODMesh(grid, 1);
		EXPECT_TRUE(sameMesh(*lod1, c.sloppy_expected ? *sloppy : *normal));
		EXPECT_EQ(grid->numVerts(), (uint64_t)c.side * c.side) << "the input is not changed";
	}
	// Level 2 uses the sloppy pass directly: this grid has only 400 vertices, far below the limit
	// that applies at level 1.
	const RefCountedPtr<BatchedMesh> grid = makeRuggedGrid(20, 1);
	EXPECT_TRUE(sameMesh(*makeLODMesh(grid, 2), *MeshSimplification::simplify(*grid, 100, 0.08f, true)));
}

TEST(LODMeshTest, LoadingByExtension)
{
	TempDir dir;
	// The upper-case name shows that the extension is matched without regard to case.
	writeRawFile(dir.file("M.OBJ"), small_obj);
	EXPECT_EQ(loadModelForLOD(dir.file("M.OBJ"))->numIndices(), 6u);

	for(const char* ext : {"glb", "vox", "vrm", "ply"})
	{
		const std::string path = dir.file(std::string("m.") + ext);
		// The content is a valid OBJ each time, so the refusal can only come from the extension.
		writeRawFile(path, small_obj);
		EXPECT_EQ(messageOf([&] { loadModelForLOD(path); }), std::string("Format not supported: ") + ext);
	}
}

TEST(LODMeshTest, LoadedMeshesAreValidated)
{
	// A bmesh the reader accepts whose first index points past the vertices.
	TempDir dir;
	writeRawFile(dir.file("m.obj"), small_obj);
	RefCountedPtr<BatchedMesh> mesh = loadModelForLOD(dir.file("m.obj"));
	// The patch below overwrites two bytes, which is exactly one index only when indices are 16
	// bits wide.
	ASSERT_EQ(mesh->index_type, BatchedMesh::ComponentType_UInt16);
	const uint16_t beyond = 200;
	std::memcpy(mesh->index_data.data(), &beyond, 2);
	BatchedMesh::WriteOptions raw;
	// Written uncompressed, with the bad index stored as it is.
	raw.use_compression = false;
	mesh->writeToFile(dir.file("bad.bmesh"), raw);
	// Shows that reading alone lets the bad index through, so the exception below comes from the
	// validation in loadModelForLOD.
	EXPECT_NE(readBatchedMeshFromFile(dir.file("bad.bmesh")).ptr(), nullptr);
	EXPECT_EQ(messageOf([&] { loadModelForLOD(dir.file("bad.bmesh")); }),
	          "Triangle vertex index is out of bounds.  (vertex index=200, num verts: 4)");
}

TEST(LODMeshTest, BadSourcesLeaveNothingAtOrBesideTheDestination)
{
	TempDir dir;
	writeRawFile(dir.file("good.obj"), small_obj);
	generateLODMeshFile(dir.file("good.obj"), 1, dir.file("good_lod1.bmesh"));
	// A real generated file, so that the half taken below starts with a proper header and fails
	// only further on.
	const std::string bmesh = readRawFile(dir.file("good_lod1.bmesh"));

	struct Case
	{
		const char* name;
		std::string bytes;
	};
	const Case cases[] = {
	    {"beyond.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nf 1 2 9\n"},
	    {"cut.bmesh", bmesh.substr(0, bmesh.size() / 2)},
	    {"missing_faces.stl", "solid x\nendsolid"},
	};
	for(const Case& c : cases)
	{
		// A fresh directory per case, so the listing afterwards can be compared with the source's
		// name alone; a leftover temporary file would show up as a second entry.
		TempDir sub;
		writeRawFile(sub.file(c.name), c.bytes);
		// messageOf gives "<no exception>" when nothing was thrown. The exact error is left open,
		// since each format fails in its own way.
		EXPECT_NE(messageOf([&] { generateLODMeshFile(sub.file(c.name), 1, sub.file("m_lod1.bmesh")); }),
		          "<no exception>")
		    << c.name;
		std::vector<std::string> names;
		for(const auto& e : std::filesystem::directory_iterator(sub.path))
			names.push_back(e.path().filename().string());
		EXPECT_EQ(names, std::vector<std::string>{c.name}) << c.name;
	}
}
