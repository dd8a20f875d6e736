/*
 * Checks the two halves of a parcel sale: reserving an auction, which adds a lock and an
 * unconfirmed order, and completing a purchase, which marks the auction sold and hands the parcel
 * to the order's user. The fixture's helpers run both under the store's mutex, on a test clock
 * that starts at T0 + 3600. Effects are read from the store's maps, its dirty sets and the
 * console. A refused lock still yields an order, whereas a refused completion leaves parcel and
 * auction as they were.
 */
#include "sales/ParcelPurchase.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "sales/tests/SalesTestStore.h"
#include "server/tests/support/ConsoleCapture.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace SalesTest;

namespace
{

constexpr UserID SELLER = 0;
constexpr UserID BUYER = 5;
constexpr UserID OTHER_BUYER = 6;
constexpr ParcelID PARCEL = 10;
constexpr uint32_t AUCTION = 3;
// The order_id of an auction that has not been sold.
constexpr uint64_t NO_ORDER = std::numeric_limits<uint64_t>::max();

// Members are public because the lambdas of one test reach them through a plain reference to this
// class, which protected access would not allow.
class ParcelPurchaseTest : public ::testing::Test
{
public:
	// The clock is set before the store is filled. A reservation made at this moment is priced at
	// 964.67, the figure used throughout the tests.
	ParcelPurchaseTest() : clock(T0 + 3600)
	{
		store = new WorldStateStore();
		addUser(*store, SELLER, "seller");
		buyer = addUser(*store, BUYER, "buyer");
		other_buyer = addUser(*store, OTHER_BUYER, "other");
		parcel = addParcel(*store, PARCEL, SELLER);
		auction = addAuction(*store, AUCTION, parcel);
	}

	// The lock is released on return, so the tests read the store afterwards without holding the
	// mutex.
	OrderRef reserve(const UserRef& user, PaymentProvider provider)
	{
		WorldStateLock lock(store->mutex);
		return reserveAuctionAndCreateOrder(*store, "127.0.0.9", *user, *auction, provider);
	}

	// Builds an order without a reservation, so completion tests can choose its id and need no
	// auction lock. An order already stored under that id is replaced.
	OrderRef orderFor(UserID user, uint64_t id)
	{
		OrderRef order = new Order();
		order->id = id;
		order->user_id = user;
		order->parcel_id = PARCEL;
		order->gross_payment = 964.67;
		order->currency = "EUR";
		store->orders[id] = order;
		return order;
	}

	bool complete(const Order& order)
	{
		WorldStateLock lock(store->mutex);
		return completeParcelPurchase(*store, order);
	}

