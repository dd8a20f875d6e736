/*
 * Runs a web listener on a loopback port, answers its requests with a handler that records them,
 * and gives tests the client side to drive it. A test builds a TestServer, talks to it through
 * connect, connectPlain or curl, and reads raw answers with readResponse or readUntilClosed. On
 * the server side a handler copies each request into its own list before replying, and reports its
 * creation, destruction and WebSocket hand-overs to counters shared through its factory. Those
 * counters sit behind a mutex because handlers can run on other threads than the test.
 */
#include "networking/web/tests/WebTestSupport.h"

#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "networking/web/ResponseWriters.h"

#include <tls.h>
#include <zstd.h>

#include <chrono>

namespace WebTest
{

namespace
{
// The steady clock keeps a deadline right when the system time is set during a test.
std::chrono::steady_clock::time_point deadlineAfter(double timeout_s)
{
	return std::chrono::steady_clock::now() +
	       std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout_s));
}

// Goes negative once the deadline has passed, so callers test for <= 0 before they wait.
double secondsLeft(std::chrono::steady_clock::time_point deadline)
{
	return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
}
} // namespace

RecordedRequest recordRequest(const web::ParsedRequest& request)
{
	RecordedRequest r;
	r.verb = request.verb;
	r.path = request.path;
	// Vectors of pairs keep the order and any repeated names, which a map would merge or sort.
	for(const web::HeaderField& h : request.headers)
		r.headers.emplace_back(std::string(h.name), std::string(h.value));
	for(const web::FormField& f : request.url_params)
		r.url_params.emplace_back(f.key, f.value.str());
	for(const web::FormField& f : request.post_fields)
		r.post_fields.emplace_back(f.key, f.value.str());
	for(const web::FormField& f : request.cookies)
		r.cookies.emplace_back(f.key, f.value.str());
	r.post_content.assign(request.post_content.begin(), request.post_content.end());
	for(const web::Range& range : request.ranges)
		r.ranges.emplace_back(range.start, range.end);
	r.accepts_deflate = request.accepts_deflate;
	r.accepts_zstd = request.accepts_zstd;
	r.is_tls = request.is_tls;
	r.client_ip = request.client_ip_address.toString();
	return r;
}

// post_content and client_ip are not part of the text; a test that needs them reads the
// RecordedRequest itself.
std::string describeRequest(const RecordedRequest& r)
{
	std::string s = "verb=" + r.verb + "\npath=" + r.path + "\n";
	for(const auto& f : r.url_params)
		s += "param " + f.first + "=" + f.second + "\n";
	for(const auto& f : r.post_fields)
		s += "post " + f.first + "=" + f.second + "\n";
	for(const auto& f : r.cookies)
		s += "cookie " + f.first + "=" + f.second + "\n";
	for(const auto& range : r.ranges)
		s += "range " + std::to_string(range.first) + "-" + std::to_string(range.second) + "\n";
	s += std::string("deflate=") + (r.accepts_deflate ? "1" : "0") + "\nzstd=" + (r.accepts_zstd ? "1" : "0") +
	     "\ntls=" + (r.is_tls ? "1" : "0") + "\n";
	for(const auto& h : r.headers)
		s += "header " + h.first + ": " + h.second + "\n";
	return s;
}

void HandlerCounters::add(int live_delta, int websocket_delta)
{
	// Both counts change under one lock. All waiters are woken because each may be waiting for a
	// different number.
	Lock lock(mutex);
	live_count += live_delta;
	websocket_count += websocket_delta;
	changed.notifyAll();
}

int HandlerCounters::live()
{
	Lock lock(mutex);
	return live_count;
}

int HandlerCounters::websocketConnections()
{
	Lock lock(mutex);
	return websocket_count;
}

// Returns true at once if the count already matches, even with a zero time-out. The count is a
// momentary value: if it passes through n and moves on before this thread holds the mutex again,
// the wait continues.
bool HandlerCounters::waitUntilLive(int n, double timeout_s)
{
	const auto deadline = deadlineAfter(timeout_s);
	Lock lock(mutex);
	while(live_count != n)
	{
		// A wake-up only means that some count changed, so the loop checks again with the time
		// that remains: with 5 s in all and a wake-up after 2 s, the next wait gets 3 s.
		const double left = secondsLeft(deadline);
		if(left <= 0) return false;
		changed.waitWithTimeout(mutex, left);
	}
	return true;
}

// The alphabet repeated: 1024 is 39 * 26 + 10, so the text ends with a partial run from 'a' to
// 'j'.
std::string fixedBody()
{
	std::string s;
	s.reserve(1024);
	for(int i = 0; i < 1024; ++i)
		s.push_back((char)('a' + i % 26));
	return s;
}

