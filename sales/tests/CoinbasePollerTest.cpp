/*
 * Runs the Coinbase poller against a fake HTTP server and an in-memory store, then checks the
 * orders, auctions, parcels, exchange rates, log lines and requests that result. A pass first asks
 * for the exchange rates and then for the status of each selected charge, and a failure in one
 * request must not stop the later ones. The tests call runPass() on their own thread, so its
 * effects can be read as soon as it returns. Only the last test launches the poller as a thread,
 * and there shared state is read under the store mutex.
 */
#include "sales/CoinbasePollerThread.h"

#include "foundation/ThreadSet.h"
#include "sales/Coinbase.h"
#include "sales/tests/CoinbaseTestServer.h"
#include "sales/tests/CoinbaseTestStore.h"
#include "server/tests/support/ConsoleCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace CoinbaseTest;

namespace
{

constexpr UserID BUYER = 5;
// The store's clock is set to this value, and order creation times are given as offsets from it,
// so ages are exact to the second.
constexpr uint64_t NOW = T0 + 3600;

// A fresh server, store and poller for one case. The default rates reply lets a pass get beyond
// the exchange rates without an error in tests that are about charges.
struct PollerFixture
{
	PollerFixture()
	{
		t.addUser(BUYER, "buyer");
		fake.setRatesReply({200, Server::ratesBody("0.0000251", "0.000412")});
	}

	// Parcel `id` with auction `id` for sale.
	void addParcelForSale(ParcelID id)
	{
		t.addParcel(id);
		// The auction takes the parcel's id, so auction(10) and parcel(10) in the tests belong
		// together.
		t.addAuction(id, id);
	}

	// These use at(), so an id that is not in the store throws instead of adding an empty entry to
	// the map.
	ParcelAuctionRef auction(uint32_t id) { return t.store->parcel_auctions.at(id); }
	ParcelRef parcel(ParcelID id) { return t.store->getRootWorldState()->parcels.at(id); }
	OrderRef order(uint64_t id) { return t.store->orders.at(id); }

	// The charge codes the fake was asked about, in order.
	std::vector<std::string> queriedCodes()
	{
		std::vector<std::string> codes;
		// Leaves out the exchange rates request, which each pass also makes. "/charges/" is 9
		// characters long, so "/charges/CODE1" gives "CODE1".
		for(const Request& r : fake.requests())
			if(r.target.starts_with("/charges/")) codes.push_back(r.target.substr(9));
		return codes;
	}

	// The order of the members matters: the store is given the server's address and the poller is
	// given the store. Members are destroyed in reverse, so the server outlives both.
	Server fake;
	TestStore t{&fake, NOW};
	RefCountedPtr<CoinbasePollerThread> poller = new CoinbasePollerThread(t.store);
};

} // namespace

