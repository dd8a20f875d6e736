// Loopback TLS: throughput of TLSSocket for 1 MB messages against a plain SSL_read/SSL_write loop
// over the same kind of loopback pair, and full handshakes per second on one core.
#include "networking/MySocket.h"
#include "networking/Networking.h"
#include "networking/TLSSocket.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <tls.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Three benchmarks share one temporary certificate, and each builds its own loopback connections,
// runs the server end on a second thread and drives the client from the timed loop. The throughput
// pair exchange the same messages through two TLS layers, so their rates can be compared directly.
// The handshake run opens a new connection in each iteration instead. initOnce comes first in
// every benchmark, since it sets up networking and TLS and creates the certificate. This size is
// also that of the servers' receive buffers, so a client must not announce a longer message.
constexpr size_t MESSAGE_SIZE = 1024 * 1024;

struct Certificate
{
	std::string dir, cert, key;
};

// A self-signed certificate for localhost, made once with the openssl command line.
const Certificate& certificate()
{
	static Certificate c = []
	{
		Certificate r;
		const char* tmp = std::getenv("TMPDIR");
		std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/morlevant_bench_tls_XXXXXX";
		// mkdtemp overwrites the trailing XXXXXX in place, so it needs a writable, null-terminated
		// copy, from which the final path is then read.
		std::vector<char> buf(templ.begin(), templ.end());
		buf.push_back('\0');
		if(mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
		r.dir = buf.data();
		r.cert = r.dir + "/cert.pem";
		r.key = r.dir + "/key.pem";
		const std::string cmd =
		    "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost "
		    "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
		    r.key + "' -out '" + r.cert + "' 2>/dev/null";
		if(std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
		return r;
	}();
	return c;
}

// The library may call a benchmark function several times while it settles the iteration count;
// the function-local static makes the setup run only on the first call.
void initOnce()
{
	static bool done = []
	{
		Networking::init();
		TLSSocket::initTLS();
		// Made before the exit handler is registered, so that it is destroyed after it runs.
		certificate();
		std::atexit(
		    []
		    {
			    // The error_code overload keeps a failed removal from throwing, as an exception
			    // leaving an exit handler would terminate the process.
			    std::error_code ec;
			    std::filesystem::remove_all(certificate().dir, ec);
		    });
		return true;
	}();
	(void)done;
}

IPAddress loopback()
{
	sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return IPAddress::fromSockAddr(reinterpret_cast<const sockaddr*>(&a));
}

struct Pair
{
	RefCountedPtr<MySocket> client, server;
};

// One thread can do both ends: the kernel completes the TCP connection from the listen queue, so
// connect returns before acceptConnection is called. Port 0 lets the kernel pick a free port,
// which getLocalPort reads back.
Pair loopbackPair()
{
	RefCountedPtr<MySocket> listener = new MySocket();
	listener->bindAndListen(0, false);
	Pair p;
	p.client = new MySocket();
	p.client->connect(loopback(), "", listener->getLocalPort());
	p.server = listener->acceptConnection();
	return p;
}

// libtls server context over the certificate.
struct LibTLSServer
{
	LibTLSServer()
	{
		config = tls_config_new();
		if(tls_config_set_keypair_file(config, certificate().cert.c_str(), certificate().key.c_str()) != 0)
			throw std::runtime_error(getTLSConfigErrorString(config));
		context = tls_server();
		if(tls_configure(context, config) != 0) throw std::runtime_error(getTLSErrorString(context));
	}
	~LibTLSServer()
	{
		tls_free(context);
		tls_config_free(config);
	}
	RefCountedPtr<TLSSocket> accept(const RefCountedPtr<MySocket>& plain) { return TLSSocket::accept(context, plain); }
	tls_config* config;
	tls* context;
};

// The certificate is self-signed, so the client loads that same file as its CA, and "localhost"
// matches a name in it.
RefCountedPtr<TLSSocket> libTLSClient(const RefCountedPtr<MySocket>& plain)
{
	TLSConfig config;
	tls_config_set_ca_file(config.getConfig(), certificate().cert.c_str());
	return new TLSSocket(plain, config.getConfig(), "localhost");
}

// Both ends: a uint32 size, then that many bytes, answered by one byte; size 0 ends.
void echoServer(SocketInterface& s)
{
	std::vector<uint8_t> buf(MESSAGE_SIZE);
	while(true)
	{
		const uint32_t n = s.readUInt32();
		if(n == 0) return;
		s.readData(buf.data(), n);
		const uint8_t ack = 1;
		s.writeData(&ack, 1);
	}
}

void BM_TLSSocketThroughput1MB(benchmark::State& state)
{
	initOnce();
	LibTLSServer server_ctx;
	Pair pair = loopbackPair();
	RefCountedPtr<TLSSocket> server = server_ctx.accept(pair.server);
	// Started before the client is made, so that the server end is already being driven when the
	// client begins its handshake.
	std::thread server_thread(
	    [&]
	    {
		    // An exception leaving a thread function would terminate the process, so a socket
		    // error just ends the server loop.
		    try
		    {
			    echoServer(*server);
		    }
		    catch(MySocketExcep&)
		    {
		    }
	    });
	RefCountedPtr<TLSSocket> client = libTLSClient(pair.client);

	const std::vector<uint8_t> message(MESSAGE_SIZE, 0x5A);
	for(auto _ : state)
	{
		client->writeUInt32((uint32_t)message.size());
		client->writeData(message.data(), message.size());
		uint8_t ack;
		// Waiting for the reply keeps an iteration from ending while part of the message is still
		// in socket buffers.
		client->readData(&ack, 1);
	}
	// Without this zero the server would stay blocked reading the next size and the join would not
	// return.
	client->writeUInt32(0);
	server_thread.join();
	// Only the payload counts, in one direction: 100 iterations give 104,857,600 bytes, without
	// the sizes and replies.
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)MESSAGE_SIZE);
}

