/*
 * Checks what happens before a chunk's objects are merged: which world objects are gathered, what
 * is copied from them, and how each one's mesh is loaded and reduced. loadChunkObjectMesh is
 * called with a ChunkMeshCache, a running byte total and a limit, and the tests carry the cache
 * and the total from call to call. A model goes from its file into the cache and from there into a
 * reduced copy, while a voxel group is meshed from its own data and leaves the cache untouched.
 * The gathering tests use GatherWorld, a store in memory whose lock is held during
 * gatherChunkObjects.
 */
#include "content/ChunkBuild.h"
#include "content/ChunkMeshCache.h"
#include "content/LODGeneration.h"
#include "content/tests/ChunkTestSupport.h"
#include "foundation/Exception.h"
#include "foundation/tests/TempDir.h"
#include "graphics/mesh/MeshCulling.h"
#include "graphics/mesh/MeshSimplification.h"
#include "server/tests/support/ConsoleCapture.h"
#include "world/PerWorldState.h"
#include "world/ResourceManager.h"
#include "world/WorldMaterial.h"
#include "world/WorldObject.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace chunk_test;
using foundation_test::TempDir;

namespace
{
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

// The objects' names of the "Loading '" lines printed since capture began, in order.
std::vector<std::string> loadingLines(ConsoleCapture& console)
{
	std::vector<std::string> out;
	for(const std::string& line : console.lines())
		if(line.rfind("Loading '", 0) == 0) out.push_back(line);
	return out;
}

// Reads the order by emptying the cache: entries come off the old end until none is left, and the
// list is then reversed. A test can therefore do this only as its last use of the cache.
std::vector<std::string> cacheOrderMostRecentFirst(ChunkMeshCache& cache)
{
	std::vector<std::string> lru_first;
	std::string path;
	RefCountedPtr<BatchedMesh> mesh;
	while(cache.removeLeastRecentlyUsed(path, mesh))
		lru_first.push_back(path);
	return std::vector<std::string>(lru_first.rbegin(), lru_first.rend());
}

// max_scale keeps its default here. Loading uses it to choose how far the mesh is reduced, so
// tests about size set it themselves.
ChunkObjectInfo modelInfo(const std::string& path)
{
	ChunkObjectInfo info;
	info.ob_to_world = Matrix4f::identity();
	info.model_path = path;
	info.object_type = 0;
	return info;
}

// The model path stays empty, since the object type sends loading down the voxel route.
ChunkObjectInfo voxelInfo(const std::vector<Voxel>& voxels)
{
	ChunkObjectInfo info;
	info.ob_to_world = Matrix4f::identity();
	info.voxel_data = compressVoxelsForTest(voxels);
	info.object_type = WorldObject::ObjectType_VoxelGroup;
	return info;
}

// A side x side grid of vertices one unit apart with heights jumping by up to 10 units: spikes
// taller than the reduction's error bound, so edge collapses can do little with it.
RefCountedPtr<BatchedMesh> spikyGrid(uint32_t side)
{
	std::vector<Vec4f> p;
	// A fixed start value makes the heights the same on each run. The arithmetic wraps at 32 bits,
	// which is well defined for unsigned values. The top byte divided by 25.5 gives 0 to 10, as
	// 255 / 25.5 = 10.
	uint32_t state = 12345;
	for(uint32_t y = 0; y < side; ++y)
		for(uint32_t x = 0; x < side; ++x)
		{
			state = state * 1664525u + 1013904223u;
			p.push_back(Vec4f((float)x, (float)y, (float)(state >> 24) / 25.5f, 1));
		}
	std::vector<uint32_t> indices;
	for(uint32_t y = 0; y + 1 < side; ++y)
		for(uint32_t x = 0; x + 1 < side; ++x)
		{
			// Corners of one cell: b is right of a, c is above a and d is opposite a. The two
			// triangles share the diagonal from a to d, so a grid of 30 x 30 vertices has 29 * 29
			// * 2 = 1682 triangles.
			const uint32_t a = y * side + x, b = a + 1, c = a + side, d = c + 1;
			for(uint32_t k : {a, b, d, a, d, c})
				indices.push_back(k);
		}
	RefCountedPtr<BatchedMesh> mesh = mesh_test::makeMesh(p, indices);
	// The bounds have to be set, because the reduction takes its smallest kept size from them. The
	// height is the largest possible one, not the largest that occurs.
	mesh->aabb_os = AABBox(Vec4f(0, 0, 0, 1), Vec4f((float)(side - 1), (float)(side - 1), 10, 1));
	return mesh;
}
} // namespace

