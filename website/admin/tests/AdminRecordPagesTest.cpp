// The administrator's record pages (chunks, news posts, one order, one auction, one transaction)
// through the site's real handler over loopback, with the site clock fixed: each page's text after
// the navigation bar compared line by line, hostile record text shown only escaped.
#include "website/admin/AdminRecordPages.h"
#include "website/admin/tests/AdminPagesTestSupport.h"

#include "foundation/Exception.h"

#include <gtest/gtest.h>

#include <functional>

using AdminPagesTest::NOW;
using PagesTest::HOSTILE;

namespace
{

// What HOSTILE must look like in a page. Setups store the raw text and expected lines use this
// one, so text that is left unescaped, or escaped twice, fails the comparison.
const std::string E = PagesTest::HOSTILE_ESCAPED;
// 64 hex digits, for a 32-byte hash. It is written without "0x", which the page adds in the link
// but not in the visible text.
const std::string HASH = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// How a time that was left at 0 is printed, as for the sale time of an unsold auction.
const std::string TIME_0 = "Thu, 1 Jan 1970 00:00:00 GMT";

// One page request: setup fills the world state, path is then fetched as the administrator, and
// lines is everything expected after the navigation bar. The text after the last line feed counts
// as a line, so a page that ends in a line feed needs a final "" here.
struct Case
{
	std::string name;
	std::function<void(WorldStateStore&)> setup;
	std::string path;
	std::vector<std::string> lines;
};

// Each case gets a new site, so records from one case cannot show up in the next, and the same ids
// can be used again.
void runCases(const std::vector<Case>& cases)
{
	for(const Case& c : cases)
	{
		AdminPagesTest::Site s;
		{
			// Held for the setup alone. The block closes before the request, which the server
			// answers from the same world state.
			WorldStateLock lock(s.site.world_state->mutex);
			c.setup(*s.site.world_state);
		}
		// The whole remainder of the page is compared, so extra text fails as surely as missing
		// text.
		EXPECT_EQ(s.linesAfterNav(c.path), c.lines) << c.name;
	}
}

// Adds a chunk to the named world, creating the world on first use. Adding a second chunk at the
// same coordinates would replace the first.
LODChunkRef chunk(WorldStateStore& ws, const std::string& world, Vec3i coords, const std::string& mesh,
                  const std::string& texture, size_t mat_bytes, bool needs_rebuild)
{
	// A reference to the map's own entry, so the assignment on the next line stores the new world
	// in the map. A copy would leave the entry null.
	RefCountedPtr<PerWorldState>& w = ws.world_states[world];
	if(!w) w = new PerWorldState();
	LODChunkRef c = new LODChunk();
	c->coords = coords;
	c->mesh_url = mesh;
	c->combined_array_texture_url = texture;
	// The page shows just the size of this data, so the byte value 7 is arbitrary and mat_bytes is
	// what appears, as in "3 B".
	c->compressed_mat_info.assign(mat_bytes, 7);
	c->needs_rebuild = needs_rebuild;
	w->lod_chunks[coords] = c;
	return c;
}

// Has no line feed at its end: the first world's heading follows on the same line, which is why
// the expected text below is joined to it with +.
const std::string LOD_FORM =
    "<hr/><form action=\"/admin_rebuild_world_lod_chunks\" method=\"post\">world name: <input type=\"text\" "
    "name=\"world_name\"><br><input type=\"submit\" value=\"Rebuild world LOD chunks\"></form><hr/>";

} // namespace

