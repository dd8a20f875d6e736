// The ray mesh beside Embree (libembree-dev, the benchmark's reference only) on a bumpy sphere of
// 980,000 triangles: building the hierarchy on one core and on all cores, closest hits on one
// thread for hidden-triangle culling's 1024 x 1024 grid of parallel rays and for random rays from
// inside the sphere; and a whole cullHiddenTriangles call on 100,352 triangles on all runners.
#include "foundation/ConsoleOutput.h"
#include "foundation/PCG32.h"
#include "foundation/TaskManager.h"
#include "graphics/mesh/BatchedMesh.h"
#include "graphics/mesh/MeshCulling.h"
#include "graphics/mesh/RayMesh.h"
#include "graphics/mesh/ShouldCancelCallback.h"

#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace
{

// Generates a bumpy sphere and measures RayMesh and Embree on it, then the culling of hidden
// triangles on a smaller one. One Surface feeds both libraries: toBatchedMesh() packs it for
// RayMesh and EmbreeScene copies it into Embree's buffers, so the two work on identical triangles.
// The large sphere and its mesh are made once, on first use. The tracing benchmarks create their
// rays and build their hierarchy before the timed loop, and report the share of rays that hit,
// which should agree between the two sides.
struct Surface
{
	std::vector<float> positions; // x, y, z per vertex
	std::vector<uint32_t> indices;
};

// A latitude-longitude sphere of radius about 10 with bumps: n x n quads, 2 n^2 triangles.
Surface makeBumpySphere(uint32_t n)
{
	Surface s;
	const float pi = 3.14159265f;
	// Both loops include n, giving (n + 1)^2 vertices: the last column repeats the first one's
	// positions, so the quads need no wrap-around at the seam.
	for(uint32_t i = 0; i <= n; ++i)
		for(uint32_t j = 0; j <= n; ++j)
		{
			const float theta = pi * (float)i / (float)n, phi = 2 * pi * (float)j / (float)n;
			// The radius stays between 9.6 and 10.4; the box in toBatchedMesh() and the origins in
			// insideRays() rely on these limits.
			const float r = 10.f + 0.4f * std::sin(theta * 23) * std::cos(phi * 17);
			s.positions.insert(s.positions.end(), {r * std::sin(theta) * std::cos(phi),
			                                       r * std::sin(theta) * std::sin(phi), r * std::cos(theta)});
		}
	for(uint32_t i = 0; i < n; ++i)
		for(uint32_t j = 0; j < n; ++j)
		{
			// A row has n + 1 vertices. With n = 700 the first quad is a = 0, b = 1, c = 701, d =
			// 702, split along b-c, both halves counter-clockwise seen from outside. At the poles
			// two corners of a quad meet, so one of its triangles has next to no area.
			const uint32_t a = i * (n + 1) + j, b = a + 1, c = a + n + 1, d = c + 1;
			s.indices.insert(s.indices.end(), {a, c, b, b, c, d});
		}
	return s;
}

RefCountedPtr<BatchedMesh> toBatchedMesh(const Surface& s)
{
	RefCountedPtr<BatchedMesh> mesh = new BatchedMesh();
	// Position is the only attribute, three floats from offset 0, so a vertex is 12 bytes and the
	// positions can be copied in as one block.
	mesh->vert_attributes = {{BatchedMesh::VertAttribute_Position, BatchedMesh::ComponentType_Float, 0}};
	mesh->vertex_data.resize(s.positions.size() * 4);
	std::memcpy(mesh->vertex_data.data(), s.positions.data(), s.positions.size() * 4);
	mesh->assignIndexData(s.indices, s.positions.size() / 3);
	mesh->batches = {{0, (uint32_t)s.indices.size(), 0}};
	// A fixed box rather than a computed one: it must enclose the largest radius, 10.4. gridRays()
	// uses the same 10.5.
	mesh->aabb_os = AABBox(Vec4f(-10.5f, -10.5f, -10.5f, 1), Vec4f(10.5f, 10.5f, 10.5f, 1));
	return mesh;
}

const Surface& bigSurface()
{
	static const Surface s = makeBumpySphere(700); // 980,000 triangles
	return s;
}

const RefCountedPtr<BatchedMesh>& bigMesh()
{
	static const RefCountedPtr<BatchedMesh> m = toBatchedMesh(bigSurface());
	return m;
}

// Loads the triangles, then builds the hierarchy over them with the given task manager; the order
// can't be swapped.
std::unique_ptr<RayMesh> buildRayMesh(quelm::TaskManager& tm)
{
	auto rm = std::make_unique<RayMesh>("bench", false);
	rm->fromBatchedMesh(*bigMesh());
	const uint8_t options[2] = {0, 0};
	DummyShouldCancelCallback cancel;
	StandardPrintOutput out;
	rm->build(options, cancel, out, false, tm);
	return rm;
}

struct EmbreeScene
{
	// Fills the scene but leaves it uncommitted, so that the commit, which builds the hierarchy,
	// can be timed alone. Callers must call rtcCommitScene() before tracing. A null config means
	// Embree's defaults.
	explicit EmbreeScene(const char* config)
	{
		device = rtcNewDevice(config);
		scene = rtcNewScene(device);
		RTCGeometry geom = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
		const Surface& s = bigSurface();
		float* v = (float*)rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12,
		                                           s.positions.size() / 3);
		std::memcpy(v, s.positions.data(), s.positions.size() * 4);
		uint32_t* ix = (uint32_t*)rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12,
		                                                  s.indices.size() / 3);
		std::memcpy(ix, s.indices.data(), s.indices.size() * 4);
		// The geometry is committed once its buffers are filled. After attaching, the scene holds
		// its own reference, so ours can be released.
		rtcCommitGeometry(geom);
		rtcAttachGeometry(scene, geom);
		rtcReleaseGeometry(geom);
	}
	~EmbreeScene()
	{
		rtcReleaseScene(scene);
		rtcReleaseDevice(device);
	}
	RTCDevice device;
	RTCScene scene;
};