// Each case loads models in order through one cache; the limit is counted in meshes (all the
// models are the same box, so they have the same size).
TEST(ChunkObjectMeshTest, ModelsAreLoadedOncePerBuildAndLeastRecentlyUsedOnesEvicted)
{
	struct Case
	{
		const char* name;
		std::vector<std::string> loads;
		// May be a fraction, for a limit smaller than one mesh.
		double limit_in_meshes;
		std::vector<std::string> expected_loading; // files read from disk, in order
		std::vector<std::string> expected_cache;   // most recently used first
	};
	// Old models go until the total is below the limit, so a limit of 3 keeps two. After a, b, a
	// the order is a, b; loading c makes three and pushes out b. Loading b again then reads its
	// file anew and pushes out a, which leaves b, c.
	const std::vector<Case> cases = {
	    {"same model twice", {"a", "a"}, 1000, {"a"}, {"a"}},
	    {"three models, all fit", {"a", "b", "c"}, 4, {"a", "b", "c"}, {"c", "b", "a"}},
	    {"a hit moves to the front", {"a", "b", "a"}, 4, {"a", "b"}, {"a", "b"}},
	    {"the least recently used goes", {"a", "b", "a", "c"}, 3, {"a", "b", "c"}, {"c", "a"}},
	    {"an evicted model is read again", {"a", "b", "a", "c", "b"}, 3, {"a", "b", "c", "b"}, {"b", "c"}},
	    {"the limit is reached at equality", {"a", "b"}, 2, {"a", "b"}, {"b"}},
	    {"a mesh above the limit evicts itself", {"a", "a"}, 0.5, {"a", "a"}, {}},
	};
	TempDir dir;
	for(const char* name : {"a", "b", "c"})
		makeBoxMesh()->writeToFile(dir.file(std::string(name) + ".bmesh"));
	// Measured on a loaded mesh, since the cache's total counts allocated bytes. The check for a
	// size above zero keeps the limits and the expected totals from all becoming 0.
	const uint64_t mesh_bytes = loadModelForLOD(dir.file("a.bmesh"))->allocatedDataBytes();
	ASSERT_GT(mesh_bytes, 0u);

	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Cache and total start fresh together in each case. The total has to follow the cache's
		// content, so using one again without the other would upset the evictions.
		ChunkMeshCache cache;
		uint64_t total = 0;
		std::vector<std::string> loading;
		{
			ConsoleCapture console;
			for(const std::string& name : c.loads)
			{
				const ChunkObjectMesh m = loadChunkObjectMesh(modelInfo(dir.file(name + ".bmesh")), cache, total,
				                                              (uint64_t)(c.limit_in_meshes * (double)mesh_bytes));
				// An object keeps its mesh even when its model was evicted at once.
				ASSERT_TRUE(m.mesh.nonNull());
				EXPECT_EQ(m.mesh->numIndices(), 36u);
				EXPECT_EQ(m.pre_transform, Matrix4f::identity());
			}
			loading = loadingLines(console);
		}
		std::vector<std::string> expected_loading;
		for(const std::string& name : c.expected_loading)
			expected_loading.push_back("Loading '" + dir.file(name + ".bmesh") + "'...");
		EXPECT_EQ(loading, expected_loading);
		// Evictions have to lower the total again. A model that evicted itself leaves it at 0.
		EXPECT_EQ(total, c.expected_cache.size() * mesh_bytes);
		std::vector<std::string> expected_cache;
		for(const std::string& name : c.expected_cache)
			expected_cache.push_back(dir.file(name + ".bmesh"));
		EXPECT_EQ(cacheOrderMostRecentFirst(cache), expected_cache);
	}
}

