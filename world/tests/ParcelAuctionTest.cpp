/*
 * Covers the falling price of a parcel auction, the payment locks that pause it, and the stored
 * forms of auctions and orders. Price tests mostly pass explicit times to computeAuctionPrice,
 * while the locking methods read the clock that ClockedTest replaces, so a test sets now before
 * taking a lock. The stored-form tests build records field by field, because the fields present
 * depend on the version, and then compare what the readers return, what the writers give back and
 * which message a bad record yields.
 */
#include "world/ParcelAuction.h"
#include "foundation/BufferOutStream.h"
#include "foundation/BufferViewInStream.h"
#include "foundation/StringUtils.h"
#include "world/Order.h"
#include "world/TimeAndRandomSource.h"
#include "world/tests/WorldRecordTestBytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace
{

constexpr uint64_t START = 1600000000;
constexpr uint64_t TEN_DAYS = 10 * 24 * 3600;

// The shared example: 1000 falling to 10 over 864000 seconds. Expected figures in the tests that
// use it rest on these four values.
ParcelAuction tenDayAuction()
{
	ParcelAuction a;
	a.auction_start_time = TimeStamp(START);
	a.auction_end_time = TimeStamp(START + TEN_DAYS);
	a.auction_start_price = 1000;
	a.auction_end_price = 10;
	return a;
}

// Prices are whole cents times 0.01: compare in cents.
int64_t cents(double euros)
{
	// Rounds instead of truncating: 0.29 * 100, for example, lands slightly below 29 in binary and
	// would be cut to 28.
	return (int64_t)std::llround(euros * 100);
}

class ClockedTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Reads now through this at each call, so changing now moves the clock in mid-test.
		// TearDown removes the function before the fixture goes away.
		TimeAndRandomSource::setClockForTesting([this]() { return TimeStamp(now); });
	}
	void TearDown() override { TimeAndRandomSource::setClockForTesting(nullptr); }

	uint64_t now = START;
};

class ParcelAuctionTest : public ClockedTest
{
};

std::string written(const ParcelAuction& a)
{
	BufferOutStream out;
	writeParcelAuctionToStream(a, out);
	return std::string((const char*)out.buf.data(), out.buf.size());
}

ParcelAuction readAuction(std::string_view bytes)
{
	ParcelAuction a;
	BufferViewInStream s(bytes);
	readParcelAuctionFromStream(s, a);
	// Unread bytes mean the reader took the wrong layout for the version, so leftovers fail the
	// test even if the fields look right.
	EXPECT_TRUE(s.endOfStream());
	return a;
}

// Fields 1 to 8 of the stored form.
TestBytes auctionHead(uint32_t version, uint32_t state = 0)
{
	// These fields are common to the versions tested, so each caller appends only what its version
	// adds. The id 17 and parcel id 4242 differ so that swapped fields show.
	TestBytes f;
	f.u32(version).u32(17).u32(4242).u32(state).timeStamp(START).timeStamp(START + TEN_DAYS).f64(1000).f64(10);
	return f;
}

} // namespace

TEST_F(ParcelAuctionTest, PriceTableWithoutLocks)
{
	// The price falls along an exponential curve scaled to meet both end prices. Half way, e^-1.25
	// - e^-2.5 is about 0.2044; times 990 and 1.0894 that is 220.47, and adding the end price of
	// 10 gives 230.47.
	const ParcelAuction a = tenDayAuction();
	struct Case
	{
		uint64_t elapsed;
		int64_t expected_cents;
	};
	// Figures computed from the price formula outside the code.
	for(const Case& c : {Case{0, 100000}, Case{TEN_DAYS / 2, 23047}, Case{TEN_DAYS, 1000}, Case{3600, 98882},
	                     Case{6720, 97923}, Case{7200, 97776}})
	{
		SCOPED_TRACE(c.elapsed);
		EXPECT_EQ(cents(a.computeAuctionPrice(TimeStamp(START + c.elapsed))), c.expected_cents);
	}
	now = START + TEN_DAYS / 2;
	EXPECT_EQ(cents(a.computeCurrentAuctionPrice()), 23047);
}

