// Parsing a 10 MB JSON document with JSONParser and, for comparison, RapidJSON's DOM.
#include "foundation/JSONParser.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <string>

namespace
{

// A deterministic document of about 10 MB shaped like the replies and model files the server
// reads: an array of objects with numbers, strings (some with escapes), booleans, nulls and
// small nested arrays.
const std::string& document()
{
	static const std::string doc = []
	{
		std::string s;
		s.reserve(10'600'000);
		s += "[";
		uint64_t state = 12345;
		auto next = [&state]
		{
			state = state * 6364136223846793005ull + 1442695040888963407ull;
			return (uint32_t)(state >> 33);
		};
		for(int i = 0; s.size() < 10'000'000; ++i)
		{
			if(i > 0) s += ",\n";
			s += "{\"id\": " + std::to_string(i) + ", \"name\": \"object_" + std::to_string(next() % 100000) +
			     "\", \"pos\": [" + std::to_string((int)(next() % 20000) - 10000) + "." +
			     std::to_string(next() % 1000) + ", " + std::to_string(next() % 1000) + ".25, -" +
			     std::to_string(next() % 100) + ".5e-1], \"visible\": " + ((next() & 1) ? "true" : "false") +
			     ", \"owner\": null, \"text\": \"line one\\nline \\\"two\\\" caf\\u00e9\", \"tags\": [\"a\", \"bb\", "
			     "\"ccc\"], \"nested\": {\"depth\": 2, \"values\": [1, 2, 3, 4, 5, 6, 7, 8]}}";
		}
		s += "]";
		return s;
	}();
	return doc;
}

void BM_JSONParser(benchmark::State& state)
{
	const std::string& doc = document();
	for(auto _ : state)
	{
		JSONParser parser;
		const uint32_t root = parser.parseBuffer(doc.data(), (uint32_t)doc.size());
		benchmark::DoNotOptimize(root);
		benchmark::DoNotOptimize(parser.nodes.data());
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}

void BM_RapidJSONDOM(benchmark::State& state)
{
	const std::string& doc = document();
	for(auto _ : state)
	{
		rapidjson::Document d;
		d.Parse(doc.data(), doc.size());
		if(d.HasParseError()) state.SkipWithError("RapidJSON parse error");
		benchmark::DoNotOptimize(d.IsArray());
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}

} // namespace

BENCHMARK(BM_JSONParser)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJSONDOM)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
