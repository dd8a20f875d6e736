// Loading a grid of about 1 M triangles from OBJ (positions, texture coordinates, normals, quads),
// binary STL and ASCII STL and converting it into a BatchedMesh, beside Debian's assimp importing
// the same files without post-processing. The files are written once into a temporary folder.
// Counters: file_MB is the file size, triangles the triangle count of the loaded mesh.
// For figures, run each benchmark in a process of its own (--benchmark_filter): the heap that one
// leaves grown (glibc raises its mapping threshold after large frees) spares the next one page
// faults (assimp, which runs after ours, ran 15-20 % faster here than alone).
#include "foundation/Exception.h"
#include "foundation/FileUtils.h"
#include "graphics/mesh/ObjLoader.h"
#include "graphics/mesh/StlLoader.h"
#include "graphics/mesh/ZarnetMeshConversion.h"

#include <assimp/cimport.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

// Generates a wavy grid, writes it in three file formats and times reading them back. The files
// are made on the first call of files(), which the benchmarks make before their timed loop, and
// are shared until the process ends. Our side loads into a fresh Zarnet::Mesh and converts that;
// the load-only variants stop before the conversion, so the difference between the two is its
// cost. The assimp side imports, counts triangles and frees the scene within the timed loop.
constexpr uint32_t grid = 708; // 708 x 708 vertices: 707 x 707 = 499,849 quads, 999,698 triangles

// Waves of amplitude 3, about 116 vertices long in x (2 pi / 0.054) and 175 in y, so neighbouring
// vertices differ in height and the numbers in the text files vary in their digits.
float height(uint32_t x, uint32_t y)
{
	return 3.f * std::sin((float)x * 0.054f) * std::cos((float)y * 0.036f);
}

struct Files
{
	Files()
	{
		// An empty TMPDIR counts as unset; otherwise the folder would land in the root directory.
		const char* tmp = std::getenv("TMPDIR");
		std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_model_loaders_XXXXXX";
		// mkdtemp() replaces the six X in place, so it needs the string's own writable buffer, and
		// dir may be taken from it only afterwards.
		if(mkdtemp(templ.data()) == nullptr) std::abort();
		dir = templ;
		obj = dir + "/grid.obj";
		stl_binary = dir + "/grid_binary.stl";
		stl_ascii = dir + "/grid_ascii.stl";
		writeObj();
		writeStl();
	}
	~Files()
	{
		// With an error_code, a failed removal is ignored; an exception leaving a destructor would
		// end the process.
		std::error_code ec;
		std::filesystem::remove_all(dir, ec);
	}

	// Positions, texture coordinates and normals are written in the same row-by-row order, one of
	// each per vertex, so a face can use one number for all three.
	void writeObj() const
	{
		FILE* f = std::fopen(obj.c_str(), "wb");
		for(uint32_t y = 0; y < grid; ++y)
			for(uint32_t x = 0; x < grid; ++x)
				std::fprintf(f, "v %.6f %.6f %.6f\n", (float)x * 0.18f, (float)y * 0.18f, height(x, y));
		// Dividing by grid - 1 makes the last vertex land on 1: 707 / 707.
		for(uint32_t y = 0; y < grid; ++y)
			for(uint32_t x = 0; x < grid; ++x)
				std::fprintf(f, "vt %.6f %.6f\n", (float)x / (grid - 1), (float)y / (grid - 1));
		for(uint32_t y = 0; y < grid; ++y)
			for(uint32_t x = 0; x < grid; ++x)
			{
				// The negated slopes of height() per grid step: 3 * 0.054 = 0.162 in x and 3 *
				// 0.036 = 0.108 in y. With 1 as z the normal is not of unit length.
				const float nx = -0.162f * std::cos((float)x * 0.054f) * std::cos((float)y * 0.036f);
				const float ny = 0.108f * std::sin((float)x * 0.054f) * std::sin((float)y * 0.036f);
				std::fprintf(f, "vn %.6f %.6f 1\n", nx, ny);
			}
		std::fprintf(f, "usemtl grid\n");
		for(uint32_t y = 0; y + 1 < grid; ++y)
			for(uint32_t x = 0; x + 1 < grid; ++x)
			{
				// OBJ counts from 1. The first quad is 1, 2, 710, 709: along the row, up to the
				// next one and back, counter-clockwise seen from above.
				const uint32_t a = y * grid + x + 1, b = a + 1, c = a + grid + 1, d = a + grid;
				std::fprintf(f, "f %u/%u/%u %u/%u/%u %u/%u/%u %u/%u/%u\n", a, a, a, b, b, b, c, c, c, d, d, d);
			}
		std::fclose(f);
	}