TEST(CoinbasePollerTest, ChargeStatusesAppliedToOrders)
{
	struct Case
	{
		std::string name;
		std::vector<std::string> timeline;
		std::string stored_status;
		bool confirmed_before;
		std::string status_after;
		bool confirmed_after;
		bool sold; // the auction sold and the parcel the buyer's
		bool polled_next_pass;
	};
	// A final COMPLETED sells the parcel only if the order was not confirmed before; the
	// "completed confirmed" row therefore expects no sale. RESOLVED ends the polling without a
	// sale. An empty timeline counts as an empty status, which replaces a stored "PENDING" and
	// leaves the order to be polled again.
	const std::vector<Case> cases = {
	    {"pending", {"NEW", "PENDING"}, "", false, "PENDING", false, false, true},
	    {"completed unconfirmed", {"NEW", "PENDING", "COMPLETED"}, "PENDING", false, "COMPLETED", true, true, false},
	    {"completed confirmed", {"NEW", "COMPLETED"}, "NEW", true, "COMPLETED", true, false, false},
	    {"expired", {"NEW", "EXPIRED"}, "NEW", false, "EXPIRED", false, false, false},
	    {"resolved does not complete", {"NEW", "RESOLVED"}, "", false, "RESOLVED", false, false, false},
	    {"empty timeline, empty status", {}, "", false, "", false, false, true},
	    {"empty timeline after a status", {}, "PENDING", false, "", false, false, true},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		ConsoleCapture console;
		PollerFixture f;
		f.addParcelForSale(10);
		f.t.addOrder(1, BUYER, 10, "CODE1", NOW - 60, c.stored_status, c.confirmed_before);
		f.fake.setChargeStatusReply("CODE1", {200, Server::timelineBody(c.timeline)});
		// Setting up the order may have counted as a change, so the counter is cleared to see only
		// what the pass does.
		f.t.store->changed = 0;

		f.poller->runPass();

		const std::string& expected_status = c.status_after;
		EXPECT_EQ(f.order(1)->coinbase_status, expected_status);
		EXPECT_EQ(f.order(1)->confirmed, c.confirmed_after);
		EXPECT_EQ(f.auction(10)->auction_state,
		          c.sold ? ParcelAuction::AuctionState_Sold : ParcelAuction::AuctionState_ForSale);
		EXPECT_EQ(f.parcel(10)->owner_id, c.sold ? BUYER : 0u);
		if(c.sold)
		{
			EXPECT_EQ(f.auction(10)->order_id, 1u);
		}
		// The store must be marked for saving exactly when the status or the confirmation differs
		// from before. In the row with an empty timeline and an empty status neither differs, so
		// nothing may be marked.
		const bool changed = expected_status != c.stored_status || c.confirmed_after != c.confirmed_before;
		EXPECT_EQ(f.t.store->changed.load() != 0, changed);
		EXPECT_EQ(f.t.store->db_dirty_orders.count(f.order(1)) == 1, changed);
		EXPECT_TRUE(console.waitForLine("Querying Coinbase for charge CODE1...", 10));
		EXPECT_TRUE(
		    console.waitForLine("Current status from coinbase: " + (c.timeline.empty() ? "" : c.timeline.back()), 10));
		// The line feed is part of the search because the expected status can be empty: without
		// it, the text up to "to " would match an update to some other status.
		const bool logged_update = console.text().find("Updating coinbase_status for charge CODE1 to " +
		                                               expected_status + "\n") != std::string::npos;
		EXPECT_EQ(logged_update, expected_status != c.stored_status);

		// The second pass shows the selection at work: an order that reached a final status is not
		// asked about again, so the count of queries stays at 1.
		f.poller->runPass();
		EXPECT_EQ(f.queriedCodes().size(), c.polled_next_pass ? 2u : 1u);
	}
}

TEST(CoinbasePollerTest, SelectionByAgeCodeAndStatus)
{
	// Calls the selection directly, without any request, to pin down its limits on age, code and
	// status and the order of its result.
	PollerFixture f;
	f.addParcelForSale(10);
	// Ids out of creation order, to see the id order of the selection.
	f.t.addOrder(4, BUYER, 10, "AGE2592000", NOW - 2592000);
	// 2592000 seconds are 30 days. An order exactly that old is still selected, and one a second
	// older is not.
	f.t.addOrder(2, BUYER, 10, "AGE2592001", NOW - 2592001);
	f.t.addOrder(3, BUYER, 10, "", NOW - 10);        // a PayPal order
	f.t.addOrder(1, BUYER, 10, "FUTURE", NOW + 100); // a clock set back
	// Confirmation plays no part in the selection: a confirmed order whose status is not final is
	// still polled.
	f.t.addOrder(5, BUYER, 10, "CONFIRMEDPENDING", NOW - 10, "PENDING", true);
	// The statuses that end polling. They are matched by exact letter case, so "completed" below
	// does not count as final and is selected.
	const char* finals[] = {"COMPLETED", "EXPIRED", "RESOLVED", "CANCELLED", "REFUNDED"};
	uint64_t id = 6;
	for(const char* status : finals)
		f.t.addOrder(id++, BUYER, 10, std::string("FINAL") + status, NOW - 10, status);
	f.t.addOrder(id++, BUYER, 10, "LOWERCASE", NOW - 10, "completed");

	// The selection is called with the store mutex held.
	WorldStateLock lock(f.t.store->mutex);
	const auto selected = CoinbasePollerThread::selectChargesToPoll(*f.t.store, TimeStamp(NOW));
	// Sorted by order id, not by age. The five final statuses take ids 6 to 10 and "LOWERCASE"
	// takes 11, which is id - 1 after the last increment.
	std::vector<std::pair<uint64_t, std::string>> expected = {
	    {1, "FUTURE"}, {4, "AGE2592000"}, {5, "CONFIRMEDPENDING"}, {id - 1, "LOWERCASE"}};
	EXPECT_EQ(selected, expected);
}

