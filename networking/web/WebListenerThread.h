// The thread that listens on one TCP port for web connections and starts a WorkerThread for
// each, over TLS when it has a TLS configuration.
#pragma once

#include "foundation/MessageableThread.h"
#include "foundation/Mutex.h"
#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSet.h"
#include "networking/MySocket.h"
#include "networking/web/RequestHandler.h"
#include "networking/web/WebWorkerThread.h"

#include <atomic>
#include <cstdint>

struct tls_config;

namespace web
{

class WebListenerThread : public MessageableThread
{
public:
	// port 0 binds a free port (see getBoundPort). tls_configuration: null for plain HTTP; not
	// owned, and must outlive the thread.
	WebListenerThread(int port, const RefCountedPtr<SharedRequestHandler>& shared_request_handler,
	                  tls_config* tls_configuration);
	// With the time-outs its workers apply (the other constructor: the defaults).
	WebListenerThread(int port, const RefCountedPtr<SharedRequestHandler>& shared_request_handler,
	                  tls_config* tls_configuration, const WorkerTimeouts& worker_timeouts);
	// Releases the socket and the shared handler, then stops and joins any workers left.
	~WebListenerThread() override;

	void threadMain() override;
	// From another thread: makes the blocked accept fail so that the listener ends.
	void kill() override;

	// Waits up to timeout_s seconds for the bind; returns the port bound, or -1 when the listener
	// gave up binding or the time ran out.
	int getBoundPort(double timeout_s);

private:
	void bindListeningSocket();

	// Declared first so that it is destroyed last, after the socket and the handler.
	ThreadSet worker_threads;

	int32_t port;
	RefCountedPtr<SharedRequestHandler> shared_request_handler;
	tls_config* tls_configuration; // not owned
	const WorkerTimeouts worker_timeouts;

	// Guards listening_socket (assigned here, closed by kill) and the bind state below.
	Mutex socket_mutex;
	ConditionVariable bind_cond; // signalled when bound_port is set or binding is given up
	RefCountedPtr<MySocket> listening_socket;
	int bound_port;     // -1 until bound
	bool bind_finished; // bound, or given up

	std::atomic<bool> should_quit;
	std::atomic<bool> keep_running; // cleared with should_quit, for waitForPeriod
};

} // namespace web
