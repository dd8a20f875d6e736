// The auction list, auction and recent-sales pages through the site's real handler behind TLS, on
// a fixed clock: prices to the cent, the auction's states, the curve, bad paths and the selections.
#include "website/AuctionHandlers.h"

#include "foundation/StringUtils.h"
#include "website/DeploymentConstants.h"
#include "website/tests/AuctionPagesTestSupport.h"

#include <gtest/gtest.h>

using AuctionTest::between;
using AuctionTest::T0;
using PagesTest::count;

namespace
{

// The cast shared by the tests below: an administrator, a buyer and one parcel. googletest builds
// a fresh fixture for each test, so auctions, sales and clock changes of one test do not reach the
// next.
struct AuctionPagesTest : public ::testing::Test
{
	AuctionPagesTest()
	{
		admin_key = s.site.addUser(0, "admin");
		buyer_key = s.site.addUser(5, "bea");
		// Corner (100, 200), 20 by 20, from z 0 to 10. The visit link test counts on its centre,
		// x=110, y=210, z=5.
		s.site.addParcel(12, 0, 100, 200, 20, 20, 0, 10);
	}

	// The tests that leave the clock alone run at T0 + 3600: the running auction's page gives
	// 1700003600 as its current time against a start of 1700000000.
	AuctionTest::ClockedSite s;
	std::string admin_key, buyer_key;
};

// Prices of the auctions of 1000 to 50 euros (2000 to 100 where given) from T0 to T0 + 259140, as
// Python's floats give them:
//   f = math.exp(-2.5 * d / 259140); int((f - 0.08208499848842621) * (sp - ep) * 108.94255073584789 + ep * 100) / 100
// with d the seconds since the start outside the lock periods.
struct PriceCase
{
	// Seconds after T0 at which the pages are asked for.
	uint64_t offset;
	double start_price, end_price;
	bool locked_from_3600; // a 300 s PayPal lock taken at T0 + 3600
	// Expected on the auction page and the list page, and parsed back to a number for the order's
	// gross payment.
	const char* fixed;     // 2 decimals
	// Expected on the buy page and in the amount field of the checkout form, where trailing zeros
	// are dropped: 50 rather than 50.00.
	const char* shortest;
};
// Worked for 3600: f is 0.965866, so (0.965866 - 0.082085) * 950 * 108.94255 + 5000 is about
// 96467.28 cents, cut to 964.67. Cents are cut off, not rounded: 86400 gives about 41474.83 and
// 82949.65 cents, hence 414.74 and 829.49. With the lock, offset 3900 still has d = 3600 and so
// the price of 3600, while 86400 has d = 86100 and so a higher price, 416.05.
const PriceCase PRICE_CASES[] = {
    {0, 1000, 50, false, "1000.00", "1000"},       {1, 1000, 50, false, "999.99", "999.99"},
    {3600, 1000, 50, false, "964.67", "964.67"},   {86400, 1000, 50, false, "414.74", "414.74"},
    {129570, 1000, 50, false, "261.56", "261.56"}, {259000, 1000, 50, false, "50.11", "50.11"},
    {259140, 1000, 50, false, "50.00", "50"},      {86400, 2000, 100, false, "829.49", "829.49"},
    {3900, 1000, 50, true, "964.67", "964.67"},    {86400, 1000, 50, true, "416.05", "416.05"},
};

// Records the same 300 s lock twice: as an entry in the auction's list of locks and in the two
// fields for the latest lock. The test of the auction's states sets just those two fields and gets
// the lock notice from them, so a lock meant to count everywhere needs both records.
void lockAt3600(ParcelAuction& a)
{
	a.auction_locks.push_back(AuctionLock(TimeStamp(T0 + 3600), 300, 9));
	a.last_locked_time = TimeStamp(T0 + 3600);
	a.lock_duration = 300;
}

} // namespace

