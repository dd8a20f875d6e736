// The page frame and the map block, compared whole, and a generic page through the real handler.
#include "website/PageTemplates.h"

#include "foundation/FileUtils.h"
#include "networking/web/ParsedRequest.h"
#include "website/DeploymentConstants.h"
#include "website/LoginHandlers.h"
#include "website/tests/SiteTestSupport.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

using SiteTest::WebDataDirs;

namespace
{

// A world state holding a web data store, with users 0 ("boss") and 7 ("a<b&c") each logged in by
// the cookie key in keys.
struct Pages
{
	Pages()
	{
		world_state->web_data_store = dirs.store;
		for(const auto& [id, name] : {std::pair<UserID, std::string>{0, "boss"}, {7, "a<b&c"}})
		{
			UserRef user = new User();
			user->id = id;
			user->name = name;
			world_state->user_id_to_users[id] = user;
			WorldStateLock lock(world_state->mutex);
			// The returned key is what a browser would send back as its cookie, so requestAs can
			// build a logged-in request from it.
			keys[id] = LoginHandlers::startWebSession(*world_state, id);
		}
	}

	web::ParsedRequest requestAs(int user) // -1: no cookie
	{
		web::ParsedRequest r;
		// Only users 0 and 7 have keys. Another id would add an empty key to the map and send
		// that.
		if(user >= 0) r.cookies.push_back({"site-b", web::UntrustedString(keys[(UserID)user])});
		return r;
	}

	// Declared before the world state and so destroyed after it, since the world state refers to
	// the store made here.
	WebDataDirs dirs;
	RefCountedPtr<WorldStateStore> world_state = new WorldStateStore();
	std::map<UserID, std::string> keys;
};

// The full text expected from pageHead. The title must be passed already escaped, while extra goes
// in as given and has to bring its own line break.
std::string expectedHead(const std::string& escaped_title, const std::string& hash, const std::string& extra)
{
	return "\t<!DOCTYPE html>\n\t<html>\n"
	       "\t\t<head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
	       "initial-scale=1\">\n"
	       "\t\t<meta http-equiv=\"Content-Security-Policy\" content=\"frame-src " +
	       std::string(DeploymentConstants::csp_frame_hosts) + "; img-src 'self' " +
	       std::string(DeploymentConstants::csp_image_hosts) +
	       "; default-src 'self';\" />\n"
	       "\t\t<title>" +
	       escaped_title +
	       "</title>\n"
	       "\t\t<link href=\"/files/main.css?hash=" +
	       hash +
	       "\" rel=\"stylesheet\" />\n"
	       "\t\t<link rel=\"icon\" type=\"image/png\" href=\"/files/favicon.png\">\n" +
	       extra + "\t\t</head>\n";
}

// The part pageHeader adds after the head. The closing tag follows login_box directly, so each box
// text must end with its own line break.
std::string expectedBodyTop(const std::string& login_box, const std::string& escaped_title)
{
	return "\t<body class=\"standard-body\">\n\t<div id=\"login\">\n" + login_box +
	       "\t</div>\n"
	       "\t<a href=\"/\"><img src=\"/files/logo_small.png\" alt=\"morlevant logo\" "
	       "class=\"morlevant-logo-top-small\"/></a>\n"
	       "\t<header>\n\t\t<h1>" +
	       escaped_title + "</h1>\n\t</header>\n";
}

const std::string LOGGED_OUT_BOX = "<a href=\"/login\">log in</a> <br/>\n";
const std::string LOG_OUT_FORM = "<form action=\"/logout_post\" method=\"post\">\n"
                                 "<input class=\"link-button\" type=\"submit\" value=\"Log out\">\n"
                                 "</form>\n";

// Corners and height bounds are set before computeAABB, which works the bounding box out from the
// parcel's values. The order of the auction ids matters, because the map goes by the last one.
ParcelRef makeParcel(ParcelID id, UserID owner, const std::array<Vec2d, 4>& verts, std::vector<uint32_t> auctions)
{
	ParcelRef p = new Parcel();
	p->id = id;
	p->owner_id = owner;
	int i = 0;
	for(const Vec2d& v : verts)
		p->verts[i++] = v;
	p->zbounds = Vec2d(0, 10);
	p->parcel_auction_ids = std::move(auctions);
	p->computeAABB();
	return p;
}

// The offsets are seconds relative to now, and negative ones lie in the past: -1000 and 1000 make
// a running auction, -2000 and -1000 one that is over. Both kinds stay marked for sale, so only
// the times tell them apart. The sum is done in signed numbers to let negative offsets work.
ParcelAuctionRef makeAuction(uint32_t id, int64_t start_from_now, int64_t end_from_now)
{
	ParcelAuctionRef a = new ParcelAuction();
	a->id = id;
	a->auction_state = ParcelAuction::AuctionState_ForSale;
	a->auction_start_time = TimeStamp((uint64_t)((int64_t)TimeStamp::now().time + start_from_now));
	a->auction_end_time = TimeStamp((uint64_t)((int64_t)TimeStamp::now().time + end_from_now));
	return a;
}

// The full map block. Polygons and rectangles each have lists of coordinates, ids and states, and
// an empty group still gets its empty elements.
std::string expectedMap(const std::string& poly_coords, const std::string& poly_ids, const std::string& poly_states,
                        const std::string& rect_coords, const std::string& rect_ids, const std::string& rect_states,
                        const std::string& highlight)
{
	return "<script src=\"/files/leaflet.js\"></script><a name=\"map\"></a><div id=\"mapid\"></div>"
	       "<div class=\"hidden\" id=\"poly_coords\">" +
	       poly_coords + "</div>\n<div class=\"hidden\" id=\"poly_parcel_ids\">" + poly_ids +
	       "</div>\n<div class=\"hidden\" id=\"poly_parcel_state\">" + poly_states +
	       "</div>\n<div class=\"hidden\" id=\"rect_bound_coords\">" + rect_coords +
	       "</div>\n<div class=\"hidden\" id=\"rect_parcel_ids\">" + rect_ids +
	       "</div>\n<div class=\"hidden\" id=\"rect_parcel_state\">" + rect_states +
	       "</div>\n<div class=\"hidden\" id=\"highlight_parcel_id\">" + highlight +
	       "</div>\n<script src=\"/files/map.js\"></script>";
}

} // namespace