TEST_F(ParcelAuctionTest, LockPausesThePrice)
{
	ParcelAuction a = tenDayAuction();
	now = START + 3600;
	ASSERT_TRUE(a.lockForCoinbaseBid(5));
	EXPECT_EQ(a.last_locked_time.time, START + 3600);
	EXPECT_EQ(a.lock_duration, 480);

	const ParcelAuction unlocked = tenDayAuction();
	// While the lock runs, the price stays at its 1-hour value.
	for(uint64_t into_lock : {0u, 1u, 200u, 480u})
		EXPECT_EQ(cents(a.computeAuctionPrice(TimeStamp(START + 3600 + into_lock))), 98882) << into_lock;
	// At 2 hours the price is the unlocked price at 1 hour 52 minutes.
	EXPECT_EQ(cents(a.computeAuctionPrice(TimeStamp(START + 7200))),
	          cents(unlocked.computeAuctionPrice(TimeStamp(START + 6720))));
	// 7200 - 480 = 6720 seconds of price movement, hence the figure listed for 6720 in the table
	// without locks.
	EXPECT_EQ(cents(a.computeAuctionPrice(TimeStamp(START + 7200))), 97923);
	// The end price is reached 480 s after the end; the start is unchanged.
	EXPECT_EQ(cents(a.computeAuctionPrice(TimeStamp(START + TEN_DAYS + 480))), 1000);
	EXPECT_EQ(cents(a.computeAuctionPrice(TimeStamp(START))), 100000);
	// Before the lock, the lock is not counted.
	EXPECT_EQ(cents(a.computeAuctionPrice(TimeStamp(START + 3599))),
	          cents(unlocked.computeAuctionPrice(TimeStamp(START + 3599))));
}

// Prices must be the exact doubles of their decimal text: the shortest text is what pages show and
// what PayPal is asked to take, and the paid amount it reports back is compared with ==.
TEST_F(ParcelAuctionTest, PricesAreExactToTheCent)
{
	constexpr uint64_t T0 = 1700000000;
	ParcelAuction a;
	a.auction_start_time = TimeStamp(T0);
	a.auction_end_time = TimeStamp(T0 + 259140);
	a.auction_start_price = 1000;
	a.auction_end_price = 50;
	// Twice the price of a throughout, but fractions of a cent are dropped after scaling: at 86400
	// seconds a gives 414.74 and this one 829.49, not 829.48.
	ParcelAuction dearer = a;
	dearer.auction_start_price = 2000;
	dearer.auction_end_price = 100;
	ParcelAuction locked = a;
	// The 300-second lock shifts the curve: 3900 seconds here must give the same 964.67 as 3600
	// without it.
	locked.auction_locks.push_back(AuctionLock(TimeStamp(T0 + 3600), 300, 5));

	struct Case
	{
		const ParcelAuction* auction;
		uint64_t elapsed;
		double expected; // int(cents) / 100.0 in Python's floats
		const char* text;
	};
	const Case cases[] = {
	    {&a, 0, 1000.00, "1000"},           {&a, 1, 999.99, "999.99"},          {&a, 3600, 964.67, "964.67"},
	    {&a, 86400, 414.74, "414.74"},      {&a, 129570, 261.56, "261.56"},     {&a, 259000, 50.11, "50.11"},
	    {&a, 259140, 50.00, "50"},          {&dearer, 86400, 829.49, "829.49"}, {&locked, 3900, 964.67, "964.67"},
	    {&locked, 86400, 416.05, "416.05"},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.elapsed);
		const double price = c.auction->computeAuctionPrice(TimeStamp(T0 + c.elapsed));
		// Compared as doubles and not through cents(), so a result that is off by one bit in the
		// last place fails.
		EXPECT_EQ(price, c.expected);
		EXPECT_EQ(StringUtils::formatDoubleShortest(price), c.text);
		EXPECT_EQ(StringUtils::textToDouble(c.text), price);
	}
}

