// A generic page in a real browser: Debian's headless Chromium, driven over its DevTools protocol
// by website/tests/browser (python3-websockets), loads it over TLS with a "site-b" cookie; the
// page's own script checks the style sheet, a Range fetch of a resource and a map tile image.
#include "foundation/Base64.h"
#include "foundation/FileUtils.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "website/LoginHandlers.h"
#include "website/tests/SiteTestSupport.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{

const std::string BROWSER_DIR = std::string(MORLEVANT_SOURCE_DIR) + "/website/tests/browser";

// A 2 by 1 RGB PNG, one red and one blue pixel.
std::string tilePNG()
{
	// The decoded bytes are copied into a string by iterator pair, so zero bytes inside the image
	// do not cut it short.
	std::vector<uint8_t> bytes;
	Base64::decode("iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAADUlEQVR4nGP4zwAE/wEHAAH/4iOeWQAAAABJRU5ErkJggg==",
	               bytes);
	return std::string(bytes.begin(), bytes.end());
}

} // namespace

TEST(SitePagesBrowserTest, ChromiumShowsTheLoggedInPageWithItsStyleResourceRangeAndTile)
{
	// Without an executable browser at this path the test is reported as skipped, not failed.
	if(::access("/usr/bin/chromium", X_OK) != 0)
		GTEST_SKIP() << "Debian's chromium is not installed (scripts/install-deps)";
	NetTest::initNetworking();
	SiteTest::WebDataDirs dirs;
	RefCountedPtr<WorldStateStore> world_state = new WorldStateStore();
	world_state->web_data_store = dirs.store;
	world_state->resource_manager = new ResourceManager(dirs.root + "/resources");
	FileUtils::createDirectory(dirs.root + "/resources");
	std::string key;
	{
		// The lock covers every edit of the users, the session and the tile table, and its scope
		// ends before the server starts.
		WorldStateLock lock(world_state->mutex);
		UserRef user = new User();
		user->id = 4;
		user->name = "bob";
		// The user is entered under id 4 before a session is started for that same id.
		world_state->user_id_to_users[4] = user;
		key = LoginHandlers::startWebSession(*world_state, 4);

		ScreenshotRef shot = new Screenshot();
		shot->local_path = dirs.root + "/tile.png";
		// The tile's record is marked done here although its file is written a few lines below;
		// both are in place before the site starts.
		shot->state = Screenshot::ScreenshotState_done;
		world_state->map_tile_info.info[Vec3i(0, 0, 0)] = MapTileInfo{shot, nullptr};
	}
	FileUtils::writeEntireFile(dirs.root + "/tile.png", tilePNG());
	std::string thousand(1000, '\0');
	// The letters repeat every 26 bytes, so a slice shows its offset: bytes 5 to 9 are "fghij",
	// which is the text handed to the script for the Range check.
	for(size_t i = 0; i < thousand.size(); ++i)
		thousand[i] = (char)('a' + i % 26);
	// The resource manager picks the path for the URL. The file is written there first and only
	// then marked present.
	FileUtils::writeEntireFile(world_state->resource_manager->localPathForURL("thousand.bin"), thousand);
	world_state->resource_manager->markResourcePresentForURL("thousand.bin");

	SiteTest::WebDataDirs::write(dirs.store->public_files_dir, "main.css", "#login { color: rgb(1, 2, 3); }\n");
	SiteTest::WebDataDirs::write(dirs.store->public_files_dir, "site_checks.js",
	                             FileUtils::readEntireFile(BROWSER_DIR + "/site_checks.js"));
	// Maps the URL /checks to checks.htmlfrag in the same directory; the browser is sent to that
	// URL below.
	SiteTest::WebDataDirs::write(dirs.store->fragments_dir, "generic_page_config.xml",
	                             "<pages><page><page_title>Checks</page_title><fragment_path>checks.htmlfrag"
	                             "</fragment_path><url_path>/checks</url_path></page></pages>");
	SiteTest::WebDataDirs::write(dirs.store->fragments_dir, "checks.htmlfrag",
	                             "<p>Checking.</p><script src=\"/files/site_checks.js\"></script>\n");
	// Must come after all the writes above, since no watcher runs here to pick up later ones.
	dirs.store->loadAndCompressFiles();
	const auto site = SiteTest::startSite(dirs.store.ptr(), /*tls=*/true, false, nullptr, world_state.ptr());

	std::string output;
	// The script gets the page URL, the certificate to accept, the session key, the user name, the
	// expected range text and a path for a screenshot, and has 300 seconds to finish.
	EXPECT_EQ(NetTest::runProgram({"/usr/bin/python3", BROWSER_DIR + "/site_pages_test.py",
	                               "https://localhost:" + std::to_string(site->port) + "/checks",
	                               NetTest::getTestCertificates().server_cert, key, "bob", thousand.substr(5, 5),
	                               dirs.root + "/screenshot.png"},
	                              300.0, output),
	          0)
	    << output;
	// An exit status of 0 is not enough: the script must also have printed PASS.
	EXPECT_NE(output.find("PASS"), std::string::npos) << output;
}
