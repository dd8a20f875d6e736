// The administrator's user and map pages and the two bare form pages, through the site's real
// handler over loopback with the site clock fixed, compared line by line; and who may see any of
// the nine record and form pages.
#include "website/admin/AdminFormPages.h"
#include "website/admin/tests/AdminPagesTestSupport.h"

#include "networking/web/ParsedRequest.h"
#include "server/tests/support/ConsoleCapture.h"
#include "website/PageTemplates.h"

#include <gtest/gtest.h>

#include <functional>

using AdminPagesTest::NOW;
using PagesTest::HOSTILE;

namespace
{

// The escaped form of HOSTILE. Stored texts are a short prefix plus HOSTILE, so an expected line
// with E in it matches only if the page escaped the whole value.
const std::string E = PagesTest::HOSTILE_ESCAPED;

// Puts a user straight into the store's map without taking the lock, so the caller must hold the
// world state's mutex. Each text field starts with its own letter (N, M, A, V), so a page that
// mixed up two fields would fail the comparison. Resets keep the order they are passed in, which
// is the order the page numbers them in. An existing user with the same id is replaced.
UserRef addUser(WorldStateStore& ws, UserID id, uint32_t flags, uint64_t created, std::vector<uint64_t> resets)
{
	UserRef u = new User();
	u->id = id;
	u->name = "N" + std::to_string(id) + HOSTILE;
	u->email_address = "M" + HOSTILE;
	u->controlled_eth_address = "A" + HOSTILE;
	u->avatar_settings.model_url = "V" + HOSTILE;
	u->flags = flags;
	u->created_time = TimeStamp(created);
	for(uint64_t t : resets)
	{
		PasswordReset r;
		r.created_time = TimeStamp(t);
		u->password_resets.push_back(r);
	}
	ws.user_id_to_users[id] = u;
	return u;
}

// The end of the page of a user who exists. The two numbers are what the inputs must be prefilled
// with: bit 0 of the user's flags for gardener and bit 1 for allow. Flags of 2 therefore give 0
// and 1. The empty last entry counts in the comparison too; the page for an unknown id has neither
// the forms nor that entry.
std::vector<std::string> flagForms(const std::string& id, int gardener, int allow)
{
	return {
	    "<form action=\"/admin_set_user_as_world_gardener_post\" method=\"post\">",
	    "<input type=\"hidden\" name=\"user_id\" value=\"" + id + "\">",
	    "<input type=\"number\" name=\"gardener\" value=\"" + std::to_string(gardener) + "\">",
	    "<input type=\"submit\" value=\"Set as world gardener (1 / 0)\" data-confirm=\"Are you sure you want set as "
	    "world gardener?\">",
	    "</form>",
	    "<form action=\"/admin_set_user_allow_dyn_tex_update_post\" method=\"post\">",
	    "<input type=\"hidden\" name=\"user_id\" value=\"" + id + "\">",
	    "<input type=\"number\" name=\"allow\" value=\"" + std::to_string(allow) + "\">",
	    "<input type=\"submit\" value=\"Allow user to do dynamic texture update checking (1 / 0)\" "
	    "data-confirm=\"Are you sure you want to allow user to do dynamic texture update checking?\">",
	    "</form>",
	    AdminPagesTest::CONFIRM_SCRIPT_LINE,
	    ""};
}

// The first list is taken by value because it is extended and returned; the caller's own copy
// stays as it was.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// The bare form pages: the document head, then the body opened by the title.
std::string bareStart(AdminPagesTest::Site& s, const std::string& title)
{
	// The head is built by the site's own pageHead from the same store, so a change to the shared
	// head does not break these tests. Only the title and what follows it are pinned here.
	return pageHead(*s.site.dirs.store, web::ParsedRequest(), title, "") + "<body>\n<h1>" + title + "</h1>\n";
}

// Only the id varies. It is passed as text so that a case can state exactly how the page must
// print the number it read from the path.
std::string auctionForm(const std::string& id)
{
	return "<form action=\"/admin_create_parcel_auction_post\" method=\"post\">\n"
	       "parcel id: <input type=\"number\" name=\"parcel_id\" value=\"" +
	       id +
	       "\"><br/>\n"
	       "auction start time: <input type=\"number\" name=\"auction_start_time\" value=\"0\"> hours from now<br/>\n"
	       "auction end time:   <input type=\"number\" name=\"auction_end_time\" value=\"72\"> hours from now<br/>\n"
	       "auction start price: <input type=\"number\" step=\"0.01\" name=\"auction_start_price\" value=\"1000\"> "
	       "EUR<br/>\n"
	       "auction end price: <input type=\"number\" step=\"0.01\" name=\"auction_end_price\" value=\"50\"> EUR<br/>\n"
	       "<input type=\"submit\" value=\"Create auction\">\n"
	       "</form>\n";
}

} // namespace