// The same exchange with libssl directly: SSL_write and SSL_read loops over the descriptors.
struct RawSSL
{
	// Leaves the handshake to a separate call, because both ends are constructed on one thread and
	// a blocking SSL_accept there would wait for a client not yet made.
	explicit RawSSL(bool server_side, int fd)
	{
		ctx = SSL_CTX_new(server_side ? TLS_server_method() : TLS_client_method());
		SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
		if(server_side)
		{
			if(SSL_CTX_use_certificate_chain_file(ctx, certificate().cert.c_str()) != 1 ||
			   SSL_CTX_use_PrivateKey_file(ctx, certificate().key.c_str(), SSL_FILETYPE_PEM) != 1)
				throw std::runtime_error("loading the certificate failed");
		}
		else
		{
			SSL_CTX_load_verify_locations(ctx, certificate().cert.c_str(), nullptr);
			SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
		}
		ssl = SSL_new(ctx);
		// SSL_set_fd does not take ownership of the descriptor, so the socket it came from must
		// outlive this object.
		SSL_set_fd(ssl, fd);
		if(!server_side) SSL_set_tlsext_host_name(ssl, "localhost");
	}
	~RawSSL()
	{
		SSL_free(ssl);
		SSL_CTX_free(ctx);
	}
	void handshake(bool server_side)
	{
		if((server_side ? SSL_accept(ssl) : SSL_connect(ssl)) != 1) throw std::runtime_error("handshake failed");
	}
	void write(const void* p, size_t n)
	{
		const uint8_t* pos = static_cast<const uint8_t*>(p);
		while(n > 0)
		{
			// The length parameter is an int, hence the cap of 1 << 30 for each call; the loop
			// sends whatever remains.
			const int r = SSL_write(ssl, pos, (int)std::min<size_t>(n, 1 << 30));
			if(r <= 0) throw std::runtime_error("SSL_write failed");
			pos += r;
			n -= (size_t)r;
		}
	}
	void read(void* p, size_t n)
	{
		uint8_t* pos = static_cast<uint8_t*>(p);
		while(n > 0)
		{
			// One call returns at most one TLS record, 16 KiB of plaintext, so a 1 MiB message
			// takes at least 64 passes.
			const int r = SSL_read(ssl, pos, (int)std::min<size_t>(n, 1 << 30));
			if(r <= 0) throw std::runtime_error("SSL_read failed");
			pos += r;
			n -= (size_t)r;
		}
	}
	SSL_CTX* ctx;
	SSL* ssl;
};

