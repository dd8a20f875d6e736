#include "networking/web/WebWorkerThread.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/StringUtils.h"
#include "networking/MySocket.h"
#include "networking/TLSSocket.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ReplyChannel.h"
#include "networking/web/RequestParsing.h"
#include "networking/web/WebsiteExcep.h"

#include <openssl/crypto.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

namespace web
{

WorkerThread::WorkerThread(int thread_id_, const RefCountedPtr<SocketInterface>& socket_,
                           const RefCountedPtr<RequestHandler>& request_handler_, bool tls_connection_)
    : WorkerThread(thread_id_, socket_, request_handler_, tls_connection_, WorkerTimeouts())
{
}

WorkerThread::WorkerThread(int thread_id_, const RefCountedPtr<SocketInterface>& socket_,
                           const RefCountedPtr<RequestHandler>& request_handler_, bool tls_connection_,
                           const WorkerTimeouts& timeouts_)
    : thread_id(thread_id_), socket(socket_), request_handler(request_handler_), request_start_index(0),
      tls_connection(tls_connection_), timeouts(timeouts_), should_quit(false)
{
}

WorkerThread::~WorkerThread()
{
	request_handler.release();
	Lock lock(socket_mutex);
	socket.release();
}

void WorkerThread::threadMain()
{
	try
	{
		handleRequests();
	}
	catch(MySocketExcep&)
	{
		// The peer went away or kill closed the socket.
	}
	catch(WebsiteExcep&)
	{
		// A malformed request gets no response.
	}
	catch(quelm::Exception&)
	{
		// A handler failure likewise ends the connection.
	}
	catch(std::exception& e)
	{
		conPrint(std::string("Caught std::exception: ") + e.what());
	}

	// The connection closes with the last reference. Its destructor may still send a TLS close
	// message, so it runs outside the mutex that kill takes.
	RefCountedPtr<SocketInterface> last_reference;
	{
		Lock lock(socket_mutex);
		last_reference = std::move(socket);
	}
	last_reference.release();
	// The handler goes before the thread reports that it has finished: a joiner may then free
	// what the handler refers to, while this object itself may live on until after the join.
	request_handler.release();
	// MyThread frees the thread's libcrypto state once this returns.
}

void WorkerThread::kill()
{
	should_quit = true;
	Lock lock(socket_mutex);
	if(socket.nonNull()) socket->shutdownAndClose();
}

namespace
{
std::chrono::steady_clock::duration seconds(double s)
{
	return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
	    std::chrono::duration<double>(std::min(s, 1.0e9)));
}
} // namespace

