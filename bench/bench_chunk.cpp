// Building one level-of-detail chunk, step by step, over an area of 40 objects: 30 model objects
// over four models (glmark2's bunny, a sphere, a spiky grid and a box), 10 voxel groups, six
// textures. Beside each step, the raw library calls on the same inputs:
// - object meshes (load, drop small pieces, simplify) beside loading and meshoptimizer's
//   simplifiers alone with the same targets;
// - combining (no raw counterpart) and hidden-triangle culling (rays/s);
// - the array texture beside basisu run on the same six layers;
// - writing the chunk mesh beside meshoptimizer's encoders and zstd level 19 on the same arrays;
// - the material table beside zstd level 19 on its bytes.
#include "content/ChunkBuild.h"
#include "content/ChunkMesh.h"
#include "content/ChunkMeshCache.h"
#include "content/LODGeneration.h"
#include "content/VoxelMeshing.h"
#include "foundation/TaskManager.h"
#include "graphics/image/BasisTool.h"
#include "graphics/image/ImageMap.h"
#include "graphics/image/PNGDecoder.h"
#include "graphics/mesh/MeshCulling.h"
#include "graphics/mesh/MeshSimplification.h"
#include "graphics/mesh/ZarnetMeshConversion.h"
#include "world/Voxel.h"
#include "world/WorldObject.h"

#include <benchmark/benchmark.h>
#include <meshoptimizer.h>
#include <zstd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
// Sets up one fixed area of objects and times the stages of turning it into a chunk, each from the
// output of the stage before. area() creates the input files and object records once;
// objectMeshes() turns them into reduced meshes, combinedMesh() merges these and culledMesh()
// removes hidden triangles, the last two kept for the whole run. Benchmarks fetch such inputs
// before their timed loop, so a stage does not pay for its predecessors. Whatever loads the object
// meshes needs the model at this path, so those benchmarks call haveBunny() first and return if it
// fails; the texture and material benchmarks do without it.
const std::string bunny_path = "/usr/share/glmark2/models/bunny.obj";

// One manager for the whole run, made at first use; the build context keeps a pointer to it.
quelm::TaskManager& taskManager()
{
	static quelm::TaskManager manager("bench_chunk task manager");
	return manager;
}

const BasisTool& basisTool()
{
	static const BasisTool tool(BasisTool::defaultPath(), CHUNK_BASISU_DEADLINE_S);
	return tool;
}

// Builds a mesh with positions only, as one batch over all indices. The copy relies on Vec3f being
// three packed floats, 12 bytes. The bounding box is gathered from the points because the
// reduction limits are derived from it.
RefCountedPtr<BatchedMesh> meshOf(const std::vector<Vec3f>& p, const std::vector<uint32_t>& indices)
{
	RefCountedPtr<BatchedMesh> mesh = new BatchedMesh();
	mesh->vert_attributes.emplace_back(BatchedMesh::VertAttribute_Position, BatchedMesh::ComponentType_Float, 0);
	mesh->vertex_data.resize(p.size() * 12);
	std::memcpy(mesh->vertex_data.data(), p.data(), p.size() * 12);
	mesh->assignIndexData(indices, p.size());
	mesh->batches.push_back({0, (uint32_t)indices.size(), 0});
	AABBox box = AABBox::emptyAABBox();
	for(const Vec3f& v : p)
		box.enlargeToHoldPoint(Vec4f(v.x, v.y, v.z, 1));
	mesh->aabb_os = box;
	return mesh;
}

