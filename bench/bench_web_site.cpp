// The web site's router for whole-process throughput runs (bench/web_site_throughput.sh): the
// real WebServerRequestHandler over a web data store loaded from a directory, on plain HTTP and
// TLS listeners.
//
//   bench_web_site <plain_port> <tls_port> <cert_file> <key_file> <web_data_dir> [session_key]
//
// web_data_dir holds webserver_fragments/, webserver_public_files/ and webclient/. With
// session_key, the user "bench" is logged in by the cookie "site-b=" + session_key, so pages
// render its log-in box. Prints
// "ready <plain_port> <tls_port>" once both listeners are bound, then serves until SIGINT or
// SIGTERM.
#include "bench/SiteBenchHandler.h"
#include "bench/WebBenchServer.h"
#include "foundation/ConsoleOutput.h"
#include "foundation/ThreadSet.h"
#include "networking/Networking.h"
#include "networking/TLSSocket.h"
#include "networking/web/WebListenerThread.h"
#include "website/WebDataStore.h"
#include "website/WebServerRequestHandler.h"
#include "world/WorldStateStore.h"

#include <tls.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace
{

} // namespace

int main(int argc, char** argv)
{
	if(argc != 6 && argc != 7)
	{
		std::fprintf(stderr, "usage: %s <plain_port> <tls_port> <cert_file> <key_file> <web_data_dir> [session_key]\n",
		             argv[0]);
		return 2;
	}
	try
	{
		const sigset_t stop_signals = web_bench::blockStopSignals();

		WebDataStoreRef store = loadBenchWebData(argv[5]);

		RefCountedPtr<WorldStateStore> world_state = new WorldStateStore();
		world_state->web_data_store = store;
		if(argc == 7)
		{
			UserRef user = new User();
			user->id = 1;
			user->name = "bench";
			world_state->user_id_to_users[1] = user;
			WebSessionRef session = new WebSession();
			session->id = WebSession::hashKey(argv[6]);
			session->user_id = 1;
			world_state->user_web_sessions[session->id] = session;
		}

		RefCountedPtr<web::SharedRequestHandler> handler = makeSiteBenchHandler(store.ptr(), world_state.ptr());
		web_bench::serveUntilStopSignal(stop_signals, handler, std::stoi(argv[1]), std::stoi(argv[2]), argv[3],
		                                argv[4]);
		return 0;
	}
	catch(quelm::Exception& e)
	{
		printLineToStdErr("bench_web_site: " + e.what());
		return 1;
	}
}
