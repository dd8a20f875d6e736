// The administrator's orders and users lists over 1,000 and 10,000 records, rendered by the real
// page handlers into memory. Each list is built while the world-state mutex is held, so every
// other request, client worker and the main loop waits that long: a second thread
// tries the mutex without pause and reports the longest it was unavailable during each render
// ("hold_ms", the wait every other thread would have seen), beside the whole request ("Time").
#include "bench/AdminBenchWorld.h"
#include "foundation/BufferOutStream.h"
#include "foundation/FileUtils.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ReplyChannel.h"
#include "website/WebDataStore.h"
#include "website/admin/AdminListPages.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace
{

const std::string SESSION_KEY = "admin-bench-session-key";

using Clock = std::chrono::steady_clock;

// Tries the mutex about once a microsecond without ever waiting for it, and keeps the longest time
// between two successful tries since the last take(): how long the mutex was unavailable. Never
// blocking keeps it from taking the mutex back ahead of a waiting renderer.
class MutexProber
{
public:
	explicit MutexProber(Mutex& m) : mutex(m), thread([this] { run(); }) {}
	~MutexProber()
	{
		stop = true;
		thread.join();
	}
	// The longest gap, in seconds, since the previous call.
	double take()
	{
		reset = true;
		while(reset)
			std::this_thread::yield();
		return (double)longest_ns.exchange(0) * 1e-9;
	}

private:
	void run()
	{
		Clock::time_point last_free = Clock::now();
		int64_t longest = 0;
		while(!stop)
		{
			if(pthread_mutex_trylock(mutex.nativeHandle()) == 0)
			{
				pthread_mutex_unlock(mutex.nativeHandle());
				const Clock::time_point now = Clock::now();
				longest = std::max<int64_t>(
				    longest, std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_free).count());
				last_free = now;
				if(reset)
				{
					longest_ns = longest;
					longest = 0;
					reset = false;
				}
			}
			const Clock::time_point until = Clock::now() + std::chrono::microseconds(1);
			while(Clock::now() < until)
			{
			}
		}
	}

	Mutex& mutex;
	std::atomic<bool> stop{false}, reset{false};
	std::atomic<int64_t> longest_ns{0};
	std::thread thread;
};

void renderList(benchmark::State& state, RouteHandlerFunc page)
{
	const size_t count = (size_t)state.range(0);
	const std::string dir =
	    std::filesystem::temp_directory_path().string() + "/bench_admin_pages_" + std::to_string(::getpid());
	std::filesystem::create_directories(dir + "/f");
	FileUtils::writeEntireFile(dir + "/f/generic_page_config.xml", "<pages></pages>");
	WebDataStoreRef data = new WebDataStore();
	data->fragments_dir = dir + "/f";
	data->public_files_dir = dir + "/f";
	data->webclient_dir = dir + "/f";
	data->loadAndCompressFiles();
	RefCountedPtr<WorldStateStore> world_state = new WorldStateStore();
	world_state->web_data_store = data;
	fillAdminBenchWorld(*world_state, count, SESSION_KEY);

	web::ParsedRequest request;
	request.verb = "GET";
	request.cookies.push_back({"site-b", web::UntrustedString(SESSION_KEY)});
	const RouteContext context{world_state.ptr(), data.ptr(), false};

	double hold_s = 0, longest_hold_s = 0;
	size_t bytes = 0;
	{
		MutexProber prober(world_state->mutex);
		for(auto _ : state)
		{
			BufferOutStream out;
			web::ReplyChannel reply(&out);
			prober.take();
			page(context, request, reply);
			const double h = prober.take();
			hold_s += h;
			longest_hold_s = std::max(longest_hold_s, h);
			bytes = out.buf.size();
			benchmark::DoNotOptimize(out.buf.data());
		}
	}
	state.counters["hold_ms"] = benchmark::Counter(hold_s * 1000, benchmark::Counter::kAvgIterations);
	state.counters["longest_hold_ms"] = longest_hold_s * 1000;
	state.counters["reply_bytes"] = (double)bytes;
	std::filesystem::remove_all(dir);
}

void BM_AdminOrdersPage(benchmark::State& state)
{
	renderList(state, AdminPages::renderAdminOrdersPage);
}
void BM_AdminUsersPage(benchmark::State& state)
{
	renderList(state, AdminPages::renderAdminUsersPage);
}

} // namespace

BENCHMARK(BM_AdminOrdersPage)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AdminUsersPage)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
