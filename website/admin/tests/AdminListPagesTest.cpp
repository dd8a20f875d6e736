// The five administration lists through the site's real handler, compared line by line after the
// navigation bar, with the site's clock fixed at NOW.
#include "website/admin/tests/AdminPageTestSupport.h"

#include <gtest/gtest.h>

using AdminPageTest::AdminPagesSite;
using AdminPageTest::NOW;
using AdminPageTest::rfc;
using Lines = std::vector<std::string>;

namespace
{

// In seconds, like the time member of the site's time stamps.
const uint64_t DAY = 86400;
// Given without a 0x prefix, as the page prints it. The page adds 0x only in the explorer link's
// target.
const std::string HASH = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// What comes before the first parcel. The form works on a range of ids and does not depend on the
// parcels listed, so it is expected even when there are none.
const Lines PARCELS_HEAD = {
    "<h2>Root world Parcels</h2>",
    "<hr/>",
    "<form action=\"/admin_regenerate_multiple_parcel_screenshots\" method=\"post\">",
    "start parcel id: <input type=\"number\" name=\"start_parcel_id\" value=\"0\"><br/>",
    "end parcel id: <input type=\"number\" name=\"end_parcel_id\" value=\"10\"><br/>",
    "<input type=\"submit\" value=\"Regenerate/recreate parcel screenshots\" data-confirm=\"Are you sure you want to "
    "recreate parcel screenshots?\">",
    "</form>",
    "<hr/>",
};

// The form comes before the heading on the transactions page, so the heading is the last line
// here. The nonce is the stored minimum, prefilled: "0" for a new store and "42" where a test sets
// 42.
Lines nonceForm(const std::string& nonce)
{
	return {
	    "<form action=\"/admin_set_min_next_nonce_post\" method=\"post\">",
	    "<input type=\"number\" name=\"min_next_nonce\" value=\"" + nonce + "\">",
	    "<input type=\"submit\" value=\"Set min next nonce\" data-confirm=\"Are you sure you want set the min next "
	    "nonce?\">",
	    "</form>",
	    "<h2>Morlevant Ethereum Transactions</h2>",
	};
}

// Joins whole blocks of expected lines in order, so that a page can be written as its head, its
// entries and its closing script.
Lines concat(std::initializer_list<Lines> parts)
{
	Lines all;
	for(const Lines& p : parts)
		all.insert(all.end(), p.begin(), p.end());
	return all;
}

// Expected as the last line of the lists that hold a button with data-confirm, which are parcels
// and transactions. The users, auctions and orders lists have no such button and must not load the
// script.
const std::string CONFIRM_SCRIPT = "<script src=\"/files/confirm.js\"></script>";

ParcelAuctionRef addAuction(WorldStateStore& ws, uint32_t id, ParcelID parcel, uint32_t state, uint64_t start,
                            uint64_t end)
{
	ParcelAuctionRef a = new ParcelAuction();
	a->id = id;
	a->parcel_id = parcel;
	a->auction_state = state;
	a->auction_start_time = TimeStamp(start);
	a->auction_end_time = TimeStamp(end);
	a->auction_start_price = 1000;
	a->auction_end_price = 50.25;
	ws.parcel_auctions[id] = a;
	return a;
}

} // namespace

TEST(AdminListPagesTest, EmptyCollectionsGiveTheHeadingAndTheirFormsOnly)
{
	AdminPagesSite s;
	// The users list is left out because the site already starts with users 0 and 5, so it is
	// never empty here.
	const std::pair<std::string, Lines> cases[] = {
	    {"/admin_parcels", concat({PARCELS_HEAD, {CONFIRM_SCRIPT}})},
	    {"/admin_parcel_auctions", {"<h2>Parcel auctions</h2>"}},
	    {"/admin_orders", {"<h2>Orders</h2>"}},
	    {"/admin_orv_eth_transactions", concat({nonceForm("0"), {CONFIRM_SCRIPT}})},
	};
	for(const auto& [path, lines] : cases)
		EXPECT_TRUE(AdminPageTest::sameLines(s.adminLines(path), lines)) << path;
}