// Makes a unit sphere of (rings + 1) x (segments + 1) vertices: the seam column and the poles are
// repeated instead of shared. sphere(64, 128) has 65 x 129 = 8,385 vertices and 16,384 triangles.
// Triangles are wound counter-clockwise seen from outside.
RefCountedPtr<BatchedMesh> sphere(int rings, int segments)
{
	std::vector<Vec3f> p;
	std::vector<uint32_t> idx;
	for(int r = 0; r <= rings; ++r)
		for(int s = 0; s <= segments; ++s)
		{
			const float th = (float)M_PI * (float)r / (float)rings, ph = 2 * (float)M_PI * (float)s / (float)segments;
			p.push_back(Vec3f(std::sin(th) * std::cos(ph), std::sin(th) * std::sin(ph), std::cos(th)));
		}
	for(int r = 0; r < rings; ++r)
		for(int s = 0; s < segments; ++s)
		{
			// A row holds segments + 1 vertices, so with 4 segments the first cell is a = 0, b =
			// 1, c = 5, d = 6. At the poles two corners coincide and one triangle of the cell has
			// practically no area.
			const uint32_t a = (uint32_t)(r * (segments + 1) + s), b = a + 1, c = a + (uint32_t)segments + 1, d = c + 1;
			idx.insert(idx.end(), {a, c, b, b, c, d});
		}
	return meshOf(p, idx);
}

// Makes a unit square with a pseudo-random height at every vertex, a hard case for simplification.
// The seed is fixed, so runs see the same surface. side = 120 gives 14,400 vertices and 2 x 119 x
// 119 = 28,322 triangles.
RefCountedPtr<BatchedMesh> spikyGrid(uint32_t side)
{
	std::vector<Vec3f> p;
	uint32_t state = 12345;
	for(uint32_t y = 0; y < side; ++y)
		for(uint32_t x = 0; x < side; ++x)
		{
			state = state * 1664525u + 1013904223u;
			// The top eight bits, 0 to 255, become heights of 0 to 0.1, about twelve times the
			// grid spacing of 1/120.
			p.push_back(Vec3f((float)x / (float)side, (float)y / (float)side, (float)(state >> 24) / 2550.0f));
		}
	std::vector<uint32_t> idx;
	for(uint32_t y = 0; y + 1 < side; ++y)
		for(uint32_t x = 0; x + 1 < side; ++x)
		{
			const uint32_t a = y * side + x, b = a + 1, c = a + side, d = c + 1;
			idx.insert(idx.end(), {a, b, d, a, d, c});
		}
	return meshOf(p, idx);
}

// Packs a cube of n x n x n cells, about a fifth left empty, as zstd-compressed 32-bit integers:
// 1, the voxel count, then one offset triple per voxel. The pattern depends only on seed % 5, so
// seeds five apart give equal groups. For n = 8 there are 409 or 410 voxels.
std::vector<uint8_t> compressedVoxels(int n, int seed)
{
	std::vector<int32_t> raw = {1, 0};
	int32_t x = 0, y = 0, z = 0;
	uint32_t count = 0;
	for(int i = 0; i < n; ++i)
		for(int j = 0; j < n; ++j)
			for(int k = 0; k < n; ++k)
				if(((i * 7 + j * 3 + k + seed) % 5) != 0)
				{
					// Stores the step from the previous kept voxel, starting from (0, 0, 0). With
					// seed 30 the first is (0, 0, 1); after (0, 0, 7) comes (0, 1, 0), stored as
					// (0, 1, -7).
					raw.insert(raw.end(), {i - x, j - y, k - z});
					x = i;
					y = j;
					z = k;
					++count;
				}
	// The count is known only after the loop, so it replaces the 0 put there as a placeholder.
	raw[1] = (int32_t)count;
	std::vector<uint8_t> out(ZSTD_compressBound(raw.size() * 4));
	out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size() * 4, 3));
	return out;
}

// The inputs shared by the benchmarks: the private folder, the object records, the texture paths
// in layer order and the build context. The context's pointers refer to the static task manager
// and basisu tool, which it does not own.
struct Area
{
	std::string dir;
	std::vector<ChunkObjectInfo> obs;
	std::vector<std::string> textures;
	ChunkBuildContext ctx;
};

