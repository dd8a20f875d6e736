// The buy-now redirects, the buy pages of both providers and the PayPal checkout through the
// site's real handler behind TLS, on a fixed clock.
#include "website/AuctionHandlers.h"

#include "server/tests/support/ConsoleCapture.h"
#include "website/tests/AuctionPagesTestSupport.h"

#include <gtest/gtest.h>

using AuctionTest::T0;
using PagesTest::location;

namespace
{

// Sends the buy-now posts, the buy page requests and the checkout posts to a live site and
// compares replies, redirects and the world state left behind. Each test gets its own site holding
// user 5, parcel 12 and auction 7 on that parcel. The checkout tests first call
// setSalesCredentials, then post, then look for the text built by expectedForm in the reply. World
// state is read and changed under its mutex in scopes that end before the next request, because
// the handlers work on the same state. The clock stands still, so prices and times can be compared
// exactly.
struct PurchasePagesTest : public ::testing::Test
{
	PurchasePagesTest()
	{
		buyer_key = s.site.addUser(5, "bea");
		// Owner 0 keeps the parcel out of the buyer's hands, so the buyer with id 5 is not bidding
		// on their own land.
		s.site.addParcel(12, 0);
		s.addAuction(7, 12);
	}

	AuctionTest::ClockedSite s;
	// Passed as the session key of a request; a request sent without it is treated as an anonymous
	// visitor's.
	std::string buyer_key;
};

} // namespace

// The posts carry no session key, so the redirect needs no login. The target is built from the
// parsed number and not from the raw text: "%2B12abc" decodes to "+12abc", parses as 12 and gives
// ".../12". Ids 999 and -3 are passed on although no such auction exists; finding that out is left
// to the buy page.
TEST_F(PurchasePagesTest, BuyNowPostsRedirectToTheProvidersBuyPageWithoutLookingTheAuctionUp)
{
	const struct
	{
		std::string path, body, location, error;
	} cases[] = {
	    {"/buy_parcel_now_paypal", "parcel_auction_id=7", "/buy_parcel_with_paypal/7", ""},
	    {"/buy_parcel_now_coinbase", "parcel_auction_id=7", "/buy_parcel_with_coinbase/7", ""},
	    {"/buy_parcel_now_paypal", "parcel_auction_id=999", "/buy_parcel_with_paypal/999", ""},
	    {"/buy_parcel_now_paypal", "parcel_auction_id=-3", "/buy_parcel_with_paypal/-3", ""},
	    {"/buy_parcel_now_coinbase", "parcel_auction_id=%2B12abc", "/buy_parcel_with_coinbase/12", ""},
	    {"/buy_parcel_now_paypal", "", "", "Error: value for key 'parcel_auction_id' not found or empty"},
	    {"/buy_parcel_now_coinbase", "other=1", "", "Error: value for key 'parcel_auction_id' not found or empty"},
	    {"/buy_parcel_now_paypal", "parcel_auction_id=abc", "",
	     "Error: value for key 'parcel_auction_id' could not be parsed as an int."},
	};
	// A row with an empty error expects a redirect. The other rows expect status 200 with the bare
	// error text as the whole body, so a test on the status alone would not notice these failures.
	for(const auto& c : cases)
	{
		const WebTest::Response r = s.site.post(c.path, c.body);
		if(c.error.empty())
		{
			EXPECT_NE(r.status_line.find(" 302 "), std::string::npos) << c.body << ": " << r.status_line;
			EXPECT_EQ(location(r), c.location) << c.body;
		}
		else
		{
			EXPECT_NE(r.status_line.find(" 200 "), std::string::npos) << c.body;
			EXPECT_EQ(r.body, c.error) << c.body;
		}
	}
}