TEST(AdminListPagesTest, UsersAreListedByIdWithTheirDetails)
{
	AdminPagesSite s;
	{
		WorldStateLock lock(s.site.world_state->mutex);
		// The administrator and user 5 come with the site, so their records are changed in place
		// under the lock rather than added.
		UserRef admin = s.user(0);
		admin->created_time = TimeStamp(NOW.time - 2 * DAY);
		admin->email_address = "boss@example.org";
		UserRef five = s.user(5);
		// 90 seconds is expected as "1 minute ago": ages are cut down to whole units, not rounded
		// up.
		five->created_time = TimeStamp(NOW.time - 90);
		five->email_address = "a<b@example.org";
		five->controlled_eth_address = "0x00000000000000000000000000000000000000aa";
	}
	// The largest 32-bit id checks that ids print as unsigned numbers. This user gets no created
	// time or email, so the page must show an age counted from the start of 1970 and an empty
	// email.
	s.site.addUser(4294967295u, "last & least");
	// The spaces inside each line are part of the comparison. A user without a linked address
	// still gets the span, only empty.
	EXPECT_EQ(
	    s.adminLines("/admin_users"),
	    (Lines{
	        "<h2>Users</h2>",
	        "<div><a href=\"/admin_user/0\">id: 0</a>,       username: admin,       email: boss@example.org,      "
	        "joined 2 days ago  linked eth address: <span class=\"eth-address\"></span></div>",
	        "<div><a href=\"/admin_user/5\">id: 5</a>,       username: user five,       email: a&lt;b@example.org,  "
	        "    joined 1 minute ago  linked eth address: <span "
	        "class=\"eth-address\">0x00000000000000000000000000000000000000aa</span></div>",
	        "<div><a href=\"/admin_user/4294967295\">id: 4294967295</a>,       username: last &amp; least,       "
	        "email: ,      joined 20833 days ago  linked eth address: <span class=\"eth-address\"></span></div>",
	    }));
}

TEST(AdminListPagesTest, ParcelsListTheirExistingAuctionsInTheParcelsOrderAndTheirOwnersName)
{
	AdminPagesSite s;
	{
		WorldStateStore& ws = *s.site.world_state;
		ParcelRef p10 = s.site.addParcel(10, 5);
		// No user has id 77, so this parcel must show the placeholder in place of an owner's name
		// and still be listed.
		ParcelRef p11 = s.site.addParcel(11, 77);
		WorldStateLock lock(ws.mutex);
		p10->description = "by the <sea> & sand";
		p10->created_time = TimeStamp(NOW.time - 3 * 3600);
		// Auction 12 is never stored and must be skipped without leaving a line. The other two are
		// expected as 9 and then 3, the order of this list, which differs from their id order in
		// the store.
		p10->parcel_auction_ids = {9, 12, 3};
		addAuction(ws, 3, 10, ParcelAuction::AuctionState_ForSale, NOW.time - 10, NOW.time + DAY);
		addAuction(ws, 9, 10, ParcelAuction::AuctionState_Sold, NOW.time - 10 * DAY, NOW.time - 9 * DAY);
		// Created exactly at NOW, which reads "0 seconds ago". With no auctions, the parcel keeps
		// its div, with nothing in it.
		p11->created_time = NOW;
	}
	EXPECT_TRUE(AdminPageTest::sameLines(s.adminLines("/admin_parcels"),
	                                     concat({PARCELS_HEAD,
	                                             {
	                                                 "<p>",
	                                                 "<a href=\"/parcel/10\">Parcel 10</a><br/>",
	                                                 "owner: user five<br/>",
	                                                 "description: by the &lt;sea&gt; &amp; sand<br/>",
	                                                 "created 3 hours ago<br/>",
	                                                 "<div>",
	                                                 " <a href=\"/parcel_auction/9\">Auction 9: Parcel sold.</a><br/>",
	                                                 " <a href=\"/parcel_auction/3\">Auction 3: For sale</a><br/>",
	                                                 "</div>",
	                                                 " <a href=\"/admin_create_parcel_auction/10\">Create auction</a>",
	                                                 "</p><br/>",
	                                                 "<p>",
	                                                 "<a href=\"/parcel/11\">Parcel 11</a><br/>",
	                                                 "owner: [No user found]<br/>",
	                                                 "description: <br/>",
	                                                 "created 0 seconds ago<br/>",
	                                                 "<div>",
	                                                 "</div>",
	                                                 " <a href=\"/admin_create_parcel_auction/11\">Create auction</a>",
	                                                 "</p><br/>",
	                                                 CONFIRM_SCRIPT,
	                                             }})));
}