TEST(PageTemplatesTest, HeadAndHeaderLinesWhole)
{
	Pages pages;
	const std::string title = "Fish & <chips>";
	const std::string escaped = "Fish &amp; &lt;chips&gt;";
	// The administrator's box has a line break before the log-out form and the ordinary user's has
	// none; whole-text comparison makes that difference count.
	const std::string admin_box = "You are logged in as <a href=\"/account\">boss</a> | <a href=\"/admin\">Admin "
	                              "page</a>\n" +
	                              LOG_OUT_FORM;
	const std::string user_box = "You are logged in as <a href=\"/account\">a&lt;b&amp;c</a>" + LOG_OUT_FORM;
	struct Case
	{
		const char* what;
		int user;
		std::string extra;
		std::string box;
	};
	for(const Case& c :
	    {Case{"logged out, empty extra head", -1, "", LOGGED_OUT_BOX},
	     Case{"ordinary user, extra head as given", 7, "<x>&</x>\n", user_box}, Case{"user 0", 0, "", admin_box}})
	{
		const web::ParsedRequest request = pages.requestAs(c.user);
		// Before any main.css was loaded the hash is empty.
		EXPECT_EQ(pageHead(*pages.dirs.store, request, title, c.extra), expectedHead(escaped, "", c.extra)) << c.what;
		EXPECT_EQ(pageHeader(*pages.world_state, request, title, c.extra),
		          expectedHead(escaped, "", c.extra) + expectedBodyTop(c.box, escaped))
		    << c.what;
	}

	// The hash exists only after the file is written and then loaded, in that order.
	WebDataDirs::write(pages.dirs.store->public_files_dir, "main.css", "p {}");
	pages.dirs.store->loadAndCompressFiles();
	const std::string hash = pages.dirs.store->getMainCSSHash();
	// Stops the test here, since with an empty hash the next comparison would only repeat the case
	// without a stylesheet. The hash is taken from the store, so what is tested is its place in
	// the link, not how it is computed.
	ASSERT_FALSE(hash.empty());
	EXPECT_EQ(pageHead(*pages.dirs.store, web::ParsedRequest(), "t", ""), expectedHead("t", hash, ""));
}

