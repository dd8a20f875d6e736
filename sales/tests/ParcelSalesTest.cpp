#include "sales/ParcelSales.h"

#include "foundation/PCG32.h"
#include "world/Parcel.h"
#include "world/ParcelAuction.h"
#include "world/PerWorldState.h"
#include "world/RootWorldParcels.h"
#include "world/Screenshot.h"
#include "world/TimeAndRandomSource.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace
{

constexpr uint64_t T0 = 1700000000;

class ParcelSalesTest : public testing::Test
{
protected:
	void SetUp() override
	{
		store = new WorldStateStore();
		setNow(T0);
	}
	void TearDown() override { TimeAndRandomSource::setClockForTesting({}); }

	void setNow(uint64_t t)
	{
		now = t;
		TimeAndRandomSource::setClockForTesting([this] { return TimeStamp(now); });
	}

	PerWorldState& root() { return *store->world_states.at(""); }

	ParcelRef addParcel(uint32_t id, UserID owner = 0, uint32_t nft_status = 0)
	{
		ParcelRef parcel = new Parcel();
		parcel->id = id;
		parcel->owner_id = owner;
		parcel->nft_status = nft_status;
		parcel->verts[0] = Vec2d(10.0 * id, 0);
		parcel->verts[1] = Vec2d(10.0 * id + 10, 0);
		parcel->verts[2] = Vec2d(10.0 * id + 10, 10);
		parcel->verts[3] = Vec2d(10.0 * id, 10);
		parcel->zbounds = Vec2d(-1, 10);
		parcel->computeAABB();
		root().parcels[id] = parcel;
		return parcel;
	}

	// An auction on the parcel from start to end (seconds from T0), for sale.
	ParcelAuctionRef addAuction(uint32_t parcel_id, int64_t start, int64_t end)
	{
		const uint32_t id = store->parcel_auctions.empty() ? 1 : store->parcel_auctions.rbegin()->first + 1;
		ParcelAuctionRef auction = new ParcelAuction();
		auction->id = id;
		auction->parcel_id = parcel_id;
		auction->auction_state = ParcelAuction::AuctionState_ForSale;
		auction->auction_start_time = TimeStamp(T0 + start);
		auction->auction_end_time = TimeStamp(T0 + end);
		store->parcel_auctions[id] = auction;
		root().parcels.at(parcel_id)->parcel_auction_ids.push_back(id);
		return auction;
	}

	// The 448-parcel layout of an empty root world.
	void makeLayout()
	{
		testing::internal::CaptureStdout();
		createParcels(*store);
		testing::internal::GetCapturedStdout();
		root().db_dirty_parcels.clear();
	}

	void addGroupA()
	{
		for(uint32_t id = 1320; id <= 1385; ++id)
			addParcel(id);
	}

	std::string run(uint64_t seed)
	{
		testing::internal::CaptureStdout();
		updateParcelSales(*store, seed);
		return testing::internal::GetCapturedStdout();
	}

	// Parcel ids of the auctions made after the first `from` ids, in id order.
	std::vector<uint32_t> auctionParcelsFrom(uint32_t from_id)
	{
		std::vector<uint32_t> parcels;
		for(const auto& [id, auction] : store->parcel_auctions)
			if(id >= from_id) parcels.push_back(auction->parcel_id);
		return parcels;
	}

	RefCountedPtr<WorldStateStore> store;
	uint64_t now = T0;
};

// Draws of seed 42 over the eligible lists, worked out by sales/tests/pcg32_draws.py.
TEST_F(ParcelSalesTest, LayoutDrawsWithSeed42)
{
	makeLayout();
	const std::string log = run(42);
	// Group A has no parcel in the layout: B then C draw.
	EXPECT_EQ(auctionParcelsFrom(1), (std::vector<uint32_t>{1407, 412}));
	EXPECT_EQ(log, "updateParcelSales(): Putting parcel 1407 up for auction\n"
	               "updateParcelSales(): Putting parcel 412 up for auction\n"
	               "updateParcelSales(): Put 2 parcels up for auction.\n");

	RefCountedPtr<WorldStateStore> fresh = new WorldStateStore();
	store = fresh;
	makeLayout();
	addGroupA();
	run(42);
	EXPECT_EQ(auctionParcelsFrom(1), (std::vector<uint32_t>{1347, 1400, 250}));
	EXPECT_EQ(store->parcel_auctions.rbegin()->first, 3u);
}

TEST(PCG32BoundedTest, RejectsOutputsBelowTheThreshold)
{
	// n = 3: threshold (2^32 - 3) mod 3 = 1, so outputs of 0 are rejected. The raw stream from
	// state 0, increment 1 starts 0, 0, 0xe4c14788 (worked out with sales/tests/pcg32_draws.py's
	// generator): the third output is used, 0xe4c14788 mod 3 = 2.
	PCG32 raw(0, 1);
	EXPECT_EQ(raw.boundedRand(3), 0xe4c14788u % 3);
	EXPECT_EQ(raw.state, 0xc0b18ccf4e252d17ULL); // three outputs taken
	PCG32 n2(0, 1);
	EXPECT_EQ(n2.boundedRand(2), 0u); // threshold 0: the first output, 0, is taken
	EXPECT_EQ(n2.state, 1u);

	// n = 1 takes one output and gives 0; a power of two never rejects.
	PCG32 one(0, 1);
	EXPECT_EQ(one.boundedRand(1), 0u);
	PCG32 ref = PCG32::fromSeed(42, 54);
	PCG32 pow2 = ref;
	for(int i = 0; i < 100; ++i)
		ASSERT_EQ(pow2.boundedRand(16), ref.next() % 16) << i;
	PCG32 range = PCG32::fromSeed(7, 1);
	for(int i = 0; i < 10000; ++i)
		ASSERT_LT(range.boundedRand(336), 336u);
}

struct RunningCase
{
	const char* name;
	std::vector<uint32_t> running;      // parcels with an auction running now
	std::vector<uint32_t> expected_new; // parcels of the groups that get one (A, B, C), one each
	const char* log_tail;
};

// One parcel per group besides the running ones, so each group's draw has one choice.
TEST_F(ParcelSalesTest, GroupsWithoutARunningAuctionGetOne)
{
	const RunningCase cases[] = {
	    {"none running", {}, {1330, 1400, 500}, "updateParcelSales(): Put 3 parcels up for auction.\n"},
	    {"three running", {1321, 1390, 100}, {}, ""},
	    {"A and C running", {1321, 100}, {1400}, "updateParcelSales(): Put 1 parcels up for auction.\n"},
	    {"two in C", {100, 200}, {1330, 1400}, "updateParcelSales(): Put 2 parcels up for auction.\n"},
	    {"three in C", {100, 200, 300}, {}, ""},
	    {"B running", {1390}, {1330, 500}, "updateParcelSales(): Put 2 parcels up for auction.\n"},
	};
	for(const RunningCase& c : cases)
	{
		SCOPED_TRACE(c.name);
		store = new WorldStateStore();
		for(uint32_t id : {1330u, 1400u, 500u})
			addParcel(id);
		for(uint32_t id : c.running)
		{
			addParcel(id);
			addAuction(id, -100, 1000);
		}
		const uint32_t next_id = (uint32_t)store->parcel_auctions.size() + 1;
		store->changed = 0;
		const std::string log = run(1);
		EXPECT_EQ(auctionParcelsFrom(next_id), c.expected_new);
		EXPECT_EQ(store->db_dirty_parcel_auctions.size(), c.expected_new.size());
		EXPECT_EQ(store->changed.load() != 0, !c.expected_new.empty());
		if(c.log_tail[0] == 0)
			EXPECT_EQ(log, "");
		else
			EXPECT_TRUE(log.ends_with(c.log_tail)) << log;
	}
}

TEST_F(ParcelSalesTest, WhichParcelsAreEligible)
{
	struct Case
	{
		const char* name;
		uint32_t id;
		UserID owner;
		uint32_t nft_status;
		bool eligible;
	};
	const Case cases[] = {
	    {"89", 89, 0, 0, false},       {"90", 90, 0, 0, true},      {"425", 425, 0, 0, true},
	    {"426", 426, 0, 0, false},     {"427", 427, 0, 0, false},   {"429", 429, 0, 0, false},
	    {"430", 430, 0, 0, true},      {"953", 953, 0, 0, true},    {"954", 954, 0, 0, false},
	    {"955", 955, 0, 0, false},     {"956", 956, 0, 0, true},    {"owned", 500, 7, 0, false},
	    {"minting", 500, 0, 1, false}, {"token", 500, 0, 2, false},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		store = new WorldStateStore();
		addParcel(c.id, c.owner, c.nft_status);
		const std::string log = run(3);
		EXPECT_EQ(store->parcel_auctions.size(), c.eligible ? 1u : 0u);
		EXPECT_EQ(log.ends_with("Put 0 parcels up for auction.\n"), !c.eligible) << log;
	}
}

// The parcel's own list of auctions decides: an auction it lists that runs now keeps it out, even
// when the auction record names a parcel of another group (the count goes by the record).
TEST_F(ParcelSalesTest, AParcelListingARunningAuctionIsNotEligible)
{
	addParcel(1330);
	const ParcelRef listing = addParcel(500);
	addParcel(600);
	addAuction(1330, -100, 1000);
	listing->parcel_auction_ids.push_back(1);
	store->parcel_auctions.at(1)->parcel_id = 1330;
	for(uint64_t seed = 0; seed < 8; ++seed) // either draw over a list of two would pick 500 sometimes
	{
		SCOPED_TRACE(seed);
		while(store->parcel_auctions.size() > 1)
			store->parcel_auctions.erase(store->parcel_auctions.rbegin()->first);
		root().parcels.at(600)->parcel_auction_ids.clear();
		run(seed);
		EXPECT_EQ(auctionParcelsFrom(2), std::vector<uint32_t>{600});
	}
}

TEST_F(ParcelSalesTest, PricesTimesAndRecords)
{
	struct Case
	{
		uint32_t id;
		double start_price, end_price;
	};
	const Case cases[] = {{500, 1000, 50}, {1400, 2000, 100}, {430, 1000, 50},   {90, 2000, 100},
	                      {726, 1000, 50}, {727, 2000, 100},  {1330, 2000, 100}, {200, 2000, 100}};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.id);
		store = new WorldStateStore();
		const ParcelRef parcel = addParcel(c.id);
		run(5);
		ASSERT_EQ(store->parcel_auctions.size(), 1u);
		const ParcelAuction& a = *store->parcel_auctions.at(1);
		EXPECT_EQ(a.id, 1u);
		EXPECT_EQ(a.parcel_id, c.id);
		EXPECT_EQ(a.auction_state, ParcelAuction::AuctionState_ForSale);
		EXPECT_EQ(a.auction_start_price, c.start_price);
		EXPECT_EQ(a.auction_end_price, c.end_price);
		EXPECT_EQ(a.auction_start_time.time, T0);
		EXPECT_EQ(a.auction_end_time.time, T0 + 259140);
		EXPECT_TRUE(a.auction_locks.empty());
		EXPECT_EQ(a.order_id, ParcelAuction().order_id);
		EXPECT_EQ(parcel->parcel_auction_ids, std::vector<uint32_t>{1});
		EXPECT_TRUE(root().db_dirty_parcels.count(parcel));
		EXPECT_TRUE(store->db_dirty_parcel_auctions.count(store->parcel_auctions.at(1)));
	}
}

