// A web server for whole-process throughput runs (bench/web_throughput.sh): every GET or POST is
// answered with the same 1 KiB text body, over plain HTTP and over TLS.
//
//   bench_web_server <plain_port> <tls_port> <cert_file> <key_file>
//
// Prints "ready <plain_port> <tls_port>" once both listeners are bound, then serves until
// SIGINT or SIGTERM.
#include "foundation/ConsoleOutput.h"
#include "foundation/ThreadSet.h"
#include "networking/Networking.h"
#include "networking/TLSSocket.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ResponseWriters.h"
#include "networking/web/WebListenerThread.h"

#include <tls.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace
{

class FixedBodyHandler : public web::RequestHandler
{
public:
	explicit FixedBodyHandler(const std::string* body_) : body(body_) {}
	void handleRequest(const web::ParsedRequest&, web::ReplyChannel& reply) override
	{
		web::sendOKResponse(reply, body->data(), body->size(), "text/plain");
	}

private:
	const std::string* body;
};

class FixedBodySharedHandler : public web::SharedRequestHandler
{
public:
	FixedBodySharedHandler()
	{
		for(int i = 0; i < 1024; ++i)
			body.push_back((char)('a' + i % 26));
	}
	RefCountedPtr<web::RequestHandler> createRequestHandler() override { return new FixedBodyHandler(&body); }

private:
	std::string body;
};

} // namespace

int main(int argc, char** argv)
{
	if(argc != 5)
	{
		std::fprintf(stderr, "usage: %s <plain_port> <tls_port> <cert_file> <key_file>\n", argv[0]);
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

		RefCountedPtr<web::SharedRequestHandler> handler(new FixedBodySharedHandler());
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
		printLineToStdErr("bench_web_server: " + e.what());
		return 1;
	}
}