	TestClock clock;
	RefCountedPtr<WorldStateStore> store;
	UserRef buyer, other_buyer;
	ParcelRef parcel;
	ParcelAuctionRef auction;
};

TEST_F(ParcelPurchaseTest, ReservationLocksTheAuctionAndCreatesAnUnconfirmedOrderAtTheCurrentPrice)
{
	ConsoleCapture console;
	// Drops whatever the setup marked, so the count checked later can only come from the
	// reservation.
	store->db_dirty_parcel_auctions.clear();
	// Asking for an id uses it up, so the reservation's order receives the one after it.
	const uint64_t expected_id = store->getNextOrderID() + 1;
	const OrderRef order = reserve(buyer, PaymentProvider::PayPal);

	EXPECT_EQ(order->id, expected_id);
	EXPECT_EQ(order->user_id, BUYER);
	EXPECT_EQ(order->parcel_id, PARCEL);
	EXPECT_EQ(order->created_time.time, T0 + 3600);
	// Compared exactly, not within a tolerance: the computed price must be the very double that
	// the literal 964.67 gives.
	EXPECT_EQ(order->gross_payment, 964.67);
	EXPECT_EQ(order->currency, "EUR");
	EXPECT_FALSE(order->confirmed);
	EXPECT_EQ(order->payer_email, "");
	EXPECT_EQ(order->paypal_data, "");
	EXPECT_EQ(store->orders.at(order->id), order);
	EXPECT_EQ(store->db_dirty_orders.count(order), 1u);
	EXPECT_EQ(store->db_dirty_parcel_auctions.count(auction), 1u);

	ASSERT_EQ(auction->auction_locks.size(), 1u);
	EXPECT_EQ(auction->auction_locks[0].locking_user_id, BUYER);
	EXPECT_EQ(auction->lock_duration, 300);
	EXPECT_TRUE(auction->isLocked());
	EXPECT_TRUE(
	    console.waitForLine("Locking auction 3 for PayPal bid. User id: 5 ('buyer'), client IP: 127.0.0.9", 10.0));
}

TEST_F(ParcelPurchaseTest, RefusedLocksStillCreateOrders)
{
	struct Case
	{
		const char* what;
		PaymentProvider provider;
		int earlier_locks_by_buyer;
		int earlier_locks_by_others;
		const char* line;
	};
	// The first case meets a limit per buyer: two earlier locks of user 5 make this the third. The
	// second meets a limit per auction: ten locks of users 100 to 109 block user 5, who has none,
	// yet the message is the same.
	const Case cases[] = {
	    {"third PayPal checkout of one buyer", PaymentProvider::PayPal, 2, 0,
	     "Did not lock auction 3 for PayPal bid. User id: 5 ('buyer')  (too many auction locks for user already), "
	     "client IP: 127.0.0.9"},
	    {"eleventh lock of an auction", PaymentProvider::Coinbase, 0, 10,
	     "Did not lock auction 3 for Coinbase bid. User id: 5 ('buyer')  (too many auction locks for user already), "
	     "client IP: 127.0.0.9"},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		// Both cases work on the fixture's one auction, so locks left by the first would count in
		// the second.
		auction->auction_locks.clear();
		// These locks date from T0, an hour before the clock's reading, so old locks count towards
		// the limit too.
		for(int i = 0; i < c.earlier_locks_by_buyer; ++i)
			auction->auction_locks.push_back(AuctionLock(TimeStamp(T0), 0, BUYER));
		for(int i = 0; i < c.earlier_locks_by_others; ++i)
			auction->auction_locks.push_back(AuctionLock(TimeStamp(T0), 0, 100 + i));
		const size_t locks_before = auction->auction_locks.size();
		const size_t orders_before = store->orders.size();
		store->db_dirty_parcel_auctions.clear();

		ConsoleCapture console;
		const OrderRef order = reserve(buyer, c.provider);
		EXPECT_TRUE(console.waitForLine(c.line, 10.0));
		EXPECT_EQ(auction->auction_locks.size(), locks_before);
		EXPECT_EQ(store->orders.size(), orders_before + 1);
		EXPECT_FALSE(order->confirmed);
		// The auction is marked dirty even though no lock was added.
		EXPECT_EQ(store->db_dirty_parcel_auctions.count(auction), 1u);
	}
}

TEST_F(ParcelPurchaseTest, CoinbaseLockLastsEightMinutes)
{
	ConsoleCapture console;
	reserve(buyer, PaymentProvider::Coinbase);
	// 480 seconds, against 300 for PayPal.
	EXPECT_EQ(auction->lock_duration, 480);
	EXPECT_TRUE(
	    console.waitForLine("Locking auction 3 for Coinbase bid. User id: 5 ('buyer'), client IP: 127.0.0.9", 10.0));
}

TEST_F(ParcelPurchaseTest, CompletionSellsTheCurrentAuctionAndHandsOverTheParcel)
{
	const OrderRef order = orderFor(BUYER, 42);
	// Moves the clock 100 seconds on, so sold_time can be told apart from the fixture's starting
	// time.
	clock.now = T0 + 3700;
	EXPECT_TRUE(complete(*order));

	EXPECT_EQ(auction->auction_state, ParcelAuction::AuctionState_Sold);
	EXPECT_EQ(auction->sold_time.time, T0 + 3700);
	EXPECT_EQ(auction->sold_price, 964.67);
	EXPECT_EQ(auction->order_id, 42u);
	EXPECT_EQ(parcel->owner_id, BUYER);
	// Both lists must end up holding the buyer alone, so no other user keeps rights through them.
	EXPECT_EQ(parcel->admin_ids, std::vector<UserID>{BUYER});
	EXPECT_EQ(parcel->writer_ids, std::vector<UserID>{BUYER});
	EXPECT_EQ(parcel->owner_name, "buyer");
	EXPECT_EQ(store->db_dirty_parcel_auctions.count(auction), 1u);
	EXPECT_EQ(store->getRootWorldState()->db_dirty_parcels.count(parcel), 1u);
	// The order itself is the caller's.
	EXPECT_FALSE(order->confirmed);
}

TEST_F(ParcelPurchaseTest, CompletionWithoutAnAuctionForSaleLeavesParcelAndAuction)
{
	struct Case
	{
		const char* what;
		void (*arrange)(ParcelPurchaseTest& t);
		// The value complete must return. It is also true when the auction was already sold to
		// this same order, so repeating a completion counts as success.
		bool transferred;
		const char* line; // empty: none expected
	};
	const Case cases[] = {
	    {"no auction", [](ParcelPurchaseTest& t) { t.parcel->parcel_auction_ids.clear(); }, false,
	     "Payment for order 42 received, but parcel 10 was not transferred: the parcel has no auction"},
	    {"auction not in the store", [](ParcelPurchaseTest& t) { t.store->parcel_auctions.clear(); }, false,
	     "Payment for order 42 received, but parcel 10 was not transferred: its auction 3 does not exist"},
	    {"sold to another order",
	     [](ParcelPurchaseTest& t)
	     {
		     t.auction->auction_state = ParcelAuction::AuctionState_Sold;
		     t.auction->order_id = 41;
	     },
	     false, "Payment for order 42 received, but parcel 10 was not transferred: its auction 3 was already sold"},
	    {"sold to this order",
	     [](ParcelPurchaseTest& t)
	     {
		     t.auction->auction_state = ParcelAuction::AuctionState_Sold;
		     t.auction->order_id = 42;
	     },
	     true, ""},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		// The arrange step damages the store, so each case gets a new one. The parcel and auction
		// members are set again because arrange and the checks go through them.
		store = new WorldStateStore();
		addUser(*store, SELLER, "seller");
		addUser(*store, BUYER, "buyer");
		parcel = addParcel(*store, PARCEL, SELLER);
		auction = addAuction(*store, AUCTION, parcel);
		c.arrange(*this);
		// Read after arrange, so the comparison below is with the prepared state and not with a
		// fresh auction.
		const uint32_t state_before = auction->auction_state;
		const uint64_t order_before = auction->order_id;

		const OrderRef order = orderFor(BUYER, 42);
		ConsoleCapture console;
		EXPECT_EQ(complete(*order), c.transferred);
		if(*c.line)
		{
			EXPECT_TRUE(console.waitForLine(c.line, 10.0));
		}
		else
		{
			// A marker line: once it has arrived, an earlier refusal would be in the text too, so
			// its absence means something.
			printLineToConsole("end of case");
			EXPECT_TRUE(console.waitForLine("end of case", 10.0));
			EXPECT_EQ(console.text().find("was not transferred"), std::string::npos);
		}
		// Holds for "sold to this order" as well. There the auction was marked by hand and the
		// parcel left with the seller, which shows that a repeat returns true without handing the
		// parcel over again.
		EXPECT_EQ(parcel->owner_id, SELLER);
		EXPECT_EQ(auction->auction_state, state_before);
		EXPECT_EQ(auction->order_id, order_before);
		EXPECT_TRUE(store->getRootWorldState()->db_dirty_parcels.empty());
	}
}

TEST_F(ParcelPurchaseTest, CompletionOfAMissingParcelThrowsAndChangesNothing)
{
	const OrderRef order = orderFor(BUYER, 42);
	order->parcel_id = 999;
	try
	{
		complete(*order);
		FAIL() << "no exception";
	}
	catch(const quelm::Exception& e)
	{
		EXPECT_EQ(std::string(e.what()), "Couldn't find parcel");
	}
	// The lookup failed for parcel 999, and the auction of parcel 10 must not be touched by it.
	EXPECT_EQ(auction->auction_state, ParcelAuction::AuctionState_ForSale);
	EXPECT_EQ(auction->order_id, NO_ORDER);
}

TEST_F(ParcelPurchaseTest, OnlyTheFirstOfTwoOrdersGetsTheParcel)
{
	const OrderRef first = orderFor(BUYER, 42);
	const OrderRef second = orderFor(OTHER_BUYER, 43);
	EXPECT_TRUE(complete(*first));
	// The later buyer gets false rather than an exception, and the sale to order 42 stands.
	EXPECT_FALSE(complete(*second));
	EXPECT_TRUE(complete(*first)); // again: still this order's
	EXPECT_EQ(parcel->owner_id, BUYER);
	EXPECT_EQ(auction->order_id, 42u);
}

} // namespace