// Two buyers may hold locks at once: time under both is paused once, and the price never rises.
TEST_F(ParcelAuctionTest, OverlappingLocksPauseThePriceOnce)
{
	constexpr uint64_t T0 = 1700000000;
	ParcelAuction base;
	base.auction_start_time = TimeStamp(T0);
	base.auction_end_time = TimeStamp(T0 + 259140);
	base.auction_start_price = 1000;
	base.auction_end_price = 50;

	struct Case
	{
		const char* what;
		std::vector<AuctionLock> locks;
		std::vector<AuctionLock> same_as; // disjoint locks pausing the same time
	};
	// In the last case the locks cover 3600 to 3900 and 3700 to 4000; together they span 400
	// seconds, not the 600 of the two durations added.
	const Case cases[] = {
	    {"same start",
	     {{TimeStamp(T0 + 3600), 300, 5}, {TimeStamp(T0 + 3600), 300, 6}},
	     {{TimeStamp(T0 + 3600), 300, 5}}},
	    {"second inside the first",
	     {{TimeStamp(T0 + 3600), 480, 5}, {TimeStamp(T0 + 3700), 300, 6}},
	     {{TimeStamp(T0 + 3600), 480, 5}}},
	    {"second outlasts the first",
	     {{TimeStamp(T0 + 3600), 300, 5}, {TimeStamp(T0 + 3700), 300, 6}},
	     {{TimeStamp(T0 + 3600), 400, 5}}},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		ParcelAuction a = base, b = base;
		a.auction_locks = c.locks;
		b.auction_locks = c.same_as;
		double previous = 1e9;
		for(uint64_t elapsed : {3599u, 3600u, 3650u, 3700u, 3800u, 3950u, 4100u, 86400u, 259140u})
		{
			SCOPED_TRACE(elapsed);
			const double price = a.computeAuctionPrice(TimeStamp(T0 + elapsed));
			EXPECT_EQ(price, b.computeAuctionPrice(TimeStamp(T0 + elapsed)));
			EXPECT_LE(price, previous);
			previous = price;
		}
		// At 3700 the first lock is still running in all three cases, so the price is the one at
		// 3600.
		EXPECT_EQ(a.computeAuctionPrice(TimeStamp(T0 + 3700)), 964.67);
	}
}

TEST_F(ParcelAuctionTest, ZeroLengthAuctionPriceIsDefined)
{
	ParcelAuction a = tenDayAuction();
	a.auction_end_time = a.auction_start_time;
	// 0/0 at the start: NaN converts to 0 cents instead of undefined behaviour.
	EXPECT_EQ(a.computeAuctionPrice(TimeStamp(START)), 0.0);
	// Any later time lies past the end, where the formula extrapolates (callers check
	// isInAuctionAtTime first): exp(-inf) = 0 gives (0 - e^-2.5) x 990 x 108.94... + 1000 cents.
	EXPECT_FALSE(a.isInAuctionAtTime(TimeStamp(START + 10)));
	EXPECT_EQ(cents(a.computeAuctionPrice(TimeStamp(START + 10))), -7853);
}

TEST(ParcelAuctionPriceTest, HugePricesClampToInt32Cents)
{
	ParcelAuction a = tenDayAuction();
	// Equal start and end prices cancel the falling part, leaving 1e302 cents, far outside int32;
	// it is clamped and comes back as 21474836.47.
	a.auction_start_price = 1e300;
	a.auction_end_price = 1e300;
	EXPECT_EQ(cents(a.computeAuctionPrice(TimeStamp(START))), (int64_t)std::numeric_limits<int32_t>::max());
	a.auction_start_price = -1e300;
	a.auction_end_price = -1e300;
	EXPECT_EQ(cents(a.computeAuctionPrice(TimeStamp(START))), (int64_t)std::numeric_limits<int32_t>::min());

	// The conversion cuts towards zero and clamps at the ends: -1.9 gives -1, 2147483647.9 the
	// maximum, and NaN gives 0.
	EXPECT_EQ(clampedDoubleToInt32(std::nan("")), 0);
	EXPECT_EQ(clampedDoubleToInt32(2147483647.9), 2147483647);
	EXPECT_EQ(clampedDoubleToInt32(-2147483648.9), -2147483647 - 1);
	EXPECT_EQ(clampedDoubleToInt32(-1.9), -1);
	EXPECT_EQ(clampedDoubleToInt32(std::numeric_limits<double>::infinity()), 2147483647);
}

