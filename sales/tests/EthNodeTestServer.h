// A loopback HTTPS stand-in for the Ethereum node provider: it answers each request with the reply
// set last and keeps the requests it got. Used by the sales and website tests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class MySocket;
template <class T> class RefCountedPtr;

namespace EthNodeTest
{

// The host name the server's certificate is for; the private hosts file maps it to 127.0.0.1.
inline constexpr const char* NODE_HOST = "mainnet.eth-node.test";
inline constexpr const char* NODE_DOMAIN = "eth-node.test";

// Puts this process in a mount namespace of its own whose /etc/hosts maps NODE_HOST to 127.0.0.1.
// Must run before the process starts threads. Returns an empty text on success, else why not.
std::string enterPrivateHostsNamespace();

struct Request
{
	std::string head; // request line and header lines, up to the blank line
	std::string body;
};

class Server
{
public:
	// Listens on a free port with a certificate for dns_name.
	explicit Server(const std::string& dns_name = NODE_HOST);
	~Server();

	int port() const { return port_; }
	const std::string& caFile() const { return ca_file; }

	// The whole reply (status line, headers and body) to send to each later request.
	void setRawReply(const std::string& reply);
	// A 200 reply with this JSON body.
	void setJSONReply(const std::string& body);

	// The requests received so far, waiting up to 30 s for at least `count` of them.
	std::vector<Request> waitForRequests(size_t count);

private:
	void run();

	int port_ = 0;
	std::string ca_file;
	std::string cert_file;
	std::string key_file;
	std::unique_ptr<RefCountedPtr<MySocket>> listener;
	std::thread thread;

	std::mutex mutex; // guards the members below
	std::condition_variable cond;
	std::string reply;
	std::vector<Request> requests;
	bool stopping = false;
};

} // namespace EthNodeTest