TEST(AdminRecordPagesTest, LODChunksOfEachWorldWithChunksByName)
{
	runCases({
	    {"no chunks", [](WorldStateStore&) {}, "/admin_lod_chunks", {"<h2>LOD Chunks</h2>", LOD_FORM}},
	    {"three worlds",
	     [](WorldStateStore& ws)
	     {
		     // Added in the reverse of the expected order, so the page must do the sorting: world
		     // '' comes before 'b...', and chunk (0,0,0) before (1,0,0).
		     chunk(ws, "b" + HOSTILE, Vec3i(2, -3, 0), "m2", "t2", 1, false);
		     chunk(ws, "", Vec3i(1, 0, 0), "m1", "t1", 0, false);
		     chunk(ws, "", Vec3i(0, 0, 0), "M" + HOSTILE, "T" + HOSTILE, 3, true);
		     ws.world_states["alice"] = new PerWorldState(); // no chunks, no heading
	     },
	     "/admin_lod_chunks",
	     {"<h2>LOD Chunks</h2>",
	      LOD_FORM + "<h3>World: ''</h3><div>Coords: (0,0,0), <br/> mesh_url: M" + E +
	          ", <br/> combined_array_texture_url: T" + E +
	          "<br/> compressed_mat_info: 3 B, <br/> needs_rebuild: true</div><br/>"
	          "<div>Coords: (1,0,0), <br/> mesh_url: m1, <br/> combined_array_texture_url: t1<br/> "
	          "compressed_mat_info: "
	          "0 B, <br/> needs_rebuild: false</div><br/>"
	          "<h3>World: 'b" +
	          E +
	          "'</h3><div>Coords: (2,-3,0), <br/> mesh_url: m2, <br/> combined_array_texture_url: t2<br/> "
	          "compressed_mat_info: 1 B, <br/> needs_rebuild: false</div><br/>"}},
	});
}

// Deleted posts and posts with an unknown state are listed too. Posts come in order of id as a
// number: they are added as 12, 2, 1 and expected as 1, 2, 12, where sorting as text would put 12
// before 2.
TEST(AdminRecordPagesTest, EveryNewsPostWhateverItsState)
{
	const std::string head = "<hr/><form action=\"/admin_new_news_post\" method=\"post\"><input type=\"submit\" "
	                         "value=\"New news post\"></form><hr/>";
	const auto post = [](WorldStateStore& ws, uint64_t id, UserID creator, const std::string& content, uint64_t created,
	                     uint64_t modified, uint32_t state)
	{
		NewsPostRef p = new NewsPost();
		p->id = id;
		p->creator_id = creator;
		// Set so that a page that printed the title would fail, since no expected line contains
		// it.
		p->title = "never shown";
		p->content = content;
		p->created_time = TimeStamp(created);
		p->last_modified_time = TimeStamp(modified);
		p->state = state;
		ws.news_posts[id] = p;
	};
	runCases({
	    {"none", [](WorldStateStore&) {}, "/admin_news_posts", {"<h2>News Posts</h2>", head}},
	    {"three",
	     [&](WorldStateStore& ws)
	     {
		     // State 9 stands for a value without a name and must read "[Unknown]".
		     post(ws, 12, 0, "x", NOW, NOW, 9);
		     // No user 77 exists, so the creator reads "[No user found]" and the post is still
		     // listed.
		     post(ws, 2, 77, "plain", NOW - 86400, NOW - 86400, PostState_Deleted);
		     // 7200 s before NOW reads "2 hours ago" and 60 s "1 minute ago", which also shows
		     // that the created and modified times are not swapped.
		     post(ws, 1, 5, "C" + HOSTILE, NOW - 7200, NOW - 60, PostState_Published);
	     },
	     "/admin_news_posts",
	     {"<h2>News Posts</h2>", head + "<p>",
	      "<a href=\"/news_post/1\">News Post 1</a><br/>creator: U" + E + "<br/>content: C" + E +
	          "<br/>created 2 hours ago<br/>last modified 1 minute ago<br/>State: Published<br/></p>",
	      "<br/>  ", "<p>",
	      "<a href=\"/news_post/2\">News Post 2</a><br/>creator: [No user found]<br/>content: plain<br/>created 1 day "
	      "ago<br/>last modified 1 day ago<br/>State: Deleted<br/></p>",
	      "<br/>  ", "<p>",
	      "<a href=\"/news_post/12\">News Post 12</a><br/>creator: admin<br/>content: x<br/>created 0 seconds "
	      "ago<br/>last modified 0 seconds ago<br/>State: [Unknown]<br/></p>",
	      "<br/>  ", ""}},
	});
}