TEST_F(AuctionPagesTest, PricesToTheCentOnThePagesTheOrderAndTheAmount)
{
	{
		// The server's handlers work on this same world state, so the test takes its mutex to
		// change it. The inner block releases the mutex before the first request goes out.
		WorldStateLock lock(s.site.world_state->mutex);
		s.site.world_state->credentials["paypal_sandbox_business_email"] = "seller@shop.test";
	}
	// Follows the ids the world state hands out to orders: they are expected to start at 0 and go
	// up by one with each checkout, so each case must create exactly one order.
	uint64_t next_order = 0;
	for(const PriceCase& c : PRICE_CASES)
	{
		SCOPED_TRACE("T0 + " + std::to_string(c.offset) + " from " + StringUtils::formatDoubleShortest(c.start_price));
		// The clock is moved before the auction is made and the pages are fetched, so one case's
		// four prices all belong to the same second.
		s.now = T0 + c.offset;
		ParcelAuctionRef a = s.addAuction(1, 12, T0, T0 + AuctionTest::AUCTION_LENGTH_S, c.start_price, c.end_price);
		// The list page shows no block for an auction without screenshot ids, so the price check
		// on that page would fail without this.
		a->screenshot_ids = {30};
		if(c.locked_from_3600) lockAt3600(*a);

		const std::string auction_page = s.body("/parcel_auction/1");
		// The " / " after the price pins its end, so a price with more decimals would not match.
		EXPECT_NE(auction_page.find("<div><b>Current price &euro;" + std::string(c.fixed) + " / "), std::string::npos)
		    << auction_page;
		EXPECT_NE(s.body("/parcel_auction_list").find("Current price: &euro;" + std::string(c.fixed) + " / "),
		          std::string::npos);
		// A running lock shows the notice on the buy page instead of the price.
		if(!(c.locked_from_3600 && c.offset <= 3900))
		{
			// Offset 3900 is the last second of the lock, 3600 + 300, and still counts as locked.
			// Of the two cases with a lock, the one at 86400 is therefore checked here.
			EXPECT_NE(s.body("/buy_parcel_with_paypal/1", buyer_key)
			              .find("<div>Current price: &euro;" + std::string(c.shortest) + " </div>"),
			          std::string::npos);
		}
		// The checkout's order and the amount PayPal is asked for (the checkout locks the
		// auction, which is made afresh for the next case).
		const std::string checkout = s.site.post("/buy_parcel_with_paypal_post", "parcel_auction_id=1", buyer_key).body;
		// The closing quote is part of the search, so 1000 does not match an amount written as
		// 1000.00.
		EXPECT_NE(checkout.find("<input type=\"hidden\" name=\"amount\" value=\"" + std::string(c.shortest) + "\">"),
		          std::string::npos)
		    << checkout;
		{
			WorldStateLock lock(s.site.world_state->mutex);
			// An assertion that ends the test, because at() on the next line would throw for an
			// order that is not there.
			ASSERT_EQ(s.site.world_state->orders.count(next_order), 1u);
			// Compares the doubles exactly. A whole number of cents divided by 100 is the same
			// double as the parsed two-decimal text, whereas a payment that kept fractions of a
			// cent would differ.
			EXPECT_EQ(s.site.world_state->orders.at(next_order)->gross_payment, StringUtils::textToDouble(c.fixed));
		}
		++next_order;
		// Every case puts an auction with the same id 1 on parcel 12, so the parcel's list of
		// auction ids is emptied before the next one is added.
		s.site.world_state->getRootWorldState()->parcels[12]->parcel_auction_ids.clear();
	}
}