// Made once: model files and textures in a private folder, removed at exit.
const Area& area()
{
	static Area a = []
	{
		Area made;
		// An empty TMPDIR counts as unset and falls back to /tmp.
		const char* tmp = std::getenv("TMPDIR");
		std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_chunk_XXXXXX";
		// mkdtemp writes the unique name over the X characters in templ itself, so dir must be
		// taken afterwards.
		if(::mkdtemp(templ.data()) == nullptr) std::abort();
		made.dir = templ;
		std::atexit([] { std::filesystem::remove_all(area().dir); });
		sphere(64, 128)->writeToFile(made.dir + "/sphere.bmesh");
		spikyGrid(120)->writeToFile(made.dir + "/grid.bmesh");
		// Two rings of four segments give an octahedron: 16 triangles, of which the eight at the
		// poles are degenerate.
		sphere(2, 4)->writeToFile(made.dir + "/box.bmesh");
		const std::vector<std::string> models = {bunny_path, made.dir + "/sphere.bmesh", made.dir + "/grid.bmesh",
		                                         made.dir + "/box.bmesh"};
		for(int t = 0; t < 6; ++t)
		{
			ImageMapUInt8 im(256, 256, 3);
			// The factor t + 3 makes the six images differ, and i >> 9 changes the pattern slowly
			// down the image; only the low byte is kept.
			for(size_t i = 0; i < im.data.size(); ++i)
				im.data[i] = (unsigned char)((i * (t + 3)) ^ (i >> 9));
			made.textures.push_back(made.dir + "/tex" + std::to_string(t) + ".png");
			PNGDecoder::writeImageMap(im, made.textures.back());
		}
		for(int i = 0; i < 40; ++i)
		{
			ChunkObjectInfo info;
			// Seven objects to a row, 18 apart in x and 20 in y: object 39 stands in column 4 of
			// row 5, at (80, 108).
			const float x = 8 + (float)(i % 7) * 18, y = 8 + (float)(i / 7) * 20;
			info.ob_to_world = Matrix4f::translationMatrix(x, y, 2) * Matrix4f::uniformScaleMatrix(5);
			info.uid = (UID)i;
			info.max_scale = 5;
			ChunkObjectMaterial m = defaultChunkObjectMaterial();
			// Every fifth object is half transparent, 8 of the 40, so the area has both opaque and
			// translucent materials.
			m.opacity = i % 5 == 0 ? 0.5f : 1;
			if(i < 30)
			{
				info.object_type = 0;
				// The first four objects name the four models in order. The raw benchmarks below
				// rely on this: they load the paths of objects 0 to 3 and look meshes up by i % 4.
				info.model_path = models[i % 4];
				m.colour_tex_path = made.textures[i % 6];
			}
			else
			{
				info.object_type = WorldObject::ObjectType_VoxelGroup;
				info.voxel_data = compressedVoxels(8, i);
				info.ob_to_world = Matrix4f::translationMatrix(x, y, 2) * Matrix4f::uniformScaleMatrix(0.5f);
			}
			info.materials = {m};
			made.obs.push_back(info);
		}
		made.ctx.task_manager = &taskManager();
		made.ctx.basis_tool = &basisTool();
		made.ctx.work_dir = made.dir;
		return made;
	}();
	return a;
}

// Marks the benchmark as skipped with an error when the model is missing. The caller must return
// at once on false, before anything tries to load the file.
bool haveBunny(benchmark::State& state)
{
	if(std::filesystem::exists(bunny_path)) return true;
	state.SkipWithError("glmark2-data is not installed");
	return false;
}

// Loads and reduces the mesh of every object, in the order of area().obs, so that entry i belongs
// to object i. The cache lives for one call only: objects of the same call share it, but the next
// call starts cold, which makes the timed passes alike.
std::vector<ChunkObjectMesh> objectMeshes()
{
	std::vector<ChunkObjectMesh> out;
	ChunkMeshCache cache;
	uint64_t bytes = 0;
	for(const ChunkObjectInfo& info : area().obs)
		out.push_back(loadChunkObjectMesh(info, cache, bytes, 268435456));
	return out;
}

// The combined, not yet culled mesh of the area.
RefCountedPtr<BatchedMesh> combinedMesh()
{
	static RefCountedPtr<BatchedMesh> mesh = []
	{
		const std::vector<ChunkObjectMesh> meshes = objectMeshes();
		ChunkMeshCombiner combiner(meshes.size());
		// Objects without a mesh or without triangles are left out, yet the others keep their own
		// index i, so the combiner is created for the full count and not for those added.
		for(size_t i = 0; i < meshes.size(); ++i)
			if(meshes[i].mesh.nonNull() && meshes[i].mesh->numIndices() > 0)
				combiner.addObject(i, area().obs[i], *meshes[i].mesh, meshes[i].pre_transform);
		return combiner.finishMesh();
	}();
	return mesh;
}

