/*
 * Binds one listening socket, then accepts connections and starts a worker thread for each until
 * kill is called. threadMain runs on the listener's own thread, while getBoundPort and kill are
 * meant for others; they meet under socket_mutex, which guards the socket reference and the bind
 * result. The outcome of binding, good or bad, is announced through bind_cond. TLS connections
 * share one server context, so threadMain stops and joins the workers before that context is
 * freed.
 */
#include "networking/web/WebListenerThread.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/StringUtils.h"
#include "networking/AcceptFailureThrottle.h"
#include "networking/TLSConfig.h"
#include "networking/TLSSocket.h"
#include "networking/web/WebWorkerThread.h"

#include <tls.h>

#include <chrono>
#include <sys/socket.h>

namespace web
{

namespace
{
// With the period below, 600 failed tries 5 s apart mean giving up after about 50 minutes.
constexpr int MAX_BIND_ATTEMPTS = 600;
constexpr double BIND_RETRY_PERIOD_S = 5.0;

// Frees the libtls server context when the listener leaves threadMain, however it leaves.
struct TLSContextHolder
{
	~TLSContextHolder()
	{
		// Null on a plain HTTP listener, and when binding failed before a context was made.
		if(context) tls_free(context);
	}
	tls* context = nullptr;
};
} // namespace

WebListenerThread::WebListenerThread(int port_, const RefCountedPtr<SharedRequestHandler>& shared_request_handler_,
                                     tls_config* tls_configuration_)
    : WebListenerThread(port_, shared_request_handler_, tls_configuration_, WorkerTimeouts())
{
}

WebListenerThread::WebListenerThread(int port_, const RefCountedPtr<SharedRequestHandler>& shared_request_handler_,
                                     tls_config* tls_configuration_, const WorkerTimeouts& worker_timeouts_)
    : port(port_), shared_request_handler(shared_request_handler_), tls_configuration(tls_configuration_),
      worker_timeouts(worker_timeouts_), bound_port(-1), bind_finished(false), should_quit(false), keep_running(true)
{
}

WebListenerThread::~WebListenerThread()
{
	{
		Lock lock(socket_mutex);
		listening_socket.release();
	}
	shared_request_handler.release();
}

int WebListenerThread::getBoundPort(double timeout_s)
{
	Lock lock(socket_mutex);
	// Testing bind_finished rather than bound_port ends the wait at once when the listener gave
	// up, with bound_port still -1.
	bind_cond.waitUntil(socket_mutex, timeout_s, [&] { return bind_finished; });
	return bound_port;
}

void WebListenerThread::bindListeningSocket()
{
	for(int attempts = 0;; ++attempts)
	{
		// Checked before each try, so a kill during the retry wait leaves by the same exception as
		// running out of attempts.
		if(should_quit || attempts >= MAX_BIND_ATTEMPTS)
			throw MySocketExcep("Failed to bind and listen.", MySocketExcep::Other);

		RefCountedPtr<MySocket> socket(new MySocket());
		try
		{
			socket->bindAndListen(port, /*reuse_address=*/true, SOMAXCONN);
		}
		catch(MySocketExcep& e)
		{
			conPrint("bindAndListen failed: " + e.what() + ", waiting and retrying...");
			waitForPeriod(BIND_RETRY_PERIOD_S, keep_running);
			continue;
		}

		// With port 0 the port printed is the one the system chose.
		const int local_port = socket->getLocalPort();
		conPrint("WebListenerThread: Bound socket to port " + int32ToString(local_port) + " successfully.");

		// kill sets should_quit before it takes this mutex. So either the test below sees the
		// flag, or kill gets the mutex later and finds the published socket to close.
		Lock lock(socket_mutex);
		if(should_quit)
		{
			// kill ran before the socket was published, so it could not close it.
			throw MySocketExcep("Failed to bind and listen.", MySocketExcep::Other);
		}
		listening_socket = socket;
		bound_port = local_port;
		bind_finished = true;
		bind_cond.notifyAll();
		return;
	}
}

void WebListenerThread::threadMain()
{
	TLSContextHolder tls_server_context;
	try
	{
		try
		{
			bindListeningSocket();
		}
		catch(quelm::Exception&)
		{
			// Without this wake-up a caller of getBoundPort would sit out its whole time-out.
			Lock lock(socket_mutex);
			bind_finished = true;
			bind_cond.notifyAll();
			throw;
		}

		if(tls_configuration)
		{
			tls_server_context.context = tls_server();
			if(!tls_server_context.context) throw MySocketExcep("Failed to create tls_context.", MySocketExcep::Other);
			if(tls_configure(tls_server_context.context, tls_configuration) == -1)
				throw MySocketExcep("tls_configure failed: " + getTLSErrorString(tls_server_context.context),
				                    MySocketExcep::Other);
		}

		int next_thread_id = 0;
		AcceptFailureThrottle accept_failures;
		while(!should_quit)
		{
			RefCountedPtr<MySocket> plain_socket;
			try
			{
				// Read without socket_mutex: while the listener runs only this thread assigns the
				// reference, and holding the mutex through a blocking accept would lock kill out.
				plain_socket = listening_socket->acceptConnection();
			}
			catch(quelm::Exception& e)
			{
				// Out of descriptors or memory the next accept would fail at once too.
				accept_failures.acceptFailed("WebListenerThread: caught exception: " + e.what(), *this, keep_running);
				continue;
			}

			// A failure from here on concerns one connection: it is printed and the loop goes on
			// accepting.
			try
			{
				plain_socket->setKeepAlive(30.0f);
				// A reply is two writes (header, then body); with Nagle's algorithm the body would wait
				// for the client's delayed acknowledgement of the header, some 40 ms per request.
				plain_socket->setTCPNoDelay(true);

				RefCountedPtr<SocketInterface> connection_socket;
				if(tls_server_context.context)
				{
					// The worker makes the handshake, under its own time limit.
					connection_socket = TLSSocket::accept(tls_server_context.context, plain_socket);
				}
				else
					connection_socket = plain_socket;

				RefCountedPtr<RequestHandler> handler = shared_request_handler->createRequestHandler();
				RefCountedPtr<MessageableThread> worker(new WorkerThread(next_thread_id, connection_socket, handler,
				                                                         tls_server_context.context != nullptr,
				                                                         worker_timeouts));
				next_thread_id++;
				worker_threads.addAndLaunch(worker);
			}
			catch(quelm::Exception& e)
			{
				conPrint("WebListenerThread: caught exception: " + e.what());
			}
		}

		{
			// kill tests and uses the reference under this mutex, so it must not be dropped in
			// between.
			Lock lock(socket_mutex);
			listening_socket.release();
		}
	}
	catch(MySocketExcep& e)
	{
		conPrint("WebListenerThread: " + e.what());
	}
	catch(quelm::Exception& e)
	{
		conPrint("WebListenerThread quelm::Exception: " + e.what());
	}

	// Reached after a failed bind too. The workers' TLS sockets were made from tls_server_context,
	// which is freed when this function returns, so they must have ended by then.
	worker_threads.stopAllAndWait();
	conPrint("WebListenerThread terminating.");
}

void WebListenerThread::kill()
{
	// The flags go first: when the closed socket makes accept fail, the loop must already find
	// should_quit set.
	should_quit = true;
	keep_running = false;
	Lock lock(socket_mutex);
	if(listening_socket.nonNull()) listening_socket->shutdownAndClose();
}

} // namespace web