TEST_F(AuctionPagesTest, BadPathsAndMissingRecordsAnswerOnlyTheError)
{
	s.addAuction(3, 99); // its parcel does not exist
	// Auction 12 exists so that the paths with -12, 12abc and +12 tell apart how the number is
	// read from whether a record is found.
	s.addAuction(12, 12);
	const struct
	{
		// 2147483648 is one more than a signed 32-bit integer can hold and counts as a parse
		// failure. -12 does parse, and then finds no auction.
		std::string path, body;
	} cases[] = {
	    {"/parcel_auction/abc", "Error: Failed to parse parcel auction id"},
	    {"/parcel_auction/", "Error: Failed to parse parcel auction id"},
	    {"/parcel_auction/2147483648", "Error: Failed to parse parcel auction id"},
	    {"/parcel_auction/7", "Error: Couldn't find parcel auction"},
	    {"/parcel_auction/-12", "Error: Couldn't find parcel auction"},
	    {"/parcel_auction/3", "Error: Couldn't find parcel"},
	};
	// Compares the whole body, so any page markup around the message fails the test.
	for(const auto& c : cases)
		EXPECT_EQ(s.body(c.path), c.body) << c.path;

	// Parsing takes the leading number and ignores what follows it, and it accepts a plus sign, so
	// both paths lead to auction 12.
	for(const char* path : {"/parcel_auction/12abc", "/parcel_auction/+12"})
		EXPECT_NE(s.body(path).find("<title>Buy Parcel 12</title>"), std::string::npos) << path;
}

TEST_F(AuctionPagesTest, EachStateOfAnAuctionShowsItsOwnBlock)
{
	const std::string buy_table = "<form action=\"/buy_parcel_now_paypal\"";
	const std::string read_only =
	    "<div class=\"info-notify\"><p>Server is in read-only mode, sales are paused currently.</p></div>";
	// Four minutes is what remains of a 300 s lock taken 60 s ago: 240 s.
	const std::string lock_notice = "<div class=\"info-notify\"><p>Auction is currently locked due to an unconfirmed "
	                                "bid.</p><p>The lock will expire in 4 minutes.</p></div>";
	enum Setup
	{
		Running,
		Locked,
		LockedReadOnly,
		ReadOnly,
		LockExpired,
		Sold,
		Expired,
		NotStarted
	};
	// Read-only mode wins over a lock: with both set, the page shows the read-only notice and not
	// the lock notice. Either one hides the buy forms. An auction that is sold, over or not yet
	// started must also lack the texts of a running one, such as the curve's price_data.
	const struct
	{
		const char* name;
		Setup setup;
		std::vector<std::string> present, absent;
	} cases[] = {
	    {"running", Running, {buy_table, "Buy Now with PayPal", "Buy Now with Crypto"}, {read_only, lock_notice}},
	    {"locked", Locked, {lock_notice}, {buy_table, read_only}},
	    {"read-only and locked", LockedReadOnly, {read_only}, {buy_table, lock_notice}},
	    {"read-only", ReadOnly, {read_only}, {buy_table}},
	    {"lock expired", LockExpired, {buy_table}, {"info-notify"}},
	    {"sold",
	     Sold,
	     {"<p>This auction ended 1 hour ago.</p>\n<p>Auction result: sold for &euro;1234.50.</p>"},
	     {buy_table, "Auction started", "price_data", "did not sell"}},
	    {"expired unsold",
	     Expired,
	     {"<p>This auction ended 2 hours ago.</p>\n<p>Auction result: did not sell.</p>"},
	     {buy_table, "Auction started", "sold for"}},
	    {"not started",
	     NotStarted,
	     {"<p>This auction starts in 1 hour (Wed, 15 Nov 2023 00:13:20 GMT).</p>"},
	     {buy_table, "ended", "Auction result", "price_data"}},
	};
	for(const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		ParcelAuctionRef a = s.addAuction(1, 12);
		{
			WorldStateLock lock(s.site.world_state->mutex);
			// Assigned in every round, not just set when needed, so that the mode of one case is
			// switched off again for the next.
			s.site.world_state->read_only_mode = c.setup == LockedReadOnly || c.setup == ReadOnly;
			if(c.setup == Locked || c.setup == LockedReadOnly)
			{
				a->last_locked_time = TimeStamp(s.now - 60);
				a->lock_duration = 300;
			}
			if(c.setup == LockExpired)
			{
				// One second past the 300 s, so the lock has run out although its fields are still
				// filled in.
				a->last_locked_time = TimeStamp(s.now - 301);
				a->lock_duration = 300;
			}
			if(c.setup == Sold)
			{
				a->auction_state = ParcelAuction::AuctionState_Sold;
				a->sold_price = 1234.5;
				// The "ended 1 hour ago" of the sold case comes from this time, as the auction's
				// planned end is left in the future. The price 1234.5 appears with two decimals,
				// 1234.50.
				a->sold_time = TimeStamp(s.now - 3600);
			}
			// Just the end time is moved and auction_state stays as it was, so the page has to
			// tell from the clock that the auction is over.
			if(c.setup == Expired) a->auction_end_time = TimeStamp(s.now - 7200);
			// The clock stands at T0 + 3600, so the start is T0 + 7200, which is the 00:13:20 GMT
			// of the expected text.
			if(c.setup == NotStarted) a->auction_start_time = TimeStamp(s.now + 3600);
		}
		const std::string page = s.body("/parcel_auction/1");
		for(const std::string& text : c.present)
			EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
		for(const std::string& text : c.absent)
			EXPECT_EQ(page.find(text), std::string::npos) << text;
		s.site.world_state->getRootWorldState()->parcels[12]->parcel_auction_ids.clear();
	}
}