// The login redirect is also built from the parsed id, so "7abc" comes back as "/7". The path is
// parsed more strictly than the form field: -7 is refused here, while the buy-now post lets -3
// through. 4294967296 is 2^32, one more than an unsigned 32-bit id can hold. Id 8 parses but has
// no auction, which gives a different error.
TEST_F(PurchasePagesTest, BuyPagesRedirectAnonymousVisitorsAndAnswerBadPathsWithTheError)
{
	const struct
	{
		std::string path;
		bool logged_in;
		std::string location, body;
	} cases[] = {
	    {"/buy_parcel_with_paypal/7", false, "/login?return=/buy_parcel_with_paypal/7", ""},
	    {"/buy_parcel_with_coinbase/7", false, "/login?return=/buy_parcel_with_coinbase/7", ""},
	    {"/buy_parcel_with_paypal/7abc", false, "/login?return=/buy_parcel_with_paypal/7", ""},
	    {"/buy_parcel_with_paypal/abc", true, "", "Error: Failed to parse parcel_auction_id"},
	    {"/buy_parcel_with_coinbase/-7", true, "", "Error: Failed to parse parcel_auction_id"},
	    {"/buy_parcel_with_paypal/4294967296", true, "", "Error: Failed to parse parcel_auction_id"},
	    {"/buy_parcel_with_paypal/8", true, "", "Error: Couldn't find parcel auction"},
	    {"/buy_parcel_with_coinbase/8", true, "", "Error: Couldn't find parcel auction"},
	};
	for(const auto& c : cases)
	{
		// The rows that expect an error are sent logged in, since an anonymous request would be
		// redirected to the login page instead.
		const WebTest::Response r = s.site.get(c.path, c.logged_in ? buyer_key : "");
		if(!c.location.empty())
		{
			EXPECT_NE(r.status_line.find(" 302 "), std::string::npos) << c.path;
			EXPECT_EQ(location(r), c.location) << c.path;
		}
		else
			EXPECT_EQ(r.body, c.body) << c.path;
	}
}

// Both providers must agree on when a sale is possible, and differ just in title, form target and
// payment text. The pages are searched for the exact fragment, so a change of spacing or attribute
// order in the handler needs the same change here.
TEST_F(PurchasePagesTest, BuyPagesShowThePriceAndFormOrWhyNot)
{
	const std::string locked = "<div>Auction is locked sorry, please try again later.</div>\n<div><a "
	                           "href=\"/parcel_auction/7\">Back to parcel auction page.</a></div>";
	const std::string not_active = "<div>Parcel auction is not active.</div>\n<div><a "
	                               "href=\"/parcel_auction/7\">Back to parcel auction page.</a></div>";
	const std::string paypal_form =
	    "<div>Buy Parcel 12 with PayPal</div>\n<div>Current price: &euro;964.67 </div>\n<form "
	    "action=\"/buy_parcel_with_paypal_post\" method=\"post\"><input type=\"hidden\" name=\"parcel_auction_id\" "
	    "value=\"7\"><div>Pay securely by <img src=\"/files/visa.gif\" class=\"buy-visa-image\" alt=\"Visa\" /> with "
	    "<img src=\"/files/paypal.gif\" class=\"buy-paypal-image\" alt=\"Paypal\" /> <input type=\"submit\" "
	    "name=\"commit\" value=\"&gt; CONTINUE\"></div></form>\n";
	const std::string coinbase_form =
	    "<div>Buy Parcel 12 with Cryptocurrency</div>\n<div>Current price: &euro;964.67 </div>\n<form "
	    "action=\"/buy_parcel_with_coinbase_post\" method=\"post\"><input type=\"hidden\" name=\"parcel_auction_id\" "
	    "value=\"7\"><div>Pay securely with Coinbase <input type=\"submit\" name=\"commit\" value=\"&gt; "
	    "CONTINUE\"></div></form>\n<br/><br/><div>We use Coinbase for processing cryptocurrency payments.  A Coinbase "
	    "account is not required - you can pay with any wallet.</div>";
	enum Setup
	{
		Running,
		ReadOnly,
		Locked,
		Ended,
		Sold
	};
	const struct
	{
		const char* name;
		Setup setup;
		std::string paypal, coinbase;
	} cases[] = {
	    {"running", Running, paypal_form, coinbase_form},
	    // The buy pages do not look at read-only mode; the checkout refuses.
	    {"read-only", ReadOnly, paypal_form, coinbase_form},
	    {"locked", Locked, locked, locked},
	    {"ended", Ended, not_active, not_active},
	    {"sold", Sold, not_active, not_active},
	};
	for(const auto& c : cases)
	{
		// Adding auction 7 again puts a fresh one in place, so the lock, end time or sold state
		// set for one row does not leak into the next.
		ParcelAuctionRef a = s.addAuction(7, 12);
		{
			WorldStateLock lock(s.site.world_state->mutex);
			// Assigned in each round, not just set, so that the flag from the read-only row is
			// cleared again for the rows after it.
			s.site.world_state->read_only_mode = c.setup == ReadOnly;
			if(c.setup == Locked) a->lockForPayPalBid(9);
			// One second before the fixed clock is enough to end the auction; its state is left
			// alone, so the time by itself decides.
			if(c.setup == Ended) a->auction_end_time = TimeStamp(s.now - 1);
			// Here the end time is left as in the running case, so the state by itself makes the
			// auction inactive.
			if(c.setup == Sold) a->auction_state = ParcelAuction::AuctionState_Sold;
		}
		const std::string paypal = s.body("/buy_parcel_with_paypal/7", buyer_key);
		EXPECT_NE(paypal.find("<title>Buy Parcel with PayPal</title>"), std::string::npos) << c.name;
		EXPECT_NE(paypal.find(c.paypal), std::string::npos) << c.name << "\n" << paypal;
		const std::string coinbase = s.body("/buy_parcel_with_coinbase/7", buyer_key);
		EXPECT_NE(coinbase.find("<title>Buy Parcel with Cryptocurrency</title>"), std::string::npos) << c.name;
		EXPECT_NE(coinbase.find(c.coinbase), std::string::npos) << c.name << "\n" << coinbase;
	}
}