TEST(CoinbasePollerTest, OneFailingChargeDoesNotStopThePass)
{
	struct Case
	{
		std::string name;
		Reply reply;
		std::string message;
	};
	// One failure comes from the HTTP status and one from the content of a good reply; the pass
	// must survive both.
	const std::vector<Case> cases = {
	    {"404", {404, "{}"}, "Coinbase::updateChargeInfo(): HTTP error code was not in 200 range: 404"},
	    {"malformed", {200, R"({"data":{}})"}, "Failed to find child name/value pair with name 'timeline'."},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		ConsoleCapture console;
		PollerFixture f;
		// Each order has its own parcel, so the sale for order 1 cannot affect the outcome of the
		// other two.
		for(ParcelID p = 10; p <= 12; ++p)
			f.addParcelForSale(p);
		f.t.addOrder(1, BUYER, 10, "AAA", NOW - 10);
		f.t.addOrder(2, BUYER, 11, "BBB", NOW - 10);
		f.t.addOrder(3, BUYER, 12, "CCC", NOW - 10);
		f.fake.setChargeStatusReply("AAA", {200, Server::timelineBody({"NEW", "COMPLETED"})});
		f.fake.setChargeStatusReply("BBB", c.reply);
		f.fake.setChargeStatusReply("CCC", {200, Server::timelineBody({"NEW", "PENDING"})});

		f.poller->runPass();

		// The failing charge sits in the middle: "CCC" in the list shows that the pass went on,
		// and "AAA" that earlier work was kept.
		EXPECT_EQ(f.queriedCodes(), (std::vector<std::string>{"AAA", "BBB", "CCC"}));
		EXPECT_TRUE(f.order(1)->confirmed);
		EXPECT_EQ(f.order(2)->coinbase_status, "");
		EXPECT_EQ(f.order(3)->coinbase_status, "PENDING");
		EXPECT_TRUE(
		    console.waitForLine("CoinbasePollerThread: quelm::Exception while querying Coinbase: " + c.message, 10));
	}
}

TEST(CoinbasePollerTest, UnsafeCodesAreNotQueried)
{
	// A charge code becomes part of the request path, so one with a slash, a space or a question
	// mark could change what is asked for. The code of 65 letters is one over the accepted length
	// of 64.
	for(const std::string& code :
	    {std::string("AB/../x"), std::string(65, 'A'), std::string("A B"), std::string("A?x=1")})
	{
		SCOPED_TRACE(code);
		ConsoleCapture console;
		PollerFixture f;
		f.addParcelForSale(10);
		f.t.addOrder(1, BUYER, 10, code, NOW - 10);
		f.t.addOrder(2, BUYER, 10, "GOOD", NOW - 10);
		f.fake.setChargeStatusReply("GOOD", {200, Server::timelineBody({"NEW"})});

		f.poller->runPass();

		// The bad code is refused before a request is made, so the server sees only the second
		// order's code, which also shows that the pass continued.
		EXPECT_EQ(f.queriedCodes(), std::vector<std::string>{"GOOD"});
		EXPECT_TRUE(console.waitForLine(
		    "CoinbasePollerThread: quelm::Exception while querying Coinbase: Invalid charge code from Coinbase.", 10));
	}
}

// Covers a sale that cannot be completed because the parcel is absent, and a status update for an
// order that is absent.
TEST(CoinbasePollerTest, MissingOrderAndParcel)
{
	ConsoleCapture console;
	PollerFixture f;
	f.addParcelForSale(10);
	f.t.addOrder(1, BUYER, 99, "NOPARCEL", NOW - 10); // parcel 99 does not exist
	f.fake.setChargeStatusReply("NOPARCEL", {200, Server::timelineBody({"NEW", "COMPLETED"})});
	f.fake.setChargeStatusReply("GONE", {200, Server::timelineBody({"NEW", "COMPLETED"})});

	f.poller->runPass();
	EXPECT_TRUE(console.waitForLine(
	    "CoinbasePollerThread: quelm::Exception while querying Coinbase: Couldn't find parcel", 10));
	// The status is stored before the purchase is attempted, so it remains when the purchase
	// throws. The order is then COMPLETED but unconfirmed.
	EXPECT_EQ(f.order(1)->coinbase_status, "COMPLETED");
	EXPECT_FALSE(f.order(1)->confirmed);
	EXPECT_EQ(f.t.store->changed.load(), 1u); // the status change is saved

	// No order has id 77. The call is made directly because the selection takes its ids from the
	// store and so would not produce this one.
	EXPECT_EQ(
	    NetTest::exceptionText(
	        [&]
	        { Coinbase::updateChargeInfo("GONE", 77, f.t.store.ptr(), Coinbase::endpointsFromSettings(*f.t.store)); }),
	    "Couldn't find order");

	f.poller->runPass();
	// "GONE" is listed because the request is made before the order is looked up. "NOPARCEL"
	// appears once: its stored status is final, so the second pass leaves it alone.
	EXPECT_EQ(f.queriedCodes(), (std::vector<std::string>{"NOPARCEL", "GONE"})); // not polled again
}