TEST(AdminFormPagesTest, AUsersDetailsResetsAndFlagForms)
{
	struct Case
	{
		std::string path;
		std::vector<std::string> lines;
	};
	// Shared by two paths, because "12abc" must be read as id 12, with the text after the digits
	// ignored. The ages follow from the times stored below: 86400 seconds before NOW is 1 day, 120
	// seconds is 2 minutes and 3600 seconds is 1 hour.
	const std::vector<std::string> user12 = concat(
	    {"<h2>User 12</h2>", "<p>", "created_time: Thu, 14 Jan 2027 08:00:00 GMT(1 day ago)<br/>",
	     "name: N12" + E + "<br/>", "email_address: M" + E + "<br/>", "controlled_eth_address: A" + E + "<br/>",
	     "avatar model_url: V" + E + "<br/>", "flags: 3<br/>", "Password reset 0: created_time: 2 minutes ago<br/>",
	     "Password reset 1: created_time: 1 hour ago<br/>", "</p>"},
	    flagForms("12", 1, 1));
	// Between them the flags 3, 2 and 4294967293 cover both bits set, only bit 1 set and bit 1
	// clear. User 13 has no resets and so no reset lines, and its path shows that a query after
	// the id does not disturb it. The last id is the largest 32-bit value, which parses but
	// belongs to no user.
	const Case cases[] = {
	    {"/admin_user/12", user12},
	    {"/admin_user/12abc", user12},
	    {"/admin_user/13?x=4",
	     concat({"<h2>User 13</h2>", "<p>", "created_time: Fri, 15 Jan 2027 08:00:00 GMT(0 seconds ago)<br/>",
	             "name: N13" + E + "<br/>", "email_address: M" + E + "<br/>", "controlled_eth_address: A" + E + "<br/>",
	             "avatar model_url: V" + E + "<br/>", "flags: 2<br/>", "</p>"},
	            flagForms("13", 0, 1))},
	    {"/admin_user/14",
	     concat({"<h2>User 14</h2>", "<p>", "created_time: Thu, 1 Jan 1970 00:00:00 GMT(20833 days ago)<br/>",
	             "name: N14" + E + "<br/>", "email_address: M" + E + "<br/>", "controlled_eth_address: A" + E + "<br/>",
	             "avatar model_url: V" + E + "<br/>", "flags: 4294967293<br/>",
	             "Password reset 0: created_time: 0 seconds ago<br/>", "</p>"},
	            flagForms("14", 1, 0))},
	    {"/admin_user/4294967295", {"<h2>User 4294967295</h2>", "No user with that id found."}},
	};
	AdminPagesTest::Site s;
	{
		WorldStateLock lock(s.site.world_state->mutex);
		addUser(*s.site.world_state, 12, 3, NOW - 86400, {NOW - 120, NOW - 3600});
		addUser(*s.site.world_state, 13, 2, NOW, {});
		// ~2u sets every bit but bit 1, which prints as 4294967293 and prefills 1 and 0. It also
		// shows that the flags are printed as an unsigned number. A created time of 0 is the start
		// of 1970, 20833 whole days before NOW.
		addUser(*s.site.world_state, 14, ~2u, 0, {NOW});
	}
	for(const Case& c : cases)
		EXPECT_EQ(s.linesAfterNav(c.path), c.lines) << c.path;
}

TEST(AdminFormPagesTest, TheAuctionFormHasTheDefaultsForAnyParcelId)
{
	AdminPagesTest::Site s;
	// Only parcel 5 is added. The other ids must give the same form, since this page does not look
	// the parcel up.
	s.site.addParcel(5, 5);
	for(const auto& [path, id] : std::vector<std::pair<std::string, std::string>>{
	        {"/admin_create_parcel_auction/5", "5"},
	        {"/admin_create_parcel_auction/6", "6"}, // no such parcel
	        {"/admin_create_parcel_auction/0", "0"},
	        {"/admin_create_parcel_auction/4294967295x", "4294967295"},
	    })
	{
		// The whole body is compared here, not just the lines after the navigation bar, because
		// the bare form pages have no such bar.
		const WebTest::Response r = s.site.get(path, s.admin_key);
		EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << path;
		EXPECT_EQ(AdminPagesTest::Site::split(r.body),
		          AdminPagesTest::Site::split(bareStart(s, "Create Parcel Auction") + auctionForm(id)))
		    << path;
	}
}

