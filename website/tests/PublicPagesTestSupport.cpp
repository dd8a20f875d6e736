/*
 * Builds a site with its own directories and world state, fills it with records for the page tests
 * and sends it HTTP requests. The constructor prepares the data and starts the server last; the
 * adding methods then insert records under the world state's lock. Apart from addUser they return
 * a ref to the stored object, so a test can go on changing what the pages show. addUser returns a
 * session key instead, which get and post send as a cookie to act as that user.
 */
#include "website/tests/PublicPagesTestSupport.h"

#include "foundation/FileUtils.h"
#include "website/LoginHandlers.h"

namespace PagesTest
{

Site::Site(bool tls, const std::map<std::string, std::string>& fragments) : world_state(new WorldStateStore())
{
	world_state->web_data_store = dirs.store;
	world_state->resource_manager = new ResourceManager(dirs.root + "/resources");
	FileUtils::createDirectory(dirs.root + "/resources");
	for(const auto& [name, bytes] : fragments)
		SiteTest::WebDataDirs::write(dirs.store->fragments_dir, name, bytes);
	// Must follow the writing of the fragments and precede the server's start, so the first
	// request already finds them loaded.
	dirs.store->loadAndCompressFiles();
	server = SiteTest::startSite(dirs.store.ptr(), tls, false, nullptr, world_state.ptr());
}

std::string Site::addUser(UserID id, const std::string& name)
{
	WorldStateLock lock(world_state->mutex);
	UserRef user = new User();
	user->id = id;
	user->name = name;
	// Both tables share one object, so a change to the user shows up whether it is found by id or
	// by name.
	world_state->user_id_to_users[id] = user;
	world_state->name_to_users[name] = user;
	return LoginHandlers::startWebSession(*world_state, id);
}

ParcelRef Site::addParcel(ParcelID id, UserID owner, double x0, double y0, double w, double d, double z0, double z1)
{
	WorldStateLock lock(world_state->mutex);
	ParcelRef p = new Parcel();
	p->id = id;
	p->owner_id = owner;
	// The corners run round the rectangle from (x0, y0), counter-clockwise when w and d are
	// positive.
	p->verts[0] = Vec2d(x0, y0);
	p->verts[1] = Vec2d(x0 + w, y0);
	p->verts[2] = Vec2d(x0 + w, y0 + d);
	p->verts[3] = Vec2d(x0, y0 + d);
	p->zbounds = Vec2d(z0, z1);
	// Derived from the corners and the z bounds, so it has to come after both.
	p->computeAABB();
	world_state->getRootWorldState()->parcels[id] = p;
	return p;
}

ScreenshotRef Site::addScreenshot(uint64_t id, uint32_t state)
{
	WorldStateLock lock(world_state->mutex);
	ScreenshotRef s = new Screenshot();
	s->id = id;
	s->state = state;
	s->cam_pos = Vec3d(1, 2, 3);
	world_state->screenshots[id] = s;
	return s;
}

ParcelAuctionRef Site::addAuction(uint32_t id, ParcelID parcel_id, bool running)
{
	WorldStateLock lock(world_state->mutex);
	ParcelAuctionRef a = new ParcelAuction();
	a->id = id;
	a->parcel_id = parcel_id;
	a->auction_state = ParcelAuction::AuctionState_ForSale;
	const uint64_t now = TimeStamp::now().time;
	// A running auction began an hour ago and lasts three more days; the other began two hours ago
	// and ended one hour ago. Both keep the for-sale state, so the times alone tell them apart.
	a->auction_start_time = TimeStamp(running ? now - 3600 : now - 7200);
	a->auction_end_time = TimeStamp(running ? now + 3 * 86400 : now - 3600);
	a->auction_start_price = 1000;
	a->auction_end_price = 100;
	world_state->parcel_auctions[id] = a;
	return a;
}

namespace
{
std::string cookieLine(const std::string& key)
{
	// An empty key leaves the header out altogether, so the request comes from a visitor who is
	// not logged in.
	return key.empty() ? std::string() : "Cookie: site-b=" + key + "\r\n";
}
} // namespace

WebTest::Response Site::get(const std::string& path_and_query, const std::string& key)
{
	return SiteTest::fetch(*server,
	                       "GET " + path_and_query + " HTTP/1.1\r\nHost: localhost\r\n" + cookieLine(key) + "\r\n");
}

WebTest::Response Site::post(const std::string& path, const std::string& body, const std::string& key)
{
	return SiteTest::fetch(*server, "POST " + path + " HTTP/1.1\r\nHost: localhost\r\n" + cookieLine(key) +
	                                    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
	                                    std::to_string(body.size()) + "\r\n\r\n" + body);
}

bool Site::getClosesUnanswered(const std::string& path_and_query)
{
	return SiteTest::closesUnanswered(*server, "GET " + path_and_query + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

std::string Site::message(UserID id)
{
	WorldStateLock lock(world_state->mutex);
	// Looks the id up with find, since operator[] would insert an empty message for a user who has
	// none.
	const auto it = world_state->user_web_messages.find(id);
	return it == world_state->user_web_messages.end() ? std::string() : it->second;
}

std::string location(const WebTest::Response& r)
{
	// The leading line break keeps the name from matching in the middle of another header.
	const size_t at = r.header_block.find("\r\nLocation: ");
	if(at == std::string::npos) return "";
	// Twelve is the length of the text searched for: the line break 2, "Location:" 9 and the space
	// 1.
	const size_t start = at + 12;
	return r.header_block.substr(start, r.header_block.find("\r\n", start) - start);
}

size_t count(const std::string& haystack, const std::string& needle)
{
	size_t n = 0;
	// Goes on after the end of each match, so matches do not overlap: "aa" is counted twice in
	// "aaaa". The needle must not be empty, or the position would never advance.
	for(size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size()))
		++n;
	return n;
}

} // namespace PagesTest
