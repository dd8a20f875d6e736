// HTTP requests of object scripts against a real HTTP server on 127.0.0.1.
#include "networking/tests/NetworkingTestSupport.h"
#include "networking/tests/TestHTTPServer.h"
#include "scripting/LuaHTTPRequestFunctions.h"
#include "scripting/LuaHTTPRequestManager.h"
#include "scripting/RateLimiter.h"
#include "scripting/tests/ServerScriptTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

using namespace NetTest;

namespace
{

constexpr double MAX_WAIT_S = 10.0;

bool onlyLoopback127001(const IPAddress& a)
{
	return a == parseIP("127.0.0.1");
}

// Prints what reached the script: "done <code>|<message>|<mime>|<body>" or "error <code>|<text>".
const std::string CALLBACKS = "local function done(r) print('done ' .. r.response_code .. '|' .. r.response_message .. "
                              "'|' .. r.mime_type .. '|' .. buffer.tostring(r.body_data) .. ';') end\n"
                              "local function fail(e) print('error ' .. e.error_code .. '|' .. e.error_description .. "
                              "';') end\n";

void writeText(SocketInterface& conn, const std::string& s)
{
	conn.writeData(s.data(), s.size());
}

// The handler keeps its own copy of the reply, because it runs after the argument is gone. It
// gives the same answer to each request, whatever was asked.
TestHTTPServer::Handler replyWith(const std::string& reply)
{
	return [reply](const ReceivedRequest&, SocketInterface& conn) { writeText(conn, reply); };
}

// Ties a script to a real request manager. run() starts a script whose calls queue requests, the
// manager's workers carry them out, and deliver() calls processResults, which runs the script's
// done or fail function. These print to output.printed, where the tests read the outcome.
struct LuaHTTPRequestTest : ::testing::Test, ServerScriptFixture
{
	void SetUp() override { initNetworking(); }

	void TearDown() override
	{
		// The scripts go first, so a request still under way at this point belongs to a script
		// that no longer exists.
		evaluators.clear();
		stopManager();
	}

	void startManager(HTTPClient::AddressFilter policy = onlyLoopback127001)
	{
		// The manager reads the time through this fixture, so a test moves the rate limiter's
		// clock by assigning clock_s, without sleeping. Config that the manager reads while it is
		// built must be set before this call.
		manager = new LuaHTTPRequestManager(&host, policy, [this] { return clock_s; });
		host.http_request_manager = manager.ptr();
	}

	void stopManager()
	{
		// The host holds a plain pointer, so it is cleared before the reference that keeps the
		// manager alive is dropped.
		host.http_request_manager = nullptr;
		manager = nullptr;
	}

	// Runs the script's main chunk on ob; "" when it ran, else its error.
	std::string run(const std::string& body, WorldObject* ob = nullptr)
	{
		RefCountedPtr<LuaScriptEvaluator> ev = makeEvaluator(ob ? *ob : *alice_ob, "--lua\n" + CALLBACKS + body);
		// The evaluator must outlive run(), or its callbacks would never be called. It is null
		// when the script couldn't be created, and creation_error then says why.
		if(ev.nonNull()) evaluators.push_back(ev);
		return creation_error;
	}

	// Delivers results until the script output holds n outcomes (";" ends each).
	void deliver(size_t n)
	{
		// n is the total since output.printed was last cleared, not the number of new outcomes. A
		// test either clears the output and asks for 1, or leaves it and asks for a growing count.
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(int(MAX_WAIT_S));
		while(numOutcomes() < n && std::chrono::steady_clock::now() < deadline)
		{
			// Short waits let the loop look at the deadline again, so a lost result fails the test
			// instead of hanging it.
			manager->waitForResult(0.5);
			manager->processResults();
		}
		// Also fails when more than n outcomes arrived. A failed ASSERT here returns from
		// deliver() only; the calling test goes on.
		ASSERT_EQ(numOutcomes(), n) << output.printed;
	}

	// Counts the ";" that both callbacks print last, so a test server's reply must not contain one
	// itself.
	size_t numOutcomes() const { return size_t(std::count(output.printed.begin(), output.printed.end(), ';')); }

	// The URL lands inside a single-quoted Luau string and must not contain a quote. The closing
	// newline lets calls be joined or put in a loop.
	std::string get(const std::string& url) { return "doHTTPGetRequestAsync('" + url + "', {}, done, fail)\n"; }