TEST(AdminFormPagesTest, TheOwnerFormOfARootWorldParcel)
{
	AdminPagesTest::Site s;
	s.site.addParcel(10, 5);
	s.site.addParcel(11, 77); // no such user
	{
		// Parcel 20 is stored only under the world "alice". Its owner, user 5, exists, so an empty
		// result for it can only come from the page searching the root world alone.
		WorldStateLock lock(s.site.world_state->mutex);
		RefCountedPtr<PerWorldState> other = new PerWorldState();
		ParcelRef p = new Parcel();
		p->id = 20;
		p->owner_id = 5;
		other->parcels[20] = p;
		s.site.world_state->world_states["alice"] = other;
	}
	// The owner input is prefilled with the current owner's id, even when no user has that id, as
	// with 77 for parcel 11.
	const auto form = [](const std::string& parcel, const std::string& owner)
	{
		return "<form action=\"/admin_set_parcel_owner_post\" method=\"post\">\nparcel id: <input type=\"number\" "
		       "name=\"parcel_id\" value=\"" +
		       parcel + "\"><br/>\nnew owner id: <input type=\"number\" name=\"new_owner_id\" value=\"" + owner +
		       "\"><br/>\n<input type=\"submit\" value=\"Change owner\">\n</form>\n";
	};
	const std::string start = bareStart(s, "Set parcel owner");
	// An empty second value means that the body ends after the heading: a parcel that is not found
	// still gets status 200, but no owner line and no form. User 5 comes with the site and has a
	// hostile name, hence U and E.
	for(const auto& [path, rest] : std::vector<std::pair<std::string, std::string>>{
	        {"/admin_set_parcel_owner/10", "<p>Current owner: U" + E + " (user id: 5)</p>\n" + form("10", "5")},
	        {"/admin_set_parcel_owner/11z", "<p>Current owner: [No user found] (user id: 77)</p>\n" + form("11", "77")},
	        {"/admin_set_parcel_owner/20", ""}, // only in another world
	        {"/admin_set_parcel_owner/99", ""},
	    })
	{
		const WebTest::Response r = s.site.get(path, s.admin_key);
		EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << path;
		EXPECT_EQ(AdminPagesTest::Site::split(r.body), AdminPagesTest::Site::split(start + rest)) << path;
	}
}

TEST(AdminFormPagesTest, MapTilesInCoordinateOrderWithTheirScreenshots)
{
	const std::string forms =
	    "<form action=\"/admin_regen_map_tiles_post\" method=\"post\"><input type=\"submit\" value=\"Regen map tiles "
	    "(mark as not done)\"></form>";
	const std::string recreate = "<form action=\"/admin_recreate_map_tiles_post\" method=\"post\"><input "
	                             "type=\"submit\" value=\"Recreate map tiles\"></form>";
	AdminPagesTest::Site s;
	// With no tiles stored, both forms and the heading are still shown.
	EXPECT_EQ(s.linesAfterNav("/admin_map"), (std::vector<std::string>{forms, recreate, "<h2>Map Info</h2>", ""}));
	{
		WorldStateLock lock(s.site.world_state->mutex);
		const auto shot = [](uint64_t id, uint32_t state)
		{
			ScreenshotRef r = new Screenshot();
			r->id = id;
			r->state = state;
			r->is_map_tile = true;
			return r;
		};
		// Tiles are stored out of order and must be listed by x, then y, then z. Only the first
		// screenshot of a tile is shown: (0,5,1) shows 8 and not 3, and (0,5,0), which has only a
		// second one, shows bare coordinates.
		auto& tiles = s.site.world_state->map_tile_info.info;
		tiles[Vec3i(1, 0, 0)] = MapTileInfo{shot(18446744073709551615ull, Screenshot::ScreenshotState_done), nullptr};
		tiles[Vec3i(0, 5, 1)] = MapTileInfo{shot(8, Screenshot::ScreenshotState_notdone), shot(3, 1)};
		tiles[Vec3i(0, 5, 0)] = MapTileInfo{nullptr, shot(4, 1)};
		// A state of 7 must read "Done": only ScreenshotState_notdone gives "Not done".
		tiles[Vec3i(-2, 0, 6)] = MapTileInfo{shot(9, 7), nullptr};
	}
	EXPECT_EQ(s.linesAfterNav("/admin_map"),
	          (std::vector<std::string>{forms, recreate, "<h2>Map Info</h2>",
	                                    "Tile Coords: (-2,0,6)  ID: 9, state: Done<br/>", "Tile Coords: (0,5,0)<br/>",
	                                    "Tile Coords: (0,5,1)  ID: 8, state: Not done<br/>",
	                                    "Tile Coords: (1,0,0)  ID: 18446744073709551615, state: Done<br/>", ""}));
}

