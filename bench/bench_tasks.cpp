// Task manager costs: the per-task overhead of a group of empty tasks, and the speed-up of a
// parallel sum over a plain single-threaded loop.
#include "foundation/RefCountedPtr.h"
#include "foundation/Task.h"
#include "foundation/TaskManager.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace
{

class EmptyTask : public quelm::Task
{
public:
	void run(size_t) override {}
};

void BM_EmptyTaskGroup(benchmark::State& state)
{
	quelm::TaskManager manager;
	constexpr int num_tasks = 10000;
	RefCountedPtr<TaskGroup> group = new TaskGroup();
	for(int i = 0; i < num_tasks; ++i)
		group->tasks.push_back(new EmptyTask());

	for(auto _ : state)
		manager.executeTaskGroup(group); // Our reference keeps the group for the next round.

	state.SetItemsProcessed(state.iterations() * num_tasks);
	state.counters["runners"] = (double)manager.getNumThreads();
	state.counters["ns_per_task"] = benchmark::Counter((double)state.iterations() * num_tasks,
	                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EmptyTaskGroup)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr size_t num_floats = 100 * 1000 * 1000;

const std::vector<float>& sumData()
{
	static const std::vector<float> data = []
	{
		std::vector<float> d(num_floats);
		for(size_t i = 0; i < num_floats; ++i)
			d[i] = (float)(i % 1000) * 0.001f;
		return d;
	}();
	return data;
}

// The same plain loop for both variants, so the ratio shows what the threads give.
double sumRange(const float* data, size_t begin, size_t end)
{
	double sum = 0;
	for(size_t i = begin; i < end; ++i)
		sum += data[i];
	return sum;
}

void BM_SumSingleThreaded(benchmark::State& state)
{
	const std::vector<float>& data = sumData();
	for(auto _ : state)
		benchmark::DoNotOptimize(sumRange(data.data(), 0, data.size()));
	state.SetBytesProcessed(state.iterations() * (int64_t)(num_floats * sizeof(float)));
}
BENCHMARK(BM_SumSingleThreaded)->Unit(benchmark::kMillisecond)->UseRealTime();

class SumTask : public quelm::Task
{
public:
	SumTask(const float* data_, size_t begin_, size_t end_) : data(data_), begin(begin_), end(end_) {}
	void run(size_t) override { result = sumRange(data, begin, end); }
	const float* data;
	size_t begin, end;
	double result = 0;
};

void BM_SumTaskManager(benchmark::State& state)
{
	const std::vector<float>& data = sumData();
	quelm::TaskManager manager;
	// A few chunks per thread, so that a slow thread does not hold up the whole sum.
	const size_t num_chunks = (manager.getNumThreads() + 1) * 4;
	const size_t chunk = (num_floats + num_chunks - 1) / num_chunks;

	RefCountedPtr<TaskGroup> group = new TaskGroup();
	std::vector<RefCountedPtr<SumTask>> tasks;
	for(size_t b = 0; b < num_floats; b += chunk)
	{
		tasks.push_back(new SumTask(data.data(), b, std::min(num_floats, b + chunk)));
		group->tasks.push_back(tasks.back());
	}

	for(auto _ : state)
	{
		manager.executeTaskGroup(group);
		double total = 0;
		for(const RefCountedPtr<SumTask>& t : tasks)
			total += t->result;
		benchmark::DoNotOptimize(total);
	}
	state.SetBytesProcessed(state.iterations() * (int64_t)(num_floats * sizeof(float)));
	state.counters["runners"] = (double)manager.getNumThreads();
}
BENCHMARK(BM_SumTaskManager)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