TEST_F(AuctionPagesTest, RunningAuctionShowsItsTimesPricesAndVisitLink)
{
	// Prices with cents show the two formats side by side: start and end price in shortest form
	// (1000.5, 50.25), the current price always with two decimals.
	s.addAuction(1, 12, T0, T0 + AuctionTest::AUCTION_LENGTH_S, 1000.5, 50.25);
	{
		WorldStateLock lock(s.site.world_state->mutex);
		// At 965.16 euros these rates give 0.02992 BTC and 0.5019 ETH, which the page rounds to
		// two significant figures: 0.030 and 0.50.
		s.site.world_state->BTC_per_EUR = 0.000031;
		s.site.world_state->ETH_per_EUR = 0.00052;
	}
	const std::string page = s.body("/parcel_auction/1");
	// The address as it stands in the HTML, with its ampersands escaped, since it is searched for
	// in the raw page both as link target and as link text.
	const std::string visit = "orv://" + std::string(DeploymentConstants::site_host_name) + "/?x=110&amp;y=210&amp;z=5";
	// The remaining time is 259140 - 3600 = 255540 s, which is 2 days, 22 hours and 59 minutes.
	// The hidden divs carry the same times as plain seconds, next to the canvas and script that
	// draw the curve.
	for(const std::string& text : std::vector<std::string>{
	        "<title>Buy Parcel 12</title>",
	        "<div><a href=\"/parcel/12\">Parcel 12</a></div>",
	        "<div>Visit in Morlevant: <a href=\"" + visit + "\">" + visit +
	            "</a><br/>(Click or enter URL into location bar in Morlevant client)</div>",
	        "<div><a href=\"/parcel/12#map\">View map</a></div>",
	        "<div>Auction started 1 hour ago (Tue, 14 Nov 2023 22:13:20 GMT)</div>",
	        "<div>Auction ends in 2 days, 22 hours and 59 minutes (Fri, 17 Nov 2023 22:12:20 GMT)</div>",
	        "<div>Start price: &euro;1000.5</div>",
	        "<div>End price (reserve price): &euro;50.25</div>",
	        "<div><b>Current price &euro;965.16 / 0.030&nbsp;BTC / 0.50&nbsp;ETH</b></div>",
	        "<div class=\"hidden\" id=\"NUM_DATAPOINTS\">100</div>",
	        "<div class=\"hidden\" id=\"auction_start_time\">1700000000</div>",
	        "<div class=\"hidden\" id=\"auction_end_time\">1700259140</div>",
	        "<div class=\"hidden\" id=\"auction_cur_time\">1700003600</div>",
	        "<div class=\"hidden\" id=\"auction_start_time_str\">Tue, 14 Nov 2023 22:13:20 GMT</div>",
	        "<div class=\"hidden\" id=\"auction_end_time_str\">Fri, 17 Nov 2023 22:12:20 GMT</div>",
	        "<canvas id=\"price-plot-canvas\" width=\"650\" height=\"280\"></canvas>",
	        "<script src=\"/files/graphplotter.js\"></script>",
	        "<input type=\"hidden\" name=\"parcel_auction_id\" value=\"1\"><button type=\"submit\" "
	        "id=\"button-buy-now\" "
	        "class=\"button-link\">Buy Now with PayPal</button>",
	        "<img src=\"/files/visa.gif\" class=\"buy-visa-image\" alt=\"Visa\" />",
	        "<a href=\"/parcel_auction_list\">&lt; Parcels for sale</a>",
	    })
		EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
}

