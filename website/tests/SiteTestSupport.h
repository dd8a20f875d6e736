// Helpers of the web site's tests: web data directories in a temporary folder with a loaded
// store, the site's handler behind a real listener on loopback, and raw exchanges over it.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "networking/web/RequestHandler.h"
#include "networking/web/tests/WebTestSupport.h"
#include "website/WebDataStore.h"

#include <memory>
#include <string>

class ClientConnectionLauncher;
class WorldStateStore;

namespace SiteTest
{

inline constexpr double TIMEOUT_S = 30.0;

// fragments/, public/ and webclient/ under a fresh temporary folder, set as the store's
// directories (nothing loaded yet).
struct WebDataDirs
{
	WebDataDirs();

	// Writes bytes to dir + "/" + relative, creating directories on the way.
	static void write(const std::string& dir, const std::string& relative, const std::string& bytes);

	std::string root;
	WebDataStoreRef store;
};

// The site behind a listener on a free loopback port, plain or TLS (the test certificate).
// world_state: the pages' store, or null for a site without pages.
std::unique_ptr<WebTest::TestServer> startSite(WebDataStore* store, bool tls, bool dev_mode = false,
                                               ClientConnectionLauncher* launcher = nullptr,
                                               WorldStateStore* world_state = nullptr);

// Saves store to its database file, closes the file and loads it into a new store that shares the
// resource manager. store has no database file after.
RefCountedPtr<WorldStateStore> saveAndReload(WorldStateStore& store, const std::string& db_path);

// Sends request on a new connection and reads one response.
WebTest::Response fetch(WebTest::TestServer& server, const std::string& request);

// Sends request on a new connection; true when the server closes it without sending a byte.
bool closesUnanswered(WebTest::TestServer& server, const std::string& request);

} // namespace SiteTest