// Each of the nine pages, asked by a visitor, by user 5, by an unknown session and by the
// administrator; the pages with an id also with ids that do not parse, which the administrator's
// connection ends without a reply and without a log line, and the others are refused first.
TEST(AdminFormPagesTest, OnlyTheAdministratorSeesTheRecordAndFormPages)
{
	AdminPagesTest::Site s;
	s.site.addParcel(10, 5);
	{
		WorldStateLock lock(s.site.world_state->mutex);
		// One record for each of the order, auction and transaction paths below, so that the
		// administrator's well-formed requests find something. User 5 is already in the site.
		WorldStateStore& ws = *s.site.world_state;
		OrderRef o = new Order();
		o->id = 17;
		ws.orders[17] = o;
		ParcelAuctionRef a = new ParcelAuction();
		a->id = 1;
		ws.parcel_auctions[1] = a;
		OrvEthTransactionRef t = new OrvEthTransaction();
		t->id = 3;
		ws.eth_transactions[3] = t;
	}
	struct Page
	{
		std::string path;       // a well-formed one
		std::string prefix;     // of the pages with an id, else ""
		std::string bare_title; // of the bare form pages, else ""
	};
	const Page pages[] = {
	    {"/admin_lod_chunks", "", ""},
	    {"/admin_news_posts", "", ""},
	    {"/admin_map", "", ""},
	    {"/admin_order/17", "/admin_order/", ""},
	    {"/admin_parcel_auction/1", "/admin_parcel_auction/", ""},
	    {"/admin_orv_eth_transaction/3", "/admin_orv_eth_transaction/", ""},
	    {"/admin_user/5", "/admin_user/", ""},
	    {"/admin_create_parcel_auction/10", "/admin_create_parcel_auction/", "Create Parcel Auction"},
	    {"/admin_set_parcel_owner/10", "/admin_set_parcel_owner/", "Set parcel owner"},
	};
	// No digits at all, a letter, one more than the largest 32-bit unsigned value, and a negative
	// number. Each is tried on all six pages with an id, orders included.
	const std::string malformed[] = {"", "x", "4294967296", "-1"};
	for(const Page& p : pages)
	{
		// The well-formed path must stay first: the last loop starts at index 1 to take only the
		// malformed ones, and does nothing for pages without an id.
		std::vector<std::string> paths = {p.path};
		if(!p.prefix.empty())
			for(const std::string& m : malformed)
				paths.push_back(p.prefix + m);
		// Malformed paths are asked for here too. They must get the same refusal as good ones,
		// which shows that access is checked before the id is parsed. The refusal is an ordinary
		// 200 reply, so only its body tells it apart.
		for(const std::string& path : paths)
			for(const std::string& key : {std::string(), s.user_key, std::string("no-such-session")})
			{
				const WebTest::Response r = s.site.get(path, key);
				EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << path << " key " << key;
				EXPECT_EQ(r.body, "Access denied sorry.") << path << " key " << key;
			}

		const WebTest::Response r = s.site.get(p.path, s.admin_key);
		EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << p.path;
		if(p.bare_title.empty())
		{
			const std::string head = pageHead(*s.site.dirs.store, web::ParsedRequest(), "Admin", "");
			// Searching backwards from position 0 can only match at the start, so a result of 0
			// means the body begins with this head.
			EXPECT_EQ(r.body.rfind(head, 0), 0u) << p.path;
			EXPECT_NE(r.body.find("You are logged in as <a href=\"/account\">admin</a>"), std::string::npos) << p.path;
			EXPECT_NE(r.body.find(AdminPagesTest::NAV_LINE), std::string::npos) << p.path;
		}
		else
			EXPECT_EQ(r.body.rfind(bareStart(s, p.bare_title), 0), 0u) << p.path;

		for(size_t i = 1; i < paths.size(); ++i)
		{
			// A new capture for each path, set up before the request so that a line logged while
			// it is handled is caught and cannot be blamed on another path.
			ConsoleCapture console;
			EXPECT_TRUE(s.adminGetClosesUnanswered(paths[i])) << paths[i];
			EXPECT_EQ(console.lines(), std::vector<std::string>()) << paths[i];
		}
	}
}