TEST_F(AuctionPagesTest, PriceCurveHasAHundredPointsFromStartToEndPrice)
{
	const struct
	{
		const char* name;
		bool locked;
		const char* first;
		const char* last;
	} cases[] = {
	    {"no lock", false, "1000.00", "50.0000"},
	    // The lock's 300 s are left out, so the end is 300 s short of the end price.
	    {"a lock inside", true, "1000.00", "50.2400"},
	};
	for(const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		ParcelAuctionRef a = s.addAuction(1, 12);
		if(c.locked) lockAt3600(*a);
		// The curve is sent as text in a div, with the prices separated by a comma and a space.
		const std::string data = between(s.body("/parcel_auction/1"), "id=\"price_data\">", "</div>");
		const std::vector<std::string> points = StringUtils::splitOnChar(data, ',');
		// Ends the test on a wrong count, since front(), back() and the index below need the
		// points to be there. 100 points make 99 equal steps from start to end.
		ASSERT_EQ(points.size(), 100u) << data;
		EXPECT_EQ(points.front(), c.first);
		// Splitting at the comma leaves the space in front of every point but the first. Points
		// have six significant figures, hence 50.0000 here but 1000.00 at the start.
		EXPECT_EQ(points.back(), std::string(" ") + c.last);
		// Point 1 lies at T0 + 259140 / 99 = T0 + 2617 (truncated).
		EXPECT_EQ(points[1], " " + StringUtils::formatDoubleSigFigs(a->computeAuctionPrice(TimeStamp(T0 + 2617)), 6));
	}
}

TEST_F(AuctionPagesTest, MarketStallNoteOnlyInsideItsRange)
{
	const struct
	{
		ParcelID parcel;
		// The range includes both its ends, 430 and 726, and each is paired with the neighbour
		// just outside it.
		bool note;
	} cases[] = {{429, false}, {430, true}, {726, true}, {727, false}};
	uint32_t auction_id = 100;
	for(const auto& c : cases)
	{
		s.site.addParcel(c.parcel, 0);
		s.addAuction(auction_id, c.parcel);
		// The id is raised here, after its last use in the round, so the auction added above and
		// the page asked for share the same number.
		const std::string page = s.body("/parcel_auction/" + std::to_string(auction_id++));
		EXPECT_EQ(page.find("<p><b>Please note that this is a small parcel in the market region. (e.g. a market "
		                    "stall)</b></p>") != std::string::npos,
		          c.note)
		    << c.parcel;
	}
}

