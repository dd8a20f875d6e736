// Map coordinates (two decimals, trimmed) written as text: the double-conversion fixed form
// trimmed afterwards, as the map used to write them, beside StringUtils::appendDoubleTrimmed.
#include "foundation/StringUtils.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace
{

// 4096 corners in metres within 2 km of the origin, scaled to map units as the map does.
std::vector<double> coordinates()
{
	std::mt19937_64 rng(7);
	std::uniform_real_distribution<double> metres(-2000.0, 2000.0);
	std::vector<double> v(4096);
	for(double& x : v)
		x = metres(rng) * 0.05;
	return v;
}

void BM_FixedThenTrimmed(benchmark::State& state)
{
	const std::vector<double> xs = coordinates();
	std::string out;
	for(auto _ : state)
	{
		out.clear();
		for(const double x : xs)
		{
			std::string s = StringUtils::formatDoubleFixed(x, 2);
			if(s.find('.') != std::string::npos)
				while(!s.empty() && s.back() == '0')
					s.pop_back();
			if(!s.empty() && s.back() == '.') s.pop_back();
			out += s;
		}
		benchmark::DoNotOptimize(out.data());
	}
	state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)xs.size());
}
BENCHMARK(BM_FixedThenTrimmed);

void BM_AppendDoubleTrimmed(benchmark::State& state)
{
	const std::vector<double> xs = coordinates();
	std::string out;
	for(auto _ : state)
	{
		out.clear();
		for(const double x : xs)
			StringUtils::appendDoubleTrimmed(out, x, 2);
		benchmark::DoNotOptimize(out.data());
	}
	state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)xs.size());
}
BENCHMARK(BM_AppendDoubleTrimmed);

} // namespace

BENCHMARK_MAIN();
