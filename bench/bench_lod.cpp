// Level-of-detail generation: makeLODMesh of glmark2's bunny (levels 1 and 2) beside the bare
// meshoptimizer simplifiers on the same arrays and targets; generateLODMeshFile with its load;
// makeLODTexture of a noisy 12-megapixel JPEG (levels 0-2) beside TurboJPEG decoding it and
// encoding a picture of the level-0 size, and our full and reduced decoding alone; greedy meshing of a 100^3
// solid voxel block.
// Counters: triangles/s of the source mesh, megapixels/s of the source picture, voxels/s.
#include "content/LODGeneration.h"
#include "content/VoxelMeshing.h"
#include "foundation/TaskManager.h"
#include "graphics/image/JPEGDecoder.h"
#include "graphics/mesh/MeshSimplification.h"

#include <benchmark/benchmark.h>
#include <meshoptimizer.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
const std::string bunny_path = "/usr/share/glmark2/models/bunny.obj";

std::string tempPath(const std::string& name)
{
	const char* tmp = std::getenv("TMPDIR");
	return std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_lod_" + std::to_string(getpid()) + "_" + name;
}

// Loaded on the first call and shared by the mesh benchmarks, which read it without changing it.
const RefCountedPtr<BatchedMesh>& bunny()
{
	static RefCountedPtr<BatchedMesh> mesh = loadModelForLOD(bunny_path);
	return mesh;
}

// Callers must return on false before they touch bunny(), which would try to load the missing
// file. The benchmark is then reported as skipped with this message.
bool haveBunny(benchmark::State& state)
{
	if(std::filesystem::exists(bunny_path)) return true;
	state.SkipWithError("glmark2-data is not installed");
	return false;
}

// One pool for all texture runs, so its threads start once.
quelm::TaskManager& taskManager()
{
	static quelm::TaskManager manager("bench_lod task manager");
	return manager;
}

void BM_MakeLODMesh(benchmark::State& state)
{
	if(!haveBunny(state)) return;
	const int level = (int)state.range(0);
	uint64_t out = 0;
	for(auto _ : state)
	{
		RefCountedPtr<BatchedMesh> lod = makeLODMesh(bunny(), level);
		out = lod->numIndices() / 3;
		benchmark::DoNotOptimize(lod.ptr());
	}
	const double tris = (double)bunny()->numIndices() / 3;
	// The value is for one iteration; the flag multiplies it by the iteration count before
	// dividing by the time.
	state.counters["triangles/s"] = benchmark::Counter(tris, benchmark::Counter::kIsIterationInvariantRate);
	state.counters["triangles_out"] = (double)out;
}

// The same choices as makeLODMesh, on the mesh's own position array and an index copy.
void BM_BareMeshopt(benchmark::State& state)
{
	if(!haveBunny(state)) return;
	const int level = (int)state.range(0);
	const BatchedMesh& mesh = *bunny();
	// Widens the indices to 32 bits, whatever width the mesh stores, as the simplifiers are given
	// uint32_t here.
	std::vector<uint32_t> indices(mesh.numIndices());
	for(uint64_t i = 0; i < indices.size(); ++i)
		indices[i] = mesh.readIndex(i);
	const uint64_t stride = mesh.vertexSize();
	// Positions stay in the interleaved vertex data. meshoptimizer reads three floats at each step
	// of stride bytes, starting from the attribute's offset.
	const float* positions = reinterpret_cast<const float*>(
	    mesh.vertex_data.data() + mesh.getAttribute(BatchedMesh::VertAttribute_Position).offset_B);
	const size_t n = indices.size(), nv = mesh.numVerts();
	const float ratio = level == 1 ? 10.f : 100.f;
	// Counts indices, not triangles. For 69,666 triangles, n is 208,998 and the target is 20,899
	// at level 1 and 2,089 at level 2.
	const size_t target = (size_t)((float)n / ratio);
	size_t out = 0;
	for(auto _ : state)
	{
		// Has room for all n indices, since the simplifier may need that much even when the result
		// is far shorter.
		std::vector<uint32_t> dest(n);
		if(level == 1)
		{
			// meshopt_simplify takes its error relative to the mesh's extent, so dividing by the
			// scale turns 0.02 into a distance in mesh units: for an extent of 2 it passes 0.01.
			// The sloppy calls get their limits undivided, as fractions of the extent.
			const float scale = meshopt_simplifyScale(positions, nv, stride);
			out = meshopt_simplify(dest.data(), indices.data(), n, positions, nv, stride, target, 0.02f / scale, 0,
			                       nullptr);
			std::vector<uint32_t> remap(nv);
			// Called for its result, the number of distinct vertices still used; the remap table
			// isn't applied.
			const size_t used = meshopt_optimizeVertexFetchRemap(remap.data(), dest.data(), out, nv);
			// If over a quarter of the vertices survive, the result is replaced by the sloppy
			// simplifier's, which doesn't preserve topology and so can reduce further. With 1000
			// vertices, 251 used ones trigger it.
			if((float)used > 0.25f * (float)nv)
				out = meshopt_simplifySloppy(dest.data(), indices.data(), n, positions, nv, stride, target, 0.02f,
				                             nullptr);
		}
		else
			out = meshopt_simplifySloppy(dest.data(), indices.data(), n, positions, nv, stride, target, 0.08f, nullptr);
		benchmark::DoNotOptimize(dest.data());
	}
	state.counters["triangles/s"] = benchmark::Counter((double)n / 3, benchmark::Counter::kIsIterationInvariantRate);
	state.counters["triangles_out"] = (double)(out / 3);
}