TEST(PageTemplatesTest, FooterAndMapHeadTags)
{
	// Maker, address and contact come from the deployment constants; the rest of the footer is
	// fixed text.
	EXPECT_EQ(pageFooter(), "\t<hr/>\n\t<div class=\"footer\">Morlevant is made by <a href=\"" +
	                            std::string(DeploymentConstants::maker_web_address) + "\">" +
	                            std::string(DeploymentConstants::maker_name) + "</a>.\n\tContact us at " +
	                            std::string(DeploymentConstants::maker_contact_email) +
	                            "<br/>\n\t</div>\n"
	                            "\t<div class=\"footer\"><a href=\"/faq\">F.A.Q.</a> | <a href=\"/terms\">Terms of "
	                            "use</a> | <a href=\"/bot_status\">Bot status</a> | <a href=\"/map\">Map</a></div>\n"
	                            "\t</body>\n</html>\n");
	EXPECT_EQ(mapHeadTags(), "<link rel=\"stylesheet\" href=\"/files/leaflet.css\" />");
}

TEST(PageTemplatesTest, MapEmbedStatesAndCoordinates)
{
	// Gives the four corners in turn around the rectangle, starting at (x0, y0).
	const auto rect = [](double x0, double y0, double x1, double y1) {
		return std::array<Vec2d, 4>{Vec2d(x0, y0), Vec2d(x1, y0), Vec2d(x1, y1), Vec2d(x0, y1)};
	};
	struct Case
	{
		const char* what;
		std::vector<ParcelRef> parcels;
		int32_t highlight;
		std::string expected;
	};
	// Coordinates are divided by 20 and written y first: the corner (10, 20) becomes "1, 0.5" and
	// (30, 60) becomes "3, 1.5". A rectangle gives two corners, a polygon all four. State 2 means
	// an owner other than user 0, even with an auction running; for user 0 it is 1 if the last
	// listed auction is running and 0 otherwise. A highlight of -1 comes out as 4294967295, its
	// value as an unsigned 32-bit number.
	const std::vector<Case> cases = {
	    {"no parcels", {}, -1, expectedMap("", "", "", "", "", "", "4294967295")},
	    {"the rectangle (10, 20)-(30, 60)",
	     {makeParcel(3, 0, rect(10, 20, 30, 60), {})},
	     3,
	     expectedMap("", "", "", "1, 0.5,3, 1.5", "3", "0", "3")},
	    {"owned by user 5 with a running auction: 2",
	     {makeParcel(4, 5, rect(0, 0, 20, 20), {100})},
	     -1,
	     expectedMap("", "", "", "0, 0,1, 1", "4", "2", "4294967295")},
	    {"user 0, last auction running: 1; earlier running but last over: 0; no auction: 0",
	     {makeParcel(1, 0, rect(0, 0, 20, 20), {101, 100}), makeParcel(2, 0, rect(20, 0, 40, 20), {100, 101}),
	      makeParcel(6, 0, rect(40, 0, 60, 20), {})},
	     -1,
	     expectedMap("", "", "", "0, 0,1, 1,\n0, 1,1, 2,\n0, 2,1, 3", "1, 2, 6", "1, 0, 0", "4294967295")},
	    {"polygons, vertices y before x, between rectangles",
	     {makeParcel(8, 0, {Vec2d(0, 0), Vec2d(20, 0), Vec2d(20, 40), Vec2d(0, 20)}, {}),
	      makeParcel(9, 0, rect(0, 0, 20, 20), {}),
	      makeParcel(10, 9, {Vec2d(1, 2), Vec2d(3, 2), Vec2d(3, 4), Vec2d(1, 2.4)}, {})},
	     10,
	     expectedMap("0, 0,0, 1,2, 1,1, 0,0.1, 0.05,0.1, 0.15,0.2, 0.15,0.12, 0.05", "8, 10", "0, 2", "0, 0,1, 1", "9",
	                 "0", "10")},
	};
	for(const Case& c : cases)
	{
		// A new world for each case keeps parcels from piling up. Both auctions are always there,
		// but count only for parcels that list them.
		RefCountedPtr<WorldStateStore> world_state = new WorldStateStore();
		world_state->parcel_auctions[100] = makeAuction(100, -1000, 1000);  // running
		world_state->parcel_auctions[101] = makeAuction(101, -2000, -1000); // over
		for(const ParcelRef& p : c.parcels)
			world_state->getRootWorldState()->parcels[p->id] = p;
		EXPECT_EQ(mapEmbedHTML(*world_state, c.highlight), c.expected) << c.what;
	}
}

