// A scripted SMTP server with implicit TLS on 127.0.0.1 for tests: it takes one connection, sends
// its fixed replies, records everything the client sends up to "QUIT" CR LF, and then closes (or,
// when told not to, waits for the client to close first).
#pragma once

#include "networking/tests/NetworkingTestSupport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace NetTest
{

class ScriptedSMTPPeer
{
public:
	// Every wait of the peer ends after this many seconds at the latest.
	static constexpr double MAX_WAIT_S = 10.0;

	ScriptedSMTPPeer(const std::string& cert_path, const std::string& key_path, std::string replies_,
	                 bool close_after_quit_ = true)
	    : context(std::make_unique<TLSServerContext>(cert_path, key_path)), replies(std::move(replies_)),
	      close_after_quit(close_after_quit_)
	{
		listener = makeListener(port);
		thread = std::thread([this] { run(); });
	}

	~ScriptedSMTPPeer()
	{
		stopping = true;
		listener->shutdownAndClose();
		{
			std::lock_guard<std::mutex> lock(mutex);
			if(connection) connection->shutdownAndClose();
		}
		thread.join();
	}

	// Waits for the peer to finish with its connection, then returns what the client sent.
	std::string waitForReceived()
	{
		std::unique_lock<std::mutex> lock(mutex);
		finished_cond.wait_for(lock, std::chrono::duration<double>(MAX_WAIT_S), [this] { return finished; });
		return received;
	}

	int port = 0;
	std::atomic<int> num_connections{0};

private:
	void run()
	{
		try
		{
			if(!listener->isReadable(MAX_WAIT_S) || stopping) return;
			RefCountedPtr<MySocket> plain = listener->acceptConnection();
			num_connections++;
			{
				std::lock_guard<std::mutex> lock(mutex);
				connection = plain;
			}
			RefCountedPtr<TLSSocket> tls_conn = context->accept(plain);
			if(!replies.empty()) tls_conn->writeData(replies.data(), replies.size()); // handshake happens here

			std::string got;
			char buf[4096];
			while(got.size() < 6 || got.compare(got.size() - 6, 6, "QUIT\r\n") != 0)
			{
				if(!tls_conn->isReadable(MAX_WAIT_S)) break;
				const size_t n = tls_conn->readSomeBytes(buf, sizeof(buf));
				if(n == 0) break;
				got.append(buf, n);
			}
			setFinished(got);
			if(!close_after_quit)
				while(tls_conn->isReadable(MAX_WAIT_S) && tls_conn->readSomeBytes(buf, sizeof(buf)) > 0)
				{
				}
			// Dropping the TLS socket sends the close message and closes the connection.
		}
		catch(quelm::Exception&)
		{
		}
		setFinished(std::string());
	}

	// The first call stores what was received and wakes waitForReceived.
	void setFinished(const std::string& got)
	{
		std::lock_guard<std::mutex> lock(mutex);
		if(finished) return;
		received = got;
		finished = true;
		finished_cond.notify_all();
	}

	std::unique_ptr<TLSServerContext> context;
	std::string replies;
	bool close_after_quit;
	RefCountedPtr<MySocket> listener;
	std::atomic<bool> stopping{false};
	std::mutex mutex; // guards connection, received and finished
	std::condition_variable finished_cond;
	bool finished = false;
	RefCountedPtr<MySocket> connection;
	std::string received;
	std::thread thread;
};

// The replies of a server that accepts the whole dialogue.
inline const char* const SMTP_ACCEPTING_REPLIES = "220 mail.test ESMTP\r\n"
                                                  "250-mail.test greets you\r\n"
                                                  "250-AUTH LOGIN PLAIN\r\n"
                                                  "250 SIZE 10000000\r\n"
                                                  "334 VXNlcm5hbWU6\r\n"
                                                  "334 UGFzc3dvcmQ6\r\n"
                                                  "235 2.7.0 Authentication successful\r\n"
                                                  "250 2.1.0 Ok\r\n"
                                                  "250 2.1.5 Ok\r\n"
                                                  "354 End data with <CR><LF>.<CR><LF>\r\n"
                                                  "250 2.0.0 Ok: queued\r\n"
                                                  "221 2.0.0 Bye\r\n";

} // namespace NetTest
