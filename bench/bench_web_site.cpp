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

class SiteSharedHandler : public web::SharedRequestHandler
{
public:
	SiteSharedHandler(WebDataStore* store_, WorldStateStore* world_state_) : store(store_), world_state(world_state_) {}
	RefCountedPtr<web::RequestHandler> createRequestHandler() override
	{
		RefCountedPtr<WebServerRequestHandler> h = new WebServerRequestHandler();
		h->data_store = store;
		h->world_state = world_state;
		return h;
	}

private:
	WebDataStore* store;
	WorldStateStore* world_state;
};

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
		// Block the stop signals in every thread; the main thread takes them with sigwait.
		sigset_t stop_signals;
		sigemptyset(&stop_signals);
		sigaddset(&stop_signals, SIGINT);
		sigaddset(&stop_signals, SIGTERM);
		pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

		Networking::init();
		TLSSocket::initTLS();

		tls_config* config = tls_config_new();
		if(!config || tls_config_set_cert_file(config, argv[3]) != 0 || tls_config_set_key_file(config, argv[4]) != 0)
			throw quelm::Exception("could not load the certificate or key");

		const std::string dir = argv[5];
		WebDataStoreRef store = new WebDataStore();
		store->fragments_dir = dir + "/webserver_fragments";
		store->public_files_dir = dir + "/webserver_public_files";
		store->webclient_dir = dir + "/webclient";
		store->loadAndCompressFiles();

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

		RefCountedPtr<web::SharedRequestHandler> handler(new SiteSharedHandler(store.ptr(), world_state.ptr()));
		RefCountedPtr<web::WebListenerThread> plain(new web::WebListenerThread(std::stoi(argv[1]), handler, nullptr));
		RefCountedPtr<web::WebListenerThread> secure(new web::WebListenerThread(std::stoi(argv[2]), handler, config));
		{
			ThreadSet threads;
			threads.addAndLaunch(plain);
			threads.addAndLaunch(secure);
			const int plain_port = plain->getBoundPort(30.0);
			const int tls_port = secure->getBoundPort(30.0);
			if(plain_port < 0 || tls_port < 0) throw quelm::Exception("could not bind the ports");
			conPrint("ready " + std::to_string(plain_port) + " " + std::to_string(tls_port));

			int sig = 0;
			sigwait(&stop_signals, &sig);
			threads.stopAllAndWait();
		}
		plain.release();
		secure.release();
		tls_config_free(config);
		Networking::destroy();
		return 0;
	}
	catch(quelm::Exception& e)
	{
		printLineToStdErr("bench_web_site: " + e.what());
		return 1;
	}
}
