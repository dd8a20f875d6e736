// A web server for whole-process throughput runs (bench/web_throughput.sh): every GET or POST is
// answered with the same 1 KiB text body, over plain HTTP and over TLS.
//
//   bench_web_server <plain_port> <tls_port> <cert_file> <key_file>
//
// Prints "ready <plain_port> <tls_port>" once both listeners are bound, then serves until
// SIGINT or SIGTERM.
#include "bench/WebBenchServer.h"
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
		const sigset_t stop_signals = web_bench::blockStopSignals();

		RefCountedPtr<web::SharedRequestHandler> handler(new FixedBodySharedHandler());
		web_bench::serveUntilStopSignal(stop_signals, handler, std::stoi(argv[1]), std::stoi(argv[2]), argv[3],
		                                argv[4]);
		return 0;
	}
	catch(quelm::Exception& e)
	{
		printLineToStdErr("bench_web_server: " + e.what());
		return 1;
	}
}
