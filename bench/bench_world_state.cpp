// Loading a world-state database of 1,000,000 world objects, saving 100,000 dirty objects into it,
// and, for comparison with the load, reading the same file with `cat file > /dev/null`. All with a
// warm page cache: the file is read once before the timed runs.
#include "foundation/ConsoleOutput.h"
#include "world/WorldStateStore.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{
constexpr UID NUM_OBJECTS = 1'000'000;
constexpr UID NUM_DIRTY = 100'000;

struct BenchDatabase
{
	std::string dir;
	std::string path;
	uint64_t file_size = 0;

	BenchDatabase()
	{
		const char* tmp = std::getenv("TMPDIR");
		std::string templ = std::string((tmp && *tmp) ? tmp : "/tmp") + "/morlevant_bench_ws_XXXXXX";
		std::vector<char> buf(templ.begin(), templ.end());
		buf.push_back('\0');
		if(::mkdtemp(buf.data()) == nullptr) std::abort();
		dir = buf.data();
		path = dir + "/server_state.bin";

		// Objects shaped like placed models: a model URL, one material, some content text.
		RefCountedPtr<WorldStateStore> store = new WorldStateStore();
		store->resource_manager = new ResourceManager(dir + "/res");
		store->createNewDatabase(path);
		Lock lock(store->mutex);
		RefCountedPtr<PerWorldState> root = store->getRootWorldState();
		for(UID uid = 0; uid < NUM_OBJECTS; ++uid)
		{
			WorldObjectRef ob = new WorldObject();
			ob->uid = uid;
			ob->model_url = "model_" + std::to_string(uid % 5000) + "_glb_1234567890abcdef.bmesh";
			RefCountedPtr<WorldMaterial> mat = new WorldMaterial();
			mat->colour_texture_url = "texture_" + std::to_string(uid % 3000) + "_jpg_99887766.jpg";
			ob->materials.push_back(mat);
			ob->content = "object " + std::to_string(uid);
			ob->pos = Vec3d((double)(uid % 1000), (double)(uid / 1000), 1.0);
			ob->creator_id = (UserID)(uid % 100);
			setAABBOSAndDerivedValues(*ob, Vec3f(-1, -1, 0), Vec3f(1, 1, 2));
			root->objects[uid] = ob;
			root->addWorldObjectAsDBDirty(ob);
		}
		store->serialiseToDisk();
		file_size = std::filesystem::file_size(path);
	}
	~BenchDatabase()
	{
		std::error_code ec;
		std::filesystem::remove_all(dir, ec);
	}
};

BenchDatabase& benchDatabase()
{
	static BenchDatabase db;
	return db;
}

void warmCache(const std::string& path)
{
	const std::string cmd = "cat '" + path + "' > /dev/null";
	if(std::system(cmd.c_str()) != 0) std::abort();
}

void BM_LoadOneMillionObjects(benchmark::State& state)
{
	BenchDatabase& db = benchDatabase();
	warmCache(db.path);
	for(auto _ : state)
	{
		RefCountedPtr<WorldStateStore> store = new WorldStateStore();
		store->resource_manager = new ResourceManager(db.dir + "/res");
		store->readFromDisk(db.path);
		benchmark::DoNotOptimize(store->world_states.at("")->objects.size());
		state.PauseTiming(); // freeing a million objects is not part of the load
		store.release();
		state.ResumeTiming();
	}
	state.SetBytesProcessed((int64_t)(state.iterations() * db.file_size));
	state.counters["file_MB"] = (double)db.file_size / 1e6;
}
BENCHMARK(BM_LoadOneMillionObjects)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CatFileToDevNull(benchmark::State& state)
{
	BenchDatabase& db = benchDatabase();
	warmCache(db.path);
	const std::string cmd = "cat '" + db.path + "' > /dev/null";
	for(auto _ : state)
		if(std::system(cmd.c_str()) != 0) state.SkipWithError("cat failed");
	state.SetBytesProcessed((int64_t)(state.iterations() * db.file_size));
}
BENCHMARK(BM_CatFileToDevNull)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime(); // cat runs in a child: CPU time is not its time

// 100,000 of the million objects changed (same size, so the slots are rewritten in place) and
// saved, flush and fsync included.
void BM_SaveHundredThousandDirtyObjects(benchmark::State& state)
{
	BenchDatabase& db = benchDatabase();
	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	store->resource_manager = new ResourceManager(db.dir + "/res");
	store->readFromDisk(db.path);
	Lock lock(store->mutex);
	RefCountedPtr<PerWorldState> root = store->getRootWorldState();
	uint64_t round = 0;
	for(auto _ : state)
	{
		state.PauseTiming();
		++round;
		for(UID uid = 0; uid < NUM_OBJECTS; uid += NUM_OBJECTS / NUM_DIRTY)
		{
			WorldObjectRef& ob = root->objects.at((uid + round) % NUM_OBJECTS);
			ob->pos.z = (double)round;
			root->addWorldObjectAsDBDirty(ob);
		}
		state.ResumeTiming();
		store->serialiseToDisk();
	}
	state.counters["objects_per_save"] = (double)NUM_DIRTY;
	state.counters["file_MB_after"] = (double)std::filesystem::file_size(db.path) / 1e6;
}
BENCHMARK(BM_SaveHundredThousandDirtyObjects)->Unit(benchmark::kMillisecond)->Iterations(3);
} // namespace

BENCHMARK_MAIN();