TEST(ChunkObjectMeshTest, TheCachedMeshIsNotChangedByTheReduction)
{
	TempDir dir;
	// 60 x 60 = 3600 vertices, with a limit so high that nothing is evicted before the lookup
	// below.
	spikyGrid(60)->writeToFile(dir.file("tris.bmesh"));
	ChunkMeshCache cache;
	uint64_t total = 0;
	const ChunkObjectMesh m = loadChunkObjectMesh(modelInfo(dir.file("tris.bmesh")), cache, total, 1ull << 30);
	// An object of another size has to start again from the full mesh, so the cached one must keep
	// its vertices and the reduced one must be a separate mesh.
	const RefCountedPtr<BatchedMesh> cached = cache.lookup(dir.file("tris.bmesh"));
	ASSERT_TRUE(cached.nonNull());
	EXPECT_EQ(cached->numVerts(), 3600u);
	EXPECT_LT(m.mesh->numVerts(), 3600u);
	EXPECT_NE(m.mesh.ptr(), cached.ptr());
}

// Objects of one model share its reduction when their sizes give the same bound; another size
// gets its own, and an evicted model takes its reductions with it.
TEST(ChunkObjectMeshTest, ObjectsOfOneModelAndSizeShareTheReduction)
{
	TempDir dir;
	spikyGrid(30)->writeToFile(dir.file("grid.bmesh"));
	const std::string path = dir.file("grid.bmesh");
	const auto withScale = [&](float s)
	{
		ChunkObjectInfo i = modelInfo(path);
		i.max_scale = s;
		return i;
	};
	ChunkMeshCache cache;
	uint64_t total = 0;
	const ChunkObjectMesh a = loadChunkObjectMesh(withScale(1), cache, total, 1ull << 30);
	const ChunkObjectMesh b = loadChunkObjectMesh(withScale(1), cache, total, 1ull << 30);
	// At a hundredth of the size the bound differs, so the reduction made for a and b must not be
	// handed out again.
	const ChunkObjectMesh c = loadChunkObjectMesh(withScale(0.01f), cache, total, 1ull << 30);
	EXPECT_EQ(a.mesh.ptr(), b.mesh.ptr());
	EXPECT_NE(a.mesh.ptr(), c.mesh.ptr());
	const RefCountedPtr<BatchedMesh> loaded = cache.lookup(path);
	for(const auto& [mesh, scale] : {std::pair{a.mesh, 1.0f}, std::pair{c.mesh, 0.01f}})
	{
		// Reduced afresh from the cached original, then compared byte for byte. This shows that
		// each cached result belongs to its own scale and that the reduction gives the same output
		// each time.
		const RefCountedPtr<BatchedMesh> expected = reduceChunkObjectMesh(loaded, scale);
		EXPECT_EQ(mesh_test::arrayBytes(mesh->index_data), mesh_test::arrayBytes(expected->index_data)) << scale;
		EXPECT_EQ(mesh_test::arrayBytes(mesh->vertex_data), mesh_test::arrayBytes(expected->vertex_data)) << scale;
	}
	// Reductions are found by path and bound, not by scale. Two scales that lead to the same bound
	// would therefore share one mesh.
	EXPECT_EQ(cache.lookupReduced(path, chunkReductionMinSize(*loaded, 1)).ptr(), a.mesh.ptr());
	std::string evicted;
	RefCountedPtr<BatchedMesh> evicted_mesh;
	// The cache holds a single model here, so this removes the grid, and its reductions have to go
	// along with it.
	ASSERT_TRUE(cache.removeLeastRecentlyUsed(evicted, evicted_mesh));
	EXPECT_TRUE(cache.lookupReduced(path, chunkReductionMinSize(*loaded, 1)).isNull());
	cache.insertReduced(path, 1, a.mesh); // not cached: ignored
	EXPECT_TRUE(cache.lookupReduced(path, 1).isNull());
}