void BM_RawSSLThroughput1MB(benchmark::State& state)
{
	initOnce();
	Pair pair = loopbackPair();
	RawSSL server(true, pair.server->getSocketHandle());
	RawSSL client(false, pair.client->getSocketHandle());
	std::thread server_thread(
	    [&]
	    {
		    try
		    {
			    server.handshake(true);
			    std::vector<uint8_t> buf(MESSAGE_SIZE);
			    while(true)
			    {
				    uint32_t n;
				    // The size travels in host byte order, which works because both ends are in
				    // this process.
				    server.read(&n, 4);
				    if(n == 0) return;
				    server.read(buf.data(), n);
				    const uint8_t ack = 1;
				    server.write(&ack, 1);
			    }
		    }
		    catch(std::exception&)
		    {
		    }
	    });
	// Each side's handshake blocks for the other's messages, so this has to run while the server
	// thread is in its own.
	client.handshake(false);

	const std::vector<uint8_t> message(MESSAGE_SIZE, 0x5A);
	for(auto _ : state)
	{
		const uint32_t n = (uint32_t)message.size();
		client.write(&n, 4);
		client.write(message.data(), message.size());
		uint8_t ack;
		client.read(&ack, 1);
	}
	const uint32_t zero = 0;
	client.write(&zero, 4);
	server_thread.join();
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)MESSAGE_SIZE);
	state.SetLabel(SSL_get_cipher_name(client.ssl));
}

// Full handshakes (no resumption), client and server both pinned to one processor.
void BM_TLSHandshakeOneCore(benchmark::State& state)
{
	initOnce();
	cpu_set_t old_set;
	// The old mask is kept for the end of the function, since later benchmarks run on this same
	// thread.
	sched_getaffinity(0, sizeof(old_set), &old_set);
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(sched_getcpu(), &one);
	sched_setaffinity(0, sizeof(one), &one); // Threads made from here on inherit it.

	{
		LibTLSServer server_ctx;
		RefCountedPtr<MySocket> listener = new MySocket();
		listener->bindAndListen(0, false);
		const int port = listener->getLocalPort();
		std::thread server_thread(
		    [&]
		    {
			    try
			    {
				    while(true)
				    {
					    // Serves one connection at a time; the socket reference is dropped at the
					    // end of each pass, before the next accept.
					    RefCountedPtr<TLSSocket> s = server_ctx.accept(listener->acceptConnection());
					    uint8_t b;
					    s->readData(&b, 1); // Completes the handshake.
					    if(b == 0) return;
					    s->writeData(&b, 1);
				    }
			    }
			    catch(MySocketExcep&)
			    {
			    }
		    });

		for(auto _ : state)
		{
			// The TCP connect and the building of a new client config are timed along with the
			// handshake.
			RefCountedPtr<MySocket> plain = new MySocket();
			plain->connect(loopback(), "", port);
			RefCountedPtr<TLSSocket> c = libTLSClient(plain);
			uint8_t b = 1;
			// A byte each way proves that both ends finished the handshake: the server reads 1,
			// sees that it is not 0 and sends it back.
			c->writeData(&b, 1);
			c->readData(&b, 1);
		}

		// The server is waiting in acceptConnection, so stopping it takes one more connection,
		// carrying 0. It falls outside the timed loop and is not counted as an item.
		RefCountedPtr<MySocket> plain = new MySocket();
		plain->connect(loopback(), "", port);
		RefCountedPtr<TLSSocket> c = libTLSClient(plain);
		const uint8_t stop = 0;
		c->writeData(&stop, 1);
		server_thread.join();
		state.SetItemsProcessed((int64_t)state.iterations());
	}
	sched_setaffinity(0, sizeof(old_set), &old_set);
}
} // namespace

// Wall time is the basis for the rates here, because the server thread's share of the work does
// not show in the benchmark thread's CPU time.
BENCHMARK(BM_TLSSocketThroughput1MB)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RawSSLThroughput1MB)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TLSHandshakeOneCore)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