TEST_F(AuctionPagesTest, ScreenshotsShowByStateAndAdminToolsOnlyForTheAdministrator)
{
	ParcelAuctionRef a = s.addAuction(1, 12);
	a->screenshot_ids = {40, 41, 42};
	s.site.addScreenshot(40, Screenshot::ScreenshotState_notdone);
	s.site.addScreenshot(42, Screenshot::ScreenshotState_done); // 41 has no record

	const std::string page = s.body("/parcel_auction/1");
	// Three ids but two blocks: 41 has no record and is passed over, while the unfinished 40 still
	// gets a block with a text in place of the picture.
	EXPECT_EQ(count(page, "<div class=\"inline-block\">"), 2u);
	EXPECT_NE(
	    page.find(
	        "<div class=\"inline-block\">Screenshot processing...</div>\n<div class=\"inline-block\"><a "
	        "href=\"/screenshot/42\"><img src=\"/screenshot/42\" width=\"320px\" alt=\"screenshot\" /></a></div>"),
	    std::string::npos);

	// The tools must be missing for a logged-in buyer as well as for a visitor without a session,
	// so being logged in is not enough.
	const struct
	{
		const char* who;
		std::string key;
		bool tools;
	} cases[] = {{"anonymous", "", false}, {"buyer", buyer_key, false}, {"administrator", admin_key, true}};
	for(const auto& c : cases)
	{
		const std::string p = s.body("/parcel_auction/1", c.key);
		EXPECT_EQ(p.find("<h3>Admin tools</h3>") != std::string::npos, c.tools) << c.who;
		EXPECT_EQ(p.find("<form action=\"/admin_terminate_parcel_auction\" method=\"post\"><input type=\"hidden\" "
		                 "name=\"parcel_auction_id\" value=\"1\"><input type=\"submit\" value=\"Terminate "
		                 "auction\"></form>") != std::string::npos,
		          c.tools)
		    << c.who;
	}
}

TEST_F(AuctionPagesTest, ListPageCountsAuctionsWithoutScreenshotsButShowsOnlyThoseWithOne)
{
	const std::string sorry = "<p>Sorry, there are no parcels for sale here right now.  Please check back later!</p>";
	// The container's opening and closing tags directly follow each other here, so the match also
	// proves that no auction block was written between them.
	const std::string container = "<div class=\"root-auction-list-container\">\n</div>\n" + sorry;
	std::string page = s.body("/parcel_auction_list");
	EXPECT_NE(page.find(container), std::string::npos) << page;

	// An older auction of the parcel does not count: only its last one.
	s.addAuction(1, 12);
	ParcelAuctionRef last = s.addAuction(2, 12);
	// Ended one second ago. Auction 1 of the same parcel is still running, yet the page goes on
	// saying that nothing is for sale.
	last->auction_end_time = TimeStamp(s.now - 1);
	page = s.body("/parcel_auction_list");
	EXPECT_NE(page.find(container), std::string::npos);

	last->auction_end_time = TimeStamp(T0 + AuctionTest::AUCTION_LENGTH_S);
	page = s.body("/parcel_auction_list");
	// The auction now counts as for sale, so the apology goes away, but without a screenshot it
	// gets no block: the page shows neither.
	EXPECT_EQ(page.find(sorry), std::string::npos);
	EXPECT_EQ(page.find("root-auction-div\"><a href=\"/parcel_auction/"), std::string::npos);

	// The thumbnail is the first id of the list, 77. The test adds no screenshot record for it, so
	// the list page, unlike the auction page, links the id without needing one.
	last->screenshot_ids = {77, 78};
	{
		WorldStateLock lock(s.site.world_state->mutex);
		// 964.67 * 0.00052 = 0.5016, shown as 0.50.
		s.site.world_state->ETH_per_EUR = 0.00052;
	}
	page = s.body("/parcel_auction_list");
	EXPECT_NE(
	    page.find("<div class=\"root-auction-div\"><a href=\"/parcel_auction/2\"><img src=\"/screenshot/77\" "
	              "class=\"root-auction-thumbnail\" alt=\"screenshot\" /></a><br/><a href=\"/parcel_auction/2\">Parcel "
	              "12</a><br/>Current price: &euro;964.67 / 0.50&nbsp;ETH</div>"),
	    std::string::npos)
	    << page;
}