// Voxel groups above 64 voxels are meshed at half resolution and scaled back by the pre-transform.
TEST(ChunkObjectMeshTest, VoxelGroupsAreMeshedAtAFactorAndScaledBack)
{
	struct Case
	{
		int num_voxels;
		float factor;
	};
	// 64 is the last count meshed at full resolution and 65 the first at half.
	for(const Case& c : std::vector<Case>{{1, 1}, {64, 1}, {65, 2}, {200, 2}})
	{
		SCOPED_TRACE(c.num_voxels);
		ChunkMeshCache cache;
		uint64_t total = 0;
		const ChunkObjectMesh m = loadChunkObjectMesh(voxelInfo(voxelRow(c.num_voxels)), cache, total, 1ull << 30);
		ASSERT_TRUE(m.mesh.nonNull());
		EXPECT_EQ(m.pre_transform, Matrix4f::uniformScaleMatrix(c.factor));
		// Voxel groups have no path to be found by, so neither the cache nor its total may change.
		EXPECT_TRUE(cache.empty());
		EXPECT_EQ(total, 0u);
		// A row of cells is one box: its length in cells times the factor is the row's length.
		const uint64_t stride = m.mesh->vertexSize();
		float max_x = -1e30f;
		for(uint64_t i = 0; i < m.mesh->numVerts(); ++i)
		{
			float x;
			// Position is the first attribute of the voxel mesh, so x is the float at the start of
			// each vertex.
			std::memcpy(&x, m.mesh->vertex_data.data() + i * stride, 4);
			max_x = std::max(max_x, x);
		}
		// An odd row is rounded up to whole cells: 65 voxels at factor 2 make 33 cells, which
		// scale back to 66, one voxel longer than the row. 200 voxels make 100 cells and come back
		// to exactly 200.
		const float cells = std::ceil((float)c.num_voxels / c.factor);
		EXPECT_FLOAT_EQ(max_x * c.factor, cells * c.factor);
	}
}

TEST(ChunkObjectMeshTest, ObjectsWithoutAMeshGetNoneAndBadFilesThrow)
{
	TempDir dir;
	makeBoxMesh()->writeToFile(dir.file("box.bmesh"));
	struct Case
	{
		const char* name;
		std::function<ChunkObjectInfo()> info;
		std::string error; // empty: no mesh and no error
	};
	// An error of "?" accepts any message. box.xyz does not exist either, yet its error is about
	// the format, so the extension is judged before the file is opened.
	const std::vector<Case> cases = {
	    {"empty model path", [] { return modelInfo(""); }, ""},
	    {"another object type",
	     [&]
	     {
		     ChunkObjectInfo i = modelInfo(dir.file("box.bmesh"));
		     // The file is present and readable, so the type alone is the reason for getting no
		     // mesh.
		     i.object_type = 1;
		     return i;
	     },
	     ""},
	    {"voxel group without data",
	     []
	     {
		     ChunkObjectInfo i = voxelInfo({});
		     // Compressing an empty list may still give some bytes, so the data is cleared to be
		     // truly empty.
		     i.voxel_data.clear();
		     return i;
	     },
	     ""},
	    {"missing model file", [&] { return modelInfo(dir.file("missing.bmesh")); }, "missing.bmesh"},
	    {"unknown format", [&] { return modelInfo(dir.file("box.xyz")); }, "Format not supported: xyz"},
	    {"corrupt voxel data",
	     []
	     {
		     ChunkObjectInfo i = voxelInfo(voxelRow(3));
		     // Cuts the compressed data short so that it can no longer be unpacked.
		     i.voxel_data.resize(5);
		     return i;
	     },
	     "?"},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		ChunkMeshCache cache;
		uint64_t total = 0;
		if(c.error.empty())
		{
			EXPECT_TRUE(loadChunkObjectMesh(c.info(), cache, total, 1ull << 30).mesh.isNull());
			continue;
		}
		try
		{
			loadChunkObjectMesh(c.info(), cache, total, 1ull << 30);
			// Records a failure without throwing a quelm::Exception, so the handler below does not
			// take it for the expected error.
			ADD_FAILURE() << "no exception";
		}
		catch(quelm::Exception& e)
		{
			if(c.error != "?")
			{
				EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
			}
		}
		// A load that fails must not leave an entry that a later object would find.
		EXPECT_TRUE(cache.empty());
	}
}

