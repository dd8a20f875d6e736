/*
 * Serves one fixed HTTPS reply to whatever is asked and records the requests, one connection after
 * another on a single thread. The test sets the reply and reads the requests from its own thread,
 * sharing them with run() under the mutex. A client that connects by host name needs the private
 * hosts file first, which has to be set up before the server's thread exists.
 */
#include "sales/tests/EthNodeTestServer.h"

#include "foundation/Exception.h"
#include "networking/tests/NetworkingTestSupport.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

namespace EthNodeTest
{

std::string enterPrivateHostsNamespace()
{
	// Moves only the calling thread to a new mount namespace; threads started later inherit it.
	if(unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS) refused: ") + std::strerror(errno);
	// On systems where / is mounted shared, the bind mount below would otherwise spread to the
	// rest of the machine.
	if(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return std::string("making / private refused: ") + std::strerror(errno);

	const std::string path = NetTest::makeTempDir() + "/hosts";
	{
		// The inner block closes the file, so its content is written out before it is mounted.
		std::ofstream f(path);
		f << "127.0.0.1 localhost\n127.0.0.1 " << NODE_HOST << "\n";
	}
	if(mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
		return std::string("bind-mounting /etc/hosts refused: ") + std::strerror(errno);
	return "";
}

Server::Server(const std::string& dns_name)
{
	NetTest::initNetworking();
	const NetTest::NamedCertificate named = NetTest::makeServerCertificateFor(dns_name);
	ca_file = NetTest::getTestCertificates().ca_cert;
	cert_file = named.cert;
	key_file = named.key;
	listener = std::make_unique<RefCountedPtr<MySocket>>(NetTest::makeListener(port_));
	// Started last, because run() reads the listener and the certificate paths at once.
	thread = std::thread([this] { run(); });
}

Server::~Server()
{
	{
		std::lock_guard<std::mutex> lock(mutex);
		// Must be set before the connection below, or run() would take that one for a client and
		// go back to accept. A plain socket is enough, since run() checks the flag before the TLS
		// handshake.
		stopping = true;
	}
	// A connection of our own wakes the blocked accept.
	try
	{
		RefCountedPtr<MySocket> waker = new MySocket();
		waker->connect(NetTest::parseIP("127.0.0.1"), "", port_);
		thread.join();
	}
	catch(quelm::Exception&)
	{
		thread.detach();
	}
}

void Server::setRawReply(const std::string& r)
{
	// The text is sent exactly as given, so a test can also send malformed or oversized replies.
	std::lock_guard<std::mutex> lock(mutex);
	reply = r;
}

void Server::setJSONReply(const std::string& body)
{
	setRawReply("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
	            "\r\nConnection: close\r\n\r\n" + body);
}

std::vector<Request> Server::waitForRequests(size_t count)
{
	std::unique_lock<std::mutex> lock(mutex);
	cond.wait_for(lock, std::chrono::seconds(30), [&] { return requests.size() >= count; });
	return requests;
}

void Server::run()
{
	NetTest::TLSServerContext tls(cert_file, key_file);
	for(int i = 0; i < 1000; ++i)
	{
		RefCountedPtr<MySocket> plain;
		try
		{
			plain = (*listener)->acceptConnection();
		}
		catch(quelm::Exception&)
		{
			return;
		}
		{
			std::lock_guard<std::mutex> lock(mutex);
			if(stopping) return;
		}
		try
		{
			RefCountedPtr<TLSSocket> conn = tls.accept(plain);
			std::string data;
			char buf[4096];
			size_t head_end = std::string::npos;
			// The search runs before the size check, so head_end is current when the loop ends. It
			// is npos only if 65536 bytes or more came without a blank line.
			while((head_end = data.find("\r\n\r\n")) == std::string::npos && data.size() < 65536)
			{
				if(!conn->isReadable(30.0)) throw quelm::Exception("no request");
				const size_t n = conn->readSomeBytes(buf, sizeof(buf));
				if(n == 0) throw quelm::Exception("closed");
				data.append(buf, n);
			}
			if(head_end == std::string::npos) throw quelm::Exception("head too long");
			Request req;
			req.head = data.substr(0, head_end);
			size_t content_length = 0;
			const size_t cl = req.head.find("Content-Length: ");
			// Skips the 16 characters of "Content-Length: ". Without that header the body is just
			// what arrived along with the head.
			if(cl != std::string::npos) content_length = std::stoul(req.head.substr(cl + 16));
			req.body = data.substr(head_end + 4);
			while(req.body.size() < content_length && req.body.size() < (1u << 20))
			{
				if(!conn->isReadable(30.0)) throw quelm::Exception("no body");
				const size_t n = conn->readSomeBytes(buf, sizeof(buf));
				if(n == 0) throw quelm::Exception("closed");
				req.body.append(buf, n);
			}
			std::string r;
			{
				std::lock_guard<std::mutex> lock(mutex);
				// Recorded before the reply is written, so a client that has its answer finds its
				// request in the list.
				requests.push_back(req);
				r = reply;
			}
			cond.notify_all();
			conn->writeData(r.data(), r.size());
			conn->shutdownAndClose();
		}
		catch(quelm::Exception&)
		{
			// A client that gave up (a refused certificate, a reply over its limit) is no failure here.
		}
	}
}

} // namespace EthNodeTest