// An order is tied to a parcel, not to an auction. With two auctions for parcel 10, the purchase
// closes the one added last and leaves the first for sale.
TEST(CoinbasePollerTest, OlderOrderBuysTheParcelsNewerAuction)
{
	PollerFixture f;
	f.t.addParcel(10);
	f.t.addAuction(1, 10);
	f.t.addAuction(2, 10); // the parcel's current auction
	f.t.addOrder(1, BUYER, 10, "OLD", NOW - 10);
	f.fake.setChargeStatusReply("OLD", {200, Server::timelineBody({"COMPLETED"})});

	f.poller->runPass();

	EXPECT_EQ(f.auction(1)->auction_state, ParcelAuction::AuctionState_ForSale);
	EXPECT_EQ(f.auction(2)->auction_state, ParcelAuction::AuctionState_Sold);
	EXPECT_EQ(f.auction(2)->order_id, 1u);
	EXPECT_EQ(f.parcel(10)->owner_id, BUYER);
}

TEST(CoinbasePollerTest, ExchangeRates)
{
	struct Case
	{
		std::string name;
		Reply reply;
		double btc, eth;
		std::string log; // "" when nothing is logged
	};
	// A reply with an error status is passed over silently, while a good status with unreadable
	// content is logged. In the malformed row only the BTC text is bad, yet both old rates must
	// stay.
	const std::vector<Case> cases = {
	    {"stored", {200, Server::ratesBody("0.0000251", "0.000412")}, 0.0000251, 0.000412, ""},
	    {"kept on a 503", {503, Server::ratesBody("9", "9")}, 1, 2, ""},
	    {"kept on a 404", {404, "nothing"}, 1, 2, ""},
	    {"malformed",
	     {200, Server::ratesBody("0.00002x", "0.0004")},
	     1,
	     2,
	     "Failed to convert '0.00002x' to a double."},
	    {"no rates", {200, R"({"data":{}})"}, 1, 2, "Failed to find child name/value pair with name 'rates'."},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		ConsoleCapture console;
		PollerFixture f;
		// Starting values that differ from the rates in the replies, so that a kept rate can be
		// told from a stored one.
		f.t.store->BTC_per_EUR = 1;
		f.t.store->ETH_per_EUR = 2;
		f.fake.setRatesReply(c.reply);
		f.addParcelForSale(10);
		f.t.addOrder(1, BUYER, 10, "AAA", NOW - 10);
		f.fake.setChargeStatusReply("AAA", {200, Server::timelineBody({"PENDING"})});

		f.poller->runPass();

		EXPECT_EQ(f.t.store->BTC_per_EUR, c.btc);
		EXPECT_EQ(f.t.store->ETH_per_EUR, c.eth);
		EXPECT_EQ(f.order(1)->coinbase_status, "PENDING"); // the charges are polled all the same
		const std::string prefix = "CoinbasePollerThread: quelm::Exception while updating exchange rates: ";
		if(c.log.empty())
			EXPECT_EQ(console.text().find(prefix), std::string::npos);
		else
			EXPECT_TRUE(console.waitForLine(prefix + c.log, 10));
	}
}

TEST(CoinbasePollerTest, RequestsCarryTheKeyAndVersion)
{
	PollerFixture f;
	f.addParcelForSale(10);
	f.t.addOrder(1, BUYER, 10, "AAA", NOW - 10);
	f.fake.setChargeStatusReply("AAA", {200, Server::timelineBody({"PENDING"})});
	f.poller->runPass();

	const std::vector<Request> requests = f.fake.requests();
	// A fatal check, because the lines below index both entries.
	ASSERT_EQ(requests.size(), 2u);
	EXPECT_EQ(requests[0].target, "/v2/exchange-rates?currency=EUR");
	EXPECT_EQ(requests[1].target, "/charges/AAA");
	for(const Request& r : requests)
	{
		EXPECT_EQ(r.method, "GET");
		// The line breaks on both sides make this match a whole header line, not a part of a
		// longer name or value.
		EXPECT_NE(r.head.find("\r\nX-CC-Api-Key: cb-api-key-1\r\n"), std::string::npos) << r.head;
		EXPECT_NE(r.head.find("\r\nX-CC-Version: 2018-03-22\r\n"), std::string::npos) << r.head;
	}
}