TEST_F(ParcelAuctionTest, LockLimits)
{
	ParcelAuction a = tenDayAuction();
	// A user's third lock is refused even after the first two have expired.
	ASSERT_TRUE(a.lockForCoinbaseBid(1));
	// 10000 seconds is well past either lock duration, so the refusals below come from the count
	// and not from a lock still running.
	now += 10000;
	ASSERT_TRUE(a.lockForPayPalBid(1));
	EXPECT_EQ(a.lock_duration, 300);
	now += 10000;
	EXPECT_FALSE(a.lockForCoinbaseBid(1));
	EXPECT_FALSE(a.lockForPayPalBid(1));
	// A refused lock changes nothing: no entry is added and last_locked_time stays at the second
	// lock.
	EXPECT_EQ(a.auction_locks.size(), 2u);
	EXPECT_EQ(a.last_locked_time.time, START + 10000);

	// Eight more users fill the auction to ten locks; the eleventh is refused.
	for(UserID user = 2; user <= 9; ++user)
	{
		now += 1000;
		EXPECT_TRUE(a.lockForPayPalBid(user)) << user;
	}
	EXPECT_EQ(a.auction_locks.size(), 10u);
	now += 1000;
	// User 10 has no lock yet, so this refusal comes from the limit of ten for the whole auction.
	EXPECT_FALSE(a.lockForCoinbaseBid(10));
	EXPECT_EQ(a.auction_locks.size(), 10u);
	EXPECT_EQ(a.auction_locks[9].locking_user_id, 9u);
	EXPECT_EQ(a.auction_locks[9].lock_duration, 300);
}

TEST_F(ParcelAuctionTest, IsLockedUpToExactlyTheDuration)
{
	ParcelAuction a = tenDayAuction();
	EXPECT_FALSE(a.isLocked()); // never locked
	now = START + 100;
	ASSERT_TRUE(a.lockForCoinbaseBid(3));
	EXPECT_EQ(a.getLockExpiryTime().time, START + 100 + 480);

	struct Case
	{
		uint64_t after;
		bool locked;
	};
	// Both ends count as locked: with 480 seconds, second 480 is still locked and 481 is free.
	for(const Case& c : {Case{0, true}, Case{479, true}, Case{480, true}, Case{481, false}})
	{
		now = START + 100 + c.after;
		EXPECT_EQ(a.isLocked(), c.locked) << c.after;
	}
}

TEST(ParcelAuctionStateTest, AuctionTimesAndEndOrSoldTime)
{
	ParcelAuction a = tenDayAuction();
	EXPECT_FALSE(a.isInAuctionAtTime(TimeStamp(START - 1)));
	EXPECT_TRUE(a.isInAuctionAtTime(TimeStamp(START)));
	EXPECT_TRUE(a.isInAuctionAtTime(TimeStamp(START + TEN_DAYS)));
	EXPECT_FALSE(a.isInAuctionAtTime(TimeStamp(START + TEN_DAYS + 1)));
	EXPECT_EQ(a.getEndOrSoldTime().time, START + TEN_DAYS);

	// Once sold, the auction is over even though START + 10 lies inside its period, and the sale
	// time replaces the end time.
	a.auction_state = ParcelAuction::AuctionState_Sold;
	a.sold_time = TimeStamp(START + 5);
	EXPECT_FALSE(a.isInAuctionAtTime(TimeStamp(START + 10)));
	EXPECT_EQ(a.getEndOrSoldTime().time, START + 5);
}

TEST(ParcelAuctionStoredFormTest, OldVersionsRead)
{
	// Versions 0 and 1 end after the prices; the lists keep what they held.
	for(uint32_t version : {0u, 1u})
	{
		ParcelAuction a;
		// Preset so that a reader that cleared or overwrote the list for these versions would
		// show.
		a.screenshot_ids = {5};
		const TestBytes f = auctionHead(version);
		BufferViewInStream s(f.view());
		readParcelAuctionFromStream(s, a);
		EXPECT_TRUE(s.endOfStream());
		EXPECT_EQ(a.id, 17u);
		EXPECT_EQ(a.parcel_id, 4242u);
		EXPECT_EQ(a.auction_end_time.time, START + TEN_DAYS);
		EXPECT_EQ(a.auction_end_price, 10.0);
		EXPECT_EQ(a.screenshot_ids, std::vector<uint64_t>{5});
		EXPECT_EQ(a.order_id, ~uint64_t(0));
	}

	// Version 2: exactly one screenshot id.
	TestBytes v2 = auctionHead(2);
	v2.u64(99);
	EXPECT_EQ(readAuction(v2.view()).screenshot_ids, std::vector<uint64_t>{99});

	// Version 3: a count and the ids, no sale fields, no locks.
	TestBytes v3 = auctionHead(3, 1);
	v3.u64(2).u64(7).u64(8);
	const ParcelAuction a3 = readAuction(v3.view());
	EXPECT_EQ(a3.auction_state, 1u);
	EXPECT_EQ(a3.screenshot_ids, (std::vector<uint64_t>{7, 8}));
	EXPECT_TRUE(a3.auction_locks.empty());
	EXPECT_EQ(a3.sold_price, 0.0);

	// Version 4: sale fields; version 5: the latest lock.
	TestBytes v4 = auctionHead(4, 1);
	// Sold price, sold time and order id come before the screenshot count, which is 0 here.
	v4.f64(555.5).timeStamp(START + 77).u64(31).u64(0);
	const ParcelAuction a4 = readAuction(v4.view());
	EXPECT_EQ(a4.sold_price, 555.5);
	EXPECT_EQ(a4.sold_time.time, START + 77);
	EXPECT_EQ(a4.order_id, 31u);
	EXPECT_EQ(a4.last_locked_time.time, 0u);

	TestBytes v5 = auctionHead(5);
	// After the sale fields come the lock's start and its duration as 64 bits, then the screenshot
	// count. The lock values fill last_locked_time and lock_duration only, so auction_locks stays
	// empty.
	v5.f64(0).timeStamp(0).u64(~uint64_t(0)).timeStamp(START + 60).u64(480).u64(0);
	const ParcelAuction a5 = readAuction(v5.view());
	EXPECT_EQ(a5.last_locked_time.time, START + 60);
	EXPECT_EQ(a5.lock_duration, 480);
	EXPECT_TRUE(a5.auction_locks.empty());
}