void BM_GenerateLODMeshFile(benchmark::State& state)
{
	if(!haveBunny(state)) return;
	const int level = (int)state.range(0);
	const std::string dest = tempPath("bunny_lod.bmesh");
	// Starts from the model's path, so reading the source and writing dest count in each
	// iteration. The same file is overwritten.
	for(auto _ : state)
		generateLODMeshFile(bunny_path, level, dest);
	std::filesystem::remove(dest);
	// The source's triangle count written as a constant, as no mesh is at hand here. It must
	// change along with bunny_path.
	state.counters["triangles/s"] = benchmark::Counter(69666, benchmark::Counter::kIsIterationInvariantRate);
}

constexpr int src_w = 4000, src_h = 3000;

// A noisy 4000 x 3000 picture, written once as a quality-90 JPEG.
const std::string& noisyJpeg()
{
	static const std::string path = []
	{
		ImageMapUInt8 map(src_w, src_h, 3);
		uint32_t s = 12345;
		for(size_t i = 0; i < map.data.size(); ++i)
		{
			s = s * 1664525u + 1013904223u;
			const size_t px = i / 3;
			// A left-to-right ramp from 0 to 254, the same for the three channels of a pixel;
			// column 2000 gives 127.
			const int smooth = (int)((px % src_w) * 255 / src_w);
			// Adds 0 to 31 of noise from the top five bits, so column 2000 gets 127 to 158. Sums
			// above 255 wrap: 254 + 31 becomes 29.
			map.data[i] = (unsigned char)((smooth + (int)(s >> 27)) & 0xFF);
		}
		const std::string p = tempPath("noisy.jpg");
		JPEGDecoder::SaveOptions options;
		options.quality = 90;
		JPEGDecoder::write(map, p, options);
		// Rebuilds the name because the static path, completed after this registration, is
		// destroyed before the handler runs.
		std::atexit([] { std::filesystem::remove(tempPath("noisy.jpg")); });
		return p;
	}();
	return path;
}