TEST(AdminListPagesTest, AuctionsShowStateExpiryTimesPricesOrderAndLocks)
{
	AdminPagesSite s;
	{
		WorldStateStore& ws = *s.site.world_state;
		WorldStateLock lock(ws.mutex);
		// Running; ended; not started yet; sold with order 17 and two locks.
		addAuction(ws, 1, 10, ParcelAuction::AuctionState_ForSale, NOW.time - 3600, NOW.time + DAY);
		// Ended one second before NOW, the closest past end there is, so a slip in comparing the
		// end time would show.
		addAuction(ws, 2, 10, ParcelAuction::AuctionState_ForSale, NOW.time - 2 * DAY, NOW.time - 1);
		// The "[Expired]" mark is expected on a for-sale auction whenever NOW lies outside its
		// start and end, so this one, starting 120 seconds from now, carries it just as auction 2
		// does.
		addAuction(ws, 3, 11, ParcelAuction::AuctionState_ForSale, NOW.time + 120, NOW.time + 2 * DAY);
		ParcelAuctionRef sold =
		    addAuction(ws, 4, 4294967295u, ParcelAuction::AuctionState_Sold, NOW.time - 3 * DAY, NOW.time - DAY);
		// Only this auction has its sale fields set. The others show a price of 0 and a sale time
		// at the start of 1970, which reads "20833 days ago".
		sold->sold_price = 512.75;
		sold->sold_time = TimeStamp(NOW.time - 2 * DAY);
		// No order 17 is stored in this test: the link is made from the id alone, without looking
		// the order up.
		sold->order_id = 17;
		sold->auction_locks = {AuctionLock(TimeStamp(NOW.time - 2 * DAY - 600), 600, 5),
		                       AuctionLock(TimeStamp(NOW.time - 2 * DAY - 60), 600, 0)};
		// Neither for sale nor sold: no state word.
		addAuction(ws, 5, 10, 7, NOW.time, NOW.time);
	}
	// Builds the expected lines of one auction. Absolute dates are worked out from the times by
	// rfc, while the relative texts are written out by hand in each case, so the wording is
	// checked independently. The whole order line is passed in because it differs in form, not
	// only in value, between a set and an unset order.
	auto entry = [](const std::string& id, const std::string& parcel, const std::string& state, uint64_t start,
	                const std::string& start_rel, uint64_t end, const std::string& end_rel,
	                const std::string& sold_price, uint64_t sold, const std::string& sold_rel, const std::string& order,
	                const std::string& locks)
	{
		return Lines{
		    "<p>",
		    "<a href=\"/admin_parcel_auction/" + id + "\">Parcel Auction " + id + "</a><br/>",
		    "parcel: <a href=\"/parcel/" + parcel + "\">" + parcel + "</a><br/>",
		    "state: " + state + "<br/>",
		    "start time: " + rfc(start) + "(" + start_rel + ")<br/>",
		    "end time: " + rfc(end) + "(" + end_rel + ")<br/>",
		    "start price: 1000, end price: 50.25<br/>",
		    "sold_price: " + sold_price + "<br/>",
		    "sold time: " + rfc(sold) + "(" + sold_rel + ")<br/>",
		    order,
		    "num locks: " + locks,
		    "</p>",
		};
	};
	const std::string unset = "order: invalid (not set)<br/>";
	// Auction 5 starts and ends exactly at NOW and is expected to read "in 0 seconds", whereas a
	// parcel's created time equal to NOW reads "0 seconds ago". Its state line is kept, with
	// nothing after the label.
	EXPECT_TRUE(
	    AdminPageTest::sameLines(s.adminLines("/admin_parcel_auctions"),
	                             concat({{"<h2>Parcel auctions</h2>"},
	                                     entry("1", "10", "for-sale", NOW.time - 3600, "1 hour ago", NOW.time + DAY,
	                                           "in 1 day", "0", 0, "20833 days ago", unset, "0"),
	                                     entry("2", "10", "for-sale [Expired]", NOW.time - 2 * DAY, "2 days ago",
	                                           NOW.time - 1, "1 second ago", "0", 0, "20833 days ago", unset, "0"),
	                                     entry("3", "11", "for-sale [Expired]", NOW.time + 120, "in 2 minutes",
	                                           NOW.time + 2 * DAY, "in 2 days", "0", 0, "20833 days ago", unset, "0"),
	                                     entry("4", "4294967295", "sold", NOW.time - 3 * DAY, "3 days ago",
	                                           NOW.time - DAY, "1 day ago", "512.75", NOW.time - 2 * DAY, "2 days ago",
	                                           "order#: <a href=\"/admin_order/17\">17</a><br/>", "2"),
	                                     entry("5", "10", "", NOW.time, "in 0 seconds", NOW.time, "in 0 seconds", "0",
	                                           0, "20833 days ago", unset, "0")})));
}

