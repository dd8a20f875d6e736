#include "server/ListenerThread.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/StringUtils.h"
#include "networking/AcceptFailureThrottle.h"
#include "networking/TLSConfig.h"
#include "networking/TLSSocket.h"
#include "website/ClientConnectionLauncher.h"

#include <tls.h>

#include <chrono>
#include <sys/socket.h>

namespace
{
// Frees the libtls server context however threadMain ends.
struct TLSContextHolder
{
	~TLSContextHolder()
	{
		if(context) tls_free(context);
	}
	tls* context = nullptr;
};
} // namespace

ListenerThread::ListenerThread(int port_, ClientConnectionLauncher* launcher_, tls_config* tls_configuration_,
                               int bind_retry_wait_ms_)
    : port(port_), launcher(launcher_), tls_configuration(tls_configuration_), bind_retry_wait_ms(bind_retry_wait_ms_)
{
}

ListenerThread::~ListenerThread()
{
	Lock lock(socket_mutex);
	listen_socket.release();
}

int ListenerThread::getBoundPort(double timeout_s)
{
	Lock lock(socket_mutex);
	state_cond.waitUntil(socket_mutex, timeout_s, [&] { return bind_finished; });
	return bound_port;
}

bool ListenerThread::waitUnlessKilled(double seconds)
{
	Lock lock(socket_mutex);
	return !state_cond.waitUntil(socket_mutex, seconds, [&] { return quit.load(); });
}

void ListenerThread::bindListeningSocket()
{
	for(int attempt = 0; attempt < MaxBindAttempts && !quit; ++attempt)
	{
		RefCountedPtr<MySocket> socket(new MySocket());
		try
		{
			socket->bindAndListen(port, /*reuse_address=*/true, SOMAXCONN);
		}
		catch(MySocketExcep& e)
		{
			conPrint("bindAndListen failed: " + e.what() + ", waiting and retrying...");
			// kill ends the wait: shut-down is not held behind a busy port.
			waitUnlessKilled(bind_retry_wait_ms / 1000.0);
			continue;
		}

		// With port 0 the port printed is the one the system chose.
		const int local_port = socket->getLocalPort();
		conPrint("ListenerThread: Successfully bound and listening on port " + int32ToString(local_port));

		Lock lock(socket_mutex);
		if(quit) break; // kill ran before the socket was published, so it could not close it
		listen_socket = socket;
		bound_port = local_port;
		bind_finished = true;
		state_cond.notifyAll();
		return;
	}
	throw MySocketExcep("Failed to bind and listen.", MySocketExcep::Other);
}

void ListenerThread::threadMain()
{
	{
		TLSContextHolder tls_server_context; // freed before the last line
		try
		{
			serve(tls_server_context.context);
		}
		catch(MySocketExcep& e)
		{
			conPrint("ListenerThread: " + e.what());
		}
		catch(quelm::Exception& e)
		{
			conPrint("ListenerThread quelm::Exception: " + e.what());
		}
	}
	conPrint("ListenerThread terminating.");
}

void ListenerThread::serve(tls*& tls_server_context)
{
	try
	{
		bindListeningSocket();
	}
	catch(quelm::Exception&)
	{
		Lock lock(socket_mutex);
		bind_finished = true;
		state_cond.notifyAll();
		throw;
	}

	if(tls_configuration)
	{
		tls_server_context = tls_server();
		if(!tls_server_context) throw quelm::Exception("Failed to create tls_context.");
		if(tls_configure(tls_server_context, tls_configuration) == -1)
			throw quelm::Exception("tls_configure failed: " + getTLSErrorString(tls_server_context));
	}

	AcceptFailureThrottle accept_failures;
	while(!quit)
	{
		RefCountedPtr<MySocket> plain_socket;
		try
		{
			plain_socket = listen_socket->acceptConnection();
		}
		catch(quelm::Exception& e)
		{
			// Out of descriptors or memory the next accept would fail at once too.
			accept_failures.acceptFailed("ListenerThread: caught exception: " + e.what(), *this, keep_running);
			continue;
		}

		// A failure from here loses this one connection only.
		try
		{
			// The client protocol's integers are little-endian.
			plain_socket->use_network_byte_order = false;
			conPrint("Client connected from " +
			         plain_socket->getPeerAddress().toStringWithPort(plain_socket->getPeerPort()));
			plain_socket->setKeepAlive(ClientKeepAliveSeconds);

			RefCountedPtr<SocketInterface> connection_socket;
			if(tls_server_context)
			{
				// The handshake happens on the worker's first read or write.
				connection_socket = TLSSocket::accept(tls_server_context, plain_socket);
			}
			else
				connection_socket = plain_socket;

			launcher->launchClientConnection(connection_socket, /*websocket_upgrade_request=*/nullptr);
		}
		catch(quelm::Exception& e)
		{
			conPrint("ListenerThread: caught exception: " + e.what());
		}
	}

	Lock lock(socket_mutex);
	listen_socket.release();
}

void ListenerThread::kill()
{
	quit = true;
	keep_running = false;
	Lock lock(socket_mutex);
	state_cond.notifyAll();
	if(listen_socket.nonNull()) listen_socket->shutdownAndClose();
}