// The reduction is dropSmallPieces then one simplification, and a sloppy second one only when
// the first leaves more than 1024 vertices and more than a quarter of the original count.
// n large triangles stacked 0.01 apart, each turned a little: separate pieces as large as the
// mesh, which no edge collapse within the error bound can reduce.
RefCountedPtr<BatchedMesh> stackedTriangles(uint32_t n)
{
	// Triangles share no vertices, so n of them give 3 * n vertices and n separate pieces. Each
	// has two legs of length 10 and is turned 0.01 radians further than the one below.
	std::vector<Vec4f> p;
	std::vector<uint32_t> indices;
	for(uint32_t t = 0; t < n; ++t)
	{
		const float a = (float)t * 0.01f, z = (float)t * 0.01f;
		p.push_back(Vec4f(0, 0, z, 1));
		p.push_back(Vec4f(10 * std::cos(a), 10 * std::sin(a), z, 1));
		p.push_back(Vec4f(-10 * std::sin(a), 10 * std::cos(a), z, 1));
		for(uint32_t k = 0; k < 3; ++k)
			indices.push_back(t * 3 + k);
	}
	RefCountedPtr<BatchedMesh> mesh = mesh_test::makeMesh(p, indices);
	AABBox box = AABBox::emptyAABBox();
	for(const Vec4f& v : p)
		box.enlargeToHoldPoint(v);
	mesh->aabb_os = box;
	return mesh;
}

// The reduction is dropSmallPieces then one simplification, and a sloppy second one only when
// the first leaves more than 1024 vertices and more than a quarter of the original count.
TEST(ChunkObjectMeshTest, ASecondSloppyPassRunsOnlyOnMeshesLeftLarge)
{
	struct Case
	{
		uint32_t num_triangles;
		bool second_pass;
	};
	// 341 triangles have 1023 vertices and 342 have 1026, just below and just above the 1024 mark.
	// As the first pass leaves them whole, the share kept is 1, well over a quarter, so the count
	// alone decides.
	for(const Case& c : std::vector<Case>{{20, false}, {341, false}, {342, true}, {1000, true}})
	{
		SCOPED_TRACE(c.num_triangles);
		const RefCountedPtr<BatchedMesh> mesh = stackedTriangles(c.num_triangles);
		const Vec4f ext = mesh->aabb_os.max_ - mesh->aabb_os.min_;
		// The same rule the reduction has to follow at scale 1. The floor of 0.4 matters only for
		// a largest extent below 5; these stacks measure at least 10, so 0.08 of the extent
		// applies.
		const float min_size = std::max(0.08f * std::max(ext.x, std::max(ext.y, ext.z)), 0.4f);
		const RefCountedPtr<BatchedMesh> first =
		    MeshSimplification::simplify(*MeshSimplification::dropSmallPieces(mesh, min_size), 1000, min_size, false);
		// Confirms that the case really falls on the side it was written for. Without this, a
		// change in the first pass could leave the second one untested.
		ASSERT_EQ(first->numVerts() > 1024 && (double)first->numVerts() > 0.25 * (double)mesh->numVerts(),
		          c.second_pass)
		    << first->numVerts();
		// The second pass starts from the result of the first, not from the original mesh, and
		// takes 0.08 itself where the first took min_size.
		const RefCountedPtr<BatchedMesh> expected =
		    c.second_pass ? MeshSimplification::simplify(*first, 1000, 0.08f, true) : first;
		if(c.second_pass)
		{
			EXPECT_LT(expected->numVerts(), first->numVerts());
		}
		const RefCountedPtr<BatchedMesh> reduced = reduceChunkObjectMesh(mesh, 1);
		EXPECT_EQ(mesh_test::arrayBytes(reduced->vertex_data), mesh_test::arrayBytes(expected->vertex_data));
		EXPECT_EQ(mesh_test::arrayBytes(reduced->index_data), mesh_test::arrayBytes(expected->index_data));
	}
}

