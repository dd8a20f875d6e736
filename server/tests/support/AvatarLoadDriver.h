// Many world clients in one world over TLS on loopback, one thread each: every client creates an
// avatar and sends AvatarTransformUpdate at 10 Hz, its position carrying a rising sequence number
// (x) and its index (y), while it reads all it receives. Shared by the load check in ctest and
// the load benchmark, which differ only in the number of clients and the time.
#pragma once

#include "foundation/ThreadSet.h"
#include "networking/TLSConfig.h"
#include "server/MainLoop.h"
#include "server/Server.h"
#include "world/UID.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace AvatarLoad
{

struct Options
{
	int port = 7600;
	std::string ca_path; // the CA that signed the server's certificate for "localhost"
	size_t clients = 20;
	double send_seconds = 5;
	double send_period_s = 0.1;
	double deadline_s = 120; // for the set-up, and again for the reading after the sending stops
};

struct ClientReport
{
	UID avatar_uid = INVALID_UID;
	uint64_t sent_updates = 0;                 // the last sequence number it sent
	uint64_t bytes_received = 0;               // framed bytes read, headers included
	uint64_t bytes_received_while_sending = 0; // of those, read between the common start and its last send
	uint64_t updates_received = 0;             // AvatarTransformUpdate frames from the other clients
	// Senders (other clients) whose sequence number went down or repeated at this receiver.
	size_t senders_out_of_order = 0;
	// Other clients whose last position this receiver saw last, once every client had stopped.
	size_t senders_ended_at_last_position = 0;
	double cpu_seconds = 0; // this client thread's own processor time
	std::string error;      // empty unless the client failed
};

struct Report
{
	std::vector<ClientReport> clients;
	double sending_wall_seconds = 0; // from the common start to the last client's last send
	// The same span in steady_clock nanoseconds since its epoch.
	int64_t sending_start_ns = 0, sending_end_ns = 0;
};

// Runs the clients to the end; every wait has Options::deadline_s.
Report run(const Options& options);

// The server side in this process: a Server with an empty store, the real client listener on a
// free loopback port (TLS with the test certificate) and the real main loop on a thread of its
// own, which sleeps 100 ms between passes like MainLoop::run and times each pass.
class ServerUnderLoad
{
public:
	ServerUnderLoad();
	// Stops the main loop, the listener and every worker.
	~ServerUnderLoad();
	ServerUnderLoad(const ServerUnderLoad&) = delete;
	ServerUnderLoad& operator=(const ServerUnderLoad&) = delete;

	int port() const { return bound_port; }
	// Seconds taken by each pass so far (the sleep excluded); with a span, only the passes
	// that began within [from_ns, to_ns] of steady_clock.
	std::vector<double> passSeconds(int64_t from_ns = 0, int64_t to_ns = INT64_MAX);

	Server server;

private:
	void loop();

	TLSConfig tls_configuration;
	ThreadSet listener_threads;
	int bound_port = -1;
	std::atomic<int> stop{0};
	MainLoop main_loop{server, stop};
	std::mutex mutex;                               // guards passes
	std::vector<std::pair<int64_t, double>> passes; // start in steady_clock ns, seconds
	std::thread loop_thread;
};

} // namespace AvatarLoad