TEST(AdminListPagesTest, OrdersShowTheFirstSixtyBytesOfPayPalDataThenEscapeThem)
{
	AdminPagesSite s;
	// 59 bytes, then an ampersand at byte 60 and more after it: the cut keeps the whole ampersand.
	const std::string hundred = std::string(59, 'p') + "&" + std::string(40, 'q');
	{
		WorldStateStore& ws = *s.site.world_state;
		WorldStateLock lock(ws.mutex);
		// The largest 64-bit id checks that order ids are not narrowed when printed or linked.
		for(const uint64_t id : {uint64_t(17), uint64_t(18), UINT64_MAX})
		{
			OrderRef o = new Order();
			o->id = id;
			// No user has id 99, so orders 18 and the largest one must show the placeholder for
			// the orderer.
			o->user_id = id == 17 ? 5 : 99;
			o->parcel_id = 10;
			o->created_time = TimeStamp(NOW.time - 3600 * (id == 17 ? 5 : 1));
			o->payer_email = "buyer@example.org";
			o->gross_payment = id == 17 ? 964.67 : 0.1;
			// One text longer than the cut, one empty and one shorter. The short one must come
			// through whole, and its markup escaped.
			o->paypal_data = id == 17 ? hundred : (id == 18 ? "" : "short <b>");
			o->coinbase_charge_code = id == 18 ? "CODE1" : "";
			o->coinbase_status = id == 18 ? "PENDING" : "";
			o->confirmed = id == 17;
			ws.orders[id] = o;
		}
	}
	// The three dots are fixed text after the data, so an order with no data at all still shows
	// "paypal_data: ...". The confirmed line is the only one without a line break tag.
	auto entry = [](const std::string& id, const std::string& orderer, uint64_t created, const std::string& rel,
	                const std::string& gross, const std::string& paypal, const std::string& code,
	                const std::string& status, const std::string& confirmed)
	{
		return Lines{
		    "<p>",
		    "<a href=\"/admin_order/" + id + "\">Order " + id + "</a>, orderer: " + orderer + "<br/>",
		    "parcel: <a href=\"/parcel/10\">10</a>, <br/>",
		    "created_time: " + rfc(created) + "(" + rel + ")<br/>",
		    "payer_email: buyer@example.org<br/>",
		    "gross_payment: " + gross + "<br/>",
		    "paypal_data: " + paypal + "...<br/>",
		    "coinbase charge code: " + code + "<br/>",
		    "coinbase charge status: " + status + "<br/>",
		    "confirmed: " + confirmed,
		    "</p>",
		};
	};
	EXPECT_TRUE(AdminPageTest::sameLines(
	    s.adminLines("/admin_orders"),
	    concat({{"<h2>Orders</h2>"},
	            entry("17", "user five", NOW.time - 5 * 3600, "5 hours ago", "964.67", std::string(59, 'p') + "&amp;",
	                  "", "", "true"),
	            entry("18", "[No user found]", NOW.time - 3600, "1 hour ago", "0.1", "", "CODE1", "PENDING", "false"),
	            entry("18446744073709551615", "[No user found]", NOW.time - 3600, "1 hour ago", "0.1",
	                  "short &lt;b&gt;", "", "", "false")})));
}