// The map block of a world with 600 parcels whose corners run through awkward numbers (negatives,
// -0, the smallest and largest doubles, exact halves after the scaling, long fractions, Inf, NaN),
// byte for byte against the text the converter-based formatting gave.
TEST(PageTemplatesTest, MapEmbedOfManyParcelsKeepsItsBytes)
{
	const double inf = std::numeric_limits<double>::infinity();
	const double awkward[] = {0.0,
	                          -0.0,
	                          1.0,
	                          -1.0,
	                          2.5,
	                          -2.5,
	                          7.5,
	                          -7.5,
	                          12.5,
	                          0.1,
	                          -0.1,
	                          0.15,
	                          -0.15,
	                          1e-300,
	                          -1e-300,
	                          5e-324,
	                          1e300,
	                          -1e300,
	                          1.2e21,
	                          -1.2e21,
	                          1e61,
	                          1.999e61,
	                          123456.789,
	                          -987654.321,
	                          0.0999,
	                          -0.0999,
	                          99.99,
	                          -99.99,
	                          9.99999,
	                          -9.99999,
	                          1.0 / 3.0,
	                          -2.0 / 3.0,
	                          inf,
	                          -inf,
	                          std::nan(""),
	                          4503599627370496.5,
	                          9007199254740993.0,
	                          -0.2,
	                          0.3,
	                          1e15};
	const size_t num_awkward = sizeof(awkward) / sizeof(awkward[0]);
	// The standard fixes this generator's output for a given seed, so every platform draws the
	// same numbers. The saved file depends on that: another seed, or one draw more or less,
	// changes the corners that follow.
	std::mt19937_64 bits(20261227);
	const auto value = [&](size_t i) -> double
	{
		// Every third value comes from the table and draws nothing from the generator. Index 3
		// gives the second entry, and after the 40 entries index 120 starts over at the first.
		if(i % 3 == 0) return awkward[(i / 3) % num_awkward];
		// For the metre values the remainder lies between 0 and 4000000000000. Taking off
		// 2000000000000 wraps around for small remainders, and the cast to a signed number turns
		// those negative, so after the division the range is -2000 to 2000.
		const uint64_t r = bits();
		// Half from the metres a world has, with up to 9 decimals; half any bit pattern but NaN.
		if(i % 3 == 1) return (double)(int64_t)(r % 4000000000001ull - 2000000000000ull) / 1e9;
		double d;
		// Copying the bytes is the defined way to read the same bits as a double.
		std::memcpy(&d, &r, sizeof(d));
		// A drawn NaN is replaced by 0.5, so the NaN in the table is the only source of them.
		return std::isnan(d) ? 0.5 : d;
	};

	RefCountedPtr<WorldStateStore> world_state = new WorldStateStore();
	world_state->parcel_auctions[100] = makeAuction(100, -1000, 1000);  // running
	world_state->parcel_auctions[101] = makeAuction(101, -2000, -1000); // over
	// Runs on through all parcels instead of restarting. Even ids use 4 values and odd ids 8,
	// which makes 3600 in all, so each awkward number turns up 30 times.
	size_t k = 0;
	for(ParcelID id = 1; id <= 600; ++id)
	{
		// Every fifth parcel belongs to a user other than 0, which brings in the owned state.
		const UserID owner = id % 5 == 0 ? UserID(id) : UserID(0);
		std::vector<uint32_t> auctions;
		// A list ending in 100 has its last auction running, one ending in 101 has it over. An id
		// divisible by both 7 and 11, such as 77, keeps the second list, so the order of these two
		// lines affects the saved text.
		if(id % 7 == 0) auctions = {101, 100};
		if(id % 11 == 0) auctions = {100, 101};
		std::array<Vec2d, 4> verts;
		if(id % 2 == 0)
		{
			// The initialisers of one declaration run from left to right, so the values are drawn
			// in a fixed order. As arguments of a single call they could be drawn in any order.
			const double x0 = value(k++), y0 = value(k++), x1 = value(k++), y1 = value(k++);
			verts = {Vec2d(x0, y0), Vec2d(x1, y0), Vec2d(x1, y1), Vec2d(x0, y1)};
		}
		else
			for(Vec2d& v : verts)
			{
				// Two separate statements, so x always takes its value before y.
				v.x = value(k++);
				v.y = value(k++);
			}
		world_state->getRootWorldState()->parcels[id] = makeParcel(id, owner, verts, auctions);
	}

	const std::string map = mapEmbedHTML(*world_state, 10);
	// The saved text belongs to exactly these parcels. A change to the drawing order, the owners
	// or the auction rules above needs a new file. Auction times are relative to now, so the
	// states do not depend on the day of the run.
	EXPECT_EQ(map, FileUtils::readEntireFile(std::string(MORLEVANT_SOURCE_DIR) +
	                                         "/website/tests/data/map_embed_many_parcels.html"));
}

