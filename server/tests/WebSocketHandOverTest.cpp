// A browser client's road: the site's WebSocket upgrade on a real listener, handed to a real
// client worker, then the protocol over test client framing; cookie log-in by Origin, plain HTTP
// and a failing launch.
#include "foundation/BufferInStream.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "server/ClientProtocolFraming.h"
#include "server/ClientProtocolMessages.h"
#include "server/Server.h"
#include "server/tests/support/ConsoleCapture.h"
#include "server/tests/support/ProtocolTestClient.h"
#include "server/tests/support/WebSocketTestClient.h"
#include "website/ClientConnectionLauncher.h"
#include "website/tests/SiteTestSupport.h"
#include "world/WebSession.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

namespace
{

constexpr double TIMEOUT_S = 60.0;

struct HandOver
{
	explicit HandOver(bool tls, ClientConnectionLauncher* launcher = nullptr)
	{
		NetTest::initNetworking();
		WorldStateStore& store = *server.world_state;
		// The lock is held to the end of the constructor, so the site also starts under it, with
		// the user and session already in place.
		WorldStateLock lock(store.mutex);
		UserRef user = new User();
		user->id = 1;
		user->name = "bob";
		user->flags = 6;
		store.user_id_to_users[1] = user;
		store.name_to_users["bob"] = user;
		WebSessionRef session = new WebSession();
		// The store knows the session by the hash of the key, while the cookie carries the key
		// itself. The tests therefore need session_key to build a cookie that logs in.
		session->id = WebSession::hashKey(session_key);
		session->user_id = 1;
		store.user_web_sessions[session->id] = session;
		site = SiteTest::startSite(dirs.store.ptr(), tls, false, launcher ? launcher : &server);
	}

	std::string host() const { return "localhost:" + std::to_string(site->port); }

	// Upgrades a new connection with the extra headers; returns the 101's header block.
	std::string upgrade(const std::string& headers, RefCountedPtr<SocketInterface>& socket_out)
	{
		// The socket is handed to the caller because the connection has to outlive this call for
		// the protocol to run over it.
		socket_out = site->connect();
		return WebSocketTestClient::upgrade(*socket_out, "/websocket", headers);
	}

	// The first frame id after the avatar UID: 8003 (LoggedInMessage) when the cookie logged in,
	// else 9000.
	uint32_t firstIdAfterSetUp(const std::string& headers)
	{
		RefCountedPtr<SocketInterface> s;
		const std::string head = upgrade(headers, s);
		// The 0 equals neither 8003 nor 9000, so a refused upgrade fails the caller's comparison
		// whichever outcome it expected.
		if(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0) != 0) return 0;
		// From here on the protocol's bytes travel inside WebSocket frames; the wrapper takes over
		// the socket that carried the HTTP upgrade.
		RefCountedPtr<SocketInterface> ws = new WebSocketTestClient(s);
		ProtocolTestClient client(ws, Protocol::ServerProtocolVersion, Protocol::ConnectionTypeWorldUpdates);
		Protocol::writeString(client.getSocket(), "");
		// What was written has to leave the client before the first read, or both ends could wait
		// for each other.
		client.getSocket().flush();
		Protocol::readUInt64(client.getSocket());
		BufferInStream m;
		const uint32_t id = Protocol::readMessage(client.getSocket(), m);
		if(id == 8003)
		{
			ProtocolMsg::LoggedInMessage logged_in;
			logged_in.read(m, Protocol::ServerProtocolVersion);
			EXPECT_EQ(logged_in.user_id, 1u);
			EXPECT_EQ(logged_in.username, "bob");
		}
		return id;
	}

	ConsoleCapture console;
	Server server;
	const std::string session_key = WebSession::generateRandomKey();
	SiteTest::WebDataDirs dirs;
	// Declared last and so destroyed first: the site stops while the server it launches
	// connections on and its data directories still exist.
	std::unique_ptr<WebTest::TestServer> site;
};

// Takes the server's place as launcher, so that the exception is raised after the site has
// accepted the upgrade.
class FailingLauncher : public ClientConnectionLauncher
{
public:
	void launchClientConnection(const RefCountedPtr<SocketInterface>&, const web::ParsedRequest*) override
	{
		throw quelm::Exception("no room for another worker");
	}
};

} // namespace

