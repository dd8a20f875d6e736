// A test HTTP(S) server on loopback for the tests of outgoing requests.
#pragma once

#include "foundation/Exception.h"
#include "networking/MySocket.h"
#include "networking/SocketInterface.h"
#include "networking/tests/NetworkingTestSupport.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace NetTest
{

inline constexpr double TEST_HTTP_SERVER_MAX_WAIT_S = 10.0;

struct ReceivedRequest
{
	std::string head; // request line and headers, up to and including the empty line
	std::string body; // Content-Length bytes after the head
	int connection_index = 0;
};

// A test HTTP(S) server on loopback. Connections are served one after another in one thread; each
// request is passed to the handler, which writes whatever reply it likes. A connection is kept
// for another request only when the request asked for Keep-Alive.
class TestHTTPServer
{
public:
	using Handler = std::function<void(const ReceivedRequest&, SocketInterface& conn)>;

	TestHTTPServer(Handler handler_, const std::string& cert = "", const std::string& key = "")
	    : handler(std::move(handler_))
	{
		if(!cert.empty()) tls_context = std::make_unique<TLSServerContext>(cert, key);
		listener = makeListener(port);
		thread = std::thread([this] { run(); });
	}

	~TestHTTPServer()
	{
		stopping = true;
		listener->shutdownAndClose();
		{
			std::lock_guard<std::mutex> lock(mutex);
			if(current) current->shutdownAndClose();
		}
		thread.join();
	}

	std::vector<ReceivedRequest> requests()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return received;
	}
	int numConnections() { return num_connections; }

	std::string url(const std::string& path_and_query) const
	{
		return std::string(tls_context ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path_and_query;
	}

	int port = 0;

private:
	void run()
	{
		while(!stopping)
		{
			RefCountedPtr<MySocket> plain;
			try
			{
				plain = listener->acceptConnection();
			}
			catch(quelm::Exception&)
			{
				return; // the listener was shut down
			}
			const int index = num_connections++;
			{
				std::lock_guard<std::mutex> lock(mutex);
				current = plain;
			}
			try
			{
				RefCountedPtr<SocketInterface> conn = plain;
				if(tls_context) conn = tls_context->accept(plain);
				std::string pending;
				while(!stopping)
				{
					ReceivedRequest request;
					request.connection_index = index;
					if(!readRequest(*conn, pending, request)) break;
					{
						std::lock_guard<std::mutex> lock(mutex);
						received.push_back(request);
					}
					handler(request, *conn);
					if(request.head.find("Connection: Keep-Alive\r\n") == std::string::npos) break;
				}
			}
			catch(quelm::Exception&)
			{
				// A refused handshake or a client gone: on to the next connection.
			}
			std::lock_guard<std::mutex> lock(mutex);
			current = nullptr;
		}
	}

	// False when the client closed before a whole request.
	static bool readRequest(SocketInterface& conn, std::string& pending, ReceivedRequest& request)
	{
		size_t head_end;
		while((head_end = pending.find("\r\n\r\n")) == std::string::npos)
			if(!readMore(conn, pending)) return false;
		request.head = pending.substr(0, head_end + 4);
		pending.erase(0, head_end + 4);

		size_t body_len = 0;
		const size_t cl = request.head.find("Content-Length: ");
		if(cl != std::string::npos) body_len = std::stoul(request.head.substr(cl + 16));
		while(pending.size() < body_len)
			if(!readMore(conn, pending)) return false;
		request.body = pending.substr(0, body_len);
		pending.erase(0, body_len);
		return true;
	}

	static bool readMore(SocketInterface& conn, std::string& pending)
	{
		if(!conn.isReadable(TEST_HTTP_SERVER_MAX_WAIT_S)) return false;
		char buf[4096];
		const size_t n = conn.readSomeBytes(buf, sizeof(buf));
		pending.append(buf, n);
		return n > 0;
	}

	Handler handler;
	std::unique_ptr<TLSServerContext> tls_context;
	RefCountedPtr<MySocket> listener;
	std::atomic<bool> stopping{false};
	std::atomic<int> num_connections{0};
	std::mutex mutex; // guards received and current
	std::vector<ReceivedRequest> received;
	RefCountedPtr<MySocket> current;
	std::thread thread;
};

} // namespace NetTest