TEST_F(AuctionPagesTest, ListPageShowsTheMarketplaceListingsOfExistingParcels)
{
	const std::string sorry =
	    "<p>Sorry, there are no new parcels sales on OpenSea right now.  Please check back later!</p>";
	const std::string see_all = "<p>See all <a href=\"" +
	                            std::string(DeploymentConstants::marketplace_collection_page_url) +
	                            "\">Morlevant Parcels on OpenSea</a>.</p>";
	s.site.addParcel(20, 0)->screenshot_ids = {90};
	s.site.addParcel(21, 0); // listed, no screenshot: counted, not shown
	const struct
	{
		const char* name;
		// Parcel 500 is never added. A listing of it must neither count nor get a block, alone or
		// among others.
		std::vector<ParcelID> listed;
		bool sorry;
		size_t blocks;
	} cases[] = {
	    {"none", {}, true, 0},
	    {"only a missing parcel", {500}, true, 0},
	    {"only one without screenshots", {21}, false, 0},
	    {"all", {500, 21, 20}, false, 1},
	};
	for(const auto& c : cases)
	{
		{
			WorldStateLock lock(s.site.world_state->mutex);
			s.site.world_state->listed_for_sale_parcel_ids = c.listed;
		}
		const std::string page = s.body("/parcel_auction_list");
		// The apology depends on whether a listed parcel exists, not on whether a block is shown:
		// parcel 21 alone gives no apology and no block.
		EXPECT_EQ(page.find(sorry) != std::string::npos, c.sorry) << c.name;
		EXPECT_NE(page.find(see_all), std::string::npos) << c.name;
		EXPECT_EQ(count(page, "View&nbsp;on&nbsp;OpenSea"), c.blocks) << c.name;
	}
	// The listing of the last case is still in place, so parcel 20 has its block. Its picture and
	// name link to the site's own parcel page, and the second link is the marketplace's base
	// address followed by the parcel id.
	EXPECT_NE(s.body("/parcel_auction_list")
	              .find("<div class=\"root-auction-div\"><a href=\"/parcel/20\"><img src=\"/screenshot/90\" "
	                    "class=\"root-auction-thumbnail\" alt=\"screenshot\" /></a><br/><a href=\"/parcel/20\">Parcel "
	                    "20</a> <a href=\"" +
	                    std::string(DeploymentConstants::marketplace_token_page_base) +
	                    "20\">View&nbsp;on&nbsp;OpenSea</a></div>"),
	          std::string::npos);
}

TEST_F(AuctionPagesTest, RecentSalesListOnlySalesOfTenEurosOrMoreNewestFirst)
{
	// The limit of 10 euros is inclusive, with 9.99 just below it.
	const struct
	{
		double price;
		bool listed;
	} cases[] = {{9.99, false}, {10, true}, {0, false}, {10.01, true}};
	uint32_t id = 1;
	for(const auto& c : cases)
	{
		// Each sale has its own screenshot id and its own time, id * 10 minutes ago. Sale 2, the
		// one of 10 euros, thus becomes screenshot 502 sold 20 minutes ago in the check after the
		// loop.
		s.addSale(id, 12, c.price, s.now - 600 * id, 500 + id);
		const std::string page = s.body("/recent_parcel_sales");
		EXPECT_EQ(page.find("/screenshot/" + std::to_string(500 + id) + "\"") != std::string::npos, c.listed)
		    << c.price;
		++id;
	}
	EXPECT_NE(s.body("/recent_parcel_sales")
	              .find("<div class=\"root-auction-div\"><a href=\"/parcel/12\"><img src=\"/screenshot/502\" "
	                    "class=\"root-auction-thumbnail\" alt=\"screenshot\" /></a><br/><a href=\"/parcel/12\">Parcel "
	                    "12</a><br/>20 minutes ago: &euro;10.00</div>"),
	          std::string::npos);
}