TEST(WebSocketHandOverTest, OriginDecidesWhetherTheCookieLogsIn)
{
	HandOver h(/*tls=*/true);
	const std::string cookie = "Cookie: site-b=" + h.session_key + "\r\n";
	const std::string host = "Host: " + h.host() + "\r\n";
	struct Case
	{
		std::string what;
		std::string headers;
		bool logs_in;
	};
	for(const Case& c : {
	        Case{"no Origin", host + cookie, true},
	        Case{"same origin", host + "Origin: https://" + h.host() + "\r\n" + cookie, true},
	        Case{"same origin in other letter case",
	             host + "Origin: HTTPS://LocalHost:" + std::to_string(h.site->port) + "\r\n" + cookie, true},
	        Case{"other host", host + "Origin: https://evil.example\r\n" + cookie, false},
	        Case{"other port", host + "Origin: https://localhost:1\r\n" + cookie, false},
	        Case{"null", host + "Origin: null\r\n" + cookie, false},
	        Case{"http on TLS", host + "Origin: http://" + h.host() + "\r\n" + cookie, false},
	        Case{"a second Origin that differs", host + "Origin: https://" + h.host() + "\r\nOrigin: null\r\n" + cookie,
	             false},
	        Case{"no cookie", host, false},
	    })
		EXPECT_EQ(h.firstIdAfterSetUp(c.headers), c.logs_in ? 8003u : 9000u) << c.what;
}

TEST(WebSocketHandOverTest, TheSetUpRunsThroughARealWorkerAndAsksNoProtocolLine)
{
	HandOver h(true);
	RefCountedPtr<SocketInterface> s;
	const std::string head = h.upgrade("Host: " + h.host() + "\r\n", s);
	// The whole header block is compared, order included. The accept value is derived from the key
	// in the request, so this literal holds only while the test client sends the same key every
	// time.
	EXPECT_EQ(
	    head,
	    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
	    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nCache-Control: no-cache\r\nPragma:no-cache\r\n\r\n");
	RefCountedPtr<SocketInterface> ws = new WebSocketTestClient(s);
	ProtocolTestClient client(ws, Protocol::ServerProtocolVersion, Protocol::ConnectionTypeWorldUpdates);
	Protocol::writeString(client.getSocket(), "");
	client.getSocket().flush();
	Protocol::readUInt64(client.getSocket());
	client.waitForMessage(9000, TIMEOUT_S);
	// Checked before the second upgrade below, which may start another worker.
	EXPECT_EQ(h.server.client_worker_threads.threadCount(), 1u);

	// With a protocol list the first one is answered.
	const std::string listed = h.upgrade("Host: " + h.host() + "\r\nSec-WebSocket-Protocol: morlevant, other\r\n", s);
	// The line breaks on both sides make this match one complete header, so an answer repeating
	// the whole list would fail.
	EXPECT_NE(listed.find("\r\nSec-WebSocket-Protocol: morlevant\r\n"), std::string::npos) << listed;
}

TEST(WebSocketHandOverTest, PlainHTTPGetsAWorkerOnlyForLocalhost)
{
	HandOver h(/*tls=*/false);
	const std::string cookie = "Cookie: site-b=" + h.session_key + "\r\n";
	// Host and Origin are compared with each other here: neither names the port the site really
	// listens on.
	EXPECT_EQ(h.firstIdAfterSetUp("Host: localhost\r\nOrigin: http://localhost\r\n" + cookie), 8003u);

	RefCountedPtr<SocketInterface> s;
	const size_t workers_before = h.server.client_worker_threads.threadCount();
	// The refusal comes after the upgrade: the client still sees a 101, then a close with no bytes
	// in between.
	EXPECT_EQ(h.upgrade("Host: example.com\r\n" + cookie, s).rfind("HTTP/1.1 101 ", 0), 0u);
	bool timed_out = false;
	EXPECT_EQ(WebTest::readUntilClosed(*s, TIMEOUT_S, timed_out), "");
	EXPECT_FALSE(timed_out);
	EXPECT_TRUE(
	    h.console.waitForLineStart("WebSocket connection over plain HTTP for host 'example.com' refused", TIMEOUT_S));
	// Not an equality, because the worker of the localhost connection above may end in the
	// meantime and lower the count.
	EXPECT_LE(h.server.client_worker_threads.threadCount(), workers_before);
}

TEST(WebSocketHandOverTest, AFailingLaunchLogsAndDropsTheConnection)
{
	// Declared before the HandOver so that it outlives the site, which keeps using it.
	FailingLauncher launcher;
	HandOver h(true, &launcher);
	RefCountedPtr<SocketInterface> s;
	EXPECT_EQ(h.upgrade("Host: " + h.host() + "\r\n", s).rfind("HTTP/1.1 101 ", 0), 0u);
	bool timed_out = false;
	// The returned bytes do not matter here; what counts is that the connection closes before the
	// deadline.
	WebTest::readUntilClosed(*s, TIMEOUT_S, timed_out);
	EXPECT_FALSE(timed_out);
	EXPECT_TRUE(
	    h.console.waitForLine("ListenerThread failed to launch worker thread: no room for another worker", TIMEOUT_S));
}
