// The administrator's session in a real browser: Debian's headless Chromium, driven by
// website/admin/tests/browser/cross_site_post_test.py, posts the read-only switch from another
// site's page (which the session cookie does not reach) and from the site's own page.
#include "foundation/FileUtils.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "website/tests/PublicPagesTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{
const std::string BROWSER_DIR = std::string(MORLEVANT_SOURCE_DIR) + "/website/admin/tests/browser";
const std::string PEPPER = "pepper of the admin browser test";
const std::string PASSWORD = "admin password 1";

// Posts read_only_mode=1 to the site on load when the URL ends in "?go" or "#go".
std::string formPage(int port)
{
	return "<!DOCTYPE html><html><body><form id=\"f\" method=\"post\" action=\"https://localhost:" +
	       std::to_string(port) +
	       "/admin_set_read_only_mode_post\"><input type=\"hidden\" name=\"read_only_mode\" value=\"1\"></form>"
	       "<script>if(/[?#]go$/.test(location.href)) document.getElementById('f').submit();</script></body></html>";
}

// Runs the browser with the form posted from origin_kind ("cross" or "same"); returns its output.
std::string postFromBrowser(PagesTest::Site& site, const std::string& form_path, const std::string& origin_kind)
{
	std::string output;
	EXPECT_EQ(
	    NetTest::runProgram({"/usr/bin/python3", BROWSER_DIR + "/cross_site_post_test.py",
	                         "https://localhost:" + std::to_string(site.server->port),
	                         NetTest::getTestCertificates().server_cert, "admin", PASSWORD, form_path, origin_kind},
	                        300.0, output),
	    0)
	    << output;
	EXPECT_NE(output.find("DONE"), std::string::npos) << output;
	return output;
}

bool readOnly(PagesTest::Site& site)
{
	WorldStateLock lock(site.world_state->mutex);
	return site.world_state->read_only_mode;
}
} // namespace

TEST(AdminBrowserTest, AnotherSitesFormIsRefusedAndTheSitesOwnSwitchesReadOnlyModeOn)
{
	if(::access("/usr/bin/chromium", X_OK) != 0)
		GTEST_SKIP() << "Debian's chromium is not installed (scripts/install-deps)";
	NetTest::initNetworking();
	setPasswordHashPepper(PEPPER);
	PagesTest::Site site(/*tls=*/true);
	site.addUser(0, "admin");
	{
		WorldStateLock lock(site.world_state->mutex);
		site.world_state->user_id_to_users.at(0)->setNewPasswordAndSalt(PASSWORD);
	}
	const std::string form = formPage(site.server->port);
	SiteTest::WebDataDirs::write(site.dirs.store->public_files_dir, "admin_form.html", form);
	site.dirs.store->loadAndCompressFiles();
	const std::string form_path = site.dirs.root + "/attack.html";
	FileUtils::writeEntireFile(form_path, form);

	const std::string cross = postFromBrowser(site, form_path, "cross");
	EXPECT_NE(cross.find("BODY Access denied sorry.\n"), std::string::npos) << cross;
	EXPECT_FALSE(readOnly(site));

	const std::string same = postFromBrowser(site, form_path, "same");
	EXPECT_EQ(same.find("Access denied"), std::string::npos) << same;
	EXPECT_TRUE(readOnly(site));
	clearPasswordHashPepperForTesting();
}
