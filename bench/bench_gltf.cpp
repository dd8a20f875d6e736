// Loading a glTF of 980,000 triangles (a 701 x 701 grid with normals and UVs, written by assimp's
// own glTF 2 exporter into a temporary folder) with loadGltfFile, beside assimp's importer without
// post-processing on the same file. Counters: triangles, and buffer_B, the size of the .bin file.
#include "foundation/PlatformUtils.h"
#include "graphics/mesh/GLTFLoader.h"

#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{

// 701 x 701 is 491,401 vertices, more than 65,536, so the exported indices don't fit in 16 bits.
constexpr unsigned grid = 701; // 2 x 700 x 700 = 980,000 triangles

// Set by modelPath and read by removeDir and bufferBytes. It is constructed before removeDir is
// registered with atexit, so it is still alive when the handler runs.
std::string dir_path;

// Runs at exit. The error_code overload reports a failure through ec instead of throwing, so a
// folder that can't be deleted is left behind without ending the process abnormally.
void removeDir()
{
	std::error_code ec;
	std::filesystem::remove_all(dir_path, ec);
}

// The model's path, exported on first use.
const std::string& modelPath()
{
	// Both benchmarks share this path, and the library may call a benchmark function several times
	// to settle the iteration count; the early return keeps the export to one per process.
	static std::string path;
	if(!path.empty()) return path;
	// mkdtemp needs a writable template ending in XXXXXX and replaces those letters in place, so
	// templ holds the real folder name afterwards.
	std::string templ = PlatformUtils::tempFolderPath() + "/bench_gltf_XXXXXX";
	if(!mkdtemp(templ.data()))
	{
		std::perror("mkdtemp");
		std::abort();
	}
	dir_path = templ;
	std::atexit(removeDir);

	aiScene scene; // its destructor frees everything attached below
	// The arrays below come from new and new[], because the scene's destructor releases them with
	// the matching deletes.
	scene.mRootNode = new aiNode();
	scene.mRootNode->mNumMeshes = 1;
	scene.mRootNode->mMeshes = new unsigned[1]{0};
	scene.mNumMaterials = 1;
	scene.mMaterials = new aiMaterial* [1] { new aiMaterial() };
	scene.mNumMeshes = 1;
	aiMesh* mesh = new aiMesh();
	scene.mMeshes = new aiMesh* [1] { mesh };
	const unsigned nv = grid * grid;
	mesh->mNumVertices = nv;
	mesh->mVertices = new aiVector3D[nv];
	mesh->mNormals = new aiVector3D[nv];
	mesh->mTextureCoords[0] = new aiVector3D[nv];
	mesh->mNumUVComponents[0] = 2;
	for(unsigned y = 0; y < grid; ++y)
		for(unsigned x = 0; x < grid; ++x)
		{
			const unsigned i = y * grid + x;
			const float fx = (float)x * 0.1f, fy = (float)y * 0.1f;
			mesh->mVertices[i] = aiVector3D(fx, std::sin(fx) * std::cos(fy), fy);
			mesh->mNormals[i] = aiVector3D(0, 1, 0);
			// Dividing by 701 rather than 700 keeps the coordinates below 1: the last column gets
			// 700/701.
			mesh->mTextureCoords[0][i] = aiVector3D((float)x / grid, (float)y / grid, 0);
		}
	const unsigned nf = 2 * (grid - 1) * (grid - 1);
	mesh->mNumFaces = nf;
	mesh->mFaces = new aiFace[nf];
	// The scene is built by hand, so nothing works this mask out from the faces; it has to be set
	// for the exporter.
	mesh->mPrimitiveTypes = aiPrimitiveType_TRIANGLE;
	unsigned f = 0;
	for(unsigned y = 0; y + 1 < grid; ++y)
		for(unsigned x = 0; x + 1 < grid; ++x)
		{
			// Corners of one grid cell. For x = 0, y = 0 they are 0, 1, 701 and 702, giving
			// triangles (0, 701, 1) and (1, 701, 702). Both wind so that they face +y, the side
			// the normals point to.
			const unsigned a = y * grid + x, b = a + 1, c = a + grid, d = c + 1;
			const unsigned tris[2][3] = {{a, c, b}, {b, c, d}};
			for(const auto& t : tris)
			{
				aiFace& face = mesh->mFaces[f++];
				face.mNumIndices = 3;
				face.mIndices = new unsigned[3]{t[0], t[1], t[2]};
			}
		}
	path = dir_path + "/grid.gltf";
	Assimp::Exporter exporter;
	if(exporter.Export(&scene, "gltf2", path) != aiReturn_SUCCESS)
	{
		std::fprintf(stderr, "assimp export failed: %s\n", exporter.GetErrorString());
		std::abort();
	}
	return path;
}

// Needs modelPath to have run, since dir_path is empty before that.
uint64_t bufferBytes()
{
	uint64_t total = 0;
	for(const auto& e : std::filesystem::directory_iterator(dir_path))
		if(e.path().extension() == ".bin") total += e.file_size();
	return total;
}

void BM_loadGltfFile(benchmark::State& state)
{
	// Fetched before the loop, so the export isn't timed.
	const std::string& path = modelPath();
	uint64_t triangles = 0;
	for(auto _ : state)
	{
		std::vector<LoadedGLTFMaterial> materials;
		RefCountedPtr<BatchedMesh> mesh = loadGltfFile(path, materials);
		triangles = mesh->numIndices() / 3;
		benchmark::DoNotOptimize(mesh.ptr());
	}
	state.counters["triangles"] = (double)triangles;
	state.counters["buffer_B"] = (double)bufferBytes();
}

void BM_assimpImport(benchmark::State& state)
{
	const std::string& path = modelPath();
	uint64_t triangles = 0;
	for(auto _ : state)
	{
		// The importer owns the scene and frees it in its destructor, so a new one per iteration
		// puts the release into the measured time too.
		Assimp::Importer importer;
		const aiScene* scene = importer.ReadFile(path, 0);
		if(!scene)
		{
			state.SkipWithError(importer.GetErrorString());
			return;
		}
		// Reset per iteration, so the counter shows the triangles of one import and not their sum
		// over the run.
		triangles = 0;
		for(unsigned m = 0; m < scene->mNumMeshes; ++m)
			triangles += scene->mMeshes[m]->mNumFaces;
		benchmark::DoNotOptimize(scene);
	}
	state.counters["triangles"] = (double)triangles;
}

} // namespace

// Wall-clock time makes waits and work on other threads count, which the main thread's CPU time
// would leave out.
BENCHMARK(BM_loadGltfFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_assimpImport)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
