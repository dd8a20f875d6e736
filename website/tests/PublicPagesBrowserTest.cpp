// The public pages in a real browser: Debian's headless Chromium, driven over its DevTools
// protocol by website/tests/browser/public_pages_test.py, loads them over TLS with hostile values
// in the world state and answers the administrator's confirmations.
#include "foundation/FileUtils.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "website/tests/PublicPagesTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

using PagesTest::HOSTILE;

namespace
{
const std::string BROWSER_DIR = std::string(MORLEVANT_SOURCE_DIR) + "/website/tests/browser";
const std::string WEBDATA_DIR = std::string(MORLEVANT_SOURCE_DIR) + "/webdata";
} // namespace

TEST(PublicPagesBrowserTest, PagesRunOnlyTheSitesScriptsShowHostileTextAsTextAndConfirmAdminActions)
{
	// Skips instead of failing on a machine that has no executable Chromium at this path.
	if(::access("/usr/bin/chromium", X_OK) != 0)
		GTEST_SKIP() << "Debian's chromium is not installed (scripts/install-deps)";
	NetTest::initNetworking();
	// The default web data's front page and scripts.
	std::map<std::string, std::string> fragments = {
	    {"root_page.htmlfrag", FileUtils::readEntireFile(WEBDATA_DIR + "/webserver_fragments/root_page.htmlfrag")}};
	// The front page fragment is passed in because the constructor writes the fragments before it
	// first loads the web data.
	PagesTest::Site site(/*tls=*/true, fragments);
	for(const char* file : {"confirm.js", "root-page.js", "main.css", "logo_small.png", "default_thumb.jpg"})
		SiteTest::WebDataDirs::write(site.dirs.store->public_files_dir, file,
		                             FileUtils::readEntireFile(WEBDATA_DIR + "/webserver_public_files/" + file));
	// The public files were written after the constructor had loaded the directories, so a second
	// load is needed for the server to have them.
	site.dirs.store->loadAndCompressFiles();

	const std::string admin_key = site.addUser(0, "admin");
	const std::string owner_key = site.addUser(7, "O" + HOSTILE);
	// The session key is dropped: this user never logs in and appears just as a writer of the
	// parcel.
	site.addUser(8, "W" + HOSTILE);
	{
		// addParcel takes the same lock again on this thread, so the block relies on a mutex that
		// its owner may lock twice.
		WorldStateLock lock(site.world_state->mutex);
		ParcelRef parcel = site.addParcel(12, 7);
		parcel->writer_ids = {8};
		parcel->description = "D" + HOSTILE;
		site.world_state->setUserWebMessage(7, "M" + HOSTILE);
		OrvEventRef e = new OrvEvent();
		e->id = 1;
		e->state = PostState_Published;
		// One hour ahead, so the event has not ended while the browser runs.
		e->end_time = TimeStamp(TimeStamp::now().time + 3600);
		e->title = "E" + HOSTILE;
		e->description = "V" + HOSTILE + std::string(60, 'v');
		e->start_time = TimeStamp(1767225600); // 1 Jan 2026
		site.world_state->events[1] = e;
	}

	const std::string out_dir = std::filesystem::current_path().string();
	std::string output;
	// The script gets the hostile text itself, so both sides work with the same string, and the
	// two session keys to act as owner and as administrator.
	EXPECT_EQ(NetTest::runProgram({"/usr/bin/python3", BROWSER_DIR + "/public_pages_test.py",
	                               "https://localhost:" + std::to_string(site.server->port),
	                               NetTest::getTestCertificates().server_cert, owner_key, admin_key, HOSTILE, out_dir},
	                              300.0, output),
	          0)
	    << output;
	// Asked for besides the zero exit status, so a script that ends early without reaching its
	// verdict does not count as a success.
	EXPECT_NE(output.find("PASS"), std::string::npos) << output;
	EXPECT_TRUE(std::filesystem::exists(out_dir + "/public_pages_root.png"));
}
