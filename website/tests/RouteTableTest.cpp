// Which row of the route table a verb and path reach.
#include "website/RouteTable.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace
{
// Turns the lookup into text so that a hit and a miss compare in the same way: a null row gives
// "[none]", and a found row gives its handler_name.
std::string handlerFor(std::string_view verb, std::string_view path, bool dev_mode = false)
{
	const Route* r = findRoute(verb, path, dev_mode);
	return r ? std::string(r->handler_name) : "[none]";
}
} // namespace

TEST(RouteTableTest, EdgeCases)
{
	struct Case
	{
		const char* verb;
		const char* path;
		bool dev_mode;
		const char* handler;
	};
	// The rows pin down where a match ends. "/newsletter" reaches the same page as "/news_post",
	// so that row matches by prefix, while "/eventsx", "/events/" and "/tiles" miss the exact rows
	// beside them. A GET that meets no other row falls to renderGenericPage, but an unmatched POST
	// gives "[none]", as do PUT, HEAD and lower-case "get".
	const Case cases[] = {
	    {"GET", "/", false, "renderRootPage"},
	    {"GET", "/news_post", false, "renderNewsPage"},
	    {"GET", "/news_post/12", false, "renderNewsPostPage"},
	    {"GET", "/edit_news_post_post", false, "renderEditNewsPostPage"},
	    {"GET", "/newsletter", false, "renderNewsPage"},
	    {"GET", "/events", false, "renderEventsPage"},
	    {"GET", "/event/5", false, "renderEventPage"},
	    {"GET", "/eventsx", false, "renderGenericPage"},
	    {"GET", "/events/", false, "renderGenericPage"},
	    {"GET", "/tile", false, "serveMapTile"},
	    {"GET", "/tile?x=1", false, "renderGenericPage"}, // the path never holds the query
	    {"GET", "/tiles", false, "renderGenericPage"},
	    {"GET", "/login_post", false, "renderGenericPage"},
	    {"POST", "/login", false, "[none]"},
	    {"POST", "/login_post", false, "handleLoginPost"},
	    {"POST", "/delete_event_post", false, "handleDeleteEventPost"},
	    {"POST", "/files/main.css", false, "[none]"},
	    {"GET", "/LOGIN", false, "renderGenericPage"},
	    {"GET", "/admin", false, "renderMainAdminPage"},
	    {"GET", "/admin_user/3", false, "renderAdminUserPage"},
	    {"GET", "/admin_users", false, "renderAdminUsersPage"},
	    {"GET", "/admin_orders", false, "renderAdminOrdersPage"},
	    {"GET", "/admin_order/1", false, "renderAdminOrderPage"},
	    {"GET", "/parcel/7", false, "renderParcelPage"},
	    {"GET", "/parcel_auction/7", false, "renderParcelAuctionPage"},
	    {"GET", "/p/7", false, "parcelNFTMetadataJSON"},
	    {"GET", "/files/main.css", false, "servePublicFile"},
	    {"GET", "/files/a%2Fb", false, "servePublicFile"},
	    {"GET", "/files", false, "renderGenericPage"},
	    {"GET", "/resource/x.bmesh", false, "serveResource"},
	    {"GET", "/webclient", false, "serveWebClientFile"},
	    {"GET", "/webclient", true, "serveWebClientFile"},
	    {"GET", "/gui_client.data", true, "serveWebClientFile"},
	    {"GET", "/webclient/", false, "serveWebClientFile"},
	    {"GET", "/webclient/a/b.js", false, "serveWebClientFile"},
	    {"GET", "/webclient/a/b.js", true, "serveWebClientFileFromDisk"},
	    {"GET", "/webclient/../x", true, "serveWebClientFileFromDisk"},
	    {"GET", "/webclientx", false, "renderGenericPage"},
	    {"GET", "/about", false, "renderGenericPage"},
	    {"PUT", "/", false, "[none]"},
	    {"HEAD", "/", false, "[none]"},
	    {"get", "/", false, "[none]"},
	};
	// One EXPECT line serves the whole table, so the message has to carry the verb, path and mode
	// to tell which case failed.
	for(const Case& c : cases)
		EXPECT_EQ(handlerFor(c.verb, c.path, c.dev_mode), c.handler)
		    << c.verb << " " << c.path << " dev=" << c.dev_mode;
}

// Every page and action of the table is built: each row has a handler, and each is found in its
// mode.
TEST(RouteTableTest, EveryRowHasAHandlerAndIsFound)
{
	for(const Route& route : routeTable())
	{
		EXPECT_NE(route.handler, nullptr) << route.verb << " " << route.path;
		// The row's own path must lead back to it, with development mode on just for rows that
		// need it. If an earlier row took the path first, another handler name would come back.
		const Route* found = findRoute(route.verb, route.path, route.dev_mode_only);
		// An ASSERT, because found is dereferenced on the next line.
		ASSERT_NE(found, nullptr) << route.verb << " " << route.path;
		EXPECT_EQ(found->handler_name, route.handler_name) << route.verb << " " << route.path;
	}
}

TEST(RouteTableTest, PostRowsAreExactAndPathsAreUniquePerVerb)
{
	// The verb is part of the key, so GET and POST may share a path.
	std::set<std::pair<std::string, std::string>> seen;
	for(const Route& route : routeTable())
	{
		if(route.verb == "POST")
		{
			EXPECT_EQ(route.match, RouteMatch::Exact) << route.path;
		}
		// These rows are left out of the uniqueness check. A development row can cover paths that
		// an ordinary row also serves: "/webclient/a/b.js" reaches serveWebClientFile or
		// serveWebClientFileFromDisk depending on the mode.
		if(route.match == RouteMatch::GenericPage || route.dev_mode_only) continue;
		// insert gives false in second when the pair is already in the set, which is how a
		// repeated row shows.
		EXPECT_TRUE(seen.insert({std::string(route.verb), std::string(route.path)}).second) << route.path;
	}
}