TEST(CoinbasePollerTest, ReadOnlyModeMakesNoRequest)
{
	ConsoleCapture console;
	PollerFixture f;
	f.addParcelForSale(10);
	f.t.addOrder(1, BUYER, 10, "AAA", NOW - 10);
	f.t.store->read_only_mode = true;
	f.poller->runPass();
	EXPECT_TRUE(console.waitForLine("CoinbasePollerThread: skipping due to being in read-only mode.", 10));
	// No request at all, so the exchange rates are skipped along with the charges.
	EXPECT_TRUE(f.fake.requests().empty());
}

TEST(CoinbasePollerTest, MissingKeyIsLoggedForRatesAndCharges)
{
	ConsoleCapture console;
	PollerFixture f;
	f.addParcelForSale(10);
	f.t.addOrder(1, BUYER, 10, "AAA", NOW - 10);
	// Both steps need the key and each reports its absence separately, which shows that the failed
	// rates update did not keep the charges from being tried. The key is looked up before
	// connecting, so the server sees nothing.
	f.t.store->credentials.erase("coinbase_api_key");
	f.poller->runPass();
	EXPECT_TRUE(
	    console.waitForLine("CoinbasePollerThread: quelm::Exception while updating exchange rates: Couldn't find "
	                        "'coinbase_api_key' in credentials.",
	                        10));
	EXPECT_TRUE(console.waitForLine("CoinbasePollerThread: quelm::Exception while querying Coinbase: Couldn't find "
	                                "'coinbase_api_key' in credentials.",
	                                10));
	EXPECT_TRUE(f.fake.requests().empty());
}

// The thread, stopped as its thread set stops it: a kill message and kill().
TEST(CoinbasePollerTest, KillEndsTheThread)
{
	// The two places where the thread can be blocked when it is told to stop: its pause between
	// passes, and a network read that gets no answer.
	enum class When
	{
		DuringTheWait,
		DuringARequestNeverAnswered
	};
	for(const When when : {When::DuringTheWait, When::DuringARequestNeverAnswered})
	{
		SCOPED_TRACE(when == When::DuringTheWait ? "during the wait" : "during a request never answered");
		PollerFixture f;
		f.addParcelForSale(10);
		f.t.addOrder(1, BUYER, 10, "AAA", NOW - 10);
		f.fake.setChargeStatusReply("AAA", {200, Server::timelineBody({"PENDING"})});
		// The rates request comes first in a pass, so it is the one held, and the charge is not
		// asked for.
		if(when == When::DuringARequestNeverAnswered) f.fake.holdRequests();

		{
			ThreadSet threads;
			threads.addAndLaunch(f.poller);
			if(when == When::DuringTheWait)
			{
				// The pass is over once the order holds the status; then only the wait is left.
				ASSERT_EQ(f.fake.waitForRequests(2).size(), 2u);
				// Two requests received do not yet mean that the second reply was processed, so
				// the order is watched until its status arrives. The deadline turns a hang into a
				// failure.
				const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
				for(;;)
				{
					{
						// Held only for the comparison. The poller needs the same mutex to store
						// the status, so keeping it through the loop would block the change being
						// waited for.
						WorldStateLock lock(f.t.store->mutex);
						if(f.order(1)->coinbase_status == "PENDING") break;
					}
					ASSERT_LT(std::chrono::steady_clock::now(), deadline);
					std::this_thread::yield();
				}
			}
			else
				ASSERT_EQ(f.fake.waitForRequests(1).size(), 1u);

			const auto start = std::chrono::steady_clock::now();
			threads.stopAllAndWait();
			// Stopping must interrupt the wait or the read; a thread that sat out either one would
			// exceed the two seconds.
			EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
		}
		// No further pass, and nothing asked after the held request.
		EXPECT_EQ(f.fake.requests().size(), when == When::DuringTheWait ? 2u : 1u);
	}
}