void BM_MakeLODTexture(benchmark::State& state)
{
	const int level = (int)state.range(0);
	// Fetched before the loop, so making the source picture isn't timed.
	const std::string& source = noisyJpeg();
	const std::string dest = tempPath("noisy_lod.jpg");
	for(auto _ : state)
		makeLODTexture(source, level, dest, taskManager());
	std::filesystem::remove(dest);
	// Based on the 12 source megapixels at all levels, so the rates show the cost per source pixel
	// and not per output pixel.
	state.counters["megapixels/s"] =
	    benchmark::Counter(src_w * (double)src_h / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// A full decode alone, as makeLODTexture did before it reduced JPEGs while decoding.
void BM_DecodeOnly(benchmark::State& state)
{
	const std::string& source = noisyJpeg();
	for(auto _ : state)
	{
		RefCountedPtr<Map2D> map = decodeImageByExtension(".", source, nullptr, BasisDecoderOptions());
		benchmark::DoNotOptimize(map.ptr());
	}
	state.counters["megapixels/s"] =
	    benchmark::Counter(src_w * (double)src_h / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// The decoding step of makeLODTexture at level 0: the smallest reduced size covering 1024 x 768.
void BM_DecodeReducedLevel0(benchmark::State& state)
{
	const std::string& source = noisyJpeg();
	size_t width = 0;
	for(auto _ : state)
	{
		// Asks for 1024 x 768 whatever the source size passed in. A quarter of 4000 x 3000 is 1000
		// x 750, just too small to cover it; decoded_width shows the size that was used.
		RefCountedPtr<Map2D> map = JPEGDecoder::decodeFileReduced(
		    source, [](unsigned int, unsigned int) { return std::pair<unsigned int, unsigned int>(1024, 768); });
		width = map->getWidth();
		benchmark::DoNotOptimize(map.ptr());
	}
	state.counters["megapixels/s"] =
	    benchmark::Counter(src_w * (double)src_h / 1e6, benchmark::Counter::kIsIterationInvariantRate);
	state.counters["decoded_width"] = (double)width;
}

// Decoding the source and encoding a 1024 x 768 picture (the level-0 size) to a file, without the
// resize in between.
void BM_TurboDecodeEncode(benchmark::State& state)
{
	std::string jpg;
	{
		// The JPEG is read into memory before the loop, so reading the source isn't timed here,
		// while makeLODTexture is given a path.
		FILE* f = std::fopen(noisyJpeg().c_str(), "rb");
		std::fseek(f, 0, SEEK_END);
		// The position at the end of the file is its size in bytes; the seek back to the start
		// must come before the read.
		jpg.resize((size_t)std::ftell(f));
		std::fseek(f, 0, SEEK_SET);
		if(std::fread(jpg.data(), 1, jpg.size(), f) != jpg.size()) state.SkipWithError("read failed");
		std::fclose(f);
	}
	tjhandle dec = tjInitDecompress(), enc = tjInitCompress();
	std::vector<unsigned char> pixels((size_t)src_w * src_h * 3);
	const std::string dest = tempPath("tj.jpg");
	for(auto _ : state)
	{
		// The pitch of 0 means packed rows of 4000 x 3 = 12,000 bytes, the same value that the
		// encoder gets below.
		tjDecompress2(dec, (const unsigned char*)jpg.data(), jpg.size(), pixels.data(), src_w, 0, src_h, TJPF_RGB, 0);
		unsigned char* out = nullptr;
		unsigned long size = 0;
		// A pitch of src_w * 3 with a size of 1024 x 768 encodes the top-left corner of the full
		// picture, so no pixels are scaled or copied first.
		tjCompress2(enc, pixels.data(), 1024, src_w * 3, 768, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
		FILE* f = std::fopen(dest.c_str(), "wb");
		std::fwrite(out, 1, size, f);
		std::fflush(f);
		// Waits until the file is stored; the fflush before it hands over the bytes still in
		// stdio's buffer.
		fsync(fileno(f));
		std::fclose(f);
		tjFree(out);
	}
	tjDestroy(dec);
	tjDestroy(enc);
	std::filesystem::remove(dest);
	state.counters["megapixels/s"] =
	    benchmark::Counter(src_w * (double)src_h / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_VoxelSolid(benchmark::State& state)
{
	const int side = (int)state.range(0);
	VoxelGroup voxels;
	voxels.reserve((size_t)side * side * side);
	// Fills a cube without gaps, 1,000,000 voxels for side 100, differing only in position, so
	// just the outer faces are exposed.
	for(int z = 0; z < side; ++z)
		for(int y = 0; y < side; ++y)
			for(int x = 0; x < side; ++x)
				voxels.push_back(Voxel{x, y, z, 0});
	size_t tris = 0;
	for(auto _ : state)
	{
		RefCountedPtr<Zarnet::Mesh> mesh = buildMeshForVoxelGroup(voxels, 1);
		tris = mesh->triangles.size();
		benchmark::DoNotOptimize(mesh.ptr());
	}
	state.counters["voxels/s"] =
	    benchmark::Counter((double)voxels.size(), benchmark::Counter::kIsIterationInvariantRate);
	// If each side of the cube merges into one rectangle, this is 6 x 2 = 12; a much larger number
	// means faces were left unmerged.
	state.counters["triangles_out"] = (double)tris;
}
} // namespace

// The argument is the level. Level 0 is absent from the mesh runs, while the texture runs include
// it.
BENCHMARK(BM_MakeLODMesh)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareMeshopt)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateLODMeshFile)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MakeLODTexture)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeReducedLevel0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurboDecodeEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VoxelSolid)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