TEST(PageTemplatesTest, GenericPagesThroughTheHandler)
{
	Pages pages;
	// The XML holds &amp;amp; as an escape, so the title read from it is "About & more", which the
	// page then escapes again for HTML. The fragment missing.htmlfrag is deliberately not written.
	WebDataDirs::write(pages.dirs.store->fragments_dir, "generic_page_config.xml",
	                   "<pages><page><page_title>About &amp; more</page_title><fragment_path>missing.htmlfrag"
	                   "</fragment_path><url_path>/about</url_path></page><page><page_title>Here</page_title>"
	                   "<fragment_path>here.htmlfrag</fragment_path><url_path>/here</url_path></page></pages>");
	WebDataDirs::write(pages.dirs.store->fragments_dir, "here.htmlfrag", "<p>here</p>\n");
	// Both files must be on disk before this call, and it comes before the server starts so that
	// the first request already finds the pages.
	pages.dirs.store->loadAndCompressFiles();
	// The server is given plain pointers into pages, which is declared earlier and so outlives it.
	const auto server =
	    SiteTest::startSite(pages.dirs.store.ptr(), /*tls=*/true, false, nullptr, pages.world_state.ptr());
	// Ends after the Host line without the blank line that closes the headers, so each request can
	// add a cookie before closing them.
	const std::string h = " HTTP/1.1\r\nHost: localhost\r\n";
	struct Case
	{
		const char* what;
		std::string request;
		int user;
		std::string title;
		std::string fragment;
	};
	for(const Case& c :
	    {Case{"missing fragment: header and footer only", "GET /about" + h + "\r\n", -1, "About & more", ""},
	     Case{"logged in", "GET /about" + h + "Cookie: site-b=" + pages.keys[7] + "\r\n\r\n", 7, "About & more", ""},
	     Case{"fragment as it is", "GET /here" + h + "\r\n", -1, "Here", "<p>here</p>\n"},
	     Case{"60 KB cookie value: logged out",
	          "GET /here" + h + "Cookie: site-b=" + std::string(60000, 'k') + "\r\n\r\n", -1, "Here", "<p>here</p>\n"}})
	{
		const WebTest::Response r = SiteTest::fetch(*server, c.request);
		// The expected page is put together with the same template functions, so this checks what
		// the handler joins and for which user, not the markup itself. A cookie value that matches
		// no session must give the logged-out page.
		const std::string body =
		    pageHeader(*pages.world_state, pages.requestAs(c.user), c.title, "") + c.fragment + pageFooter();
		// The whole header block is compared, and its length must be the byte count of the
		// expected body.
		EXPECT_EQ(r.header_block, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: "
		                          "Keep-Alive\r\nContent-Length: " +
		                              std::to_string(body.size()) + "\r\n\r\n")
		    << c.what;
		EXPECT_EQ(r.body, body) << c.what;
	}
	// The loop would not notice if the handler and the expected text both treated user 7 as logged
	// out, so the login box is checked here as fixed text.
	EXPECT_NE(SiteTest::fetch(*server, "GET /about" + h + "Cookie: site-b=" + pages.keys[7] + "\r\n\r\n")
	              .body.find("You are logged in as <a href=\"/account\">a&lt;b&amp;c</a>"),
	          std::string::npos);
	EXPECT_EQ(SiteTest::fetch(*server, "GET /nope" + h + "\r\n").body, "Unknown page");
	// A malformed Cookie header ends the connection in the library, before any page.
	EXPECT_TRUE(SiteTest::closesUnanswered(*server, "GET /about" + h + "Cookie: site-b\r\n\r\n"));
	// A separator with no cookie after it ends the connection too, although the first pair is well
	// formed.
	EXPECT_TRUE(SiteTest::closesUnanswered(*server, "GET /about" + h + "Cookie: site-b=x; \r\n\r\n"));
}