void BM_RayMeshBuild(benchmark::State& state)
{
	// Argument 0 gives a task manager without threads of its own, for the one-core figure;
	// argument 1 lets it choose the number.
	quelm::TaskManager tm(state.range(0) == 0 ? 0 : quelm::TaskManager::automatic_num_threads);
	for(auto _ : state)
	{
		// Each round builds a new RayMesh. Taking over the triangles happens before t0 and isn't
		// counted.
		RayMesh rm("bench", false);
		rm.fromBatchedMesh(*bigMesh());
		const uint8_t options[2] = {0, 0};
		DummyShouldCancelCallback cancel;
		StandardPrintOutput out;
		const auto t0 = std::chrono::steady_clock::now();
		rm.build(options, cancel, out, false, tm);
		state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
	}
	state.counters["triangles"] = (double)bigSurface().indices.size() / 3;
	state.counters["runners"] = (double)tm.getNumThreads();
}
BENCHMARK(BM_RayMeshBuild)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EmbreeCommitScene(benchmark::State& state)
{
	for(auto _ : state)
	{
		// A new scene per round, since committing an unchanged one again would have nothing to
		// build. Creating the device and copying the buffers stay outside the manual time.
		EmbreeScene e(state.range(0) == 0 ? "threads=1" : nullptr);
		const auto t0 = std::chrono::steady_clock::now();
		rtcCommitScene(e.scene);
		state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
	}
	state.counters["triangles"] = (double)bigSurface().indices.size() / 3;
}
BENCHMARK(BM_EmbreeCommitScene)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A zero component would give an infinite reciprocal, and infinity times zero is NaN in a box
// test. The largest float takes its place, positive for -0 as well; 0.5 simply gives 2.
float recipOf(float c)
{
	const float r = 1.f / c;
	return std::isinf(r) ? std::numeric_limits<float>::max() : r;
}

// The ray starts at distance 0 and reaches to 1e30, far beyond the sphere. The reciprocals must
// belong to d.
Ray makeRay(const Vec4f& o, const Vec4f& d)
{
	return Ray{o, d, Vec4f(recipOf(d.x), recipOf(d.y), recipOf(d.z), 0), 0, 1e30f};
}

// The culling's grid of one of its 32 directions, over the mesh's box.
std::vector<Ray> gridRays()
{
	const int j = 5;
	// The heights of the 32 directions go from 0.96875 down in steps of 1/16; for j = 5, z is
	// 0.65625 and r about 0.755, which makes d a unit vector.
	const float z = 0.96875f - 0.0625f * (float)j, r = std::sqrt(1 - z * z), phi = (float)j * 3.8832223f;
	const Vec4f d(r * std::cos(phi), r * std::sin(phi), z, 0);
	const auto norm = [](const Vec4f& v) { return v / std::sqrt(v.dot3(v)); };
	// A vector perpendicular to d, made from z and the larger of x and y so that its length can't
	// come near zero. With b it spans the plane of the grid.
	const Vec4f a = std::fabs(d.x) > std::fabs(d.y) ? norm(Vec4f(-d.z, 0, d.x, 0)) : norm(Vec4f(0, d.z, -d.y, 0));
	const Vec4f b = crossProduct(d, a);
	// The box is a cube centred on the origin: its projections span +-extent along a, b and d.
	const float e = 10.5f * (std::fabs(a.x) + std::fabs(a.y) + std::fabs(a.z)),
	            f = 10.5f * (std::fabs(b.x) + std::fabs(b.y) + std::fabs(b.z)),
	            g = 10.5f * (std::fabs(d.x) + std::fabs(d.y) + std::fabs(d.z));
	std::vector<Ray> rays;
	rays.reserve(1024 * 1024);
	for(int i = 0; i < 1024 * 1024; ++i)
	{
		const float col = (float)(i % 1024), row = (float)(i / 1024);
		// Columns 0 and 1023 lie exactly on the edges -e and +e, likewise the rows with f. The
		// origins sit 10 units in front of the box, so no ray starts inside the mesh.
		const Vec4f o = a * (-e + col / 1023 * 2 * e) + b * (-f + row / 1023 * 2 * f) + d * (-g - 10);
		// The sum of three directions has 0 as its fourth component; a point needs 1.
		rays.push_back(makeRay(Vec4f(o.x, o.y, o.z, 1), d));
	}
	return rays;
}