TEST(AdminListPagesTest, TransactionsShowSubmissionLinesOnlyOnceSubmitted)
{
	AdminPagesSite s;
	{
		WorldStateStore& ws = *s.site.world_state;
		WorldStateLock lock(ws.mutex);
		// Shown only as the prefilled value of the form above the list. It is separate from the
		// nonce of each transaction.
		ws.eth_info.min_next_nonce = 42;
		// The three known states and 3, which is none of them. The state is also used to make each
		// id and nonce, so state 2 gives transaction 102 with nonce 9, and entries cannot be
		// swapped unnoticed.
		for(const uint32_t state :
		    {uint32_t(OrvEthTransaction::State_New), uint32_t(OrvEthTransaction::State_Submitted),
		     uint32_t(OrvEthTransaction::State_Completed), uint32_t(3)})
		{
			OrvEthTransactionRef t = new OrvEthTransaction();
			t->id = 100 + state;
			t->state = state;
			t->initiating_user_id = state == 1 ? 99 : 5;
			t->created_time = TimeStamp(NOW.time - 2 * DAY);
			// Set for the new transaction too, as are the hash and the error text, so their
			// absence from its entry can only be due to its state.
			t->submitted_time = TimeStamp(NOW.time - DAY);
			t->nonce = 7 + state;
			t->txn_hash = EthHash::parseFromHexString(HASH);
			// The completed transaction has no error, yet its error line must still appear, with
			// nothing after the label.
			t->error_msg = state == 2 ? "" : "out of gas";
			t->parcel_id = 10;
			t->user_eth_address = "0x00000000000000000000000000000000000000aa";
			ws.eth_transactions[t->id] = t;
		}
	}
	const std::string address_link = "user_eth_address: <a "
	                                 "href=\"https://etherscan.io/address/0x00000000000000000000000000000000000000aa\">"
	                                 "0x00000000000000000000000000000000000000aa</a><br/>";
	// The lines that every transaction has, up to its state. The caller adds the submission lines
	// where they belong and then the tail.
	auto head = [&](const std::string& id, const std::string& user, const std::string& state)
	{
		return Lines{
		    "<h3><a href=\"/admin_orv_eth_transaction/" + id + "\">Transaction " + id + "</a></h3>",
		    "<p>",
		    "initiating user: " + user + "<br/>",
		    address_link,
		    "parcel: <a href=\"/parcel/10\">10</a>, <br/>",
		    "created_time: " + rfc(NOW.time - 2 * DAY) + "(2 days ago)<br/>",
		    "state: " + state + "<br/>",
		};
	};
	auto submitted = [&](const std::string& error)
	{
		return Lines{
		    "submitted_time: " + rfc(NOW.time - DAY) + "(1 day ago)<br/>",
		    "txn hash: <a href=\"https://etherscan.io/tx/0x" + HASH + "\">" + HASH + "</a><br/>",
		    "error msg: " + error + "<br/>",
		};
	};
	auto tail = [](const std::string& nonce) { return Lines{"nonce: " + nonce, "</p><br/>"}; };
	// Transaction 100 goes straight from head to tail. Transaction 103, with the unknown state,
	// must read "[Unknown]" and still show the submission lines: they are left out only for the
	// new state.
	EXPECT_TRUE(AdminPageTest::sameLines(s.adminLines("/admin_orv_eth_transactions"),
	                                     concat({nonceForm("42"),
	                                             head("100", "user five", "New"),
	                                             tail("7"),
	                                             head("101", "[No user found]", "Submitted"),
	                                             submitted("out of gas"),
	                                             tail("8"),
	                                             head("102", "user five", "Completed"),
	                                             submitted(""),
	                                             tail("9"),
	                                             head("103", "user five", "[Unknown]"),
	                                             submitted("out of gas"),
	                                             tail("10"),
	                                             {CONFIRM_SCRIPT}})));
}