namespace
{
// A store in memory over a resource folder, with objects placed by centre.
struct GatherWorld
{
	GatherWorld() : store(new WorldStateStore()), world(store->getRootWorldState())
	{
		store->resource_manager = new ResourceManager(dir.path);
		// The model has to exist on disk, because objects whose file is missing are not gathered.
		makeBoxMesh()->writeToFile(store->resource_manager->localPathForURL("box.bmesh"));
	}

	WorldObjectRef add(UID uid, const Vec3d& pos, uint32_t type = 0, const std::string& model_url = "box.bmesh")
	{
		WorldObjectRef ob = new WorldObject();
		ob->uid = uid;
		ob->object_type = type;
		ob->model_url = model_url;
		ob->pos = pos;
		ob->axis = Vec3f(0, 0, 1);
		ob->angle = 0;
		ob->scale = Vec3f(1, 1, 1);
		// A voxel group without data would be left out, so it gets two voxels.
		if(type == WorldObject::ObjectType_VoxelGroup) ob->compressed_voxels = compressVoxelsForTest(voxelRow(2));
		setAABBOSAndDerivedValues(*ob, Vec3f(-0.5f, -0.5f, -0.5f), Vec3f(0.5f, 0.5f, 0.5f));
		world->objects[uid] = ob;
		return ob;
	}

	// Returns the UIDs in the order in which the objects were gathered, with the store locked
	// while the world is read.
	std::vector<UID> gathered(int32_t x, int32_t y)
	{
		WorldStateLock lock(store->mutex);
		std::vector<UID> uids;
		for(const ChunkObjectInfo& info : gatherChunkObjects(*store, *world, chunkBox(x, y)))
			uids.push_back(info.uid);
		return uids;
	}

	// Declared first so that its path is ready for the constructor's body and the folder outlasts
	// the store.
	TempDir dir;
	WorldStateStoreRef store;
	RefCountedPtr<PerWorldState> world;
};
} // namespace

TEST(ChunkObjectMeshTest, ChunkBoxesAreColumnsOf128By128)
{
	// Chunk x covers x * 128 to (x + 1) * 128, also for negative numbers: -3 gives -384 to -256.
	// The height range is the same for all chunks.
	EXPECT_EQ(chunkBox(0, 0), AABBox(Vec4f(0, 0, -100, 1), Vec4f(128, 128, 500, 1)));
	EXPECT_EQ(chunkBox(-3, 4), AABBox(Vec4f(-384, 512, -100, 1), Vec4f(-256, 640, 500, 1)));
}