TEST_F(ParcelSalesTest, NewAuctionIdFollowsTheLargestEvenAfterAGap)
{
	addParcel(500);
	addParcel(501);
	addAuction(500, -1000, -10); // ended: parcel 500 eligible again
	store->parcel_auctions[9] = store->parcel_auctions.at(1);
	store->parcel_auctions.erase(1);
	run(11);
	ASSERT_EQ(store->parcel_auctions.size(), 2u);
	EXPECT_EQ(store->parcel_auctions.rbegin()->first, 10u);
	EXPECT_EQ(store->parcel_auctions.at(10)->id, 10u);
}

TEST_F(ParcelSalesTest, ScreenshotsArePairsWithThePerspectiveFirst)
{
	const ParcelRef one_shot = addParcel(500);
	one_shot->screenshot_ids = {4};
	ScreenshotRef existing = new Screenshot();
	existing->id = 4;
	store->screenshots[4] = existing;
	run(2);
	const ParcelAuction& a = *store->parcel_auctions.at(1);
	ASSERT_EQ(a.screenshot_ids, (std::vector<uint64_t>{5, 6}));
	EXPECT_EQ(one_shot->screenshot_ids, std::vector<uint64_t>{4}); // the parcel's own list stays
	Vec3d pos, angles;
	one_shot->getPerspectiveScreenshotCamera(pos, angles);
	const Screenshot& perspective = *store->screenshots.at(5);
	EXPECT_EQ(perspective.cam_pos, pos);
	EXPECT_EQ(perspective.cam_angles, angles);
	one_shot->getTopDownScreenshotCamera(pos, angles);
	const Screenshot& top = *store->screenshots.at(6);
	EXPECT_EQ(top.cam_pos, pos);
	EXPECT_EQ(top.cam_angles, angles);
	for(const Screenshot* shot : {&perspective, &top})
	{
		EXPECT_EQ(shot->width_px, 650);
		EXPECT_EQ(shot->highlight_parcel_id, 500);
		EXPECT_EQ(shot->created_time.time, T0);
		EXPECT_EQ(shot->state, (uint32_t)Screenshot::ScreenshotState_notdone);
		EXPECT_FALSE(shot->is_map_tile);
	}
	EXPECT_EQ(store->db_dirty_screenshots.size(), 2u);

	// Three ids on the parcel: all go to the auction, nothing new.
	store = new WorldStateStore();
	const ParcelRef three = addParcel(600);
	three->screenshot_ids = {7, 8, 9};
	run(2);
	EXPECT_EQ(store->parcel_auctions.at(1)->screenshot_ids, (std::vector<uint64_t>{7, 8, 9}));
	EXPECT_TRUE(store->screenshots.empty());
	EXPECT_TRUE(store->db_dirty_screenshots.empty());
}

