// The area queries behind QueryObjects and QueryObjectsInAABB, on one world of 100,000 objects.
// - QueryObjects with 100,000 cells: the hashed cell lookup, then the same selection by the rule
//   itself (every object against every cell, 10^10 box tests, one iteration).
// - QueryObjectsInAABB over the same world: selection, sort by distance and encoding.
// Each benchmark's time is what the handler spends under the world-state mutex (selection and
// message encoding; the socket writes come after the mutex is released), except the one that
// times the cell lookup's selection alone.
#include "foundation/SocketBufferOutStream.h"
#include "server/ClientProtocol.h"
#include "server/ObjectQueries.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace
{

constexpr int NumObjects = 100000;
constexpr int NumCells = 100000;

// Objects spread over a 20 km square, 0 to 100 m high; the cells are a block around
// the centre: 50 x 50 x 40 cells over the middle 10 km square, holding about a quarter of them.
struct BenchWorld
{
	BenchWorld()
	{
		std::mt19937 rng(7);
		std::uniform_real_distribution<double> xy(-10000, 10000), z(0, 100);
		for(int i = 0; i < NumObjects; ++i)
		{
			WorldObjectRef ob = new WorldObject();
			ob->uid = (UID)i;
			ob->pos = Vec3d(xy(rng), xy(rng), z(rng));
			ob->model_url = "model_" + std::to_string(i) + ".bmesh";
			world.objects[ob->uid] = ob;
		}
		for(int x = -25; x < 25; ++x)
			for(int y = -25; y < 25; ++y)
				for(int zc = -20; zc < 20; ++zc)
					cells.emplace_back(x, y, zc);
	}
	PerWorldState world;
	std::vector<Vec3i> cells;
};

BenchWorld& benchWorld()
{
	static BenchWorld w;
	return w;
}

void encode(const std::vector<WorldObject*>& obs, benchmark::State& state)
{
	SocketBufferOutStream out(true);
	const std::vector<size_t> starts = appendObjectInitialSends(obs, Protocol::ServerProtocolVersion, out);
	benchmark::DoNotOptimize(starts.data());
	state.counters["objects"] = (double)obs.size();
	state.counters["bytes"] = (double)out.buf.size();
}

void BM_QueryObjectsCellLookup(benchmark::State& state)
{
	BenchWorld& w = benchWorld();
	for(auto _ : state)
	{
		std::vector<WorldObject*> obs = findObjectsInCells(w.world, w.cells);
		encode(obs, state);
	}
}
BENCHMARK(BM_QueryObjectsCellLookup)->Unit(benchmark::kMillisecond);

// The selection alone, without encoding the answer.
void BM_QueryObjectsCellLookupSelectionOnly(benchmark::State& state)
{
	BenchWorld& w = benchWorld();
	for(auto _ : state)
		benchmark::DoNotOptimize(findObjectsInCells(w.world, w.cells).data());
}
BENCHMARK(BM_QueryObjectsCellLookupSelectionOnly)->Unit(benchmark::kMillisecond);

void BM_QueryObjectsDirectRule(benchmark::State& state)
{
	BenchWorld& w = benchWorld();
	for(auto _ : state)
	{
		std::vector<WorldObject*> obs = findObjectsInCellsDirect(w.world, w.cells);
		encode(obs, state);
	}
}
BENCHMARK(BM_QueryObjectsDirectRule)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_QueryObjectsInAABB(benchmark::State& state)
{
	BenchWorld& w = benchWorld();
	for(auto _ : state)
	{
		std::vector<WorldObject*> obs =
		    findObjectsInAABBByDistance(w.world, Vec3f(-10000, -10000, 0), Vec3f(10000, 10000, 100), Vec3d(0, 0, 0));
		encode(obs, state);
	}
}
BENCHMARK(BM_QueryObjectsInAABB)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