// One object per case, in chunk (0, 0) unless the case moves it; which chunks gather it.
TEST(ChunkObjectMeshTest, WhichObjectsAreGathered)
{
	struct Case
	{
		const char* name;
		// Applied after the object was added, so a change to centre_ws stands as written and is
		// not worked out again from the position.
		std::function<void(WorldObject&)> change;
		bool in_0_0;
		bool in_1_0;
	};
	// The box test includes both ends: a centre at x = 128 belongs to chunks 0 and 1, and z = 500
	// is in while 501 is out. It also compares w, which is 1 in both corners of the box, and NaN
	// fails every comparison. A NaN angle is put right and the object kept, but an axis that is
	// not finite leaves the object out.
	const std::vector<Case> cases = {
	    {"a model inside", [](WorldObject&) {}, true, false},
	    {"a model without a URL", [](WorldObject& ob) { ob.model_url.clear(); }, false, false},
	    {"a model whose file is missing", [](WorldObject& ob) { ob.model_url = "gone.bmesh"; }, false, false},
	    {"a voxel group",
	     [](WorldObject& ob)
	     {
		     ob.object_type = 2;
		     ob.compressed_voxels = compressVoxelsForTest(voxelRow(2));
	     },
	     true, false},
	    {"a voxel group without data",
	     [](WorldObject& ob)
	     {
		     ob.object_type = 2;
		     ob.compressed_voxels.clear();
	     },
	     false, false},
	    {"another type with a model", [](WorldObject& ob) { ob.object_type = 1; }, false, false},
	    {"excluded", [](WorldObject& ob) { ob.flags |= WorldObject::EXCLUDE_FROM_LOD_CHUNK_MESH; }, false, false},
	    {"centre on the border", [](WorldObject& ob) { ob.centre_ws.x = 128; }, true, true},
	    {"centre at z = 500", [](WorldObject& ob) { ob.centre_ws.z = 500; }, true, false},
	    {"centre at z = 501", [](WorldObject& ob) { ob.centre_ws.z = 501; }, false, false},
	    {"centre at z = -100", [](WorldObject& ob) { ob.centre_ws.z = -100; }, true, false},
	    {"centre with w not 1", [](WorldObject& ob) { ob.centre_ws.w = 0.5f; }, false, false},
	    {"NaN centre", [](WorldObject& ob) { ob.centre_ws.x = nan_f; }, false, false},
	    {"NaN rotation angle", [](WorldObject& ob) { ob.angle = nan_f; }, true, false},
	    {"infinite rotation axis", [](WorldObject& ob) { ob.axis.y = INFINITY; }, false, false},
	    {"NaN rotation axis", [](WorldObject& ob) { ob.axis.z = nan_f; }, false, false},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		GatherWorld w;
		WorldObjectRef ob = w.add(7, Vec3d(100, 50, 10));
		c.change(*ob);
		EXPECT_EQ(w.gathered(0, 0), c.in_0_0 ? std::vector<UID>{7} : std::vector<UID>{});
		EXPECT_EQ(w.gathered(1, 0), c.in_1_0 ? std::vector<UID>{7} : std::vector<UID>{});
		// Gathering may reset a bad angle on the object, but that must not queue the object to be
		// saved.
		EXPECT_TRUE(w.world->db_dirty_world_objects.empty());
	}
}