// The schedule over three days on the layout with group A added.
TEST_F(ParcelSalesTest, OverTimeEachGroupKeepsOneAuction)
{
	makeLayout();
	addGroupA();
	run(42);
	ASSERT_EQ(store->parcel_auctions.size(), 3u);
	// Every auction gets its own consecutive pair, perspective first.
	for(const auto& [id, auction] : store->parcel_auctions)
	{
		ASSERT_EQ(auction->screenshot_ids.size(), 2u) << id;
		EXPECT_EQ(auction->screenshot_ids[1], auction->screenshot_ids[0] + 1);
		Vec3d pos, angles;
		root().parcels.at(auction->parcel_id)->getPerspectiveScreenshotCamera(pos, angles);
		EXPECT_EQ(store->screenshots.at(auction->screenshot_ids[0])->cam_pos, pos);
	}
	EXPECT_EQ(store->screenshots.size(), 6u);

	setNow(T0 + 60);
	EXPECT_EQ(run(43), "");
	EXPECT_EQ(store->parcel_auctions.size(), 3u);

	// Group B's parcel bought: only B refills.
	ParcelAuction& bought = *store->parcel_auctions.at(2);
	ASSERT_EQ(bought.parcel_id, 1400u);
	bought.auction_state = ParcelAuction::AuctionState_Sold;
	root().parcels.at(1400)->owner_id = 5;
	setNow(T0 + 3600);
	run(44);
	ASSERT_EQ(store->parcel_auctions.size(), 4u);
	const uint32_t b_parcel = store->parcel_auctions.at(4)->parcel_id;
	EXPECT_GE(b_parcel, 1386u);
	EXPECT_LE(b_parcel, 1413u);
	EXPECT_NE(b_parcel, 1400u);

	// After every end time each group refills, and the expired auctions' parcels are eligible
	// again: the same seed draws 1347 and 250 once more; B's list lacks the sold 1400.
	setNow(T0 + 3600 + 259141);
	run(42);
	EXPECT_EQ(auctionParcelsFrom(5), (std::vector<uint32_t>{1347, 1409, 250}));
}

TEST_F(ParcelSalesTest, AnExpiredAuctionDoesNotCountAndItsParcelIsEligibleAgain)
{
	const ParcelRef parcel = addParcel(500);
	addAuction(500, -259140, -1);
	run(8);
	ASSERT_EQ(store->parcel_auctions.size(), 2u);
	EXPECT_EQ(store->parcel_auctions.at(2)->parcel_id, 500u);
	EXPECT_EQ(parcel->parcel_auction_ids, (std::vector<uint32_t>{1, 2}));

	// Running until its end second included.
	store = new WorldStateStore();
	addParcel(500);
	addAuction(500, -259140, 0);
	run(8);
	EXPECT_EQ(store->parcel_auctions.size(), 1u);
}

} // namespace
