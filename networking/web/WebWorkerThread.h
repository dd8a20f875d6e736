// The thread that serves one accepted web connection: reads requests one after another, parses
// each and hands it to the connection's RequestHandler.
#pragma once

#include "foundation/MessageableThread.h"
#include "foundation/Mutex.h"
#include "foundation/RefCountedPtr.h"
#include "networking/MySocket.h"
#include "networking/SocketInterface.h"
#include "networking/web/RequestHandler.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace web
{

// A request header (request line, header lines and the empty line) longer than this closes the
// connection without a reply.
inline constexpr size_t MAX_REQUEST_HEADER_SIZE = 64 * 1024;
// Largest POST body accepted.
inline constexpr int MAX_POST_CONTENT_LENGTH = 10000000;
// Bytes asked of the socket per read.
inline constexpr size_t WEB_READ_CHUNK_SIZE = 2048;

// How long a worker waits for its client; when one runs out the connection is closed without a
// reply. A connection handed to the WebSocket handler has left the worker and none of these apply.
struct WorkerTimeouts
{
	double tls_handshake_s = 30;    // from the worker's start to the end of the TLS handshake
	double request_header_s = 60;   // from a request's first byte to the end of its header
	double body_pause_s = 60;       // between two reads of a request body
	double keep_alive_idle_s = 120; // with no byte of a next request; also after "connection: close"
};

// The loop works over any SocketInterface, so that it can be driven without a network (an
// in-memory socket) by calling handleRequests on the caller's own thread.
class WorkerThread : public MessageableThread
{
public:
	// thread_id: the connection's ordinal on its listener. tls_connection is copied into every
	// parsed request.
	WorkerThread(int thread_id, const RefCountedPtr<SocketInterface>& socket,
	             const RefCountedPtr<RequestHandler>& request_handler, bool tls_connection);
	WorkerThread(int thread_id, const RefCountedPtr<SocketInterface>& socket,
	             const RefCountedPtr<RequestHandler>& request_handler, bool tls_connection,
	             const WorkerTimeouts& timeouts);
	~WorkerThread() override;

	void threadMain() override;
	// From another thread: makes a blocked read fail so that the worker ends.
	void kill() override;

	// Serves requests until the peer closes, the connection is closed gracefully or handed to the
	// WebSocket handler, or a time-out other than the body's runs out (a TLSSocket's handshake
	// comes first). Throws on socket failures, malformed requests and a stalled body (the caller
	// closes the connection without a reply).
	void handleRequests();

	// Parses and serves the request whose header occupies request_header_size bytes from
	// request_start_index, and advances request_start_index past it and its body. Returns 0 to keep
	// the connection, 1 to close it gracefully, 2 when it was handed to handleWebSocketConnection.
	int handleSingleRequest(size_t request_header_size);

	int thread_id;

private:
	using Clock = std::chrono::steady_clock;

	// Reads until socket_buffer holds body_end bytes. Throws MySocketExcep when the peer closes
	// first, WebsiteExcep when it pauses longer than the body limit.
	void readBodyUntil(size_t body_end);
	// SO_RCVTIMEO of timeout_s (0: none); false when it could not be set.
	static bool setReceiveTimeout(MySocket& plain_socket, double timeout_s);
	// Whether something arrives to be read before the deadline.
	bool waitForBytes(Clock::time_point deadline);
	// After the response that closes the connection: reads and drops until the peer closes, for
	// at most the idle limit.
	void drainUntilPeerCloses();

	// Guards the socket reference between this thread's release and kill.
	Mutex socket_mutex;
	RefCountedPtr<SocketInterface> socket;
	std::vector<uint8_t> socket_buffer; // received bytes not yet dropped
	RefCountedPtr<RequestHandler> request_handler;
	size_t request_start_index; // first byte of the next unconsumed request in socket_buffer
	bool tls_connection;
	WorkerTimeouts timeouts;
	std::atomic<bool> should_quit;
};

} // namespace web
