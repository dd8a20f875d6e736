// The site's real handler over a world state with users, sessions and root-world parcels, behind
// a listener on loopback, for the tests of the public pages and their actions.
#pragma once

#include "website/tests/SiteTestSupport.h"
#include "world/WorldStateStore.h"

#include <memory>
#include <string>

namespace PagesTest
{

// The text every hostile-value test writes: a double quote, an apostrophe, a script element and an
// entity, each of which must come back escaped.
inline const std::string HOSTILE = "a\"b'c<script>alert(1)</script>&amp;d";
inline const std::string HOSTILE_ESCAPED = "a&quot;b'c&lt;script&gt;alert(1)&lt;/script&gt;&amp;amp;d";

struct Site
{
	// fragments: name -> bytes written before the store is loaded.
	explicit Site(bool tls = false, const std::map<std::string, std::string>& fragments = {});

	// A user (and a live session, whose cookie key is returned).
	std::string addUser(UserID id, const std::string& name);
	// A parcel of the root world: x from x0 to x0 + w, y from y0 to y0 + d, z from z0 to z1.
	ParcelRef addParcel(ParcelID id, UserID owner, double x0 = 0, double y0 = 0, double w = 20, double d = 20,
	                    double z0 = 0, double z1 = 10);
	ScreenshotRef addScreenshot(uint64_t id, uint32_t state);
	// A running auction (when running) or one that ended an hour ago.
	ParcelAuctionRef addAuction(uint32_t id, ParcelID parcel_id, bool running);

	WebTest::Response get(const std::string& path_and_query, const std::string& key = "");
	// An url-encoded form body.
	WebTest::Response post(const std::string& path, const std::string& body, const std::string& key = "");
	// The request closes the connection without any reply.
	bool getClosesUnanswered(const std::string& path_and_query);

	std::string message(UserID id); // the pending one-shot message, left in place

	SiteTest::WebDataDirs dirs;
	RefCountedPtr<WorldStateStore> world_state;
	std::unique_ptr<WebTest::TestServer> server;
};

// "Location: ..." value of a response's header block, "" when there is none.
std::string location(const WebTest::Response& r);

// Count of non-overlapping occurrences.
size_t count(const std::string& haystack, const std::string& needle);

} // namespace PagesTest
