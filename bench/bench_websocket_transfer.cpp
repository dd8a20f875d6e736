// Memory of a resource upload and download over a WebSocket, the web client's transport: Debian's
// python3-websockets sends a file of the size given and fetches it back through a test-only
// upgrade responder that hands each socket to a worker, as the web server does. Reported: the
// largest growth of this process's anonymous resident memory (RssAnon; the download's mapped file
// counts as file memory, not here) over its level before each transfer, beside the file size.
// The worker writes the upload to disk as it comes and sends the file in flushed pieces of at
// most 1 MiB, so the growth should stay near a few MiB whatever the size. A release build: the
// sanitizers' quarantine would hide what is measured.
#include "foundation/FileUtils.h"
#include "networking/WebSocket.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "server/tests/support/WorldUpdatesTestServer.h"
#include "world/ResourceManager.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

namespace
{

long rssAnonKiB()
{
	std::ifstream f("/proc/self/status");
	std::string line;
	while(std::getline(f, line))
		if(line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
	return -1;
}

// The largest RssAnon growth, in KiB, while f runs (sampled every 2 ms).
template <class F> long peakGrowthKiBDuring(F f)
{
	const long before = rssAnonKiB();
	std::atomic<bool> done{false};
	std::atomic<long> peak{before};
	std::thread sampler(
	    [&]
	    {
		    for(int i = 0; i < 1000000 && !done; ++i)
		    {
			    const long now = rssAnonKiB();
			    if(now > peak) peak = now;
			    std::this_thread::sleep_for(std::chrono::milliseconds(2));
		    }
	    });
	try
	{
		f();
	}
	catch(...)
	{
		done = true;
		sampler.join();
		throw;
	}
	done = true;
	sampler.join();
	return peak - before;
}

void serveOneAndRun(WorldUpdatesTestServer& s, const RefCountedPtr<MySocket>& listener,
                    const std::vector<std::string>& args)
{
	auto served = std::async(std::launch::async,
	                         [&s, listener]
	                         {
		                         RefCountedPtr<MySocket> plain = listener->acceptConnection();
		                         if(!NetTest::answerWebSocketUpgrade(*plain)) return false;
		                         s.server.launchClientConnection(
		                             new WebSocket(RefCountedPtr<SocketInterface>(plain.ptr())), nullptr);
		                         return true;
	                         });
	std::vector<std::string> argv = {"/usr/bin/python3", std::string(MORLEVANT_SOURCE_DIR) +
	                                                         "/server/tests/data/resource_websocket_client.py"};
	argv.insert(argv.end(), args.begin(), args.end());
	std::string output;
	const int status = NetTest::runProgram(argv, 600, output);
	if(served.wait_for(std::chrono::seconds(60)) != std::future_status::ready) listener->shutdownAndClose();
	if(!served.get() || status != 0) throw std::runtime_error("transfer failed: " + output);
	// The worker ends after the client has gone.
	for(int i = 0; i < 60000 && s.workerCount() != 0; ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BM_WebSocketTransferMemory(benchmark::State& state)
{
	const size_t mib = (size_t)state.range(0);
	WorldUpdatesTestServer s;
	s.addUser(1, "alice", "alice password");
	int port = 0;
	RefCountedPtr<MySocket> listener = NetTest::makeListener(port);
	const std::string source = s.dir + "/source.glb";
	std::string out;
	// Made by another process, so that this one's memory does not hold the file.
	if(NetTest::runProgram(
	       {"/bin/sh", "-c", "head -c " + std::to_string(mib << 20) + " /dev/urandom > '" + source + "'"}, 600, out) !=
	   0)
		throw std::runtime_error("could not make the file: " + out);
	long up_kib = 0, down_kib = 0;
	for(auto _ : state)
	{
		up_kib = peakGrowthKiBDuring(
		    [&] {
			    serveOneAndRun(s, listener,
			                   {std::to_string(port), "upload", "alice", "alice password", "web.glb", source});
		    });
		down_kib = peakGrowthKiBDuring(
		    [&] {
			    serveOneAndRun(s, listener, {std::to_string(port), "download", "web.glb"});
		    });
	}
	state.counters["file_MiB"] = (double)mib;
	state.counters["upload_rss_anon_growth_MiB"] = (double)up_kib / 1024;
	state.counters["download_rss_anon_growth_MiB"] = (double)down_kib / 1024;
}
BENCHMARK(BM_WebSocketTransferMemory)->Arg(3)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