// Each hostile text has a letter in front that names its field. The test can then check that every
// shown value is escaped and also that it is the right one.
TEST(AdminListPagesTest, HostileTextFromRecordsIsShownOnlyEscapedAttributesToo)
{
	using PagesTest::HOSTILE;
	using PagesTest::HOSTILE_ESCAPED;
	AdminPagesSite s;
	s.site.addUser(7, "U" + HOSTILE);
	{
		WorldStateStore& ws = *s.site.world_state;
		WorldStateLock lock(ws.mutex);
		User& user = *ws.user_id_to_users.at(7);
		user.email_address = "E" + HOSTILE;
		user.controlled_eth_address = "A" + HOSTILE;
		ParcelRef parcel = s.site.addParcel(12, 7);
		parcel->description = "D" + HOSTILE;
		ws.server_admin_message = "M" + HOSTILE;
		OrderRef order = new Order();
		order->id = 17;
		order->user_id = 7;
		order->payer_email = "E" + HOSTILE;
		// The orders list keeps only the first 60 bytes, so P and HOSTILE together must fit in
		// them. With a longer HOSTILE the value would be cut, and the count below would no longer
		// match.
		order->paypal_data = "P" + HOSTILE;
		order->coinbase_charge_code = "C" + HOSTILE;
		order->coinbase_status = "S" + HOSTILE;
		ws.orders[17] = order;
		OrvEthTransactionRef txn = new OrvEthTransaction();
		txn->id = 3;
		txn->state = OrvEthTransaction::State_Completed;
		txn->initiating_user_id = 7;
		txn->error_msg = "R" + HOSTILE;
		txn->user_eth_address = "A" + HOSTILE;
		ws.eth_transactions[3] = txn;
	}
	// One letter for each place where a page shows a hostile value, so the length of the list is
	// the exact number of escaped copies expected. A page that starts to show another of these
	// fields needs its letter added here.
	const std::pair<std::string, std::vector<std::string>> cases[] = {
	    {"/admin", {"M"}},
	    {"/admin_users", {"U", "E", "A"}},
	    {"/admin_parcels", {"U", "D"}},
	    {"/admin_orders", {"U", "E", "P", "C", "S"}},
	    // The address twice: in the explorer link's target and as its text.
	    {"/admin_orv_eth_transactions", {"U", "A", "A", "R"}},
	};
	for(const auto& [path, letters] : cases)
	{
		const std::string body = s.adminGet(path).body;
		// Looks for the opening of a script as well as for the whole raw text, so a value that was
		// only partly escaped or was cut short is caught too.
		EXPECT_EQ(body.find("<script>alert"), std::string::npos) << path;
		EXPECT_EQ(body.find(HOSTILE), std::string::npos) << path;
		// Each value once per place it is shown, whole and escaped.
		EXPECT_EQ(PagesTest::count(body, HOSTILE_ESCAPED), letters.size()) << path;
		for(const std::string& letter : letters)
			EXPECT_NE(body.find(letter + HOSTILE_ESCAPED), std::string::npos) << path << " " << letter;
	}
	// The counts alone do not say where the two copies of the address stand. This pins one inside
	// the quoted href and the other in the link's text, both fully escaped.
	const std::string txns = s.adminGet("/admin_orv_eth_transactions").body;
	EXPECT_NE(
	    txns.find("<a href=\"https://etherscan.io/address/A" + HOSTILE_ESCAPED + "\">A" + HOSTILE_ESCAPED + "</a>"),
	    std::string::npos);
}