// Culls the combined mesh once and keeps the result for the writing benchmarks. The map filled by
// the culling is not needed here and is dropped.
RefCountedPtr<BatchedMesh> culledMesh()
{
	static RefCountedPtr<BatchedMesh> mesh = []
	{
		std::vector<uint32_t> map;
		return MeshSimplification::cullHiddenTriangles(combinedMesh(), map, taskManager());
	}();
	return mesh;
}

void BM_ObjectMeshes(benchmark::State& state)
{
	if(!haveBunny(state)) return;
	for(auto _ : state)
		benchmark::DoNotOptimize(objectMeshes().size());
	state.counters["objects/s"] = benchmark::Counter(40, benchmark::Counter::kIsIterationInvariantRate);
}

// The same loads and voxel meshing, then meshoptimizer's simplifier on each mesh's own arrays with
// the targets the step uses (and its sloppy pass where the step takes one).
void BM_RawObjectMeshes(benchmark::State& state)
{
	if(!haveBunny(state)) return;
	for(auto _ : state)
	{
		std::vector<RefCountedPtr<BatchedMesh>> loaded;
		// Each model file is read once per pass, however many objects use it, while voxel groups
		// are meshed one by one below.
		for(int m = 0; m < 4; ++m)
			loaded.push_back(loadModelForLOD(area().obs[m].model_path));
		size_t total = 0;
		for(size_t i = 0; i < area().obs.size(); ++i)
		{
			const ChunkObjectInfo& info = area().obs[i];
			RefCountedPtr<BatchedMesh> mesh;
			if(info.object_type == 0)
				mesh = loaded[i % 4];
			else
			{
				VoxelGroup voxels;
				decompressVoxels(info.voxel_data.data(), info.voxel_data.size(), voxels);
				mesh = buildBatchedMeshFromZarnetMesh(*buildMeshForVoxelGroup(voxels, voxels.size() > 64 ? 2 : 1));
			}
			// The simplifier wants 32-bit indices, so they are widened through readIndex whatever
			// width the mesh stores.
			std::vector<uint32_t> indices(mesh->numIndices());
			for(uint64_t k = 0; k < indices.size(); ++k)
				indices[k] = mesh->readIndex(k);
			const uint64_t stride = mesh->vertexSize();
			// Points at the first position inside the interleaved vertices; the stride passed
			// along leads to the next. The simplifier reads floats, so the attribute must be
			// stored as float.
			const float* pos = reinterpret_cast<const float*>(
			    mesh->vertex_data.data() + mesh->getAttribute(BatchedMesh::VertAttribute_Position).offset_B);
			const size_t nv = mesh->numVerts();
			const Vec4f ext = mesh->aabb_os.max_ - mesh->aabb_os.min_;
			// The allowed deviation in object units: 8 % of the longest side of the box, but at
			// least 0.4 / 5 = 0.08, which is 0.4 once scaled by 5. A unit sphere, 2 across, gets
			// 0.16; the spiky grid, 119/120 across, would get 0.079 and is raised to 0.08.
			const float min_size = std::max(0.08f * std::max(ext.x, std::max(ext.y, ext.z)), 0.4f / info.max_scale);
			const float scale = meshopt_simplifyScale(pos, nv, stride);
			std::vector<uint32_t> dest(indices.size());
			// The simplifier takes its error relative to the mesh size, hence the division by
			// scale: 0.16 / 2 = 0.08 for the sphere. The index target is a thousandth of the
			// input, 49 of the sphere's 49,152, so the error limit can end the work well before
			// it. dest needs room for all the input indices.
			size_t n = meshopt_simplify(dest.data(), indices.data(), indices.size(), pos, nv, stride,
			                            indices.size() / 1000, min_size / scale, 0, nullptr);
			std::vector<uint32_t> remap(nv);
			// Called only for its return value, the number of vertices the simplified triangles
			// still use; the remap table is thrown away.
			const size_t used = meshopt_optimizeVertexFetchRemap(remap.data(), dest.data(), n, nv);
			// Both limits must be passed. For the sphere's 8,385 vertices the quarter is the
			// stricter one: the second pass runs from 2,097 used vertices on. The sloppy
			// simplifier does not keep the topology, so it can go on where the first one stopped.
			if(used > 1024 && (double)used > 0.25 * (double)nv)
			{
				std::vector<uint32_t> second(n);
				n = meshopt_simplifySloppy(second.data(), dest.data(), n, pos, nv, stride, n / 1000, 0.08f, nullptr);
			}
			total += n;
		}
		benchmark::DoNotOptimize(total);
	}
	state.counters["objects/s"] = benchmark::Counter(40, benchmark::Counter::kIsIterationInvariantRate);
}