TEST_F(AuctionPagesTest, RecentSalesShowTheLatestTwentyOneAndTheListPageSix)
{
	const struct
	{
		uint32_t num_sales;
	} cases[] = {{22}, {100}}; // 100 outgrows the handler's 64 slots
	for(const auto& c : cases)
	{
		SCOPED_TRACE(c.num_sales);
		{
			WorldStateLock lock(s.site.world_state->mutex);
			// Removes the sales of the previous case, which would otherwise mix with the new ones
			// and take up places in the selection.
			s.site.world_state->parcel_auctions.clear();
		}
		// Sold times interleaved with the ids, so that id order is not time order.
		for(uint32_t i = 0; i < c.num_sales; ++i)
			s.addSale(1000 + i, 12, 100, T0 - 60 * ((i * 37) % c.num_sales), 2000 + i);
		// Screenshot ids ordered from newest to oldest. 37 shares no factor with 22 or 100, so i *
		// 37 modulo the count hits every place once and no two sales have the same time. With 22
		// sales, i = 3 gives 111 % 22 = 1, so screenshot 2003 is the second newest.
		std::vector<uint32_t> by_time(c.num_sales);
		for(uint32_t i = 0; i < c.num_sales; ++i)
			by_time[(i * 37) % c.num_sales] = 2000 + i;

		// Reads the screenshot numbers in the order they appear on the page. The searched text is
		// 22 characters long, so the number starts at at + 22, and stoul stops at the quote behind
		// it.
		const auto shown = [](const std::string& page)
		{
			std::vector<uint32_t> shots;
			for(size_t at = page.find("<img src=\"/screenshot/"); at != std::string::npos;
			    at = page.find("<img src=\"/screenshot/", at + 1))
				shots.push_back((uint32_t)std::stoul(page.substr(at + 22)));
			return shots;
		};
		EXPECT_EQ(shown(s.body("/recent_parcel_sales")), std::vector<uint32_t>(by_time.begin(), by_time.begin() + 21));
		// Cut down to the Recent Sales section, so pictures elsewhere on the list page cannot get
		// into the comparison.
		EXPECT_EQ(shown(between(s.body("/parcel_auction_list"), "<h2>Recent Sales</h2>", "More recent")),
		          std::vector<uint32_t>(by_time.begin(), by_time.begin() + 6));
	}
}

TEST_F(AuctionPagesTest, ASelectedSaleWithoutScreenshotIsSkippedWithoutReplacement)
{
	for(uint32_t i = 0; i < 7; ++i)
		s.addSale(1 + i, 12, 100, s.now - 60 * (i + 1), i == 2 ? 0 : 300 + i);
	const std::string recent = between(s.body("/parcel_auction_list"), "<h2>Recent Sales</h2>", "More recent");
	// The six latest sales are picked first, screenshots 300 to 305 with the third one lacking.
	// That one is then dropped, leaving five blocks, and the seventh sale, 306, does not move up.
	EXPECT_EQ(count(recent, "root-auction-div"), 5u) << recent;
	EXPECT_EQ(recent.find("/screenshot/306"), std::string::npos);
}

TEST_F(AuctionPagesTest, ListPagesEndWithTheirLinks)
{
	// Matched as one piece of text, so the order of the links and the markup between them are
	// checked too.
	EXPECT_NE(
	    s.body("/parcel_auction_list")
	        .find("<br/><a href=\"/recent_parcel_sales\">More recent parcel sales</a></p>\n<p><a "
	              "href=\"/about_parcel_sales\">About parcel sales</a></p>\n<br/><br/><a href=\"/\">&lt; Home</a>"),
	    std::string::npos);
	const std::string recent = s.body("/recent_parcel_sales");
	EXPECT_NE(recent.find("<title>Recent land parcel sales</title>"), std::string::npos);
	EXPECT_NE(recent.find("<p><a href=\"/about_parcel_sales\">About parcel sales</a></p>\n<a "
	                      "href=\"/parcel_auction_list\">&lt; Land parcels for sale</a><br/><br/><a href=\"/\">&lt; "
	                      "Home</a>"),
	          std::string::npos);
}