std::vector<Ray> insideRays()
{
	// A fixed seed, so both tracers get the same rays.
	PCG32 rng = PCG32::fromSeed(7, 11);
	std::vector<Ray> rays;
	for(int i = 0; i < 1024 * 1024; ++i)
	{
		// Origins lie within 5 of the centre on each axis, at most 8.66 away in a corner and thus
		// inside the smallest radius of 9.6: practically every ray should hit.
		const Vec4f o((rng.unitRandom() - 0.5f) * 10, (rng.unitRandom() - 0.5f) * 10, (rng.unitRandom() - 0.5f) * 10,
		              1);
		Vec4f d(rng.unitRandom() - 0.5f, rng.unitRandom() - 0.5f, rng.unitRandom() - 0.5f, 0);
		d = d / std::sqrt(d.dot3(d));
		rays.push_back(makeRay(o, d));
	}
	return rays;
}

void traceOurs(benchmark::State& state, const std::vector<Ray>& rays)
{
	// These threads only help to build the hierarchy; the tracing below runs on the calling
	// thread.
	quelm::TaskManager tm;
	const std::unique_ptr<RayMesh> rm = buildRayMesh(tm);
	int64_t hits = 0;
	for(auto _ : state)
		for(const Ray& r : rays)
		{
			HitInfo h;
			hits += rm->traceRay(r, h) > 0;
		}
	state.SetItemsProcessed(state.iterations() * (int64_t)rays.size());
	// The hits add up over the iterations, so they are divided by iterations times rays.
	state.counters["hit_fraction"] = (double)hits / (double)(state.iterations() * rays.size());
}

void traceEmbree(benchmark::State& state, const std::vector<Ray>& rays)
{
	EmbreeScene e("threads=1");
	rtcCommitScene(e.scene);
	RTCIntersectContext ctx;
	rtcInitIntersectContext(&ctx);
	int64_t hits = 0;
	for(auto _ : state)
		for(const Ray& r : rays)
		{
			// Filled anew for each ray: Embree writes the hit and the shortened tfar into the same
			// structure.
			RTCRayHit rh;
			rh.ray.org_x = r.origin.x;
			rh.ray.org_y = r.origin.y;
			rh.ray.org_z = r.origin.z;
			rh.ray.dir_x = r.dir.x;
			rh.ray.dir_y = r.dir.y;
			rh.ray.dir_z = r.dir.z;
			rh.ray.tnear = r.min_t;
			rh.ray.tfar = r.max_t;
			rh.ray.time = 0;
			rh.ray.mask = 0xFFFFFFFF;
			rh.ray.id = 0;
			rh.ray.flags = 0;
			// A miss leaves this field untouched, so it must be invalid beforehand for the test
			// after the call to tell a hit.
			rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
			rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
			rtcIntersect1(e.scene, &ctx, &rh);
			hits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
		}
	state.SetItemsProcessed(state.iterations() * (int64_t)rays.size());
	state.counters["hit_fraction"] = (double)hits / (double)(state.iterations() * rays.size());
}

void BM_TraceRayGrid(benchmark::State& state)
{
	traceOurs(state, gridRays());
}
void BM_EmbreeIntersect1Grid(benchmark::State& state)
{
	traceEmbree(state, gridRays());
}
void BM_TraceRayInside(benchmark::State& state)
{
	traceOurs(state, insideRays());
}
void BM_EmbreeIntersect1Inside(benchmark::State& state)
{
	traceEmbree(state, insideRays());
}
BENCHMARK(BM_TraceRayGrid)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmbreeIntersect1Grid)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TraceRayInside)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmbreeIntersect1Inside)->Unit(benchmark::kMillisecond);

void BM_CullHiddenTriangles(benchmark::State& state)
{
	const RefCountedPtr<BatchedMesh> mesh = toBatchedMesh(makeBumpySphere(224)); // 100,352 triangles
	quelm::TaskManager tm;
	uint64_t kept = 0;
	for(auto _ : state)
	{
		std::vector<uint32_t> map;
		kept = MeshSimplification::cullHiddenTriangles(mesh, map, tm)->numIndices() / 3;
	}
	state.counters["triangles"] = (double)mesh->numIndices() / 3;
	state.counters["kept"] = (double)kept;
	// The calling thread is counted along with the task manager's own.
	state.counters["threads"] = (double)tm.getNumThreads() + 1;
}
// Wall time, because the main thread's processor time would miss the work done on the other
// threads.
BENCHMARK(BM_CullHiddenTriangles)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