TEST(ParcelAuctionStoredFormTest, Version6FixtureReadsAndRoundTrips)
{
	TestBytes f = auctionHead(6);
	f.f64(0).timeStamp(0).u64(~uint64_t(0)).timeStamp(START + 60).u64(300).u64(1).u64(1234);
	// The lock count, followed by locks that each carry their own version word.
	f.u32(2);
	f.u32(1).timeStamp(START + 10).u64(480).u32(5);
	f.u32(0).timeStamp(START + 60).u64(300).u32(6); // lock version 0: same layout
	const ParcelAuction a = readAuction(f.view());
	ASSERT_EQ(a.auction_locks.size(), 2u);
	EXPECT_EQ(a.auction_locks[0].lock_start_time.time, START + 10);
	EXPECT_EQ(a.auction_locks[0].lock_duration, 480);
	EXPECT_EQ(a.auction_locks[0].locking_user_id, 5u);
	EXPECT_EQ(a.auction_locks[1].locking_user_id, 6u);

	// The writer writes lock version 1 everywhere.
	std::string expected(f.view());
	// A stored lock takes 28 bytes: version, a 12-byte timestamp, a 64-bit duration and the user
	// id. Counting back from the end finds the second lock's version.
	const size_t second_lock_version_at = expected.size() - (4 + 12 + 8 + 4);
	// Setting the low byte turns the little-endian 0 into 1, the one difference between what was
	// read and what is written.
	expected[second_lock_version_at] = 1;
	EXPECT_EQ(written(a), expected);
}

TEST(ParcelAuctionStoredFormTest, ReaderErrors)
{
	struct Case
	{
		// Views into the TestBytes objects below, which must outlive the loop.
		std::string_view bytes;
		std::string message;
	};
	TestBytes v7 = auctionHead(7);
	TestBytes bad_state = auctionHead(1, 2);
	TestBytes screens_ok = auctionHead(3);
	screens_ok.u64(1000);
	TestBytes screens_over = auctionHead(3);
	screens_over.u64(1001);
	TestBytes locks_ok = auctionHead(6);
	// The count of 10000 passes its limit, then the read fails as there are no locks behind it;
	// 10001 is refused on the count itself.
	locks_ok.f64(0).timeStamp(0).u64(0).timeStamp(0).u64(0).u64(0).u32(10000);
	TestBytes locks_over = auctionHead(6);
	locks_over.f64(0).timeStamp(0).u64(0).timeStamp(0).u64(0).u64(0).u32(10001);
	TestBytes lock_v2 = auctionHead(6);
	lock_v2.f64(0).timeStamp(0).u64(0).timeStamp(0).u64(0).u64(0).u32(1).u32(2);

	for(const Case& c :
	    {Case{v7.view(), "Unsupported version 7, expected 6."}, Case{bad_state.view(), "invalid auction_state"},
	     Case{screens_ok.view(), "Read past end of buffer."}, // the limit passes, the data ends
	     Case{screens_over.view(), "invalid num screenshots"}, Case{locks_ok.view(), "Read past end of buffer."},
	     Case{locks_over.view(), "invalid num auction_locks"},
	     Case{lock_v2.view(), "AuctionLock: Unsupported version 2, expected 1."}})
	{
		EXPECT_EQ(thrownMessage(
		              [&]
		              {
			              ParcelAuction a;
			              BufferViewInStream s(c.bytes);
			              readParcelAuctionFromStream(s, a);
		              }),
		          c.message);
	}
}