TEST(AdminRecordPagesTest, OneOrderByTheDigitsOfItsPath)
{
	// Two orders, used by every case below: 17 with all its text hostile and a known buyer, 18
	// with its text fields left empty and a buyer who does not exist.
	const auto orders = [](WorldStateStore& ws)
	{
		OrderRef o = new Order();
		o->id = 17;
		o->user_id = 5;
		o->parcel_id = 10;
		o->created_time = TimeStamp(NOW - 3600);
		o->payer_email = "P" + HOSTILE;
		o->gross_payment = 12.5;
		o->currency = "C" + HOSTILE;
		o->paypal_data = "D" + HOSTILE + std::string(100, 'd'); // shown whole here
		o->coinbase_charge_code = "K" + HOSTILE;
		// The extra "<" has to come out as "&lt;" in front of the escaped hostile text.
		o->coinbase_status = "S<" + HOSTILE;
		o->confirmed = true;
		ws.orders[17] = o;
		OrderRef gone = new Order();
		gone->id = 18;
		gone->user_id = 77;
		gone->parcel_id = 11;
		gone->created_time = TimeStamp(NOW - 86400);
		// Must print as 0.1, without the trailing digits of its binary value.
		gone->gross_payment = 0.1;
		ws.orders[18] = gone;
	};
	// Shared by two cases, because "/admin_order/17abc?x=1" has to give the same page as
	// "/admin_order/17": reading the id stops at the first character that is not a digit.
	const std::vector<std::string> order17 = {
	    "<h2>Order 17</h2>", "<p>",
	    "<a href=\"/admin_order/17\">Order 17</a>, orderer: U" + E +
	        "<br/>parcel: <a href=\"/parcel/10\">10</a>, <br/>created_time: Fri, 15 Jan 2027 07:00:00 GMT(1 hour "
	        "ago)<br/>payer_email: P" +
	        E + "<br/>gross_payment: 12.5<br/>currency: C" + E + "<br/>paypal/coinbase data: D" + E +
	        std::string(100, 'd') + "</br>coinbase charge code: K" + E + "</br>coinbase charge status: S&lt;" + E +
	        "</br>confirmed: true</p>    ",
	    ""};
	// The last case uses 4294967295, the largest id a path can carry. It is read as a valid id,
	// and the page then says that no such order exists.
	runCases({
	    {"order 17", orders, "/admin_order/17", order17},
	    {"letters after the digits", orders, "/admin_order/17abc?x=1", order17},
	    {"buyer gone",
	     orders,
	     "/admin_order/18",
	     {"<h2>Order 18</h2>", "<p>",
	      "<a href=\"/admin_order/18\">Order 18</a>, orderer: [No user found]<br/>parcel: <a "
	      "href=\"/parcel/11\">11</a>, <br/>created_time: Thu, 14 Jan 2027 08:00:00 GMT(1 day "
	      "ago)<br/>payer_email: <br/>gross_payment: 0.1<br/>currency: <br/>paypal/coinbase data: </br>coinbase "
	      "charge code: </br>coinbase charge status: </br>confirmed: false</p>    ",
	      ""}},
	    {"no order", orders, "/admin_order/4294967295", {"<h2>Order 4294967295</h2>", "No order with that id found."}},
	});
}

