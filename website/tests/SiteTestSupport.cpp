/*
 * Prepares temporary web data folders, starts the site over them and exchanges raw requests with
 * it, so that the tests share one setup. A test writes files through WebDataDirs, loads the store
 * itself and then passes it to startSite, which wraps it in the request handler. The fetch and
 * closesUnanswered helpers open a new connection for each request, so no state carries over
 * between calls. saveAndReload stands apart: it takes world state through its database file and
 * back.
 */
#include "website/tests/SiteTestSupport.h"

#include "foundation/FileUtils.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "website/WebServerSharedRequestHandler.h"
#include "world/Database.h"
#include "world/WorldStateStore.h"

namespace SiteTest
{

WebDataDirs::WebDataDirs() : root(NetTest::makeTempDir()), store(new WebDataStore())
{
	store->fragments_dir = root + "/fragments";
	store->public_files_dir = root + "/public";
	store->webclient_dir = root + "/webclient";
	for(const std::string* d : {&store->fragments_dir, &store->public_files_dir, &store->webclient_dir})
		FileUtils::createDirectory(*d);
}

void WebDataDirs::write(const std::string& dir, const std::string& relative, const std::string& bytes)
{
	const std::string path = dir + "/" + relative;
	// The relative path may have folders in it, such as "sub/dir/x.js", so they are made before
	// the file is written.
	FileUtils::createDirectoriesForPath(path);
	FileUtils::writeEntireFile(path, bytes);
}

RefCountedPtr<WorldStateStore> saveAndReload(WorldStateStore& store, const std::string& db_path)
{
	{
		WorldStateLock lock(store.mutex);
		store.serialiseToDisk();
		// Putting a fresh Database in place destroys the old one, so the file is let go before
		// readFromDisk opens it below.
		store.database = std::make_unique<Database>();
	}
	RefCountedPtr<WorldStateStore> reloaded = new WorldStateStore();
	reloaded->resource_manager = store.resource_manager;
	reloaded->readFromDisk(db_path);
	return reloaded;
}

std::unique_ptr<WebTest::TestServer> startSite(WebDataStore* store, bool tls, bool dev_mode,
                                               ClientConnectionLauncher* launcher, WorldStateStore* world_state)
{
	RefCountedPtr<web::SharedRequestHandler> handler =
	    new WebServerSharedRequestHandler(store, launcher, world_state, dev_mode);
	if(!tls) return std::make_unique<WebTest::TestServer>(handler);
	const NetTest::TestCertificates& certs = NetTest::getTestCertificates();
	return std::make_unique<WebTest::TestServer>(handler, certs.server_cert, certs.server_key);
}

WebTest::Response fetch(WebTest::TestServer& server, const std::string& request)
{
	RefCountedPtr<SocketInterface> c = server.connect();
	WebTest::writeString(*c, request);
	std::string pending;
	return WebTest::readResponse(*c, pending, TIMEOUT_S);
}

bool closesUnanswered(WebTest::TestServer& server, const std::string& request)
{
	RefCountedPtr<SocketInterface> c = server.connect();
	WebTest::writeString(*c, request);
	bool timed_out = false;
	const std::string got = WebTest::readUntilClosed(*c, TIMEOUT_S, timed_out);
	// Both parts matter: a server that stays silent but keeps the connection open runs into the
	// timeout and does not count as closing.
	return !timed_out && got.empty();
}

} // namespace SiteTest
