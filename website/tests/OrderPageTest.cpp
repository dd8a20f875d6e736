// The order page through the site's real handler behind TLS: who may see an order, its lines,
// bad paths, escaping of outside texts and the note on a payment that bought nothing.
#include "website/OrderPage.h"

#include "website/DeploymentConstants.h"
#include "website/tests/AuctionPagesTestSupport.h"

#include <gtest/gtest.h>

using PagesTest::HOSTILE;
using PagesTest::HOSTILE_ESCAPED;
using PagesTest::location;

namespace
{

// Each test starts with one unconfirmed order by user 5 for parcel 12, plus an administrator and
// an uninvolved user. The tests change that order in place through the reference kept here and
// fetch its page again, so the page must follow the stored order at every request.
struct OrderPageTest : public ::testing::Test
{
	OrderPageTest()
	{
		admin_key = s.site.addUser(0, "admin");
		buyer_key = s.site.addUser(5, "bea");
		other_key = s.site.addUser(6, "otto");
		s.site.addParcel(12, 5);
		// Order and parcel share the id 12. Where the auction test writes order_id = 12 it means
		// this order.
		order = s.addOrder(12, 5, 12, 964.67, "EUR");
		order->payer_email = "bea@example.org";
	}

	AuctionTest::ClockedSite s;
	std::string admin_key, buyer_key, other_key;
	OrderRef order;
};

// The support address comes from the deployment constants, so a different address needs no edit
// here.
const std::string NOT_TRANSFERRED = "<div>Parcel not transferred.</div>\n<p>Please email " +
                                    std::string(DeploymentConstants::support_email_address) +
                                    " if you need assistance.</p>";

} // namespace

TEST_F(OrderPageTest, TheBuyerSeesTheOrdersLinesInOrder)
{
	const std::string page = s.body("/order/12", buyer_key);
	EXPECT_NE(page.find("<title>Order details</title>"), std::string::npos);
	// One unbroken text pins the order of the lines and the spaces at their ends. The closing tag
	// straight after the confirmation line also shows that an unconfirmed order without a charge
	// code adds no further lines. The date is 1700000000 in Unix time.
	EXPECT_NE(page.find("<div class=\"main\">   \n"
	                    "<div>Item: purchase of <a href=\"/parcel/12\">Morlevant parcel 12</a></div>  \n"
	                    "<div>Date of order creation: Tue, 14 Nov 2023 22:13:20 GMT</div>  \n"
	                    "<div>payer email: bea@example.org</div>    \n"
	                    "<div>payment amount: 964.67 EUR</div>    \n"
	                    "<div>payment confirmed: false</div>    \n"
	                    "</div>   \n"),
	          std::string::npos)
	    << page;
}

TEST_F(OrderPageTest, OnlyTheBuyerAndTheAdministratorSeeAnOrder)
{
	// A row with a location expects a redirect, the others a page or an error. The login link is
	// built from the parsed id, so /order/12abc returns to /order/12. A visitor asking for
	// /order/abc gets the parse error, so parsing comes before the login check. 4294967296 is one
	// more than 32 unsigned bits hold and must be refused, not wrapped to 0.
	const struct
	{
		std::string path, key, location, body_start;
	} cases[] = {
	    {"/order/12", "", "/login?return=/order/12", ""},
	    {"/order/12abc", "", "/login?return=/order/12", ""},
	    {"/order/12", other_key, "", "Error: You cannot view this order sorry."},
	    {"/order/12", buyer_key, "", "\t<!DOCTYPE html>"},
	    {"/order/12", admin_key, "", "\t<!DOCTYPE html>"},
	    {"/order/12abc", buyer_key, "", "\t<!DOCTYPE html>"},
	    {"/order/abc", buyer_key, "", "Error: Failed to parse order id"},
	    {"/order/", buyer_key, "", "Error: Failed to parse order id"},
	    {"/order/4294967296", buyer_key, "", "Error: Failed to parse order id"},
	    {"/order/abc", "", "", "Error: Failed to parse order id"},
	    {"/order/13", buyer_key, "", "Error: Couldn't find order"},
	};
	for(const auto& c : cases)
	{
		const WebTest::Response r = s.site.get(c.path, c.key);
		if(!c.location.empty())
		{
			EXPECT_NE(r.status_line.find(" 302 "), std::string::npos) << c.path;
			EXPECT_EQ(location(r), c.location) << c.path;
			continue;
		}
		// Refusals and parse errors also come with status 200; the body alone tells them apart.
		EXPECT_NE(r.status_line.find(" 200 "), std::string::npos) << c.path;
		// Errors are compared whole, so nothing of the order can follow them. Pages are recognised
		// by their start and the parcel's name.
		if(c.body_start.starts_with("Error: "))
			EXPECT_EQ(r.body, c.body_start) << c.path;
		else
		{
			EXPECT_TRUE(r.body.starts_with(c.body_start)) << c.path;
			EXPECT_NE(r.body.find("Morlevant parcel 12</a>"), std::string::npos) << c.path;
		}
	}
}