TEST(AdminRecordPagesTest, OneAuctionWithItsStateTimesAndLocks)
{
	// The values that decide the state text. State 0 is for sale and 1 is sold; the times are in
	// seconds.
	struct Auction
	{
		uint32_t state;
		uint64_t start, end;
	};
	// Returns a setup function for Case. The values are captured by copy because the function runs
	// later, inside runCases, when the parameter is gone.
	const auto auction = [](Auction a)
	{
		return [a](WorldStateStore& ws)
		{
			ParcelAuctionRef p = new ParcelAuction();
			p->id = 4;
			p->parcel_id = 10;
			p->auction_state = a.state;
			p->auction_start_time = TimeStamp(a.start);
			p->auction_end_time = TimeStamp(a.end);
			p->auction_start_price = 1000;
			p->auction_end_price = 50;
			ws.parcel_auctions[4] = p;
		};
	};
	// Builds the expected page from the parts that vary between cases. The order id goes in twice,
	// as the link's target and as its text.
	const auto page = [](const std::string& state, const std::string& start, const std::string& end,
	                     const std::string& sold, const std::string& order, const std::string& locks)
	{
		return std::vector<std::string>{
		    "<h2>Parcel Auction 4</h2>", "<p>",
		    "<a href=\"/parcel_auction/4\">Parcel Auction 4</a><br/>parcel: <a href=\"/parcel/10\">10</a><br/>state: " +
		        state + "<br/>start time: " + start + "<br/>end time: " + end +
		        "<br/>start price: 1000, end price: 50<br/>" + sold + "<br/>order#: <a href=\"/admin_order/" + order +
		        "\">" + order + "</a><br/>" + locks + "</p>",
		    ""};
	};
	// For auctions whose sale fields are not set: time 0 is 1800000000 s before NOW, which is
	// 20833 whole days.
	const std::string unsold = "sold_price: 0<br/>sold time: " + TIME_0 + "(20833 days ago)";
	// 2^64 - 1, which an auction shows as its order id when the setup assigns none. The page links
	// to it like any other id.
	const std::string UNSET = "18446744073709551615";
	const std::string hour_ago = "Fri, 15 Jan 2027 07:00:00 GMT(1 hour ago)";
	const std::string in_a_day = "Sat, 16 Jan 2027 08:00:00 GMT(in 1 day)";
	// A for-sale auction is marked "[Expired]" whenever NOW lies outside its start and end times,
	// so also before it has started. State 7 has no name and gives an empty state text.
	runCases({
	    {"for sale now", auction({0, NOW - 3600, NOW + 86400}), "/admin_parcel_auction/4",
	     page("for-sale", hour_ago, in_a_day, unsold, UNSET, "Not locked<br/><h3>Locks</h3>")},
	    {"for sale after its end", auction({0, NOW - 2 * 86400, NOW - 3600}), "/admin_parcel_auction/4",
	     page("for-sale [Expired]", "Wed, 13 Jan 2027 08:00:00 GMT(2 days ago)", hour_ago, unsold, UNSET,
	          "Not locked<br/><h3>Locks</h3>")},
	    {"for sale before its start", auction({0, NOW + 3600, NOW + 86400}), "/admin_parcel_auction/4",
	     page("for-sale [Expired]", "Fri, 15 Jan 2027 09:00:00 GMT(in 1 hour)", in_a_day, unsold, UNSET,
	          "Not locked<br/><h3>Locks</h3>")},
	    {"unknown state", auction({7, NOW - 3600, NOW + 86400}), "/admin_parcel_auction/4",
	     page("", hour_ago, in_a_day, unsold, UNSET, "Not locked<br/><h3>Locks</h3>")},
	    {"sold after two locks, the last still running",
	     [&](WorldStateStore& ws)
	     {
		     // Makes the common auction first, in state 1, and then changes the stored record
		     // through a reference to it.
		     auction({1, NOW - 3600, NOW + 86400})(ws);
		     ParcelAuction& a = *ws.parcel_auctions.at(4);
		     a.sold_price = 321.25;
		     a.sold_time = TimeStamp(NOW - 300);
		     a.order_id = 17;
		     // The first lock ran from NOW - 600 for 300 s and ended at NOW - 300. The second
		     // began at NOW - 120 for 480 s and lasts until NOW + 360, so the page says "Locked".
		     // User 99 does not exist, and the lock is still listed.
		     a.auction_locks = {AuctionLock(TimeStamp(NOW - 600), 300, 5), AuctionLock(TimeStamp(NOW - 120), 480, 99)};
		     // The auction keeps its latest lock's start and length in fields of its own, so they
		     // are set to match the last entry of auction_locks.
		     a.last_locked_time = TimeStamp(NOW - 120);
		     a.lock_duration = 480;
	     },
	     "/admin_parcel_auction/4trailing",
	     page("sold", hour_ago, in_a_day,
	          "sold_price: 321.25<br/>sold time: Fri, 15 Jan 2027 07:55:00 GMT(5 minutes ago)", "17",
	          "Locked<br/><h3>Locks</h3><p>created_time: 10 minutes ago</br>lock_duration: 300 s</br>locking_user_id: "
	          "5 (U" +
	              E +
	              ")</br></p><p>created_time: 2 minutes ago</br>lock_duration: 480 s</br>locking_user_id: 99 ([No user "
	              "found])</br></p>")},
	    {"no auction", auction({0, 0, 0}), "/admin_parcel_auction/5", {""}},
	});
}

