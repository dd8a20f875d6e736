// The thread that owns the client port (7600): binds it, retrying while it is busy, then accepts
// connections one after another. Each accepted socket is switched to little-endian integers,
// given a keep-alive, wrapped in TLS (the handshake happens on the worker's first read or write)
// and handed to the launcher. It never reads or writes client data itself.
#pragma once

#include "foundation/MessageableThread.h"
#include "foundation/Mutex.h"
#include "foundation/RefCountedPtr.h"
#include "networking/MySocket.h"

#include <atomic>
#include <cstdint>

class ClientConnectionLauncher;
struct tls;
struct tls_config;

class ListenerThread : public MessageableThread
{
public:
	static constexpr int ClientPort = 7600;
	static constexpr int MaxBindAttempts = 600;
	static constexpr int DefaultBindRetryWaitMs = 5000;
	static constexpr float ClientKeepAliveSeconds = 30;

	// port 0 binds a free port (see getBoundPort). launcher: not owned, must outlive the thread.
	// tls_configuration: null keeps connections plain TCP; not owned, must outlive the thread.
	ListenerThread(int port, ClientConnectionLauncher* launcher, tls_config* tls_configuration,
	               int bind_retry_wait_ms = DefaultBindRetryWaitMs);
	~ListenerThread() override;

	void threadMain() override;
	// From another thread: ends a bind wait at once and makes the blocked accept fail.
	void kill() override;

	// Waits up to timeout_s seconds for the bind; the port bound, or -1 when the listener gave up
	// binding or the time ran out.
	int getBoundPort(double timeout_s);

private:
	void bindListeningSocket();
	// Bind, TLS context, accept loop. Throws what ends the thread.
	void serve(tls*& tls_server_context);
	// Waits up to seconds, returning early once kill was called. False when killed.
	bool waitUnlessKilled(double seconds);

	int32_t port;
	ClientConnectionLauncher* launcher;
	tls_config* tls_configuration;
	int bind_retry_wait_ms;

	// Guards listen_socket (assigned here, closed by kill) and the bind state below.
	Mutex socket_mutex;
	ConditionVariable state_cond; // signalled when the bind ends and when kill is called
	RefCountedPtr<MySocket> listen_socket;
	int bound_port = -1;
	bool bind_finished = false; // bound, or given up

	std::atomic<bool> quit{false};
	std::atomic<bool> keep_running{true}; // cleared with quit, for the accept-failure pause
};