namespace
{
TestBytes orderHead(uint32_t version)
{
	TestBytes f;
	// The eight bytes of the id all differ, so a wrong byte order or width would show up in the
	// value read.
	f.u32(version)
	    .u64(0x0102030405060708ull)
	    .u32(11)
	    .u32(22)
	    .timeStamp(START)
	    .str("payer@x")
	    .f64(12.5)
	    .str("EUR")
	    .str("ipn");
	return f;
}

Order readOrder(std::string_view bytes)
{
	Order o;
	BufferViewInStream s(bytes);
	readOrderFromStream(s, o);
	EXPECT_TRUE(s.endOfStream());
	return o;
}
} // namespace

TEST(OrderTest, VersionsReadAndNewestRoundTrips)
{
	TestBytes v1 = orderHead(1);
	// The confirmed flag comes last in each version; later versions insert their strings before
	// it.
	v1.i32(5); // any non-zero is true
	const Order o1 = readOrder(v1.view());
	EXPECT_EQ(o1.id, 0x0102030405060708ull);
	EXPECT_EQ(o1.user_id, 11u);
	EXPECT_EQ(o1.parcel_id, 22u);
	EXPECT_EQ(o1.created_time.time, START);
	EXPECT_EQ(o1.payer_email, "payer@x");
	EXPECT_EQ(o1.gross_payment, 12.5);
	EXPECT_EQ(o1.currency, "EUR");
	EXPECT_EQ(o1.paypal_data, "ipn");
	EXPECT_EQ(o1.coinbase_charge_code, "");
	EXPECT_EQ(o1.coinbase_status, "");
	EXPECT_TRUE(o1.confirmed);
	TestBytes v0 = v1; // version 0 has the same layout
	v0.data[0] = 0;
	EXPECT_EQ(readOrder(v0.view()).paypal_data, "ipn");

	TestBytes v2 = orderHead(2);
	// Version 2 has the charge code but no status, so coinbase_status keeps its empty default.
	v2.str("CHARGE").i32(0);
	const Order o2 = readOrder(v2.view());
	EXPECT_EQ(o2.coinbase_charge_code, "CHARGE");
	EXPECT_EQ(o2.coinbase_status, "");
	EXPECT_FALSE(o2.confirmed);

	TestBytes v3 = orderHead(3);
	v3.str("CHARGE").str("COMPLETED").i32(1);
	const Order o3 = readOrder(v3.view());
	EXPECT_EQ(o3.coinbase_status, "COMPLETED");
	BufferOutStream out;
	writeOrderToStream(o3, out);
	EXPECT_EQ(std::string((const char*)out.buf.data(), out.buf.size()), v3.view());

	const Order fresh;
	EXPECT_EQ(fresh.user_id, 0xFFFFFFFFu);
	EXPECT_EQ(fresh.parcel_id, 0xFFFFFFFFu);
	EXPECT_EQ(fresh.database_key, ~uint64_t(0));
}

TEST(OrderTest, ReaderErrors)
{
	TestBytes v4 = orderHead(4);
	// A later order version is refused outright, unlike a LOD chunk, whose extra bytes are
	// skipped.
	EXPECT_EQ(thrownMessage([&] { readOrder(v4.view()); }), "Unsupported version 4, expected 3.");

	TestBytes at_limit;
	// The email limit is inclusive: 10000 characters are read and 10001 throw, with the rest of
	// the record the same in both.
	at_limit.u32(1).u64(1).u32(1).u32(1).timeStamp(0).str(std::string(10000, 'p')).f64(0).str("").str("").i32(0);
	EXPECT_EQ(readOrder(at_limit.view()).payer_email.size(), 10000u);
	TestBytes over;
	over.u32(1).u64(1).u32(1).u32(1).timeStamp(0).str(std::string(10001, 'p')).f64(0).str("").str("").i32(0);
	EXPECT_EQ(thrownMessage([&] { readOrder(over.view()); }), "String length too long (length=10001)");
}