TEST_F(OrderPageTest, AmountsAndProviderLines)
{
	// Amounts are written without trailing zeros: 12.5 stays 12.5 and 1000 gets no decimals. The
	// charge code decides whether the Coinbase lines appear, so a code with an empty status still
	// gives both lines, the second one blank.
	const struct
	{
		double gross;
		std::string currency, code, status;
		std::string amount_line;
		bool coinbase_lines;
	} cases[] = {
	    {1000, "EUR", "", "", "<div>payment amount: 1000 EUR</div>", false},
	    {12.5, "EUR", "", "", "<div>payment amount: 12.5 EUR</div>", false},
	    {150, "EUR", "", "", "<div>payment amount: 150 EUR</div>", false},
	    {964.67, "EUR", "ABCD1234", "", "<div>payment amount: 964.67 EUR</div>", true},
	    {964.67, "EUR", "ABCD1234", "COMPLETED", "<div>payment amount: 964.67 EUR</div>", true},
	};
	for(const auto& c : cases)
	{
		order->gross_payment = c.gross;
		order->currency = c.currency;
		order->coinbase_charge_code = c.code;
		order->coinbase_status = c.status;
		const std::string page = s.body("/order/12", buyer_key);
		EXPECT_NE(page.find(c.amount_line), std::string::npos) << page;
		const std::string lines = "<div>Coinbase charge code: " + c.code +
		                          "</div>    \n<div>Coinbase charge status: " + c.status + "</div>    \n";
		EXPECT_EQ(page.find(lines) != std::string::npos, c.coinbase_lines) << page;
		// The search for the exact lines would miss a lone or differently written one, so rows
		// without a code must not contain this wording at all.
		EXPECT_EQ(page.find("Coinbase charge") != std::string::npos, c.coinbase_lines);
	}
}

TEST_F(OrderPageTest, OutsideTextsAreEscaped)
{
	// A different first letter for each field ties every escaped text to its own line.
	order->payer_email = "P" + HOSTILE;
	order->currency = "C" + HOSTILE;
	order->coinbase_charge_code = "K" + HOSTILE;
	order->coinbase_status = "S" + HOSTILE;
	const std::string page = s.body("/order/12", buyer_key);
	for(const std::string& line : {"<div>payer email: P" + HOSTILE_ESCAPED + "</div>",
	                               "<div>payment amount: 964.67 C" + HOSTILE_ESCAPED + "</div>",
	                               "<div>Coinbase charge code: K" + HOSTILE_ESCAPED + "</div>",
	                               "<div>Coinbase charge status: S" + HOSTILE_ESCAPED + "</div>"})
		EXPECT_NE(page.find(line), std::string::npos) << line << "\n" << page;
	EXPECT_EQ(page.find("<script>alert"), std::string::npos);
}

// The note belongs on a confirmed order when no auction of its parcel names that order. Any
// auction of the parcel will do, not just the newest, which is what the older auction's row
// checks.
TEST_F(OrderPageTest, AConfirmedOrderThatBoughtNothingSaysSo)
{
	enum Setup
	{
		Unconfirmed,
		SoldToThisOrder,
		SoldToAnotherOrder,
		OlderAuctionSoldToIt,
		NoAuction,
		NoParcel
	};
	const struct
	{
		const char* name;
		Setup setup;
		bool confirmed;
		bool note;
	} cases[] = {
	    {"unconfirmed", Unconfirmed, false, false},
	    {"sold to this order", SoldToThisOrder, true, false},
	    {"sold to another order", SoldToAnotherOrder, true, true},
	    {"an older auction of the parcel sold to it", OlderAuctionSoldToIt, true, false},
	    {"no auction", NoAuction, true, true},
	    {"no parcel", NoParcel, true, true},
	};
	for(const auto& c : cases)
	{
		{
			// Each row starts without auctions or parcel 12, so nothing carries over from the row
			// before. The inner block releases the lock before the helpers and the page request
			// run.
			WorldStateLock lock(s.site.world_state->mutex);
			s.site.world_state->parcel_auctions.clear();
			s.site.world_state->getRootWorldState()->parcels.erase(12);
		}
		if(c.setup != NoParcel) s.site.addParcel(12, 5);
		if(c.setup == OlderAuctionSoldToIt) s.addAuction(1, 12)->order_id = 12;
		// Auction 2 names this order, order 40 or, for the remaining setups, ~0ull, which is not
		// 12 either. In the row with the older auction only auction 1 therefore links the parcel
		// to the order.
		if(c.setup != NoAuction && c.setup != NoParcel)
			s.addAuction(2, 12)->order_id = c.setup == SoldToThisOrder      ? 12
			                                : c.setup == SoldToAnotherOrder ? 40
			                                                                : ~0ull;
		order->confirmed = c.confirmed;
		const std::string page = s.body("/order/12", buyer_key);
		EXPECT_NE(page.find(std::string("<div>payment confirmed: ") + (c.confirmed ? "true" : "false")),
		          std::string::npos)
		    << c.name;
		// Checked in both directions: the note must appear where it is due and stay away where it
		// is not.
		EXPECT_EQ(page.find(NOT_TRANSFERRED) != std::string::npos, c.note) << c.name << "\n" << page;
	}
}