TEST(ChunkObjectMeshTest, AGatheredObjectIsCopiedWithItsTransformBoxAndMaterials)
{
	GatherWorld w;
	// Added out of order, 30 before 20, so that the order of the result is not simply the order of
	// adding.
	w.add(30, Vec3d(40, 40, 0));
	WorldObjectRef ob = w.add(20, Vec3d(10, 20, 30));
	w.add(25, Vec3d(300, 40, 0)); // another chunk
	// An axis that is not of unit length and a negative scale, so the matrix comparison covers
	// more than a plain rotation.
	ob->axis = Vec3f(0, 0, 2);
	ob->angle = 1.5f;
	ob->scale = Vec3f(-3, 2, 1);
	// add worked out the derived values for the old transform, so they are set again after the
	// changes.
	setAABBOSAndDerivedValues(*ob, Vec3f(-1, -2, -3), Vec3f(1, 2, 3));
	RefCountedPtr<WorldMaterial> textured = new WorldMaterial();
	textured->colour_texture_url = "tex.png";
	textured->tex_matrix = Matrix2f(1, 2, 3, 4);
	textured->emission_lum_flux_or_lum = 5;
	textured->roughness.val = 0.25f;
	textured->metallic_fraction.val = 0.75f;
	textured->colour_rgb = Colour3f(0.1f, 0.2f, 0.3f);
	textured->opacity.val = 0.5f;
	RefCountedPtr<WorldMaterial> plain = new WorldMaterial();
	ob->materials = {textured, plain};

	// The list is declared outside the locked block so that it can be checked afterwards, once the
	// lock is released.
	std::vector<ChunkObjectInfo> obs;
	{
		WorldStateLock lock(w.store->mutex);
		obs = gatherChunkObjects(*w.store, *w.world, chunkBox(0, 0));
	}
	ASSERT_EQ(obs.size(), 2u);
	EXPECT_EQ(obs[0].uid, 20u); // UID order
	EXPECT_EQ(obs[1].uid, 30u);
	const ChunkObjectInfo& info = obs[0];
	const Matrix4f m = computeObjectToWorldMatrix(*ob);
	EXPECT_EQ(info.ob_to_world, m);
	EXPECT_EQ(info.model_path, w.store->resource_manager->localPathForURL("box.bmesh"));
	EXPECT_EQ(info.object_type, 0);
	EXPECT_TRUE(info.voxel_data.empty());
	EXPECT_EQ(info.max_scale, 2.0f); // signed: -3 is not the largest
	// The box's corners transformed, their extremes per axis.
	Vec4f lo(INFINITY, INFINITY, INFINITY, 1), hi(-INFINITY, -INFINITY, -INFINITY, 1);
	// The three low bits of i choose the sign on each axis: i = 5 gives (1, -2, 3). All eight
	// corners are needed because the rotation and the negative scale change which of them is
	// outermost.
	for(int i = 0; i < 8; ++i)
	{
		const Vec4f p = m * Vec4f((i & 1) ? 1.f : -1.f, (i & 2) ? 2.f : -2.f, (i & 4) ? 3.f : -3.f, 1);
		for(int a = 0; a < 3; ++a)
		{
			lo[a] = std::min(lo[a], p[a]);
			hi[a] = std::max(hi[a], p[a]);
		}
	}
	// Includes w, which starts at 1 in lo and hi and is not touched above, so both corners of the
	// box must be points.
	for(int a = 0; a < 4; ++a)
	{
		EXPECT_NEAR(info.aabb_ws.min_[a], lo[a], 1e-4f) << a;
		EXPECT_NEAR(info.aabb_ws.max_[a], hi[a], 1e-4f) << a;
	}
	ASSERT_EQ(info.materials.size(), 2u);
	const ChunkObjectMaterial& t = info.materials[0];
	EXPECT_EQ(t.colour_tex_path, w.store->resource_manager->localPathForURL("tex.png"));
	// The four values must keep the order in which they were given to Matrix2f.
	EXPECT_EQ(std::vector<float>(t.tex_matrix, t.tex_matrix + 4), (std::vector<float>{1, 2, 3, 4}));
	EXPECT_EQ(t.emission_lum_flux_or_lum, 5.0f);
	EXPECT_EQ(t.roughness, 0.25f);
	EXPECT_EQ(t.metallic_fraction, 0.75f);
	EXPECT_EQ(std::vector<float>(t.colour_rgb, t.colour_rgb + 3), (std::vector<float>{0.1f, 0.2f, 0.3f}));
	EXPECT_EQ(t.opacity, 0.5f);
	// A material without a texture URL gives an empty path, not the path of the resource folder.
	EXPECT_EQ(info.materials[1].colour_tex_path, "");
	EXPECT_EQ(info.materials[1].opacity, plain->opacity.val);
}

TEST(ChunkObjectMeshTest, ANonFiniteAngleIsSetToZeroOnTheObject)
{
	GatherWorld w;
	WorldObjectRef ob = w.add(7, Vec3d(100, 50, 10));
	ob->angle = nan_f;
	std::vector<ChunkObjectInfo> obs;
	{
		WorldStateLock lock(w.store->mutex);
		obs = gatherChunkObjects(*w.store, *w.world, chunkBox(0, 0));
	}
	ASSERT_EQ(obs.size(), 1u);
	// The world's own object is changed, not just the gathered copy.
	EXPECT_EQ(ob->angle, 0.0f);
	// Also shows that the reset came before the matrix was built: a matrix holding NaN would not
	// compare equal.
	EXPECT_EQ(obs[0].ob_to_world, computeObjectToWorldMatrix(*ob));
}