RecordingHandler::RecordingHandler(HandlerCounters* counters_) : counters(counters_)
{
	if(counters) counters->add(1, 0);
}

// Writes through the raw pointer, so the counters must outlive the handler.
RecordingHandler::~RecordingHandler()
{
	if(counters) counters->add(-1, 0);
}

void RecordingHandler::handleRequest(const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	// Recorded before any reply is made, so a request to /throw leaves its record too. The
	// reference taken next stays valid because nothing more is added to the vector during this
	// call.
	requests.push_back(recordRequest(request));
	const RecordedRequest& r = requests.back();
	if(r.path == "/fixed")
	{
		static const std::string body = fixedBody();
		web::sendOKResponse(reply, body.data(), body.size(), "text/plain");
	}
	else if(r.path == "/compressed")
	{
		const std::string body = describeRequest(r);
		if(request.accepts_zstd)
		{
			// ZSTD_compressBound is the worst-case size, so incompressible text still fits. Only
			// the n bytes actually produced are sent.
			std::vector<uint8_t> compressed(ZSTD_compressBound(body.size()));
			const size_t n = ZSTD_compress(compressed.data(), compressed.size(), body.data(), body.size(), 3);
			// ZSTD_compress reports failure through the same size_t as the length, so n must be
			// tested before it is used as a size.
			if(ZSTD_isError(n)) throw quelm::Exception("ZSTD_compress failed");
			web::sendCompressedOKResponse(reply, compressed.data(), n, "text/plain", "no-cache", "zstd");
		}
		else
			web::sendOKResponse(reply, body.data(), body.size(), "text/plain");
	}
	else if(r.path == "/throw")
		throw quelm::Exception("handler failure");
	else if(r.path == "/redirect")
		web::sendRedirect(reply, request.getURLParam("to").str());
	else
	{
		const std::string body = describeRequest(r);
		web::sendOKResponse(reply, body.data(), body.size(), "text/plain");
	}
}

void RecordingHandler::handleWebSocketConnection(const web::ParsedRequest& request,
                                                 RefCountedPtr<SocketInterface>& socket)
{
	requests.push_back(recordRequest(request));
	// A raw pointer that does not keep the socket alive.
	websocket_sockets.push_back(socket.ptr());
	if(counters) counters->add(0, 1);
	writeString(*socket, "hello from handler");
	uint8_t b;
	// Keeps the connection inside the handler after the greeting, waiting for the client to send a
	// byte.
	socket->readData(&b, 1);
}

RefCountedPtr<web::RequestHandler> RecordingSharedHandler::createRequestHandler()
{
	// Every handler points at this factory's counters, so the factory has to live at least as long
	// as its handlers.
	return new RecordingHandler(&counters);
}

TestServer::TestServer(const std::string& cert_path, const std::string& key_path, const web::WorkerTimeouts& timeouts)
    : config(nullptr)
{
	// Also kept in the member with its concrete type, so that tests can reach the counters.
	shared_handler = new RecordingSharedHandler();
	start(shared_handler, cert_path, key_path, timeouts);
}

TestServer::TestServer(const RefCountedPtr<web::SharedRequestHandler>& handler, const std::string& cert_path,
                       const std::string& key_path)
    : config(nullptr)
{
	start(handler, cert_path, key_path, web::WorkerTimeouts());
}

void TestServer::start(const RefCountedPtr<web::SharedRequestHandler>& handler, const std::string& cert_path,
                       const std::string& key_path, const web::WorkerTimeouts& timeouts)
{
	NetTest::initNetworking();
	if(!cert_path.empty())
	{
		// Created only when a certificate path is given. isTLS() tests this pointer, so it also
		// decides how connect, baseURL and curl behave.
		config = tls_config_new();
		if(!config || tls_config_set_cert_file(config, cert_path.c_str()) != 0 ||
		   tls_config_set_key_file(config, key_path.c_str()) != 0)
			throw quelm::Exception("TLS configuration failed");
	}
	// Port 0 lets the system pick a free port, so servers in parallel test runs do not collide.
	// The real number is known only once the listener has bound, hence the query after the launch.
	listener = new web::WebListenerThread(0, handler, config, timeouts);
	threads.addAndLaunch(listener);
	port = listener->getBoundPort(10.0);
	if(port <= 0) throw quelm::Exception("listener did not bind");
}

TestServer::~TestServer()
{
	// The threads must end first: the listener was given config, which is freed below.
	threads.stopAllAndWait();
	listener.release();
	if(config) tls_config_free(config);
}