// The parts of the object-mesh step on meshes loaded once: 0 loading and voxel meshing, 1 dropping
// small pieces, 2 the first simplification, 3 the whole reduction.
void BM_ObjectMeshParts(benchmark::State& state)
{
	if(!haveBunny(state)) return;
	const int part = (int)state.range(0);
	std::vector<RefCountedPtr<BatchedMesh>> loaded;
	// Unlike the raw benchmark above, this keeps one mesh per object, so loaded[i] goes with
	// area().obs[i] for models and voxel groups alike.
	for(const ChunkObjectInfo& info : area().obs)
	{
		if(info.object_type == 0)
			loaded.push_back(loadModelForLOD(info.model_path));
		else
		{
			VoxelGroup voxels;
			decompressVoxels(info.voxel_data.data(), info.voxel_data.size(), voxels);
			loaded.push_back(
			    buildBatchedMeshFromZarnetMesh(*buildMeshForVoxelGroup(voxels, voxels.size() > 64 ? 2 : 1)));
		}
	}
	for(auto _ : state)
		for(size_t i = 0; i < loaded.size(); ++i)
		{
			const RefCountedPtr<BatchedMesh>& m = loaded[i];
			const Vec4f ext = m->aabb_os.max_ - m->aabb_os.min_;
			// The same limit as in the raw benchmark, with 5 written out because area() gives
			// every object that max_scale.
			const float min_size = std::max(0.08f * std::max(ext.x, std::max(ext.y, ext.z)), 0.4f / 5);
			// The parts are not chained: 1, 2 and 3 each start from the mesh as loaded, so part 2
			// does not see the pieces dropped by part 1, and the times need not add up.
			if(part == 0)
			{
				// The first four objects cover the four models, so each file is loaded once per
				// pass; the other model objects do nothing here.
				if(area().obs[i].object_type == 0 && i < 4)
					benchmark::DoNotOptimize(loadModelForLOD(area().obs[i].model_path).ptr());
				else if(area().obs[i].object_type != 0)
				{
					VoxelGroup voxels;
					decompressVoxels(area().obs[i].voxel_data.data(), area().obs[i].voxel_data.size(), voxels);
					benchmark::DoNotOptimize(buildMeshForVoxelGroup(voxels, voxels.size() > 64 ? 2 : 1).ptr());
				}
			}
			else if(part == 1)
				benchmark::DoNotOptimize(MeshSimplification::dropSmallPieces(m, min_size).ptr());
			else if(part == 2)
				benchmark::DoNotOptimize(MeshSimplification::simplify(*m, 1000, min_size, false).ptr());
			else
				benchmark::DoNotOptimize(reduceChunkObjectMesh(m, 5).ptr());
		}
}

