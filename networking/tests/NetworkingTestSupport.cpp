/*
 * Provides what the networking tests share: one-time start-up, loopback listeners and connected
 * pairs, throwaway certificates, descriptor and socket helpers, a runner for child processes and
 * the server's half of a WebSocket upgrade. The certificates are made by the openssl command
 * through runProgram, in temporary directories that an exit handler removes. getTestCertificates
 * makes its set once per process, and makeServerCertificateFor signs further ones with the same
 * CA. Failures while preparing certificates are thrown as quelm::Exception with openssl's output
 * in the text.
 */
#include "networking/tests/NetworkingTestSupport.h"

#include "foundation/Base64.h"
#include "foundation/CryptoHashes.h"
#include "networking/Networking.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tls.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

extern char** environ;

namespace NetTest
{

void initNetworking()
{
	// TLS is set up once per process, whichever test gets here first, while Networking::init runs
	// on each call.
	static std::once_flag once;
	std::call_once(once, [] { TLSSocket::initTLS(); });
	Networking::init(); // Cheap, and tests may have called destroy.
}

IPAddress parseIP(const std::string& text)
{
	sockaddr_storage storage;
	std::memset(&storage, 0, sizeof(storage));
	if(inet_pton(AF_INET, text.c_str(), &reinterpret_cast<sockaddr_in*>(&storage)->sin_addr) == 1)
		storage.ss_family = AF_INET;
	else if(inet_pton(AF_INET6, text.c_str(), &reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr) == 1)
		storage.ss_family = AF_INET6;
	else
		throw quelm::Exception("not an IP address: " + text);
	return IPAddress::fromSockAddr(reinterpret_cast<const sockaddr*>(&storage));
}

RefCountedPtr<MySocket> makeListener(int& port_out)
{
	RefCountedPtr<MySocket> listener(new MySocket());
	// Port 0 lets the system pick a free port, so test runs side by side do not collide. The
	// number is known only after the bind.
	listener->bindAndListen(0, false);
	port_out = listener->getLocalPort();
	return listener;
}

SocketPair makeLoopbackPair()
{
	int port = 0;
	RefCountedPtr<MySocket> listener = makeListener(port);
	SocketPair pair;
	pair.client = new MySocket();
	// Connecting before accepting works on one thread because the kernel finishes the handshake
	// while the connection waits in the listener's queue. The listener can go afterwards; the
	// accepted socket does not depend on it.
	pair.client->connect(parseIP("127.0.0.1"), "", port);
	pair.server = listener->acceptConnection();
	return pair;
}

namespace
{
std::vector<std::string>& tempDirs()
{
	// Never destroyed: the exit handler that removes the directories reads it.
	static std::vector<std::string>* dirs = new std::vector<std::string>();
	return *dirs;
}

void removeTempDirs()
{
	for(const std::string& d : tempDirs())
	{
		std::error_code ec;
		// The error_code form does not throw for file system errors, which in an exit handler
		// would end the process.
		std::filesystem::remove_all(d, ec);
	}
}

void writeFile(const std::string& path, const std::string& contents)
{
	std::ofstream f(path, std::ios::binary);
	f << contents;
	if(!f) throw quelm::Exception("could not write " + path);
}

void runOpenSSL(const std::vector<std::string>& args)
{
	std::vector<std::string> argv = {"openssl"};
	argv.insert(argv.end(), args.begin(), args.end());
	std::string output;
	// A result other than 0 covers openssl's own errors as well as -1 for a failed start or a
	// time-out, and the output says which.
	const int status = runProgram(argv, 30.0, output);
	if(status != 0) throw quelm::Exception("openssl failed (" + std::to_string(status) + "): " + output);
}

// A CA: key and self-signed certificate.
void makeCA(const std::string& dir, const std::string& name)
{
	const std::string conf = dir + "/" + name + ".cnf";
	// Without CA:TRUE and keyCertSign, a verifier would not accept this certificate as the issuer
	// of the server certificates.
	writeFile(conf, "[req]\ndistinguished_name=dn\nx509_extensions=v3_ca\nprompt=no\n[dn]\nCN=Morlevant " + name +
	                    "\n[v3_ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,"
	                    "cRLSign\nsubjectKeyIdentifier=hash\n");
	// With -nodes the key is stored without a passphrase, so openssl does not stop to ask for one.
	runOpenSSL({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
	            "-config", conf, "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".crt"});
}

// A server key and certificate for the given subjectAltName, signed by the CA `ca`.
void makeServerCert(const std::string& dir, const std::string& ca, const std::string& name, const std::string& cn,
                    const std::string& san)
{
	const std::string base = dir + "/" + name;
	runOpenSSL({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=" + cn,
	            "-keyout", base + ".key", "-out", base + ".csr"});
	// The extensions go into a file for the signing step, since openssl x509 does not by default
	// copy them from the request.
	writeFile(
	    base + ".ext",
	    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=" +
	        san + "\n");
	runOpenSSL({"x509", "-req", "-in", base + ".csr", "-CA", dir + "/" + ca + ".crt", "-CAkey", dir + "/" + ca + ".key",
	            "-CAcreateserial", "-days", "2", "-extfile", base + ".ext", "-out", base + ".crt"});
}
} // namespace

std::string makeTempDir()
{
	const char* tmp = std::getenv("TMPDIR");
	std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/morlevant_net_test_XXXXXX";
	// mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer that
	// ends in a zero byte.
	std::vector<char> buf(templ.begin(), templ.end());
	buf.push_back('\0');
	if(mkdtemp(buf.data()) == nullptr) throw quelm::Exception("mkdtemp failed");
	static std::once_flag once;
	// The handler is registered once and removes each directory in the list, including those added
	// later.
	std::call_once(once, [] { std::atexit(removeTempDirs); });
	tempDirs().push_back(buf.data());
	return buf.data();
}

const TestCertificates& getTestCertificates()
{
	static TestCertificates certs;
	static std::once_flag once;
	// If a step throws, call_once does not count the run as done, and the next caller tries again
	// in a new directory.
	std::call_once(once,
	               []
	               {
		               const std::string dir = makeTempDir();
		               makeCA(dir, "ca");
		               makeCA(dir, "other_ca");
		               // The names cover localhost and both loopback addresses, so a client can
		               // check the certificate against any of the three.
		               const std::string local_san = "DNS:localhost,IP:127.0.0.1,IP:::1";
		               makeServerCert(dir, "ca", "server", "localhost", local_san);
		               // This certificate has the right names but a different CA, and the next one
		               // has the right CA but another name. Each makes just one of the two checks
		               // fail.
		               makeServerCert(dir, "other_ca", "other_server", "localhost", local_san);
		               makeServerCert(dir, "ca", "wrong_name", "other.example", "DNS:other.example");
		               certs.ca_cert = dir + "/ca.crt";
		               certs.server_cert = dir + "/server.crt";
		               certs.server_key = dir + "/server.key";
		               certs.other_ca_server_cert = dir + "/other_server.crt";
		               certs.other_ca_server_key = dir + "/other_server.key";
		               certs.wrong_name_cert = dir + "/wrong_name.crt";
		               certs.wrong_name_key = dir + "/wrong_name.key";
	               });
	return certs;
}

NamedCertificate makeServerCertificateFor(const std::string& dns_name)
{
	const TestCertificates& certs = getTestCertificates();
	// TestCertificates does not carry the CA's key, so it is found as ca.key beside the CA
	// certificate. Renaming either file in getTestCertificates breaks this.
	const std::string ca_dir = std::filesystem::path(certs.ca_cert).parent_path().string();
	const std::string dir = makeTempDir();
	const std::string base = dir + "/named";
	runOpenSSL({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
	            "/CN=" + dns_name, "-keyout", base + ".key", "-out", base + ".csr"});
	writeFile(base + ".ext", "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage="
	                         "serverAuth\nsubjectAltName=DNS:" +
	                             dns_name + "\n");
	// The serial file goes into this call's own directory, not beside the shared CA.
	runOpenSSL({"x509", "-req", "-in", base + ".csr", "-CA", certs.ca_cert, "-CAkey", ca_dir + "/ca.key", "-CAserial",
	            dir + "/ca.srl", "-CAcreateserial", "-days", "2", "-extfile", base + ".ext", "-out", base + ".crt"});
	return {base + ".crt", base + ".key"};
}

TLSServerContext::TLSServerContext(const std::string& cert_path, const std::string& key_path)
{
	config = tls_config_new();
	if(config == nullptr) throw quelm::Exception("tls_config_new failed");
	if(tls_config_set_cert_file(config, cert_path.c_str()) != 0 ||
	   tls_config_set_key_file(config, key_path.c_str()) != 0)
		throw quelm::Exception("loading the test certificate failed: " + getTLSConfigErrorString(config));
	context = tls_server();
	if(context == nullptr || tls_configure(context, config) != 0)
		throw quelm::Exception("tls_configure failed: " + getTLSErrorString(context));
}

TLSServerContext::~TLSServerContext()
{
	tls_free(context);
	tls_config_free(config);
}

RefCountedPtr<TLSSocket> TLSServerContext::accept(const RefCountedPtr<MySocket>& plain)
{
	return TLSSocket::accept(context, plain);
}

RefCountedPtr<TLSSocket> connectTLSClient(const RefCountedPtr<MySocket>& plain, const std::string& ca_path,
                                          const std::string& server_name)
{
	TLSConfig config;
	// An empty path leaves the CA setting of the TLSConfig as it is.
	if(!ca_path.empty() && tls_config_set_ca_file(config.getConfig(), ca_path.c_str()) != 0)
		throw quelm::Exception("tls_config_set_ca_file failed: " + getTLSConfigErrorString(config.getConfig()));
	return new TLSSocket(plain, config.getConfig(), server_name);
}

DescriptorFiller::DescriptorFiller(int below)
{
	const int devnull = open("/dev/null", O_RDONLY);
	if(devnull < 0) throw quelm::Exception("open /dev/null failed");
	fds.push_back(devnull);
	// A number is filled only if fcntl says it is not open, so descriptors in use are left alone.
	// Only the ones made here are recorded, and the destructor closes no others.
	for(int fd = 0; fd < below; ++fd)
		if(fcntl(fd, F_GETFD) == -1 && errno == EBADF)
		{
			if(dup2(devnull, fd) != fd) throw quelm::Exception("dup2 failed");
			fds.push_back(fd);
		}
}

DescriptorFiller::~DescriptorFiller()
{
	for(int fd : fds)
		close(fd);
}

uint64_t descriptorLimit()
{
	rlimit lim;
	// Returning 0 on failure makes the callers' minimum checks skip their tests.
	if(getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
	return lim.rlim_cur;
}

void setResetOnClose(int fd)
{
	linger l;
	l.l_onoff = 1;
	// Lingering for 0 seconds makes close drop unsent data and send a reset instead of a normal
	// end.
	l.l_linger = 0;
	setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

std::vector<uint8_t> patternBytes(size_t n, uint32_t seed)
{
	std::vector<uint8_t> v(n);
	// The loop is a xorshift generator, which would stay at 0 for good if it started there; the +
	// 1 makes seed 0 start from 1. The same size and seed give the same bytes on each run.
	uint32_t x = seed * 2654435761u + 1;
	for(size_t i = 0; i < n; ++i)
	{
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		v[i] = (uint8_t)x;
	}
	return v;
}

int runProgram(const std::vector<std::string>& argv, double timeout_seconds, std::string& output)
{
	int pipe_fds[2];
	// With O_CLOEXEC the child loses the pipe's original ends when it starts the program. The
	// copies that dup2 makes as its output and error streams do not carry the flag and stay open.
	if(pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
	posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);

	std::vector<char*> args;
	for(const std::string& a : argv)
		args.push_back(const_cast<char*>(a.c_str()));
	args.push_back(nullptr);

	pid_t pid;
	const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	// The parent has to close its own write end, or the read below would never see the end of the
	// output.
	close(pipe_fds[1]);
	if(rc != 0)
	{
		close(pipe_fds[0]);
		output = "could not start " + argv[0];
		return -1;
	}

	// Read until the end of the output (the child exited) or the deadline.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
	bool timed_out = false;
	while(true)
	{
		// The time left is worked out anew in each round, so neither steady output nor interrupted
		// polls can push back the deadline.
		const auto left =
		    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
		if(left <= 0)
		{
			timed_out = true;
			break;
		}
		pollfd p = {pipe_fds[0], POLLIN, 0};
		const int n = poll(&p, 1, (int)left);
		if(n < 0 && errno == EINTR) continue;
		if(n <= 0)
		{
			// 0 from poll means that the time ran out; a negative value is an error and is not
			// marked as a time-out.
			timed_out = n == 0;
			break;
		}
		char buf[4096];
		const ssize_t got = read(pipe_fds[0], buf, sizeof(buf));
		if(got <= 0) break;
		output.append(buf, (size_t)got);
	}
	close(pipe_fds[0]);

	if(timed_out)
	{
		// The kill has to come before waitpid, which would otherwise wait for a child that hangs.
		kill(pid, SIGKILL);
		output += "\n[killed after the time-out]";
	}
	int status = 0;
	if(waitpid(pid, &status, 0) != pid) return -1;
	// A child ended by a signal has no exit code, so it gives -1 too, which no real exit code from
	// 0 to 255 can equal.
	if(timed_out || !WIFEXITED(status)) return -1;
	return WEXITSTATUS(status);
}

std::string exceptionText(const std::function<void()>& f)
{
	try
	{
		f();
	}
	catch(quelm::Exception& e)
	{
		return e.what();
	}
	return "[no exception]";
}

void checkIntegerExchange(SocketInterface& client, SocketInterface& server)
{
	// Nothing has been sent yet, so a true result here would mean that isReadable does not look at
	// this socket properly.
	EXPECT_FALSE(server.isReadable(0.01));
	client.writeUInt32(77);
	// ASSERT returns from this helper only. The calling test is marked as failed but runs on.
	ASSERT_TRUE(server.isReadable(5.0));
	server.writeUInt32(server.readUInt32() + 1);
	ASSERT_TRUE(client.isReadable(5.0));
	EXPECT_EQ(client.readUInt32(), 78u);
}

bool answerWebSocketUpgrade(SocketInterface& socket)
{
	std::string head;
	// The blank line may be split between two reads, so the whole text is searched each time.
	// Bytes that arrive after it in the same read are dropped, so the client must wait for the
	// reply before sending frames.
	while(head.find("\r\n\r\n") == std::string::npos)
	{
		// The size is checked before each read, so the text can grow to 16384 + 1024 = 17408 bytes
		// at most.
		if(head.size() > 16384) return false;
		char buf[1024];
		const size_t n = socket.readSomeBytes(buf, sizeof(buf));
		if(n == 0) return false;
		head.append(buf, n);
	}

	std::string key;
	size_t line_start = 0;
	while(true)
	{
		const size_t line_end = head.find("\r\n", line_start);
		// A line end right at the start of a line is the empty line that closes the headers.
		if(line_end == std::string::npos || line_end == line_start) break;
		const std::string line = head.substr(line_start, line_end - line_start);
		const size_t colon = line.find(':');
		if(colon != std::string::npos)
		{
			std::string name = line.substr(0, colon);
			// HTTP header names ignore case, so the name is lowered before it is compared.
			for(char& c : name)
				c = (char)std::tolower((unsigned char)c);
			std::string value = line.substr(colon + 1);
			while(!value.empty() && value.front() == ' ')
				value.erase(0, 1);
			if(name == "sec-websocket-key") key = value;
		}
		line_start = line_end + 2;
	}
	// Without a key nothing is written to the socket; the caller learns of it from the result
	// alone.
	if(key.empty()) return false;

	// The WebSocket protocol defines the answer as the Base64 form of the SHA-1 hash of the key
	// followed by this fixed text. The 20-byte hash becomes 28 characters.
	const std::string to_hash = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
	std::vector<uint8_t> digest;
	CryptoHashes::sha1((const uint8_t*)to_hash.data(), (const uint8_t*)to_hash.data() + to_hash.size(), digest);
	std::string accept;
	Base64::encode(digest.data(), digest.size(), accept);

	const std::string reply =
	    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
	    accept + "\r\n\r\n";
	socket.writeData(reply.data(), reply.size());
	return true;
}

} // namespace NetTest
