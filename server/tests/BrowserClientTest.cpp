// The browser client's road in a real browser: Debian's headless Chromium, driven over its
// DevTools protocol by website/tests/browser (python3-websockets), loads "/webclient" (the zstd
// copy) from the site over TLS with a "site-b" cookie; the page opens a WebSocket to its own
// origin and speaks the client protocol to a real client worker until the log-in message.
#include "foundation/FileUtils.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "server/Server.h"
#include "server/tests/support/ConsoleCapture.h"
#include "website/tests/SiteTestSupport.h"
#include "world/WebSession.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{

const std::string BROWSER_DIR = std::string(MORLEVANT_SOURCE_DIR) + "/website/tests/browser";

struct BrowserSite
{
	BrowserSite()
	{
		NetTest::initNetworking();
		WorldStateStore& store = *server.world_state;
		WorldStateLock lock(store.mutex);
		UserRef user = new User();
		user->id = 1;
		user->name = "bob";
		store.user_id_to_users[1] = user;
		store.name_to_users["bob"] = user;
		WebSessionRef session = new WebSession();
		session->id = WebSession::hashKey(session_key);
		session->user_id = 1;
		store.user_web_sessions[session->id] = session;

		SiteTest::WebDataDirs::write(dirs.store->webclient_dir, "webclient.html",
		                             FileUtils::readEntireFile(BROWSER_DIR + "/webclient_test.html"));
		dirs.store->loadAndCompressFiles();
		site = SiteTest::startSite(dirs.store.ptr(), /*tls=*/true, false, &server);
	}

	// Runs the browser script; its output is the script's and Chromium's messages.
	int runBrowser(const std::string& expected_after_uid, const std::string& query, const std::string& screenshot,
	               std::string& output)
	{
		return NetTest::runProgram({"/usr/bin/python3", BROWSER_DIR + "/browser_client_test.py",
		                            "https://localhost:" + std::to_string(site->port),
		                            NetTest::getTestCertificates().server_cert, session_key, expected_after_uid, query,
		                            screenshot},
		                           300.0, output);
	}

	ConsoleCapture console;
	Server server;
	const std::string session_key = WebSession::generateRandomKey();
	SiteTest::WebDataDirs dirs;
	std::unique_ptr<WebTest::TestServer> site;
};

} // namespace

TEST(BrowserClientTest, ChromiumLoadsTheClientAndLogsInOverTheWebSocket)
{
	if(::access("/usr/bin/chromium", X_OK) != 0)
		GTEST_SKIP() << "Debian's chromium is not installed (scripts/install-deps)";
	BrowserSite b;
	struct Case
	{
		std::string query;
		std::string expected_after_uid;
	};
	for(const Case& c : {Case{"", "; logged in as bob (1); protocol ''"},
	                     Case{"?protocols=1", "; logged in as bob (1); protocol 'morlevant'"}})
	{
		std::string output;
		const std::string screenshot = b.dirs.root + "/screenshot" + std::to_string(c.query.size()) + ".png";
		EXPECT_EQ(b.runBrowser(c.expected_after_uid, c.query, screenshot, output), 0) << output;
		EXPECT_NE(output.find("PASS"), std::string::npos) << output;
	}
}