	// Both files are filled in one pass from the same record, so they hold the same triangles in
	// the same order; the text form rounds to six decimals.
	void writeStl() const
	{
		FILE* bin = std::fopen(stl_binary.c_str(), "wb");
		FILE* text = std::fopen(stl_ascii.c_str(), "wb");
		// The rest of the 80 bytes is zero. The text must not begin with "solid", by which readers
		// recognise ASCII STL.
		const char header[80] = "binary grid";
		std::fwrite(header, 1, 80, bin);
		// The count precedes the triangles, so it is computed in advance: 2 * 707 * 707 = 999,698.
		// It must match what the loops below write.
		const uint32_t n = 2 * (grid - 1) * (grid - 1);
		std::fwrite(&n, 4, 1, bin);
		std::fprintf(text, "solid grid\n");
		auto corner = [](uint32_t x, uint32_t y, float* out)
		{
			out[0] = (float)x * 0.18f;
			out[1] = (float)y * 0.18f;
			out[2] = height(x, y);
		};
		for(uint32_t y = 0; y + 1 < grid; ++y)
			for(uint32_t x = 0; x + 1 < grid; ++x)
				for(int t = 0; t < 2; ++t)
				{
					// Three floats of normal, then three corners of three floats each. The normal
					// is simply straight up, whatever the slope.
					float rec[12] = {0, 0, 1};
					corner(x, y, rec + 3);
					// Both triangles start at (x, y) and share the diagonal to (x + 1, y + 1);
					// both run counter-clockwise seen from above.
					if(t == 0)
					{
						corner(x + 1, y, rec + 6);
						corner(x + 1, y + 1, rec + 9);
					}
					else
					{
						corner(x + 1, y + 1, rec + 6);
						corner(x, y + 1, rec + 9);
					}
					const uint16_t attr = 0;
					// 48 bytes of floats and 2 of attribute make the format's 50-byte record. They
					// are written separately because a struct of both would be padded to 52. The
					// whole file is 84 + 50 * 999,698 = 49,984,984 bytes.
					std::fwrite(rec, 4, 12, bin);
					std::fwrite(&attr, 2, 1, bin);
					std::fprintf(text, "facet normal 0 0 1\n outer loop\n");
					for(int v = 0; v < 3; ++v)
						std::fprintf(text, "  vertex %.6f %.6f %.6f\n", rec[3 + 3 * v], rec[4 + 3 * v], rec[5 + 3 * v]);
					std::fprintf(text, " endloop\nendfacet\n");
				}
		std::fprintf(text, "endsolid grid\n");
		std::fclose(bin);
		std::fclose(text);
	}

	std::string dir, obj, stl_binary, stl_ascii;
};

// Written on first use, so whichever benchmark comes first does the writing, and removed when the
// process exits.
const Files& files()
{
	static Files f;
	return f;
}

void setCounters(benchmark::State& state, const std::string& path, uint64_t triangles)
{
	state.counters["file_MB"] = (double)std::filesystem::file_size(path) / 1e6;
	state.counters["triangles"] = (double)triangles;
}

void BM_Obj(benchmark::State& state)
{
	const std::string& path = files().obj;
	uint64_t triangles = 0;
	for(auto _ : state)
	{
		// A new mesh per iteration, so the loader never finds memory left from the last round;
		// freeing both meshes is part of the measured time.
		RefCountedPtr<Zarnet::Mesh> mesh = new Zarnet::Mesh();
		MTLMaterials mtl;
		loadObjFile(path, *mesh, 1.0f, false, mtl);
		RefCountedPtr<BatchedMesh> batched = buildBatchedMeshFromZarnetMesh(*mesh);
		// The file has quads; the converted mesh has triangles, two for each quad.
		triangles = batched->numIndices() / 3;
		benchmark::DoNotOptimize(batched->vertex_data.data());
	}
	setCounters(state, path, triangles);
}

