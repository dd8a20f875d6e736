// The server side of the whole-process web benchmarks: a handler on a plain and a TLS listener,
// serving until SIGINT or SIGTERM.
#pragma once

#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/ThreadSet.h"
#include "networking/Networking.h"
#include "networking/TLSSocket.h"
#include "networking/web/WebListenerThread.h"

#include <tls.h>

#include <csignal>
#include <pthread.h>
#include <string>

namespace web_bench
{

// Blocks the stop signals in this thread and every thread it starts afterwards; call it first.
inline sigset_t blockStopSignals()
{
	sigset_t stop_signals;
	sigemptyset(&stop_signals);
	sigaddset(&stop_signals, SIGINT);
	sigaddset(&stop_signals, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
	return stop_signals;
}

// Serves handler on plain_port and tls_port (0: any), prints "ready <plain_port> <tls_port>" once
// both are bound, and returns after a stop signal with the listeners stopped.
inline void serveUntilStopSignal(const sigset_t& stop_signals, const RefCountedPtr<web::SharedRequestHandler>& handler,
                                 int plain_port, int tls_port, const char* cert_file, const char* key_file)
{
	Networking::init();
	TLSSocket::initTLS();

	tls_config* config = tls_config_new();
	if(!config || tls_config_set_cert_file(config, cert_file) != 0 || tls_config_set_key_file(config, key_file) != 0)
		throw quelm::Exception("could not load the certificate or key");

	RefCountedPtr<web::WebListenerThread> plain(new web::WebListenerThread(plain_port, handler, nullptr));
	RefCountedPtr<web::WebListenerThread> secure(new web::WebListenerThread(tls_port, handler, config));
	{
		ThreadSet threads;
		threads.addAndLaunch(plain);
		threads.addAndLaunch(secure);
		const int bound_plain = plain->getBoundPort(30.0);
		const int bound_tls = secure->getBoundPort(30.0);
		if(bound_plain < 0 || bound_tls < 0) throw quelm::Exception("could not bind the ports");
		conPrint("ready " + std::to_string(bound_plain) + " " + std::to_string(bound_tls));

		int sig = 0;
		sigwait(&stop_signals, &sig);
		threads.stopAllAndWait();
	}
	plain.release();
	secure.release();
	tls_config_free(config);
	Networking::destroy();
}

} // namespace web_bench
