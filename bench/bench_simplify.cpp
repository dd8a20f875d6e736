// Simplifying one 1 M-triangle batch with MeshSimplification::simplify beside the bare
// meshoptimizer call on the mesh's own buffers, for both simplifiers. The bare edge-collapse call
// converts the same absolute error with meshopt_simplifyScale; each bare call allocates its
// destination as a caller must. Counter: indices_out, the index count of the result.
#include "bench/GridIndices.h"
#include "graphics/mesh/MeshSimplification.h"

#include <benchmark/benchmark.h>
#include <meshoptimizer.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace
{

constexpr uint32_t grid = 708; // 708 x 708 vertices: 2 x 707 x 707 = 999,698 triangles
constexpr uint64_t vs = 24;    // position, packed normal, material index, padding word
constexpr float ratio = 10;
constexpr float abs_error = 0.05f; // in mesh units, on bumps of amplitude 3
constexpr float sloppy_error = 0.02f;

RefCountedPtr<BatchedMesh> makeMesh()
{
	RefCountedPtr<BatchedMesh> mesh = new BatchedMesh();
	mesh->vert_attributes = {{BatchedMesh::VertAttribute_Position, BatchedMesh::ComponentType_Float, 0},
	                         {BatchedMesh::VertAttribute_Normal, BatchedMesh::ComponentType_PackedNormal, 12},
	                         {BatchedMesh::VertAttribute_MatIndex, BatchedMesh::ComponentType_UInt32, 16},
	                         {BatchedMesh::VertAttribute_MatIndex, BatchedMesh::ComponentType_UInt32, 20}};
	mesh->vertex_data.resize((uint64_t)grid * grid * vs);
	std::memset(mesh->vertex_data.data(), 0, mesh->vertex_data.size());
	for(uint32_t y = 0; y < grid; ++y)
		for(uint32_t x = 0; x < grid; ++x)
		{
			uint8_t* v = mesh->vertex_data.data() + ((uint64_t)y * grid + x) * vs;
			const float fx = (float)x * 0.18f, fy = (float)y * 0.18f;
			const float p[3] = {fx, fy, 3.f * std::sin(fx * 0.3f) * std::cos(fy * 0.2f)};
			std::memcpy(v, p, 12);
			const uint32_t mat = (x / 100 + y / 100) % 7;
			std::memcpy(v + 16, &mat, 4);
		}
	const std::vector<uint32_t> indices = gridTriangleIndices(grid);
	mesh->assignIndexData(indices, (uint64_t)grid * grid);
	mesh->batches = {{0, (uint32_t)indices.size(), 0}};
	mesh->aabb_os = AABBox(Vec4f(0, 0, -3, 1), Vec4f(127.3f, 127.3f, 3, 1));
	return mesh;
}

const BatchedMesh& theMesh()
{
	static RefCountedPtr<BatchedMesh> mesh = makeMesh();
	return *mesh;
}

void BM_Simplify(benchmark::State& state)
{
	const bool sloppy = state.range(0) != 0;
	size_t out = 0;
	for(auto _ : state)
	{
		RefCountedPtr<BatchedMesh> result =
		    MeshSimplification::simplify(theMesh(), ratio, sloppy ? sloppy_error : abs_error, sloppy);
		out = result->numIndices();
		benchmark::DoNotOptimize(result.ptr());
	}
	state.counters["indices_out"] = (double)out;
	state.SetLabel(sloppy ? "sloppy" : "edge collapse");
}

void BM_BareMeshopt(benchmark::State& state)
{
	const bool sloppy = state.range(0) != 0;
	const BatchedMesh& mesh = theMesh();
	const uint32_t* indices = reinterpret_cast<const uint32_t*>(mesh.index_data.data());
	const size_t n = mesh.numIndices(), nv = mesh.numVerts();
	const float* positions = reinterpret_cast<const float*>(mesh.vertex_data.data());
	const size_t target = (size_t)((float)n / ratio);
	size_t out = 0;
	for(auto _ : state)
	{
		std::vector<uint32_t> dest(n);
		if(sloppy)
			out = meshopt_simplifySloppy(dest.data(), indices, n, positions, nv, vs, target, sloppy_error, nullptr);
		else
		{
			const float scale = meshopt_simplifyScale(positions, nv, vs);
			out = meshopt_simplify(dest.data(), indices, n, positions, nv, vs, target, abs_error / scale, 0, nullptr);
		}
		benchmark::DoNotOptimize(dest.data());
	}
	state.counters["indices_out"] = (double)out;
	state.SetLabel(sloppy ? "sloppy" : "edge collapse");
}

} // namespace

BENCHMARK(BM_Simplify)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareMeshopt)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
