// The web server under clients that lie or stall, on loopback: memory held for announced bodies,
// the worker's time-outs; and its listener out of descriptors.
#include "networking/MySocket.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "networking/web/tests/WebTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

using WebTest::readResponse;
using WebTest::readUntilClosed;
using WebTest::Response;
using WebTest::TestServer;
using WebTest::writeString;

namespace
{

const double TIMEOUT_S = 10.0;

// The process's resident size, from /proc/self/status.
long residentKiB()
{
	std::ifstream status("/proc/self/status");
	std::string line;
	while(std::getline(status, line))
		if(line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
	throw quelm::Exception("no VmRSS in /proc/self/status");
}

// Bytes received but not yet read on the server's side of each connection from one of
// client_ports to server_port, from the kernel's socket tables. Connections not found are left out.
std::vector<long> unreadOnServerSide(int server_port, const std::set<int>& client_ports)
{
	std::vector<long> unread;
	for(const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
	{
		std::ifstream in(table);
		std::string line;
		std::getline(in, line); // column titles
		while(std::getline(in, line))
		{
			// "sl local_address rem_address st tx_queue:rx_queue ...", addresses as HEX:PORT.
			std::istringstream fields(line);
			std::string sl, local, remote, state, queues;
			fields >> sl >> local >> remote >> state >> queues;
			const auto port = [](const std::string& address)
			{ return (int)std::stol(address.substr(address.rfind(':') + 1), nullptr, 16); };
			if(local.empty() || remote.empty() || queues.find(':') == std::string::npos) continue;
			if(port(local) != server_port || client_ports.count(port(remote)) == 0) continue;
			unread.push_back(std::stol(queues.substr(queues.find(':') + 1), nullptr, 16));
		}
	}
	return unread;
}

// Waits until the server has read everything sent on every client connection.
bool waitUntilServerHasReadAll(int server_port, const std::vector<RefCountedPtr<MySocket>>& clients, double timeout_s)
{
	std::set<int> client_ports;
	for(const RefCountedPtr<MySocket>& c : clients)
		client_ports.insert(c->getLocalPort());
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
	while(std::chrono::steady_clock::now() < deadline)
	{
		const std::vector<long> unread = unreadOnServerSide(server_port, client_ports);
		bool all_read = unread.size() == clients.size();
		for(long n : unread)
			all_read = all_read && n == 0;
		if(all_read) return true;
		// The kernel offers no event for a reader draining its queue.
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return false;
}

bool contains(const std::string& s, const std::string& part)
{
	return s.find(part) != std::string::npos;
}

Response readResponseTo(SocketInterface& c, const std::string& request)
{
	writeString(c, request);
	std::string pending;
	return readResponse(c, pending, TIMEOUT_S);
}

// Under AddressSanitizer a thread alone costs some 120 KiB of resident memory (its allocator cache
// and shadow), so there only the memory the stalled uploads add to open connections is measured,
// and a worker's first buffer of a new size can cost it a fresh allocator region (up to about
// 64 KiB, depending on what the thread allocated before): the bound there is 64 MiB, still far
// below the 2 GB of buffers sized to the announced lengths.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool THREADS_ARE_CHEAP = false;
constexpr long UPLOADS_BOUND_KIB = 64 * 1024;
#else
constexpr bool THREADS_ARE_CHEAP = true;
constexpr long UPLOADS_BOUND_KIB = 10 * 1024;
#endif

// Connections accepted one after another; the listener's short backlog is never overrun, so no
// connect waits for a SYN to be sent again.
std::vector<RefCountedPtr<MySocket>> connectMany(TestServer& server, int n)
{
	std::vector<RefCountedPtr<MySocket>> clients;
	for(int i = 0; i < n; ++i)
	{
		clients.push_back(server.connectPlain());
		if(i % 4 == 3 && !server.shared_handler->counters.waitUntilLive(i + 1, TIMEOUT_S))
			throw quelm::Exception("the listener did not accept");
	}
	return clients;
}

TEST(WebServerLimits, StalledPostsAnnouncingTheLargestBodyHoldLittleMemory)
{
	TestServer server;
	{
		// Whatever a first connection and request allocate once is in the baseline.
		RefCountedPtr<SocketInterface> c = server.connect();
		writeString(*c, "POST /warm HTTP/1.1\r\nContent-Length: 3\r\n\r\na=b");
		std::string pending;
		ASSERT_EQ(readResponse(*c, pending, TIMEOUT_S).status_line, "HTTP/1.1 200 OK");
	}
	const long before_kib = residentKiB();

	std::vector<RefCountedPtr<MySocket>> clients = connectMany(server, 200);
	for(const RefCountedPtr<MySocket>& c : clients)
	{
		// A request answered: the worker runs and has its buffer.
		writeString(*c, "GET /first HTTP/1.1\r\n\r\n");
		std::string pending;
		ASSERT_EQ(readResponse(*c, pending, TIMEOUT_S).status_line, "HTTP/1.1 200 OK");
	}
	const long connected_kib = residentKiB();

	const std::string header = "POST /uploaded HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10000000\r\n\r\n";
	ASSERT_EQ(header.size(), 70u);
	for(const RefCountedPtr<MySocket>& c : clients)
		writeString(*c, header);
	ASSERT_TRUE(waitUntilServerHasReadAll(server.port, clients, 60.0));
	// A byte of body read after the header shows that each worker has dealt with the header.
	for(const RefCountedPtr<MySocket>& c : clients)
		writeString(*c, "a");
	ASSERT_TRUE(waitUntilServerHasReadAll(server.port, clients, 60.0));
	EXPECT_EQ(server.shared_handler->counters.live(), 200);

	const long stalled_kib = residentKiB();
	EXPECT_LT(stalled_kib - connected_kib, UPLOADS_BOUND_KIB)
	    << "the stalled uploads added " << stalled_kib - connected_kib << " KiB to their connections";
	if(THREADS_ARE_CHEAP)
	{
		EXPECT_LT(stalled_kib - before_kib, 10 * 1024)
		    << "200 stalled uploads added " << stalled_kib - before_kib << " KiB";
	}
	RecordProperty("connections_kib", std::to_string(connected_kib - before_kib));
	RecordProperty("uploads_kib", std::to_string(stalled_kib - connected_kib));

	for(const RefCountedPtr<MySocket>& c : clients)
		c->shutdownAndClose();
	clients.clear();
	EXPECT_TRUE(server.shared_handler->counters.waitUntilLive(0, 60.0));
}

TEST(WebServerLimits, PostOfTheLargestLengthIsServedAndOneByteMoreRefused)
{
	TestServer server;
	const std::string body = "a=" + std::string(10000000 - 2, 'x');
	{
		RefCountedPtr<SocketInterface> c = server.connect();
		writeString(*c, "POST /largest HTTP/1.1\r\nContent-Length: 10000000\r\n\r\n" + body);
		std::string pending;
		const Response r = readResponse(*c, pending, 120.0);
		EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
		EXPECT_TRUE(contains(r.body, "path=/largest\npost a=" + body.substr(2) + "\n")) << r.body.size();
	}
	RefCountedPtr<SocketInterface> c = server.connect();
	writeString(*c, "POST /larger HTTP/1.1\r\nContent-Length: 10000001\r\n\r\na=b");
	bool timed_out = true;
	EXPECT_EQ(readUntilClosed(*c, TIMEOUT_S, timed_out), "");
	EXPECT_FALSE(timed_out);
}

TEST(WebServerLimits, RequestHidingAnotherBehindTwoBodyLengthsIsClosedUnanswered)
{
	TestServer server;
	const std::string hidden = "GET /smuggled HTTP/1.1\r\n\r\n";
	for(const std::string& framing : {"Content-Length: 0\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n",
	                                  std::string("Transfer-Encoding: chunked\r\nContent-Length: 0\r\n")})
	{
		RefCountedPtr<SocketInterface> c = server.connect();
		writeString(*c, "POST /front HTTP/1.1\r\nHost: localhost\r\n" + framing + "\r\n" + hidden);
		bool timed_out = true;
		EXPECT_EQ(readUntilClosed(*c, TIMEOUT_S, timed_out), "") << framing;
		EXPECT_FALSE(timed_out);
	}
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t)
{
	return std::chrono::duration<double>(Clock::now() - t).count();
}

// The limit under test; the others are out of reach.
const double LIMIT_S = 2.5;
const double FAR_S = 1000.0;
// How long after its limit a connection may take to be closed on a loaded machine.
const double CLOSE_SLACK_S = 20.0;

web::WorkerTimeouts withShort(double web::WorkerTimeouts::*limit)
{
	web::WorkerTimeouts t{FAR_S, FAR_S, FAR_S, FAR_S};
	t.*limit = LIMIT_S;
	return t;
}

// Expects the server to close the connection without sending anything, and no sooner than
// LIMIT_S after `since`: a moment before the server's clock started, so a loaded machine can make
// the close only look later, never earlier.
void expectClosedAtTheLimit(SocketInterface& c, Clock::time_point since)
{
	bool timed_out = true;
	const std::string got = readUntilClosed(c, LIMIT_S + CLOSE_SLACK_S, timed_out);
	const double elapsed_s = secondsSince(since);
	EXPECT_FALSE(timed_out) << "still open after " << elapsed_s << " s";
	EXPECT_EQ(got, "");
	// The server's waits may end a microsecond early.
	EXPECT_GE(elapsed_s, LIMIT_S - 0.01) << "closed before its limit";
}

// Nothing has come: neither bytes nor the end of the connection.
bool isStillSilent(SocketInterface& c)
{
	return !c.isReadable(0.0);
}

class WebServerTimeouts : public ::testing::TestWithParam<bool>
{
protected:
	std::unique_ptr<TestServer> makeServer(const web::WorkerTimeouts& timeouts)
	{
		if(!GetParam()) return std::make_unique<TestServer>("", "", timeouts);
		const NetTest::TestCertificates& certs = NetTest::getTestCertificates();
		return std::make_unique<TestServer>(certs.server_cert, certs.server_key, timeouts);
	}
};

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, WebServerTimeouts, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

TEST_P(WebServerTimeouts, PartialHeaderIsClosedAtItsLimitCountedFromItsFirstByte)
{
	std::unique_ptr<TestServer> server = makeServer(withShort(&web::WorkerTimeouts::request_header_s));
	RefCountedPtr<SocketInterface> silent = server->connect();
	RefCountedPtr<SocketInterface> c = server->connect();
	// A request answered first: the limit is each request's own.
	EXPECT_EQ(readResponseTo(*c, "GET /first HTTP/1.1\r\n\r\n").status_line, "HTTP/1.1 200 OK");
	const Clock::time_point start = Clock::now();
	writeString(*c, "GET /partial HTTP/1.1\r\nHost: a");
	expectClosedAtTheLimit(*c, start);
	// A connection that has sent nothing has no header under way.
	EXPECT_TRUE(isStillSilent(*silent));
}

TEST_P(WebServerTimeouts, StalledBodyIsClosedAtItsLimit)
{
	std::unique_ptr<TestServer> server = makeServer(withShort(&web::WorkerTimeouts::body_pause_s));
	RefCountedPtr<SocketInterface> header_only = server->connect();
	writeString(*header_only, "POST /other HTTP/1.1\r\nContent-Le");
	RefCountedPtr<SocketInterface> c = server->connect();
	const Clock::time_point start = Clock::now();
	writeString(*c, "POST /stalled HTTP/1.1\r\nContent-Length: 10\r\n\r\na=");
	expectClosedAtTheLimit(*c, start);
	// The body limit is not the header's.
	EXPECT_TRUE(isStillSilent(*header_only));
}

TEST_P(WebServerTimeouts, IdleKeepAliveIsClosedAtItsLimit)
{
	std::unique_ptr<TestServer> server = makeServer(withShort(&web::WorkerTimeouts::keep_alive_idle_s));
	const Clock::time_point start = Clock::now();
	RefCountedPtr<SocketInterface> fresh = server->connect();
	RefCountedPtr<SocketInterface> in_header = server->connect();
	writeString(*in_header, "GET /partial HTTP/1.1\r\n");
	RefCountedPtr<SocketInterface> c = server->connect();
	const Clock::time_point request_sent = Clock::now();
	EXPECT_EQ(readResponseTo(*c, "GET /one HTTP/1.1\r\n\r\n").status_line, "HTTP/1.1 200 OK");
	expectClosedAtTheLimit(*c, request_sent);
	// A connection that never sent a byte is idle too; one inside a header is not.
	expectClosedAtTheLimit(*fresh, start);
	EXPECT_TRUE(isStillSilent(*in_header));
}

TEST(WebServerTimeoutsTLS, StalledHandshakeIsClosedAtItsLimitAndACompletedOneIsNot)
{
	const NetTest::TestCertificates& certs = NetTest::getTestCertificates();
	TestServer server(certs.server_cert, certs.server_key, withShort(&web::WorkerTimeouts::tls_handshake_s));
	RefCountedPtr<SocketInterface> completed = server.connect(); // handshake done
	const Clock::time_point start = Clock::now();
	RefCountedPtr<MySocket> silent = server.connectPlain();
	RefCountedPtr<MySocket> partial = server.connectPlain();
	// The first bytes of a ClientHello record that announces 512 bytes.
	writeString(*partial, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
	expectClosedAtTheLimit(*silent, start);
	expectClosedAtTheLimit(*partial, start);
	// The limit ended with the handshake: that connection is served well after it.
	ASSERT_GE(secondsSince(start), LIMIT_S);
	EXPECT_EQ(readResponseTo(*completed, "GET /late HTTP/1.1\r\n\r\n").status_line, "HTTP/1.1 200 OK");
}

TEST(WebServerTimeoutsPlain, HeaderTrickledAByteAtATimeIsClosedAtItsLimit)
{
	TestServer server("", "", withShort(&web::WorkerTimeouts::request_header_s));
	RefCountedPtr<SocketInterface> c = server.connect();
	const Clock::time_point start = Clock::now();
	writeString(*c, "GET /trickle HTTP/1.1\r\nX-Trickle: ");
	// Paced by the wait for the server's close: 20 bytes a second, for longer than the limit and
	// its slack together.
	const int max_bytes = 20 * (int)(LIMIT_S + CLOSE_SLACK_S + 10);
	int bytes_sent = 0;
	try
	{
		while(bytes_sent < max_bytes && !c->isReadable(0.05))
		{
			writeString(*c, "a");
			bytes_sent++;
		}
	}
	catch(MySocketExcep&)
	{
		// The server closed between two bytes.
	}
	EXPECT_LT(bytes_sent, max_bytes) << "the trickle kept the header open";
	EXPECT_GT(bytes_sent, 10);
	expectClosedAtTheLimit(*c, start);
}

TEST(WebServerTimeoutsPlain, BodyTrickledWithPausesShorterThanItsLimitArrivesWhole)
{
	// A header limit as short as the body's: the body's time is not the header's.
	web::WorkerTimeouts timeouts = withShort(&web::WorkerTimeouts::body_pause_s);
	timeouts.request_header_s = LIMIT_S;
	TestServer server("", "", timeouts);
	RefCountedPtr<SocketInterface> c = server.connect();
	const Clock::time_point start = Clock::now();
	const std::string body = "a=bcdefghi";
	writeString(*c, "POST /slow HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
	for(char b : body)
	{
		// A pause of a fifth of the limit, during which the server neither answers nor closes.
		EXPECT_FALSE(c->isReadable(LIMIT_S / 5));
		writeString(*c, std::string(1, b));
	}
	ASSERT_GT(secondsSince(start), 1.5 * LIMIT_S);
	std::string pending;
	const Response r = readResponse(*c, pending, TIMEOUT_S);
	EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
	EXPECT_TRUE(contains(r.body, "path=/slow\npost a=bcdefghi\n")) << r.body;
}

TEST(WebServerTimeoutsPlain, ConnectionCloseDrainEndsAtTheIdleLimit)
{
	TestServer server("", "", withShort(&web::WorkerTimeouts::keep_alive_idle_s));
	RefCountedPtr<SocketInterface> c = server.connect();
	const Clock::time_point start = Clock::now();
	EXPECT_EQ(readResponseTo(*c, "GET /last HTTP/1.1\r\nConnection: close\r\n\r\n").status_line, "HTTP/1.1 200 OK");
	// The server has shut its sending side and reads on; this client never closes its own.
	EXPECT_TRUE(server.shared_handler->counters.waitUntilLive(0, LIMIT_S + CLOSE_SLACK_S));
	EXPECT_GE(secondsSince(start), LIMIT_S - 0.01);
}

TEST(WebServerTimeoutsPlain, UpgradedConnectionHasNoTimeouts)
{
	TestServer server("", "", web::WorkerTimeouts{0.5, 0.5, 0.5, 0.5});
	RefCountedPtr<SocketInterface> c = server.connect();
	writeString(*c, "GET /websocket HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
	                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
	std::string got;
	while(!contains(got, "hello from handler") && c->isReadable(TIMEOUT_S))
	{
		char buf[512];
		const size_t n = c->readSomeBytes(buf, sizeof(buf));
		if(n == 0) break;
		got.append(buf, n);
	}
	ASSERT_TRUE(contains(got, "101 Switching Protocols")) << got;
	ASSERT_TRUE(contains(got, "hello from handler")) << got;
	// Six times every limit in silence: the handler still waits for its byte.
	EXPECT_FALSE(c->isReadable(3.0));
	EXPECT_EQ(server.shared_handler->counters.live(), 1);
	writeString(*c, "x");
	EXPECT_TRUE(server.shared_handler->counters.waitUntilLive(0, TIMEOUT_S));
}

double processCPUSeconds()
{
	timespec t;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
	return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int highestOpenDescriptor()
{
	int highest = 2;
	DIR* dir = opendir("/proc/self/fd");
	if(!dir) throw quelm::Exception("cannot list /proc/self/fd");
	while(dirent* e = readdir(dir))
		if(e->d_name[0] != '.') highest = std::max(highest, std::atoi(e->d_name));
	closedir(dir);
	return highest;
}

// The child's part: a listener whose accepts fail with EMFILE for five seconds while a client
// waits, then descriptors again. Returns "cpu_s=.. lines=.. served=.." or "error=...".
std::string runListenerOutOfDescriptors(const std::string& log_path)
{
	// The listener's lines go to a file, to be counted.
	const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if(log_fd < 0 || dup2(log_fd, 1) < 0) return "error=cannot redirect standard output";
	close(log_fd);

	// Under UndefinedBehaviorSanitizer the first check of each kind of virtual call opens a pipe (to
	// probe memory), which fails while descriptors are out. So each path taken then runs once
	// before: a connection served and ended, a listener stopped in accept, an accept failure.
	const auto serve_one = [](TestServer& server)
	{
		RefCountedPtr<MySocket> c = server.connectPlain();
		writeString(*c, "GET /before HTTP/1.1\r\n\r\n");
		std::string pending;
		return readResponse(*c, pending, TIMEOUT_S).status_line == "HTTP/1.1 200 OK";
	};
	{
		TestServer warm_up;
		if(!serve_one(warm_up)) return "error=not served before";
	}
	errno = EMFILE;
	try
	{
		throw socketErrorExcep("accept failed");
	}
	catch(quelm::Exception& e)
	{
		if(e.what().empty()) return "error=no message";
	}
	TestServer server;
	if(!serve_one(server)) return "error=not served before";
	rlimit old_limit;
	getrlimit(RLIMIT_NOFILE, &old_limit);
	rlimit low = old_limit;
	low.rlim_cur = (rlim_t)highestOpenDescriptor() + 32;
	if(setrlimit(RLIMIT_NOFILE, &low) != 0) return "error=setrlimit failed";
	// Every descriptor below the limit taken, but one for the client.
	std::vector<int> fillers;
	for(int fd; fillers.size() < 100000 && (fd = dup(2)) >= 0;)
		fillers.push_back(fd);
	if(errno != EMFILE || fillers.empty()) return "error=could not take every descriptor";
	close(fillers.back());
	fillers.pop_back();

	RefCountedPtr<MySocket> client = server.connectPlain();
	writeString(*client, "GET /after HTTP/1.1\r\n\r\n");
	// The listener now fails to accept it, for five seconds.
	const Clock::time_point start = Clock::now();
	const double cpu_before_s = processCPUSeconds();
	std::this_thread::sleep_for(std::chrono::seconds(5));
	const double cpu_s = processCPUSeconds() - cpu_before_s;

	for(int fd : fillers)
		close(fd);
	setrlimit(RLIMIT_NOFILE, &old_limit);
	const double window_s = secondsSince(start);
	std::string served;
	try
	{
		std::string pending;
		served = readResponse(*client, pending, TIMEOUT_S).status_line;
	}
	catch(quelm::Exception& e)
	{
		served = "none: " + e.what();
	}
	client.release();
	std::fflush(stdout);

	std::ifstream log(log_path);
	std::string line;
	int failure_lines = 0;
	while(std::getline(log, line))
		if(contains(line, "accept failed: Too many open files")) failure_lines++;
	return "cpu_s=" + std::to_string(cpu_s) + " window_s=" + std::to_string(window_s) +
	       " lines=" + std::to_string(failure_lines) + " served=" + served;
}

TEST(WebListenerAcceptFailures, OutOfDescriptorsTheLoopPausesPrintsRarelyAndServesAgainAfter)
{
	NetTest::initNetworking();
	const std::string log_path = NetTest::makeTempDir() + "/listener.log";
	int report[2];
	ASSERT_EQ(pipe(report), 0);
	std::fflush(stdout);
	const pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if(pid == 0)
	{
		close(report[0]);
		std::string result;
		try
		{
			result = runListenerOutOfDescriptors(log_path);
		}
		catch(std::exception& e)
		{
			result = std::string("error=") + e.what();
		}
		catch(quelm::Exception& e)
		{
			result = "error=" + e.what();
		}
		const ssize_t written = write(report[1], result.data(), result.size());
		_exit(written == (ssize_t)result.size() ? 0 : 1);
	}
	close(report[1]);
	std::string result;
	const auto deadline = Clock::now() + std::chrono::seconds(120);
	while(Clock::now() < deadline)
	{
		pollfd p{report[0], POLLIN, 0};
		if(poll(&p, 1, 1000) <= 0) continue;
		char buf[512];
		const ssize_t n = read(report[0], buf, sizeof(buf));
		if(n <= 0) break; // the child has ended
		result.append(buf, (size_t)n);
	}
	close(report[0]);
	if(Clock::now() >= deadline) kill(pid, SIGKILL);
	int status = 0;
	waitpid(pid, &status, 0);
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << result;
	RecordProperty("child", result);

	double cpu_s = 0;
	double window_s = 0;
	int lines = 0;
	char served[64] = "";
	ASSERT_EQ(std::sscanf(result.c_str(), "cpu_s=%lf window_s=%lf lines=%d served=%63[^\n]", &cpu_s, &window_s, &lines,
	                      served),
	          4)
	    << result;
	// Spinning, the loop used the whole five seconds of a core and printed a line per try.
	EXPECT_LT(cpu_s, 0.5) << result;
	EXPECT_GE(lines, 1) << result;
	// A line a second, the first at once: 6 in five seconds, more only if the sleep overran.
	EXPECT_LE(lines, std::max(6, (int)window_s + 1)) << result;
	EXPECT_STREQ(served, "HTTP/1.1 200 OK") << result;
}

} // namespace