RefCountedPtr<MySocket> TestServer::connectPlain()
{
	RefCountedPtr<MySocket> plain(new MySocket());
	plain->connect(NetTest::parseIP("127.0.0.1"), "", port);
	return plain;
}

RefCountedPtr<SocketInterface> TestServer::connect()
{
	RefCountedPtr<MySocket> plain = connectPlain();
	if(!isTLS()) return plain;
	return NetTest::connectTLSClient(plain, NetTest::getTestCertificates().ca_cert, "localhost");
}

std::string TestServer::baseURL() const
{
	// The https form uses the name that the certificate is checked for; the http form uses the
	// address and needs no name lookup.
	return (isTLS() ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port);
}

int TestServer::curl(std::vector<std::string> args, std::string& output)
{
	// -s hides the progress meter and -S still prints errors, which then show up in output. curl's
	// own limit of 10 seconds is below the 20 given to runProgram.
	std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "10"};
	if(isTLS())
	{
		argv.push_back("--cacert");
		argv.push_back(NetTest::getTestCertificates().ca_cert);
	}
	argv.insert(argv.end(), args.begin(), args.end());
	return NetTest::runProgram(argv, 20.0, output);
}

std::vector<uint8_t> bytes(const std::string& s)
{
	return std::vector<uint8_t>(s.begin(), s.end());
}

std::string text(const std::vector<uint8_t>& b)
{
	return std::string(b.begin(), b.end());
}

void writeString(SocketInterface& socket, const std::string& s)
{
	// Sends just the characters, without a terminating zero or a length.
	socket.writeData(s.data(), s.size());
}

namespace
{
// Appends what one read gives; returns false when the peer closed. Throws on time-out.
bool readMore(SocketInterface& socket, std::string& pending, std::chrono::steady_clock::time_point deadline)
{
	const double left = secondsLeft(deadline);
	// readUntilClosed recognises a time-out by this exact text, so both places must change
	// together.
	if(left <= 0 || !socket.isReadable(left)) throw quelm::Exception("timed out waiting for the server");
	char buf[4096];
	const size_t n = socket.readSomeBytes(buf, sizeof(buf));
	pending.append(buf, n);
	return n > 0;
}
} // namespace

Response readResponse(SocketInterface& socket, std::string& pending, double timeout_s)
{
	const auto deadline = deadlineAfter(timeout_s);
	size_t header_end;
	// The search comes before the first read because pending may already hold a whole response
	// left over from the previous call.
	while((header_end = pending.find("\r\n\r\n")) == std::string::npos)
		if(!readMore(socket, pending, deadline))
			throw quelm::Exception("connection closed before a response header; got: " + pending);

	Response r;
	r.header_block = pending.substr(0, header_end + 4);
	r.status_line = r.header_block.substr(0, r.header_block.find("\r\n"));
	// Stays 0 when there is no Content-Length header; the body is then empty and any bytes after
	// the header remain in pending.
	size_t content_length = 0;
	// Header names are case-insensitive, so the lookup uses a lower-case copy while header_block
	// keeps the original spelling.
	std::string lower;
	for(char c : r.header_block)
		lower.push_back(StringUtils::asciiLowerChar(c));
	// The leading line break ties the match to the start of a line, so a longer name ending in
	// "content-length" is not taken. The searched text is 18 characters long, so cl + 18 is where
	// the value begins.
	const size_t cl = lower.find("\r\ncontent-length: ");
	if(cl != std::string::npos) content_length = (size_t)StringUtils::textToInt(lower.substr(cl + 18));
	// With header_end at 40 and a length of 5, the response takes 49 bytes: the header is 0 to 43
	// and the body 44 to 48. Anything from byte 49 on belongs to the next response.
	while(pending.size() < header_end + 4 + content_length)
		if(!readMore(socket, pending, deadline)) throw quelm::Exception("connection closed inside a response body");
	r.body = pending.substr(header_end + 4, content_length);
	pending.erase(0, header_end + 4 + content_length);
	return r;
}

// Whatever arrived before a close, an error or the deadline is returned; a quelm::Exception from
// reading does not reach the caller.
std::string readUntilClosed(SocketInterface& socket, double timeout_s, bool& timed_out)
{
	const auto deadline = deadlineAfter(timeout_s);
	std::string got;
	timed_out = false;
	try
	{
		while(readMore(socket, got, deadline))
		{
		}
	}
	catch(quelm::Exception& e)
	{
		// A reset or a TLS failure also ends the connection.
		if(e.what() == "timed out waiting for the server") timed_out = true;
	}
	return got;
}

} // namespace WebTest