void BM_CombineObjects(benchmark::State& state)
{
	if(!haveBunny(state)) return;
	const std::vector<ChunkObjectMesh> meshes = objectMeshes();
	uint64_t verts = 0;
	for(auto _ : state)
	{
		// A new combiner per pass keeps the passes equal, so its construction is part of the
		// measured time.
		ChunkMeshCombiner combiner(meshes.size());
		for(size_t i = 0; i < meshes.size(); ++i)
			if(meshes[i].mesh.nonNull() && meshes[i].mesh->numIndices() > 0)
				combiner.addObject(i, area().obs[i], *meshes[i].mesh, meshes[i].pre_transform);
		verts = combiner.finishMesh()->numVerts();
	}
	state.counters["vertices"] = (double)verts;
	state.counters["vertices/s"] = benchmark::Counter((double)verts, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CullHiddenTriangles(benchmark::State& state)
{
	if(!haveBunny(state)) return;
	// Fetched before the loop so that loading and combining, done on the first call, stay out of
	// the time.
	const RefCountedPtr<BatchedMesh> mesh = combinedMesh();
	uint64_t out = 0;
	for(auto _ : state)
	{
		std::vector<uint32_t> map;
		out = MeshSimplification::cullHiddenTriangles(mesh, map, taskManager())->numIndices() / 3;
	}
	state.counters["triangles_in"] = (double)(mesh->numIndices() / 3);
	state.counters["triangles_out"] = (double)out;
	// The rate assumes 32 x 1024 x 1024 = 33,554,432 rays per pass. The number is written here and
	// not taken from the call, so it must follow any change in how many rays the culling casts.
	state.counters["rays/s"] = benchmark::Counter(32.0 * 1024 * 1024, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ChunkArrayTexture(benchmark::State& state)
{
	for(auto _ : state)
	{
		// Fresh outputs for every pass, so no layer assignment carries over from the one before.
		std::map<std::string, int32_t> layers;
		std::string path;
		uint64_t checksum = 0;
		buildChunkArrayTexture(area().textures, 0, 0, area().ctx, layers, path, checksum);
		benchmark::DoNotOptimize(checksum);
	}
	state.counters["layers/s"] = benchmark::Counter(6, benchmark::Counter::kIsIterationInvariantRate);
}

// basisu alone with the step's arguments, on the six 64 x 64 layers the step makes.
void BM_RawBasisu(benchmark::State& state)
{
	// The images are made before the loop and only the tool's run is timed. Each pass writes to
	// the same output file.
	std::vector<std::string> args = {"-tex_type", "2darray",   "-q",           "255",
	                                 "-mipmap",   "-mip_srgb", "-output_file", area().dir + "/raw.basis"};
	for(int t = 0; t < 6; ++t)
	{
		const RefCountedPtr<Map2D> small =
		    PNGDecoder::decodeFile(area().textures[t])->resizeMidQuality(64, 64, &taskManager());
		// The cast to a reference throws if the decoded image does not have 8-bit channels.
		const ImageMapUInt8& rgb = dynamic_cast<const ImageMapUInt8&>(*small);
		ImageMapUInt8 rgba(64, 64, 4);
		for(size_t i = 0; i < 64 * 64; ++i)
		{
			// Widens three channels to four with full opacity. It reads three bytes per pixel,
			// which holds because area() writes its textures with three channels.
			std::memcpy(&rgba.data[i * 4], &rgb.data[i * 3], 3);
			rgba.data[i * 4 + 3] = 255;
		}
		const std::string name = "raw_layer_" + std::to_string(t) + ".png";
		PNGDecoder::writeImageMap(rgba, area().dir + "/" + name);
		// Only the bare file name is passed, so it must be resolved against the folder given to
		// run() below, where the image was just written.
		args.insert(args.end(), {"-file", name});
	}
	for(auto _ : state)
		basisTool().run(args, area().dir);
	state.counters["layers/s"] = benchmark::Counter(6, benchmark::Counter::kIsIterationInvariantRate);
}

// Times the full writer with the chunk options on the culled mesh, the counterpart of the raw
// encoders below.
void BM_WriteChunkMesh(benchmark::State& state)
{
	if(!haveBunny(state)) return;
	const RefCountedPtr<BatchedMesh> mesh = culledMesh();
	size_t bytes = 0;
	for(auto _ : state)
		bytes = mesh->writeToBytes(chunkMeshWriteOptions()).size();
	state.counters["bytes"] = (double)bytes;
	state.counters["vertices/s"] =
	    benchmark::Counter((double)mesh->numVerts(), benchmark::Counter::kIsIterationInvariantRate);
}

// meshoptimizer's vertex and index encoders and zstd level 19 over the same arrays.
void BM_RawMeshoptZstd(benchmark::State& state)
{
	if(!haveBunny(state)) return;
	const RefCountedPtr<BatchedMesh> mesh = culledMesh();
	std::vector<uint32_t> indices(mesh->numIndices());
	for(uint64_t k = 0; k < indices.size(); ++k)
		indices[k] = mesh->readIndex(k);
	const size_t nv = mesh->numVerts();
	size_t bytes = 0;
	for(auto _ : state)
	{
		// The vertices go in as one interleaved stream of 24-byte elements. That literal has to
		// equal the combined mesh's vertex size, or the encoder reads the wrong bytes.
		std::vector<uint8_t> vb(meshopt_encodeVertexBufferBound(nv, 24));
		vb.resize(meshopt_encodeVertexBuffer(vb.data(), vb.size(), mesh->vertex_data.data(), nv, 24));
		std::vector<uint8_t> ib(meshopt_encodeIndexBufferBound(indices.size(), nv));
		ib.resize(meshopt_encodeIndexBuffer(ib.data(), ib.size(), indices.data(), indices.size()));
		std::vector<uint8_t> out(ZSTD_compressBound(vb.size()) + ZSTD_compressBound(ib.size()));
		const size_t a = ZSTD_compress(out.data(), out.size(), vb.data(), vb.size(), 19);
		// The second frame is placed right behind the first. It has room, because a cannot exceed
		// the first bound and the buffer is the sum of both.
		const size_t b = ZSTD_compress(out.data() + a, out.size() - a, ib.data(), ib.size(), 19);
		bytes = a + b;
	}
	state.counters["bytes"] = (double)bytes;
	state.counters["vertices/s"] = benchmark::Counter((double)nv, benchmark::Counter::kIsIterationInvariantRate);
}

// Makes one table row per object from its first material, with the texture paths mapped to layers
// 0 to 5 in the order of area().textures.
std::vector<ChunkMatInfo> tableOfArea()
{
	std::map<std::string, int32_t> layers;
	for(int t = 0; t < 6; ++t)
		layers[area().textures[t]] = t;
	std::vector<ChunkMatInfo> table;
	for(const ChunkObjectInfo& info : area().obs)
		table.push_back(makeChunkMatInfo(info.materials[0], layers));
	return table;
}

void BM_MaterialTable(benchmark::State& state)
{
	size_t n = 0;
	for(auto _ : state)
	{
		const std::vector<ChunkMatInfo> table = tableOfArea();
		// Compression reads 48 bytes per row straight from the vector, so 48 must be the size of
		// ChunkMatInfo: 40 rows make 1,920 bytes.
		std::vector<uint8_t> out(ZSTD_compressBound(table.size() * 48));
		n = ZSTD_compress(out.data(), out.size(), table.data(), table.size() * 48, 19);
	}
	state.counters["bytes"] = (double)n;
}

// Compresses a table built before the loop; the difference from BM_MaterialTable is the cost of
// building the rows.
void BM_RawZstdTable(benchmark::State& state)
{
	const std::vector<ChunkMatInfo> table = tableOfArea();
	size_t n = 0;
	for(auto _ : state)
	{
		std::vector<uint8_t> out(ZSTD_compressBound(table.size() * 48));
		n = ZSTD_compress(out.data(), out.size(), table.data(), table.size() * 48, 19);
	}
	state.counters["bytes"] = (double)n;
}
} // namespace

BENCHMARK(BM_ObjectMeshes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawObjectMeshes)->Unit(benchmark::kMillisecond)->UseRealTime();
// The argument selects the part, so this registers four separate runs.
BENCHMARK(BM_ObjectMeshParts)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CombineObjects)->Unit(benchmark::kMillisecond)->UseRealTime();
// The pass count is fixed at three instead of being chosen by the library. Wall time is used since
// the culling is handed a task manager, and work on its threads would not show in the main
// thread's processor time.
BENCHMARK(BM_CullHiddenTriangles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ChunkArrayTexture)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawBasisu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteChunkMesh)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawMeshoptZstd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MaterialTable)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawZstdTable)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