namespace
{

// The checkout's settings: every host and address the form names.
void setSalesCredentials(WorldStateStore& ws)
{
	WorldStateLock lock(ws.mutex);
	ws.credentials["paypal_sandbox_business_email"] = "seller@shop.test";
	// The site and notification addresses differ on purpose: the form must take cancel_return and
	// return from the first and notify_url from the second, and a mix-up would change the expected
	// text.
	ws.credentials["site_base_url"] = "https://shop.test";
	ws.credentials["paypal_notify_base_url"] = "https://notify.test:8443";
	ws.credentials["paypal_payment_host"] = "pay.test:9443";
}

// Builds the whole form as one string, so the order of the fields and the line breaks count as
// well. The order id ends up in item_number and the auction id in cancel_return. The amount is
// passed as text, because its formatting is part of what is checked.
std::string expectedForm(uint64_t order_id, const std::string& amount, uint32_t auction_id)
{
	// Values go in without escaping, which holds for the plain values used here; one with a quote
	// or an ampersand would have to be passed already escaped.
	const auto field = [](const std::string& name, const std::string& value)
	{ return "<input type=\"hidden\" name=\"" + name + "\" value=\"" + value + "\">\n"; };
	return "<form id=\"paypal_form\" method=\"post\" action=\"https://pay.test:9443/cgi-bin/webscr\">\n"
	       "<h2>Loading PayPal payment page...</h2>\n" +
	       field("cmd", "_xclick") + field("business", "seller@shop.test") + field("item_name", "Morlevant Parcel") +
	       field("item_number", "order-" + std::to_string(order_id)) + field("amount", amount) +
	       field("currency_code", "EUR") + field("no_shipping", "1") +
	       field("cancel_return", "https://shop.test/parcel_auction/" + std::to_string(auction_id)) +
	       field("return", "https://shop.test/pdt_landing") +
	       field("notify_url", "https://notify.test:8443/ipn_listener") + field("cbt", "Complete your order") +
	       "</form>\n<script src=\"/files/submit_paypal_form.js\"></script>";
}

// Takes the world state mutex itself, so callers use it while they hold no lock of their own; code
// already inside a lock reads orders.size() directly.
size_t numOrders(WorldStateStore& ws)
{
	WorldStateLock lock(ws.mutex);
	return ws.orders.size();
}

} // namespace

