// Helpers shared by the networking tests: start-up, loopback connections, test certificates,
// TLS servers and descriptor tricks.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "networking/MySocket.h"
#include "networking/TLSSocket.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct tls;
struct tls_config;

namespace NetTest
{

// Networking::init and TLSSocket::initTLS, once per process.
void initNetworking();

// 127.0.0.1, ::1, 2001:db8::1 ... from text (inet_pton).
IPAddress parseIP(const std::string& text);

// A connected loopback pair: `client` made by connect(127.0.0.1), `server` by acceptConnection.
struct SocketPair
{
	RefCountedPtr<MySocket> client;
	RefCountedPtr<MySocket> server;
};
SocketPair makeLoopbackPair();

// A listening socket on port 0 and the port it got.
RefCountedPtr<MySocket> makeListener(int& port_out);

// A fresh temporary directory (mkdtemp under $TMPDIR or /tmp), removed at process exit.
std::string makeTempDir();

// Certificates made once per process with the openssl command line.
struct TestCertificates
{
	std::string ca_cert;     // test CA
	std::string server_cert; // for localhost and 127.0.0.1, signed by the test CA
	std::string server_key;
	std::string other_ca_server_cert; // for localhost and 127.0.0.1, signed by another CA
	std::string other_ca_server_key;
	std::string wrong_name_cert; // for other.example only, signed by the test CA
	std::string wrong_name_key;
};
const TestCertificates& getTestCertificates();

// A server certificate and key for one DNS name, signed by the test CA (getTestCertificates'
// ca_cert), made in a fresh temporary directory.
struct NamedCertificate
{
	std::string cert;
	std::string key;
};
NamedCertificate makeServerCertificateFor(const std::string& dns_name);

// A libtls server context with the given certificate and key; freed by the destructor.
class TLSServerContext
{
public:
	TLSServerContext(const std::string& cert_path, const std::string& key_path);
	~TLSServerContext();
	TLSServerContext(const TLSServerContext&) = delete;
	TLSServerContext& operator=(const TLSServerContext&) = delete;

	// The server side of TLS over an accepted socket; the handshake happens on first use.
	RefCountedPtr<TLSSocket> accept(const RefCountedPtr<MySocket>& plain);

private:
	tls_config* config;
	tls* context;
};

// A client TLSSocket over `plain` verifying against ca_path (empty: libtls's default CAs).
RefCountedPtr<TLSSocket> connectTLSClient(const RefCountedPtr<MySocket>& plain, const std::string& ca_path,
                                          const std::string& server_name);

// Occupies every free descriptor below `below` (with copies of /dev/null), so that the next
// socket made gets a number >= below; the destructor frees them.
class DescriptorFiller
{
public:
	explicit DescriptorFiller(int below);
	~DescriptorFiller();

private:
	std::vector<int> fds;
};

// The soft limit on open descriptors (after Networking::init raised it).
uint64_t descriptorLimit();

// Makes the next close of this socket send a reset instead of a FIN (SO_LINGER 0).
void setResetOnClose(int fd);

std::vector<uint8_t> patternBytes(size_t n, uint32_t seed);

// The text of the quelm::Exception f throws, or "[no exception]".
std::string exceptionText(const std::function<void()>& f);

// Over a connected pair whose server side has nothing to read: an integer each way, each side
// tested for readability first (gtest assertions).
void checkIntegerExchange(SocketInterface& client, SocketInterface& server);

// Runs a program with arguments, collecting its standard output and error; kills it after
// timeout_seconds. Returns the exit status (-1 when killed or not run).
int runProgram(const std::vector<std::string>& argv, double timeout_seconds, std::string& output);

// Test-only WebSocket upgrade responder: reads the request head and answers 101 with the accept
// key. Returns false when the request is not a WebSocket upgrade.
bool answerWebSocketUpgrade(SocketInterface& socket);

} // namespace NetTest