// The forms offered depend on the state: deletion just for a new transaction, back to new for the
// other states, and completion for all but a completed one. The hash and nonce forms are there in
// every state.
TEST(AdminRecordPagesTest, OneTransactionWithTheFormsItsStateAllows)
{
	// The hidden transaction_id is fixed at 3, the id that txn gives its record, so the two must
	// change together.
	const auto form =
	    [](const std::string& action, const std::string& inputs, const std::string& label, const std::string& question)
	{
		return "<form action=\"" + action +
		       "\" method=\"post\"><input type=\"hidden\" name=\"transaction_id\" value=\"3\">" + inputs +
		       "<input type=\"submit\" value=\"" + label + "\" data-confirm=\"" + question + "\"></form>";
	};
	const std::string del = form("/admin_delete_transaction_post", "", "Delete transaction",
	                             "Are you sure you want to delete the transaction?");
	const std::string to_new = form("/admin_set_transaction_state_to_new_post", "", "Set transaction state to new",
	                                "Are you sure you want to set the transaction state to new?");
	const std::string to_completed =
	    form("/admin_set_transaction_state_to_completed_post", "", "Set transaction state to completed",
	         "Are you sure you want to set the transaction state to completed?");
	// Both fields start with the record's present values, HASH and nonce 7. The confirmation
	// script comes once, after the last form.
	const std::string always =
	    "<br/>" +
	    form("/admin_set_transaction_state_hash", "<input type=\"text\" name=\"hash\" value=\"" + HASH + "\">",
	         "Set hash", "Are you sure you want to update the transaction hash?") +
	    "<br/>" +
	    form("/admin_set_transaction_nonce", "<input type=\"number\" name=\"nonce\" value=\"7\">", "Set nonce",
	         "Are you sure you want to update the transaction nonce?") +
	    "<br/>" + AdminPagesTest::CONFIRM_SCRIPT_LINE;
	// Makes the setup for a transaction that differs from case to case in its state alone, so
	// differences between the pages come from the state.
	const auto txn = [](uint32_t state)
	{
		return [state](WorldStateStore& ws)
		{
			OrvEthTransactionRef t = new OrvEthTransaction();
			t->id = 3;
			t->state = state;
			t->created_time = TimeStamp(NOW - 2 * 86400);
			t->submitted_time = TimeStamp(NOW - 86400);
			t->initiating_user_id = 5;
			t->user_eth_address = "A" + HOSTILE;
			t->parcel_id = 12;
			t->nonce = 7;
			t->error_msg = "R" + HOSTILE;
			t->txn_hash = EthHash::parseFromHexString(HASH);
			ws.eth_transactions[3] = t;
		};
	};
	const std::string start = "initiating user: U" + E +
	                          "<br/>user_eth_address: <a href=\"https://etherscan.io/address/A" + E + "\">A" + E +
	                          "</a><br/>parcel: <a href=\"/parcel/12\">12</a>, <br/>created_time: Wed, 13 Jan 2027 "
	                          "08:00:00 GMT(2 days ago)<br/>state: ";
	// Expected for every state except New. The new transaction below has these fields filled in as
	// well, so their absence from its page comes from the state and not from missing data.
	const std::string submitted = "submitted_time: Thu, 14 Jan 2027 08:00:00 GMT(1 day ago)<br/>txn hash: <a "
	                              "href=\"https://etherscan.io/tx/0x" +
	                              HASH + "\">" + HASH + "</a><br/>error msg: R" + E + "<br/>";
	const auto page = [&](const std::string& state_lines, const std::string& forms)
	{
		return std::vector<std::string>{"<h2>Eth transaction 3</h2>", "<h3>Transaction 3</h3><p>",
		                                start + state_lines + "nonce: 7<br/></p>    ", forms + always, ""};
	};
	// The state in the last case does not matter: the record has id 3 and the path asks for 4.
	runCases({
	    {"new", txn(OrvEthTransaction::State_New), "/admin_orv_eth_transaction/3",
	     page("New<br/>", del + to_completed)},
	    {"submitted", txn(OrvEthTransaction::State_Submitted), "/admin_orv_eth_transaction/3",
	     page("Submitted<br/>" + submitted, to_new + to_completed)},
	    {"completed", txn(OrvEthTransaction::State_Completed), "/admin_orv_eth_transaction/3x",
	     page("Completed<br/>" + submitted, to_new)},
	    {"unknown state", txn(9), "/admin_orv_eth_transaction/3",
	     page("[Unknown]<br/>" + submitted, to_new + to_completed)},
	    {"no transaction",
	     txn(0),
	     "/admin_orv_eth_transaction/4",
	     {"<h2>Eth transaction 4</h2>", "No transaction with that id found."}},
	});
}