// A refused checkout must leave no order, no lock on the auction and nothing queued for the
// database. The checks are repeated after each row, so the first row that leaves something behind
// is named.
TEST_F(PurchasePagesTest, CheckoutRefusalsChangeNothing)
{
	setSalesCredentials(*s.site.world_state);
	const struct
	{
		const char* name;
		std::string body, key;
		bool read_only, ended, no_business_email;
		std::string location, reply;
	} cases[] = {
	    {"not logged in", "parcel_auction_id=7", "", false, false, false, "/login", ""},
	    {"read-only", "parcel_auction_id=7", "buyer", true, false, false, "",
	     "Error: Server is in read-only mode, sales disabled currently."},
	    {"no field", "", "buyer", false, false, false, "",
	     "Error: value for key 'parcel_auction_id' not found or empty"},
	    {"no such auction", "parcel_auction_id=8", "buyer", false, false, false, "",
	     "Error: Couldn't find parcel auction"},
	    {"no seller address", "parcel_auction_id=7", "buyer", false, false, true, "",
	     "Error: Couldn't find 'paypal_sandbox_business_email' in credentials."},
	};
	for(const auto& c : cases)
	{
		{
			WorldStateLock lock(s.site.world_state->mutex);
			s.site.world_state->read_only_mode = c.read_only;
			// The address is not put back afterwards, so this row has to stay last; a checkout
			// placed after it would fail for the same missing setting.
			if(c.no_business_email) s.site.world_state->credentials.erase("paypal_sandbox_business_email");
		}
		// "buyer" in the table stands for the real session key, which is known only once the
		// fixture has been built.
		const WebTest::Response r =
		    s.site.post("/buy_parcel_with_paypal_post", c.body, c.key == "buyer" ? buyer_key : "");
		if(!c.location.empty())
		{
			EXPECT_NE(r.status_line.find(" 302 "), std::string::npos) << c.name;
			EXPECT_EQ(location(r), c.location) << c.name;
		}
		else
			EXPECT_EQ(r.body, c.reply) << c.name;
		EXPECT_EQ(numOrders(*s.site.world_state), 0u) << c.name;
		// Taken after the post and after numOrders, and held to the end of the round, so it is
		// released before the next request.
		WorldStateLock lock(s.site.world_state->mutex);
		EXPECT_TRUE(s.site.world_state->parcel_auctions.at(7)->auction_locks.empty()) << c.name;
		EXPECT_TRUE(s.site.world_state->db_dirty_orders.empty()) << c.name;
	}
}

// Unlike the refusals above, an ended auction is answered with a full page that links back to the
// auction. The missing "paypal_form" id shows that no payment form was sent along.
TEST_F(PurchasePagesTest, CheckoutOfAnAuctionThatEndedMakesNoOrder)
{
	setSalesCredentials(*s.site.world_state);
	s.addAuction(7, 12)->auction_end_time = TimeStamp(s.now - 1);
	const std::string page = s.site.post("/buy_parcel_with_paypal_post", "parcel_auction_id=7", buyer_key).body;
	EXPECT_NE(page.find("<div>Parcel auction is not active.</div>\n<div><a href=\"/parcel_auction/7\">Back to parcel "
	                    "auction page.</a></div>"),
	          std::string::npos)
	    << page;
	EXPECT_EQ(page.find("paypal_form"), std::string::npos);
	EXPECT_EQ(numOrders(*s.site.world_state), 0u);
}

TEST_F(PurchasePagesTest, CheckoutReservesTheAuctionCreatesTheOrderAndHandsOverToPayPal)
{
	setSalesCredentials(*s.site.world_state);
	// Has to exist before the post, or the line logged during the request would not be captured.
	ConsoleCapture console;
	const WebTest::Response r = s.site.post("/buy_parcel_with_paypal_post", "parcel_auction_id=7", buyer_key);
	EXPECT_NE(r.body.find("<title>Buy Parcel with PayPal</title>"), std::string::npos);
	EXPECT_NE(r.body.find(expectedForm(0, "964.67", 7)), std::string::npos) << r.body;
	// The listener is dual-stack: loopback shows as "::ffff:127.0.0.1".
	EXPECT_TRUE(console.waitForLine("Locking auction 7 for PayPal bid. User id: 5 ('bea'), client IP: ::ffff:127.0.0.1",
	                                SiteTest::TIMEOUT_S))
	    << console.text();

	WorldStateLock lock(s.site.world_state->mutex);
	// The assertion stops the test unless there is exactly one order, before the order is looked
	// up. Ids start at 0, which is also why the form above is expected to carry "order-0".
	ASSERT_EQ(s.site.world_state->orders.size(), 1u);
	const Order& order = *s.site.world_state->orders.at(0);
	EXPECT_EQ(order.user_id, UserID(5));
	EXPECT_EQ(order.parcel_id, ParcelID(12));
	EXPECT_EQ(order.created_time.time, s.now.load());
	// Compared without a tolerance: the stored price must be the very double that 964.67 denotes,
	// so a leftover fraction of a cent would fail even though the form shows the same text.
	EXPECT_EQ(order.gross_payment, 964.67);
	EXPECT_EQ(order.currency, "EUR");
	EXPECT_FALSE(order.confirmed);
	// These fields describe the payment itself, and at this point the buyer has merely been handed
	// a form, so they stay empty and the order unconfirmed.
	EXPECT_TRUE(order.payer_email.empty() && order.paypal_data.empty() && order.coinbase_charge_code.empty());
	const ParcelAuction& auction = *s.site.world_state->parcel_auctions.at(7);
	ASSERT_EQ(auction.auction_locks.size(), 1u);
	EXPECT_EQ(auction.auction_locks[0].lock_duration, 300);
	EXPECT_TRUE(auction.isLocked());
	// Both the new order and the auction with its new lock must be queued for saving; missing
	// either would lose that half of the reservation at a restart.
	EXPECT_EQ(s.site.world_state->db_dirty_orders.size(), 1u);
	EXPECT_EQ(s.site.world_state->db_dirty_parcel_auctions.size(), 1u);
	EXPECT_NE(s.site.world_state->changed.load(), 0u);
}

