// Many clients in one world through the real client listener, workers and main loop (TLS on
// loopback, all in this process): each creates an avatar and sends AvatarTransformUpdate at 10 Hz
// for 30 s, reading everything it receives. Reported: the main-loop pass time (the pass alone,
// the 100 ms sleep excluded: mean, 99th percentile, maximum) over the passes of the sending span;
// the bytes the server sent per second while the clients sent, overall and per client, beside what one pass should send
// each client (clients x 56 B, one AvatarTransformUpdate frame per avatar); the server's
// processor use (the process's, less the client threads' own). Goal: the 99th-percentile pass
// under 20 ms with 500 clients.
//   bench_avatar_load [--benchmark_filter=...]   (arguments: clients, seconds)
#include "networking/tests/NetworkingTestSupport.h"
#include "server/tests/support/AvatarLoadDriver.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <numeric>
#include <sys/resource.h>

namespace
{

double processCPUSeconds()
{
	rusage u{};
	getrusage(RUSAGE_SELF, &u);
	return (double)u.ru_utime.tv_sec + (double)u.ru_stime.tv_sec +
	       ((double)u.ru_utime.tv_usec + (double)u.ru_stime.tv_usec) * 1e-6;
}

long maxResidentKiB()
{
	rusage u{};
	getrusage(RUSAGE_SELF, &u);
	return u.ru_maxrss;
}

void BM_AvatarLoad(benchmark::State& state)
{
	const size_t clients = (size_t)state.range(0);
	const double seconds = (double)state.range(1);
	for(auto _ : state)
	{
		AvatarLoad::ServerUnderLoad server;
		AvatarLoad::Options options;
		options.port = server.port();
		options.ca_path = NetTest::getTestCertificates().ca_cert;
		options.clients = clients;
		options.send_seconds = seconds;
		const double cpu0 = processCPUSeconds();
		const auto wall0 = std::chrono::steady_clock::now();
		const AvatarLoad::Report report = AvatarLoad::run(options);
		const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
		const double cpu = processCPUSeconds() - cpu0;
		state.SetIterationTime(report.sending_wall_seconds);

		std::vector<double> passes = server.passSeconds(report.sending_start_ns, report.sending_end_ns);
		std::sort(passes.begin(), passes.end());
		const double mean =
		    passes.empty() ? 0 : std::accumulate(passes.begin(), passes.end(), 0.0) / (double)passes.size();
		const double p99 =
		    passes.empty() ? 0
		                   : passes[std::min(passes.size() - 1, (size_t)std::ceil(0.99 * (double)passes.size()) - 1)];
		uint64_t bytes = 0, bytes_while_sending = 0, failed = 0, out_of_order = 0, not_ended = 0;
		double client_cpu = 0;
		for(const auto& c : report.clients)
		{
			bytes += c.bytes_received;
			bytes_while_sending += c.bytes_received_while_sending;
			client_cpu += c.cpu_seconds;
			failed += !c.error.empty();
			out_of_order += c.senders_out_of_order;
			not_ended += (clients - 1) - c.senders_ended_at_last_position;
			if(!c.error.empty()) std::cerr << "client failed: " << c.error << "\n";
		}
		state.counters["passes"] = (double)passes.size();
		state.counters["pass_mean_ms"] = mean * 1e3;
		state.counters["pass_p99_ms"] = p99 * 1e3;
		state.counters["pass_max_ms"] = passes.empty() ? 0 : passes.back() * 1e3;
		state.counters["sent_MB_per_s"] = (double)bytes_while_sending / report.sending_wall_seconds / 1e6;
		state.counters["sent_kB_per_s_per_client"] =
		    (double)bytes_while_sending / report.sending_wall_seconds / 1e3 / (double)clients;
		state.counters["expected_B_per_client_per_pass"] = (double)clients * 56;
		state.counters["B_per_client_per_pass"] =
		    passes.empty() ? 0 : (double)bytes_while_sending / (double)clients / (double)passes.size();
		state.counters["server_cpu_cores"] = (cpu - client_cpu) / wall;
		state.counters["client_cpu_cores"] = client_cpu / wall;
		state.counters["received_MB_total"] = (double)bytes / 1e6;
		state.counters["max_rss_MiB"] = (double)maxResidentKiB() / 1024;
		state.counters["failed_clients"] = (double)failed;
		state.counters["out_of_order_senders"] = (double)out_of_order;
		state.counters["last_positions_missed"] = (double)not_ended;
	}
}
BENCHMARK(BM_AvatarLoad)->Args({500, 30})->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_AvatarLoad)->Args({100, 10})->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