// Covers readPathId directly, without a site, because it reports a bad path by throwing.
TEST(AdminRecordPagesTest, APathIdIsDigitsUpTo32BitsAfterThePrefix)
{
	struct Row
	{
		std::string path;
		std::string result; // the id, or the message thrown
	};
	// The first character after the prefix must be a digit, so signs and spaces are refused, while
	// reading "007/9" gives 7 and stops at the slash. 4294967296 is 2^32, one too large, and the
	// 20-digit number would not fit in 64 bits either. Both are refused rather than cut down to a
	// wrong id.
	const Row rows[] = {
	    {"/admin_order/0", "0"},
	    {"/admin_order/12abc", "12"},
	    {"/admin_order/007/9", "7"},
	    {"/admin_order/4294967295", "4294967295"},
	    {"/admin_order/4294967296", "no number"},
	    {"/admin_order/99999999999999999999", "no number"},
	    {"/admin_order/", "no number"},
	    {"/admin_order/-1", "no number"},
	    {"/admin_order/+1", "no number"},
	    {"/admin_order/ 1", "no number"},
	    {"/admin_orde/1", "no prefix"},
	    {"", "no prefix"},
	};
	for(const Row& r : rows)
	{
		std::string result;
		try
		{
			// The last two arguments are the messages to throw with, first for a path without the
			// prefix and then for one without a usable number.
			result = std::to_string(AdminPages::readPathId(r.path, "/admin_order/", "no prefix", "no number"));
		}
		catch(quelm::Exception& e)
		{
			// The message goes into the same variable as an id would, so a row that expects an id
			// fails if the call throws, and the other way round.
			result = e.what();
		}
		EXPECT_EQ(result, r.result) << r.path;
	}
}
