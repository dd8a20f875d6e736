// The administrator's orders and users lists for whole-process throughput runs
// (bench/admin_pages_throughput.sh): the real WebServerRequestHandler over a web data store loaded
// from a directory and a world state of count users with one order each, the administrator logged
// in by the cookie "site-b=" + session_key.
//
//   bench_admin_pages_server <plain_port> <tls_port> <cert_file> <key_file> <web_data_dir> <count> <session_key>
//
// Prints "ready <plain_port> <tls_port>" once both listeners are bound, then serves until SIGINT
// or SIGTERM.
#include "bench/AdminBenchWorld.h"
#include "bench/SiteBenchHandler.h"
#include "bench/WebBenchServer.h"
#include "foundation/ConsoleOutput.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
	if(argc != 8)
	{
		std::fprintf(stderr,
		             "usage: %s <plain_port> <tls_port> <cert_file> <key_file> <web_data_dir> <count> <session_key>\n",
		             argv[0]);
		return 2;
	}
	try
	{
		const sigset_t stop_signals = web_bench::blockStopSignals();
		WebDataStoreRef store = loadBenchWebData(argv[5]);
		RefCountedPtr<WorldStateStore> world_state = new WorldStateStore();
		world_state->web_data_store = store;
		fillAdminBenchWorld(*world_state, std::stoul(argv[6]), argv[7]);
		RefCountedPtr<web::SharedRequestHandler> handler = makeSiteBenchHandler(store.ptr(), world_state.ptr());
		web_bench::serveUntilStopSignal(stop_signals, handler, std::stoi(argv[1]), std::stoi(argv[2]), argv[3],
		                                argv[4]);
		return 0;
	}
	catch(quelm::Exception& e)
	{
		printLineToStdErr("bench_admin_pages_server: " + e.what());
		return 1;
	}
}