	double clock_s = 1000;
	LuaHTTPRequestManagerRef manager;
	std::vector<RefCountedPtr<LuaScriptEvaluator>> evaluators;
};

// Any complete response counts as done, even a 404; the error function is for requests that yield
// no usable response. The space before "OK" in the expected text belongs to the message, and a
// reply without Content-Type gives an empty mime type.
TEST_F(LuaHTTPRequestTest, GetAndPostGiveDoneTablesWhateverTheStatus)
{
	TestHTTPServer server(
	    [](const ReceivedRequest& r, SocketInterface& conn)
	    {
		    if(r.head.rfind("GET /missing", 0) == 0)
			    writeText(conn, "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope");
		    else if(r.head.rfind("POST", 0) == 0)
			    writeText(conn, "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nContent-Length: " +
			                        std::to_string(r.body.size()) + "\r\n\r\n" + r.body);
		    else
			    writeText(conn,
			              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
	    });
	startManager();
	ASSERT_EQ(run(get(server.url("/data"))), "");
	deliver(1);
	EXPECT_EQ(output.printed, "done 200| OK|application/json|{\"a\":1};");

	output.printed.clear();
	ASSERT_EQ(
	    run("doHTTPPostRequestAsync('" + server.url("/p") + "', 'x\\0y=1', 'application/x-test', {}, done, fail)"), "");
	deliver(1);
	// The length is spelled out because the body holds a NUL: built from the bare literal, the
	// string would stop after 30 of its 35 bytes.
	EXPECT_EQ(output.printed, std::string("done 201| Created|text/plain|x\0y=1;", 35));
	ASSERT_EQ(server.requests().size(), 2u);
	EXPECT_NE(server.requests()[1].head.find("Content-Type: application/x-test\r\n"), std::string::npos);

	output.printed.clear();
	ASSERT_EQ(run(get(server.url("/missing"))), "");
	deliver(1);
	EXPECT_EQ(output.printed, "done 404| Not Found||nope;");
}

// The first reply announces one byte more than 16 MiB but sends only two, so the refusal must come
// from the header and not from counting the body. The second shows that a POST does not follow a
// redirect.
TEST_F(LuaHTTPRequestTest, FailuresReachTheErrorFunctionWithCode1)
{
	TestHTTPServer server(
	    [](const ReceivedRequest& r, SocketInterface& conn)
	    {
		    if(r.head.rfind("POST", 0) == 0)
			    writeText(conn, "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n");
		    else
			    writeText(conn, "HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\nxx");
	    });
	startManager();
	ASSERT_EQ(run(get(server.url("/big"))), "");
	deliver(1);
	EXPECT_EQ(output.printed, "error 1|Content length (16777217 B) exceeded max data size (16777216 B);");

	output.printed.clear();
	ASSERT_EQ(run("doHTTPPostRequestAsync('" + server.url("/p") + "', 'b', 'text/plain', {}, done, fail)"), "");
	deliver(1);
	EXPECT_EQ(output.printed, "error 1|Redirect received for POST request, not supported currently.;");
}

// The body is exactly 16777216 bytes, which the client accepts. The script machine's whole
// allowance is the same number and part of it is already in use, so the body can't be copied in.
TEST_F(LuaHTTPRequestTest, ABodyThatDoesNotFitTheScriptsMemoryFailsTheDoneCall)
{
	const std::string body(16 * 1024 * 1024, 'b'); // the largest body the client takes
	TestHTTPServer server(
	    replyWith("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
	startManager();
	ASSERT_EQ(run(get(server.url("/"))), "");
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(int(MAX_WAIT_S));
	// deliver() would not do here: the failure is reported as a script error, and neither callback
	// prints anything.
	while(output.errors.empty() && std::chrono::steady_clock::now() < deadline)
	{
		manager->waitForResult(0.5);
		manager->processResults();
	}
	ASSERT_EQ(output.errors.size(), 1u);
	EXPECT_EQ(
	    output.errors[0].rfind("Tried to allocate more Lua memory than max total allowed amount of 16777216 B", 0), 0u)
	    << output.errors[0];
	EXPECT_EQ(output.printed, "");
}

TEST_F(LuaHTTPRequestTest, AHeaderLineArrivesAsSent)
{
	TestHTTPServer server(replyWith("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
	startManager();
	ASSERT_EQ(run("doHTTPGetRequestAsync('" + server.url("/") + "', {['X-Key'] = 'v'}, done, fail)"), "");
	deliver(1);
	ASSERT_EQ(server.requests().size(), 1u);
	const std::string head = server.requests()[0].head;
	EXPECT_NE(head.find("\r\nX-Key: v\r\n"), std::string::npos) << head;
	// First and last occurrence coincide, so the header was sent just once.
	EXPECT_EQ(head.find("X-Key"), head.rfind("X-Key"));
}

// All ten requests carry the time 1000, since the clock stands still until a test moves it. They
// use up the creator's allowance, and the eleventh gets code 2 through the error function.
TEST_F(LuaHTTPRequestTest, RateLimitPerCreatorOnTheTestClock)
{
	TestHTTPServer server(replyWith("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
	startManager();
	const std::string ten = "for i = 1, 10 do " + get(server.url("/")) + " end\n";
	ASSERT_EQ(run(ten), "");
	deliver(10);
	EXPECT_EQ(output.printed.find("error"), std::string::npos);

	// Alice's other script shares her allowance; Bob has his own.
	WorldObjectRef alice_second = addObject(*root, 12, ALICE);
	output.printed.clear();
	ASSERT_EQ(run(get(server.url("/")), alice_second.ptr()), "");
	deliver(1);
	EXPECT_EQ(output.printed, "error 2|Rate limited: too many HTTP requests in too short a period of time.;");
	output.printed.clear();
	ASSERT_EQ(run(get(server.url("/")), bob_ob.ptr()), "");
	deliver(1);
	EXPECT_EQ(output.printed, "done 200| OK||;");

	// Exactly 300 s after the oldest accepted request is still within the period.
	clock_s = 1300;
	output.printed.clear();
	ASSERT_EQ(run(get(server.url("/"))), "");
	deliver(1);
	EXPECT_EQ(output.printed, "error 2|Rate limited: too many HTTP requests in too short a period of time.;");
	clock_s = 1300.25;
	output.printed.clear();
	ASSERT_EQ(run(get(server.url("/"))), "");
	deliver(1);
	EXPECT_EQ(output.printed, "done 200| OK||;");
	// Ten from the first script, one from Bob and the last one; the two refused requests never
	// reached the server.
	EXPECT_EQ(server.requests().size(), 12u);
}

// Six events are allowed in 10 s, and 0 to 5 fill that. At 10.5 the event at 0 has expired,
// leaving five, so a sixth fits. Had the refused 9 and 10 been stored, seven would remain and it
// would fail. By 100 all older events have expired, leaving one.
TEST(RateLimiterTest, RefusedEventsDoNotUseTheAllowanceAndTheBufferGrows)
{
	RateLimiter limiter(10, 6);
	for(int i = 0; i < 6; ++i)
		EXPECT_TRUE(limiter.checkAndAdd(i));
	EXPECT_FALSE(limiter.checkAndAdd(9));
	EXPECT_FALSE(limiter.checkAndAdd(10)); // the event at 0 is exactly 10 s old
	EXPECT_TRUE(limiter.checkAndAdd(10.5));
	EXPECT_EQ(limiter.numStoredEvents(), 6u);
	EXPECT_TRUE(limiter.checkAndAdd(100));
	EXPECT_EQ(limiter.numStoredEvents(), 1u);
}

TEST_F(LuaHTTPRequestTest, WithoutTheLimiterNothingIsRefused)
{
	TestHTTPServer server(replyWith("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
	// Set before startManager(), because the log line checked below is written while the manager
	// is being built. Twelve requests then exceed the ten that the limiter would let through.
	host.config.do_lua_http_request_rate_limiting = false;
	testing::internal::CaptureStdout();
	startManager();
	const std::string log = testing::internal::GetCapturedStdout();
	EXPECT_NE(log.find("Lua HTTP request rate limiting is disabled.\n"), std::string::npos);
	ASSERT_EQ(run("for i = 1, 12 do " + get(server.url("/")) + " end\n"), "");
	deliver(12);
	EXPECT_EQ(output.printed.find("error"), std::string::npos);
}

// The call returns normally and only logs: no request is queued, no result appears, and neither
// done nor fail is called. Output is captured around run() because the line is printed while the
// script's main chunk runs.
TEST_F(LuaHTTPRequestTest, WithTheFeatureFlagClearNothingIsCalled)
{
	TestHTTPServer server(replyWith("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
	startManager();
	host.store->feature_flag_info.feature_flags &= ~LUA_HTTP_REQUESTS_FEATURE_FLAG;
	testing::internal::CaptureStdout();
	ASSERT_EQ(run(get(server.url("/"))), "");
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "Lua HTTP requests feature-flag disabled, not doing request.\n");
	EXPECT_EQ(manager->numQueuedRequests(), 0u);
	EXPECT_FALSE(manager->waitForResult(0.2));
	manager->processResults();
	EXPECT_EQ(output.printed, "");
	EXPECT_EQ(server.numConnections(), 0);
}

// A server whose replies wait until release().
struct HeldReplies
{
	void release()
	{
		std::lock_guard<std::mutex> lock(mutex);
		// Stays set, so requests that arrive after release() are answered without waiting.
		released = true;
		cond.notify_all();
	}
	// The handler uses this object from the server's side, so the tests declare HeldReplies before
	// the server, which is then destroyed first.
	TestHTTPServer::Handler handler()
	{
		return [this](const ReceivedRequest&, SocketInterface& conn)
		{
			{
				std::unique_lock<std::mutex> lock(mutex);
				// The predicate covers a release that came before the wait. The time limit lets
				// the server finish even if a test fails before it calls release().
				cond.wait_for(lock, std::chrono::seconds(int(MAX_WAIT_S)), [this] { return released; });
			}
			writeText(conn, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
		};
	}
	std::mutex mutex;
	std::condition_variable cond;
	bool released = false;
};

TEST_F(LuaHTTPRequestTest, FourSlowRequestsHoldTheWorkersAndAFifthWaits)
{
	HeldReplies held;
	TestHTTPServer server(held.handler());
	startManager();
	host.config.do_lua_http_request_rate_limiting = true;
	ASSERT_EQ(run("for i = 1, 5 do " + get(server.url("/")) + " end\n"), "");
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(int(MAX_WAIT_S));
	// The script returns before the workers have taken their requests, so the test waits until one
	// of five is left in the queue. That one must still be there after a further 0.2 s, as no
	// worker is free.
	while(manager->numQueuedRequests() > 1 && std::chrono::steady_clock::now() < deadline)
		std::this_thread::yield();
	EXPECT_EQ(manager->numQueuedRequests(), 1u);
	EXPECT_FALSE(manager->waitForResult(0.2));
	EXPECT_EQ(manager->numQueuedRequests(), 1u);
	held.release();
	deliver(5);
	EXPECT_EQ(manager->numQueuedRequests(), 0u);
}

TEST_F(LuaHTTPRequestTest, AScriptDeletedFirstIsNeverCalled)
{
	HeldReplies held;
	TestHTTPServer server(held.handler());
	startManager();
	ASSERT_EQ(run(get(server.url("/"))), "");
	// The script goes while the server still holds back the reply. The request is completed all
	// the same and its result arrives, but processResults finds no script to call and drops it
	// without an error.
	evaluators.clear();
	held.release();
	ASSERT_TRUE(manager->waitForResult(MAX_WAIT_S));
	manager->processResults();
	EXPECT_EQ(server.requests().size(), 1u);
	EXPECT_EQ(output.printed, "");
	EXPECT_TRUE(output.errors.empty());
}

TEST_F(LuaHTTPRequestTest, ShutDownEndsABlockedRequestAtOnce)
{
	HeldReplies held;
	TestHTTPServer server(held.handler());
	startManager();
	ASSERT_EQ(run(get(server.url("/")) + get(server.url("/"))), "");
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(int(MAX_WAIT_S));
	while(server.requests().empty() && std::chrono::steady_clock::now() < deadline)
		std::this_thread::yield();
	ASSERT_EQ(server.requests().size(), 1u);
	host.http_request_manager = nullptr;
	// Dropping the reference shuts the manager down. Doing it on another thread lets the test put
	// a time limit on it while the reply is still held, so a shutdown that waited for the server
	// would show up as a timeout.
	auto stopped = std::async(std::launch::async, [this] { manager = nullptr; });
	EXPECT_EQ(stopped.wait_for(std::chrono::seconds(int(MAX_WAIT_S))), std::future_status::ready);
	held.release();
	stopped.wait();
}

// The test server really listens on the port used, so a loopback request that got past the filter
// would show in numConnections. The "localhost" case shows that the resolved address is judged,
// not the host name. The six requests stay below the limiter's ten; more cases would need it
// switched off.
TEST_F(LuaHTTPRequestTest, TheDefaultPolicyRefusesNonPublicAddresses)
{
	TestHTTPServer server(replyWith("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
	startManager(isPublicUnicastAddress);
	const std::string port = std::to_string(server.port);
	const std::pair<std::string, std::string> cases[] = {
	    {"http://127.0.0.1:" + port + "/", "127.0.0.1"},
	    {"http://10.0.0.1/", "10.0.0.1"},
	    {"http://169.254.169.254/latest/meta-data/", "169.254.169.254"},
	    {"https://localhost:" + port + "/", "127.0.0.1"},
	};
	for(const auto& [url, address] : cases)
	{
		output.printed.clear();
		ASSERT_EQ(run(get(url)), "") << url;
		deliver(1);
		EXPECT_EQ(output.printed, "error 1|Refusing to connect to non-public address " + address + ";") << url;
	}
	// IPv6 literals do not get as far: the URL reader takes the host up to its first colon (the
	// policy's refusal of ::1 and ::ffff:127.0.0.1 is IPAddressTest's).
	for(const std::string& url : {"http://[::1]:" + port + "/", std::string("http://[::ffff:127.0.0.1]/")})
	{
		output.printed.clear();
		ASSERT_EQ(run(get(url)), "") << url;
		deliver(1);
		EXPECT_EQ(output.printed, "error 1|Failed to parse port.;") << url;
	}
	EXPECT_EQ(server.numConnections(), 0);
}

// The first hop passes the filter and the second doesn't, so the filter must be applied again to
// the redirect's target. The wording "non-public" is fixed and appears although this test's filter
// is the stricter one.
TEST_F(LuaHTTPRequestTest, ARedirectToAnotherLoopbackAddressIsRefused)
{
	TestHTTPServer elsewhere(replyWith("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
	TestHTTPServer server(replyWith("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.2:" +
	                                std::to_string(elsewhere.port) + "/\r\nContent-Length: 0\r\n\r\n"));
	startManager();
	ASSERT_EQ(run(get(server.url("/"))), "");
	deliver(1);
	EXPECT_EQ(output.printed, "error 1|Refusing to connect to non-public address 127.0.0.2;");
	EXPECT_EQ(elsewhere.numConnections(), 0);
}

TEST_F(LuaHTTPRequestTest, RequestLimitsAreCheckedBeforeAnythingIsQueued)
{
	TestHTTPServer server(replyWith("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
	// There are sixteen cases, more than the limiter's ten, so it is switched off to keep it from
	// affecting the outcome.
	host.config.do_lua_http_request_rate_limiting = false;
	startManager();
	const std::string url = server.url("/?q=");
	// Padding that brings the URL to exactly 8192 bytes; one more gives the 8193 of the error
	// text.
	const size_t url_room = LUA_HTTP_MAX_URL_LENGTH - url.size();
	struct Case
	{
		std::string script;
		// "?" stands for any error, where the wording isn't checked.
		std::string error; // "" when the request is queued
	};
	const std::string post = "doHTTPPostRequestAsync('" + server.url("/") + "', ";
	// Header limits apply to the whole line: "X: " takes 3 bytes, so a value of 8189 gives 8192
	// and passes, while 8190 gives 8193. The content type of a POST obeys the same rule on line
	// breaks.
	const Case cases[] = {
	    {"doHTTPGetRequestAsync('" + url + "' .. string.rep('a', " + std::to_string(url_room) + "), {}, done, fail)",
	     ""},
	    {"doHTTPGetRequestAsync('" + url + "' .. string.rep('a', " + std::to_string(url_room + 1) +
	         "), {}, done, fail)",
	     "URL too long (8193 bytes, max 8192)"},
	    {post + "string.rep('b', 1048576), 'text/plain', {}, done, fail)", ""},
	    {post + "string.rep('b', 1048577), 'text/plain', {}, done, fail)",
	     "POST body too long (1048577 bytes, max 1048576)"},
	    {"local h = {} for i = 1, 64 do h['X-H' .. i] = 'v' end doHTTPGetRequestAsync('" + server.url("/") +
	         "', h, done, fail)",
	     ""},
	    {"local h = {} for i = 1, 65 do h['X-H' .. i] = 'v' end doHTTPGetRequestAsync('" + server.url("/") +
	         "', h, done, fail)",
	     "Too many header lines (max 64)"},
	    {"doHTTPGetRequestAsync('" + server.url("/") + "', {X = string.rep('v', 8189)}, done, fail)", ""},
	    {"doHTTPGetRequestAsync('" + server.url("/") + "', {X = string.rep('v', 8190)}, done, fail)",
	     "Header line too long (8193 bytes, max 8192)"},
	    {"doHTTPGetRequestAsync('" + server.url("/") + "', {X = 'v\\r\\nHost: evil'}, done, fail)",
	     "Header lines may not contain CR, LF or NUL"},
	    {"doHTTPGetRequestAsync('" + server.url("/") + "', {['X\\n'] = 'v'}, done, fail)",
	     "Header lines may not contain CR, LF or NUL"},
	    {"doHTTPGetRequestAsync('" + server.url("/") + "', {X = 'a\\0b'}, done, fail)",
	     "Header lines may not contain CR, LF or NUL"},
	    {post + "'b', 'text/plain\\r\\nX: y', {}, done, fail)", "Header lines may not contain CR, LF or NUL"},
	    {"doHTTPGetRequestAsync('" + server.url("/") + "', {[1] = 2}, done, fail)", ""},
	    {"doHTTPGetRequestAsync('" + server.url("/") + "', 'not a table', done, fail)", "?"},
	    {"doHTTPGetRequestAsync('" + server.url("/") + "', {}, done)", "?"},
	    {"doHTTPGetRequestAsync('" + server.url("/") + "', {}, done, 'x')", "?"},
	};
	size_t queued = 0;
	for(const Case& c : cases)
	{
		const std::string error = run(c.script);
		if(c.error.empty())
		{
			EXPECT_EQ(error, "") << c.script.substr(0, 200);
			++queued;
			// The output is never cleared in this loop, so the expected count grows with each
			// accepted case.
			deliver(queued);
		}
		else if(c.error == "?")
			EXPECT_NE(error, "") << c.script.substr(0, 200);
		else
			EXPECT_EQ(error.substr(0, error.find('\n')), c.error) << c.script.substr(0, 200);
		EXPECT_EQ(manager->numQueuedRequests(), 0u);
	}
	EXPECT_EQ(server.requests().size(), queued);
	EXPECT_EQ(output.printed.find("error"), std::string::npos) << output.printed;
	ASSERT_GE(server.requests().size(), 5u);
	// The fifth accepted case is the table {[1] = 2}, whose number key and value are sent as text.
	EXPECT_NE(server.requests()[4].head.find("\r\n1: 2\r\n"), std::string::npos);
}

TEST_F(LuaHTTPRequestTest, TheThousandAndFirstWaitingRequestIsRefused)
{
	HeldReplies held;
	TestHTTPServer server(held.handler());
	host.config.do_lua_http_request_rate_limiting = false;
	startManager();
	// Four requests hold the workers, 1,000 wait, one more is refused.
	ASSERT_EQ(run("for i = 1, 4 do " + get(server.url("/")) + " end"), "");
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(int(MAX_WAIT_S));
	// The queue must be empty before the flood starts; a request still waiting would take one of
	// the 1,000 places and more than one would be refused.
	while(manager->numQueuedRequests() > 0 && std::chrono::steady_clock::now() < deadline)
		std::this_thread::yield();
	ASSERT_EQ(run("for i = 1, 1001 do doHTTPGetRequestAsync('http://10.0.0.1/', {}, done, fail) end"), "");
	EXPECT_EQ(manager->numQueuedRequests(), 1000u);
	// The refusal is available at once, without any network traffic, so no waiting time is needed.
	// The queued requests can't add results, as all the workers are still held.
	ASSERT_TRUE(manager->waitForResult(0));
	manager->processResults();
	EXPECT_EQ(output.printed, "error 2|Too many HTTP requests queued.;");
	// Lets the held handlers end now, so the clean-up needn't sit out their time limit.
	held.release();
}

} // namespace