// A refused lock does not stop the sale. Three posts by one user give orders 0, 1 and 2, but just
// the first two add a lock; the third is refused for having too many. The buyer's own locks do not
// block the later checkouts either.
TEST_F(PurchasePagesTest, RefusedLocksStillGiveOrdersAndForms)
{
	setSalesCredentials(*s.site.world_state);
	ConsoleCapture console;
	for(uint64_t n = 0; n < 3; ++n)
	{
		const std::string page = s.site.post("/buy_parcel_with_paypal_post", "parcel_auction_id=7", buyer_key).body;
		EXPECT_NE(page.find(expectedForm(n, "964.67", 7)), std::string::npos) << n << page;
	}
	EXPECT_TRUE(console.waitForLine("Did not lock auction 7 for PayPal bid. User id: 5 ('bea')  (too many auction "
	                                "locks for user already), client IP: ::ffff:127.0.0.1",
	                                SiteTest::TIMEOUT_S))
	    << console.text();
	EXPECT_EQ(numOrders(*s.site.world_state), 3u);
	{
		WorldStateLock lock(s.site.world_state->mutex);
		EXPECT_EQ(s.site.world_state->parcel_auctions.at(7)->auction_locks.size(), 2u);
		// Ten entries refuse every further lock, of any user.
		s.site.world_state->parcel_auctions.at(7)->auction_locks.assign(10, AuctionLock(TimeStamp(T0), 300, 9));
	}
	const std::string other_key = s.site.addUser(6, "otto");
	// With ten entries in place a different user's lock is refused too, yet the order is still
	// made. Three orders exist already, so this one gets id 3.
	EXPECT_NE(s.site.post("/buy_parcel_with_paypal_post", "parcel_auction_id=7", other_key).body.find("order-3"),
	          std::string::npos);
	EXPECT_TRUE(
	    console.waitForLineStart("Did not lock auction 7 for PayPal bid. User id: 6 ('otto')", SiteTest::TIMEOUT_S));
	WorldStateLock lock(s.site.world_state->mutex);
	EXPECT_EQ(s.site.world_state->parcel_auctions.at(7)->auction_locks.size(), 10u);
	EXPECT_EQ(s.site.world_state->orders.size(), 4u);
}

// The form shows the shortest text for the price: 150 has no decimals, 150.5 no padding zero, and
// 0.1 none of the digits of its inexact binary value. The order keeps the number itself.
TEST_F(PurchasePagesTest, TheAmountCarriesOnlyTheDigitsNeeded)
{
	setSalesCredentials(*s.site.world_state);
	const struct
	{
		double price;
		const char* amount;
	} cases[] = {{150, "150"}, {150.5, "150.5"}, {964.67, "964.67"}, {0.1, "0.1"}};
	// Orders from earlier rows stay in the store, so the expected id rises by one per row, from 0
	// to 3.
	uint64_t order_id = 0;
	for(const auto& c : cases)
	{
		// The same price is given for both price arguments, so the amount does not depend on how
		// far the auction has run.
		s.addAuction(7, 12, T0, T0 + AuctionTest::AUCTION_LENGTH_S, c.price, c.price);
		const std::string page = s.site.post("/buy_parcel_with_paypal_post", "parcel_auction_id=7", buyer_key).body;
		EXPECT_NE(page.find(expectedForm(order_id, c.amount, 7)), std::string::npos) << c.amount << page;
		WorldStateLock lock(s.site.world_state->mutex);
		EXPECT_EQ(s.site.world_state->orders.at(order_id)->gross_payment, c.price);
		++order_id;
	}
}