bool WorkerThread::setReceiveTimeout(MySocket& plain_socket, double timeout_s)
{
	// 0: none. A limit too long for the kernel's timeval is no limit either.
	timeval tv{};
	if(timeout_s > 0)
	{
		if(timeout_s > 1.0e9) return false;
		tv.tv_sec = (time_t)timeout_s;
		tv.tv_usec = (suseconds_t)((timeout_s - (double)tv.tv_sec) * 1.0e6);
		if(tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
	}
	return ::setsockopt(plain_socket.getSocketHandle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
}

bool WorkerThread::waitForBytes(Clock::time_point deadline)
{
	const double left_s = std::chrono::duration<double>(deadline - Clock::now()).count();
	return left_s > 0 && socket->isReadable(left_s);
}

void WorkerThread::drainUntilPeerCloses()
{
	const Clock::time_point deadline = Clock::now() + seconds(timeouts.keep_alive_idle_s);
	uint8_t scratch[WEB_READ_CHUNK_SIZE];
	while(waitForBytes(deadline) && socket->readSomeBytes(scratch, sizeof(scratch)) > 0)
	{
	}
}

void WorkerThread::handleRequests()
{
	request_start_index = 0;
	size_t double_crlf_scan_position = 0;

	// The handshake happens here rather than inside the first read, so that it has its own limit.
	TLSSocket* const tls_socket = dynamic_cast<TLSSocket*>(socket.ptr());
	if(tls_socket && !tls_socket->handshake(timeouts.tls_handshake_s)) return;

	// When the first byte of the incomplete request header in socket_buffer arrived.
	Clock::time_point header_start;

	// The wait for the next request is the read itself, bounded by a receive timeout of the idle
	// limit: a poll before each read cost one system call per request. A TLS socket's reads wait
	// in the same receive.
	MySocket* const plain_socket =
	    tls_socket ? tls_socket->getPlainSocket().ptr() : dynamic_cast<MySocket*>(socket.ptr());
	const bool idle_wait_in_read = plain_socket && setReceiveTimeout(*plain_socket, timeouts.keep_alive_idle_s);
	bool answered = false; // a response went out since the last read

	while(!should_quit)
	{
		// After compaction the buffer holds only the start of the next request, if anything.
		const bool in_header = !socket_buffer.empty();
		const Clock::time_point deadline = in_header ? header_start + seconds(timeouts.request_header_s)
		                                             : Clock::now() + seconds(timeouts.keep_alive_idle_s);
		if(!(idle_wait_in_read && !in_header) && !waitForBytes(deadline)) return; // Closed without a reply.
		if(answered && !in_header && !socket->hasPendingReadData())
		{
			// The client's next request is often on its way: letting the other connections' threads
			// run first makes it likelier to be here, and a read that finds it waits for no wake-up.
			sched_yield();
		}
		answered = false;

		const size_t old_size = socket_buffer.size();
		socket_buffer.resize(old_size + WEB_READ_CHUNK_SIZE);
		// A read that outlasts the receive timeout fails: the connection ends, as on a poll that
		// timed out.
		const size_t num_read = readSomeBytesIntoBuffer(*socket, socket_buffer, old_size, WEB_READ_CHUNK_SIZE);
		if(num_read == 0) return; // The peer closed.
		socket_buffer.resize(old_size + num_read);
		if(!in_header) header_start = Clock::now();

		// Look for the empty line that ends a request header, from where the last scan stopped.
		while(double_crlf_scan_position + 4 <= socket_buffer.size())
		{
			const uint8_t* const data = socket_buffer.data();
			const void* cr = std::memchr(data + double_crlf_scan_position, '\r',
			                             socket_buffer.size() - 3 - double_crlf_scan_position);
			if(!cr)
			{
				double_crlf_scan_position = socket_buffer.size() - 3;
				break;
			}
			const size_t p = (const uint8_t*)cr - data;
			if(p - request_start_index + 4 > MAX_REQUEST_HEADER_SIZE) throw WebsiteExcep("Request header too large");
			if(data[p + 1] == '\n' && data[p + 2] == '\r' && data[p + 3] == '\n')
			{
				const int result = handleSingleRequest(p - request_start_index + 4);
				if(result == 1)
				{
					socket->shutdownWriting();
					drainUntilPeerCloses();
					return;
				}
				if(result == 2) return;
				answered = true;
				double_crlf_scan_position = request_start_index;
				// Bytes of a next request already here count from now, not from the handler's start.
				header_start = Clock::now();
			}
			else
				double_crlf_scan_position = p + 1;
		}

		runtimeCheck(double_crlf_scan_position >= request_start_index);

		// What is left is an incomplete header; refuse to buffer one that is already too long.
		if(socket_buffer.size() - request_start_index >= MAX_REQUEST_HEADER_SIZE)
			throw WebsiteExcep("Request header too large");

		if(request_start_index > 0)
		{
			const size_t remaining = socket_buffer.size() - request_start_index;
			if(remaining > 0) std::memmove(socket_buffer.data(), socket_buffer.data() + request_start_index, remaining);
			socket_buffer.resize(remaining);
			double_crlf_scan_position -= request_start_index;
			request_start_index = 0;
		}
	}
}

void WorkerThread::readBodyUntil(size_t body_end)
{
	// The buffer grows with what arrives, at most doubling per step, so that a client announcing a
	// large body and sending little holds little memory.
	size_t have = socket_buffer.size();
	while(have < body_end)
	{
		if(have == socket_buffer.size())
			socket_buffer.resize(std::min(body_end, std::max(2 * have, have + WEB_READ_CHUNK_SIZE)));
		if(!waitForBytes(Clock::now() + seconds(timeouts.body_pause_s)))
			throw WebsiteExcep("Timed out waiting for the request body");
		const size_t num_read = readSomeBytesIntoBuffer(*socket, socket_buffer, have, socket_buffer.size() - have);
		if(num_read == 0) throw MySocketExcep("Connection Closed.", MySocketExcep::ConnectionClosed);
		have += num_read;
	}
}

int WorkerThread::handleSingleRequest(size_t request_header_size)
{
	runtimeCheck(request_start_index <= socket_buffer.size());
	runtimeCheck(request_start_index + request_header_size <= socket_buffer.size());

	ParsedRequest request;
	request.is_tls = tls_connection;
	request.client_ip_address = socket->getPeerAddress();

	RequestHeaderInfo info;
	parseRequestHeader(socket_buffer.data() + request_start_index, request_header_size, request, info);

	// Header views are made from offsets once the buffer will not move again for this request.
	const auto attachHeaderViews = [&](size_t header_start)
	{
		const char* const base = (const char*)socket_buffer.data() + header_start;
		request.headers.reserve(info.header_spans.size());
		for(const RequestHeaderInfo::HeaderSpan& s : info.header_spans)
			request.headers.push_back(HeaderField{std::string_view(base + s.name_offset, s.name_length),
			                                      std::string_view(base + s.value_offset, s.value_length)});
	};
	const size_t header_start = request_start_index;

	if(!info.websocket_accept_key.empty())
	{
		std::string reply =
		    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
		    info.websocket_accept_key;
		// Browsers fail the handshake on a protocol line they did not ask for (an empty one
		// included), and on more than one protocol: answer the first listed, or leave it out.
		const std::string protocol = firstListedWebSocketProtocol(info.websocket_protocol);
		if(!protocol.empty()) reply += "\r\nSec-WebSocket-Protocol: " + protocol;
		reply += "\r\nCache-Control: no-cache\r\nPragma:no-cache\r\n\r\n";
		socket->writeData(reply.data(), reply.size());
		request_start_index += request_header_size;
		socket->setTCPNoDelay(true);
		socket->setKeepAlive(30.0f);
		// The WebSocket handler's reads wait without limit.
		if(MySocket* plain = dynamic_cast<MySocket*>(socket.ptr())) setReceiveTimeout(*plain, 0);
		if(TLSSocket* tls = dynamic_cast<TLSSocket*>(socket.ptr())) setReceiveTimeout(*tls->getPlainSocket(), 0);
		attachHeaderViews(header_start);
		request_handler->handleWebSocketConnection(request, socket);
		return 2;
	}

	parseRequestTarget(info.uri, request);

	ReplyChannel reply(socket.ptr());

	if(request.verb == "GET")
	{
		attachHeaderViews(header_start);
		request_handler->handleRequest(request, reply);
		request_start_index += request_header_size;
	}
	else if(request.verb == "POST")
	{
		if(info.content_length < 0) throw WebsiteExcep("Invalid content length");
		if(info.content_length > MAX_POST_CONTENT_LENGTH)
			throw WebsiteExcep("Invalid content length: " + StringUtils::formatInt32(info.content_length));
		const size_t content_length = (size_t)info.content_length;
		if(content_length > 0)
		{
			const size_t body_start = request_start_index + request_header_size;
			const size_t body_end = body_start + content_length;
			readBodyUntil(body_end);
			request.post_content.assign(socket_buffer.begin() + body_start, socket_buffer.begin() + body_end);
			if(!info.json_body)
				parseFormFields(std::string_view((const char*)request.post_content.data(), request.post_content.size()),
				                request.post_fields);
		}
		attachHeaderViews(header_start);
		request_handler->handleRequest(request, reply);
		request_start_index += request_header_size + content_length;
	}
	else
		throw WebsiteExcep("Unhandled verb " + request.verb);

	return info.keep_alive ? 0 : 1;
}

} // namespace web