void stlBenchmark(benchmark::State& state, const std::string& path)
{
	uint64_t triangles = 0;
	for(auto _ : state)
	{
		RefCountedPtr<Zarnet::Mesh> mesh = new Zarnet::Mesh();
		loadStlFile(path, *mesh, 1.0f);
		RefCountedPtr<BatchedMesh> batched = buildBatchedMeshFromZarnetMesh(*mesh);
		triangles = batched->numIndices() / 3;
		benchmark::DoNotOptimize(batched->vertex_data.data());
	}
	setCounters(state, path, triangles);
}

// The loaders alone, without the conversion.
void BM_ObjLoadOnly(benchmark::State& state)
{
	const std::string& path = files().obj;
	for(auto _ : state)
	{
		RefCountedPtr<Zarnet::Mesh> mesh = new Zarnet::Mesh();
		MTLMaterials mtl;
		loadObjFile(path, *mesh, 1.0f, false, mtl);
		// The grid's OBJ faces have four corners, so the result to keep alive is the quad list;
		// for STL it is the triangle list.
		benchmark::DoNotOptimize(mesh->quads.data());
	}
}

void stlLoadOnly(benchmark::State& state, const std::string& path)
{
	for(auto _ : state)
	{
		RefCountedPtr<Zarnet::Mesh> mesh = new Zarnet::Mesh();
		loadStlFile(path, *mesh, 1.0f);
		benchmark::DoNotOptimize(mesh->triangles.data());
	}
}

void BM_StlBinaryLoadOnly(benchmark::State& state)
{
	stlLoadOnly(state, files().stl_binary);
}

void BM_StlAsciiLoadOnly(benchmark::State& state)
{
	stlLoadOnly(state, files().stl_ascii);
}

void BM_StlBinary(benchmark::State& state)
{
	stlBenchmark(state, files().stl_binary);
}

void BM_StlAscii(benchmark::State& state)
{
	stlBenchmark(state, files().stl_ascii);
}

void assimpBenchmark(benchmark::State& state, const std::string& path)
{
	uint64_t triangles = 0;
	for(auto _ : state)
	{
		const aiScene* scene = aiImportFile(path.c_str(), 0);
		if(scene == nullptr)
		{
			// SkipWithError() marks the run as failed, after which leaving the loop early is
			// allowed; no counters are set.
			state.SkipWithError(aiGetErrorString());
			return;
		}
		triangles = 0;
		// Without post-processing quads stay quads, and a polygon of n corners makes n - 2
		// triangles: 499,849 quads give 999,698, the same as an STL file's single triangles.
		for(unsigned m = 0; m < scene->mNumMeshes; ++m)
			for(unsigned f = 0; f < scene->mMeshes[m]->mNumFaces; ++f)
				triangles += scene->mMeshes[m]->mFaces[f].mNumIndices - 2;
		// Freed inside the loop, as our meshes are, so both sides pay for releasing their memory.
		aiReleaseImport(scene);
	}
	setCounters(state, path, triangles);
}

void BM_AssimpObj(benchmark::State& state)
{
	assimpBenchmark(state, files().obj);
}

void BM_AssimpStlBinary(benchmark::State& state)
{
	assimpBenchmark(state, files().stl_binary);
}

void BM_AssimpStlAscii(benchmark::State& state)
{
	assimpBenchmark(state, files().stl_ascii);
}

} // namespace

// Wall time decides, so work that a loader or the conversion might hand to other threads would
// count too.
BENCHMARK(BM_Obj)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AssimpObj)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ObjLoadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StlBinaryLoadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StlAsciiLoadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StlBinary)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AssimpStlBinary)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StlAscii)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AssimpStlAscii)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
