// Helpers of the web-server tests: a handler that records and describes every request, an
// in-memory socket that delivers its input in given pieces, a listener on loopback and a
// loopback HTTP client.
#pragma once

#include "foundation/Mutex.h"
#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSet.h"
#include "networking/MySocket.h"
#include "networking/SocketInterface.h"
#include "networking/tests/MemorySocket.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ReplyChannel.h"
#include "networking/web/RequestHandler.h"
#include "networking/web/WebListenerThread.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct tls_config;

namespace WebTest
{

// Everything a test wants to see of a request, copied while the handler runs (the header views
// are not valid afterwards).
struct RecordedRequest
{
	std::string verb;
	std::string path;
	std::vector<std::pair<std::string, std::string>> headers;
	std::vector<std::pair<std::string, std::string>> url_params;
	std::vector<std::pair<std::string, std::string>> post_fields;
	std::vector<std::pair<std::string, std::string>> cookies;
	std::string post_content;
	std::vector<std::pair<int64_t, int64_t>> ranges;
	bool accepts_deflate = false;
	bool accepts_zstd = false;
	bool is_tls = false;
	std::string client_ip;
};

RecordedRequest recordRequest(const web::ParsedRequest& request);

// One line per field: "verb=GET", "path=/x", "param k=v", "post k=v", "cookie k=v",
// "range 0-99", "deflate=1", "zstd=0", "tls=1", "header Name: value".
std::string describeRequest(const RecordedRequest& r);

// Counts of live handlers and of WebSocket hand-overs, shared by the handlers one factory makes.
class HandlerCounters
{
public:
	void add(int live_delta, int websocket_delta);
	int live();
	int websocketConnections();
	// Waits until exactly n handlers are alive; false when timeout_s passed first.
	bool waitUntilLive(int n, double timeout_s);

private:
	Mutex mutex;
	ConditionVariable changed;
	int live_count = 0;
	int websocket_count = 0;
};

// Records every request and answers by path:
//   /fixed       a fixed 1 KiB text body
//   /compressed  the describe text, zstd-compressed when the client accepts zstd
//   /throw       throws quelm::Exception before writing anything
//   /redirect?to=...   sendRedirect to the decoded parameter
//   anything else      the describe text (text/plain)
// On a WebSocket upgrade it writes "hello from handler" on the socket, then reads one byte.
class RecordingHandler : public web::RequestHandler
{
public:
	explicit RecordingHandler(HandlerCounters* counters = nullptr);
	~RecordingHandler() override;

	void handleRequest(const web::ParsedRequest& request, web::ReplyChannel& reply) override;
	void handleWebSocketConnection(const web::ParsedRequest& request, RefCountedPtr<SocketInterface>& socket) override;

	std::vector<RecordedRequest> requests;
	std::vector<SocketInterface*> websocket_sockets;

private:
	HandlerCounters* counters;
};

class RecordingSharedHandler : public web::SharedRequestHandler
{
public:
	RefCountedPtr<web::RequestHandler> createRequestHandler() override;

	HandlerCounters counters;
};

std::string fixedBody(); // the 1 KiB body of /fixed

// A listener on a free loopback port with a RecordingSharedHandler; stopped by the destructor.
class TestServer
{
public:
	// With cert_path empty: plain HTTP.
	explicit TestServer(const std::string& cert_path = "", const std::string& key_path = "",
	                    const web::WorkerTimeouts& timeouts = web::WorkerTimeouts());
	// With another application's handler; shared_handler stays null.
	explicit TestServer(const RefCountedPtr<web::SharedRequestHandler>& handler, const std::string& cert_path = "",
	                    const std::string& key_path = "");
	~TestServer();

	bool isTLS() const { return config != nullptr; }

	// A connected client: plain, or TLS checked against the test CA for the name "localhost".
	RefCountedPtr<SocketInterface> connect();
	// A plain TCP connection to the port, also on a TLS server.
	RefCountedPtr<MySocket> connectPlain();

	std::string baseURL() const;

	// curl with the test CA; the output is standard output and error together.
	int curl(std::vector<std::string> args, std::string& output);

	tls_config* config;
	RefCountedPtr<RecordingSharedHandler> shared_handler;

private:
	void start(const RefCountedPtr<web::SharedRequestHandler>& handler, const std::string& cert_path,
	           const std::string& key_path, const web::WorkerTimeouts& timeouts);

public:
	RefCountedPtr<web::WebListenerThread> listener;
	ThreadSet threads;
	int port;
};

// Reads come in the given piece sizes (the last size repeats; none: as much as asked); readData
// serves what is asked. Always readable: there is data, or the peer has closed, as on a network.
class PiecewiseSocket : public MemorySocket
{
public:
	PiecewiseSocket(std::vector<uint8_t> input_, std::vector<size_t> piece_sizes_)
	    : MemorySocket(std::move(input_)), piece_sizes(std::move(piece_sizes_))
	{
	}
	size_t readSomeBytes(void* dst, size_t max_num_bytes) override
	{
		size_t limit = piece_sizes.empty() ? max_num_bytes : piece_sizes[std::min(next_piece, piece_sizes.size() - 1)];
		next_piece++;
		return MemorySocket::readSomeBytes(dst, std::min(limit, max_num_bytes));
	}
	bool isReadable(double) override { return true; }

	std::vector<size_t> piece_sizes;
	size_t next_piece = 0;
};

std::vector<uint8_t> bytes(const std::string& s);
std::string text(const std::vector<uint8_t>& b);

// One HTTP response as a client reads it.
struct Response
{
	std::string status_line;
	std::string header_block; // from the status line to the empty line, inclusive
	std::string body;
};

// Reads one response (header and a Content-Length body) from the socket, waiting at most
// timeout_s in all. Throws quelm::Exception on time-out or when the connection ends first.
// `pending` carries bytes read past one response into the next call.
Response readResponse(SocketInterface& socket, std::string& pending, double timeout_s);

// Reads until the peer closes or the deadline; returns what came. timed_out tells which.
std::string readUntilClosed(SocketInterface& socket, double timeout_s, bool& timed_out);

void writeString(SocketInterface& socket, const std::string& s);

} // namespace WebTest
