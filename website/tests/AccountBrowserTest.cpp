// A new user's whole account flow in a real browser: Debian's headless Chromium, driven over its
// DevTools protocol by website/tests/browser/account_flow_test.py, types into the site's forms
// over TLS; the reset mail reaches a scripted SMTP peer; a cookie saved before the log-out is
// replayed with curl afterwards.
#include "foundation/FileUtils.h"
#include "networking/tests/ScriptedSMTPPeer.h"
#include "website/tests/AccountSiteFixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace
{

const std::string BROWSER_DIR = std::string(MORLEVANT_SOURCE_DIR) + "/website/tests/browser";

// Waits, at most timeout_s, for the file that the browser script writes when it is ready.
bool waitForFile(const std::string& path, double timeout_s, const std::atomic<bool>& stop)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
	while(std::chrono::steady_clock::now() < deadline && !stop)
	{
		if(std::filesystem::exists(path)) return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return false;
}

} // namespace

TEST(AccountBrowserTest, ANewUserSignsUpChangesAndResetsThePasswordInChromium)
{
	if(::access("/usr/bin/chromium", X_OK) != 0)
		GTEST_SKIP() << "Debian's chromium is not installed (scripts/install-deps)";
	SiteTest::AccountSite site;
	SiteTest::WebDataDirs::write(site.dirs.store->public_files_dir, "main.css", "body { background: #fff; }\n");
	site.dirs.store->loadAndCompressFiles();
	const std::string work = site.dirs.root + "/flow";
	FileUtils::createDirectory(work);
	const NetTest::TestCertificates& certs = NetTest::getTestCertificates();
	const std::string site_url = "https://localhost:" + std::to_string(site.server->port);
	const std::string user_name = "New\"o'<script>x()</script>&amp;";

	// The mail peer waits only a bounded time for its connection, so it starts when the browser
	// is about to ask for the reset.
	std::atomic<bool> stop{false};
	std::string mail;
	std::thread mail_thread(
	    [&]
	    {
		    if(!waitForFile(work + "/want_mail", 600, stop)) return;
		    NetTest::ScriptedSMTPPeer peer(certs.server_cert, certs.server_key, NetTest::SMTP_ACCEPTING_REPLIES);
		    {
			    WorldStateLock lock(site.world_state->mutex);
			    auto& c = site.world_state->credentials;
			    c["email_sending_smtp_servername"] = "127.0.0.1";
			    c["email_sending_smtp_username"] = "mailer";
			    c["email_sending_smtp_password"] = "mail password";
			    c["email_sending_from_name"] = "Morlevant";
			    c["email_sending_from_email_addr"] = "noreply@morlevant.test";
			    c["email_sending_reset_webserver_hostname"] = "localhost:" + std::to_string(site.server->port);
			    c["email_sending_smtp_port"] = std::to_string(peer.port);
			    c["email_sending_tls_ca_file"] = certs.ca_cert;
		    }
		    FileUtils::writeEntireFile(work + "/mail_ready", "1");
		    mail = peer.waitForReceived();
		    FileUtils::writeEntireFile(work + "/mail.txt", mail);
	    });

	std::string output;
	const int status = NetTest::runProgram(
	    {"/usr/bin/python3", BROWSER_DIR + "/account_flow_test.py", site_url, certs.server_cert, work, user_name},
	    600.0, output);
	stop = true;
	mail_thread.join();
	EXPECT_EQ(status, 0) << output;
	EXPECT_NE(output.find("PASS"), std::string::npos) << output;
	EXPECT_NE(mail.find("RCPT TO:<newcomer@example.test>"), std::string::npos) << mail;

	// The screenshots stay in the build directory for a person to look at.
	for(const char* shot : {"login_page.png", "account_message.png"})
	{
		ASSERT_TRUE(std::filesystem::exists(work + "/" + shot)) << shot;
		std::filesystem::copy_file(work + "/" + shot, std::string("account_flow_") + shot,
		                           std::filesystem::copy_options::overwrite_existing);
	}

	// The cookie of the session that the log-out ended logs nobody in.
	const std::string old_cookie = FileUtils::readEntireFile(work + "/old_cookie");
	ASSERT_FALSE(old_cookie.empty());
	std::string page;
	EXPECT_EQ(site.server->curl({"-s", "--cookie", "site-b=" + old_cookie, site_url + "/account"}, page), 0) << page;
	EXPECT_NE(page.find("You must be logged in to view your user account page."), std::string::npos) << page;
}
