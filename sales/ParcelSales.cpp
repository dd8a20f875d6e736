/*
 * Keeps parcels on sale in three id groups by starting an auction in each group that has none
 * running. The seeded updateParcelSales does the work under one hold of the store mutex: it counts
 * running auctions, gathers eligible parcels, draws one per needy group and passes the draws to
 * putUpForAuction. The other overload only supplies a seed from the clock. Given the same store
 * contents, time and seed, the same parcels are drawn.
 */
#include "sales/ParcelSales.h"

#include "foundation/Clock.h"
#include "foundation/ConsoleOutput.h"
#include "foundation/PCG32.h"
#include "world/Parcel.h"
#include "world/ParcelAuction.h"
#include "world/PerWorldState.h"
#include "world/Screenshot.h"
#include "world/TimeAndRandomSource.h"
#include "world/WorldStateStore.h"

#include <string>
#include <vector>

namespace
{

// The values 0, 1 and 2 index the arrays in updateParcelSales and set the order of the draws, so
// reordering them changes which parcels a seed picks.
enum class Group
{
	A,
	B,
	C
};

Group groupOf(uint32_t parcel_id)
{
	if(parcel_id >= PARCEL_SALES_GROUP_A_FIRST && parcel_id <= PARCEL_SALES_GROUP_A_LAST) return Group::A;
	if(parcel_id >= PARCEL_SALES_GROUP_B_FIRST && parcel_id <= PARCEL_SALES_GROUP_B_LAST) return Group::B;
	return Group::C;
}

// Ids below 90 and a few reserved ones are never sold this way.
bool isNeverAuctioned(uint32_t parcel_id)
{
	return parcel_id < 90 || (parcel_id >= 426 && parcel_id <= 429) || (parcel_id >= 954 && parcel_id <= 955);
}

bool hasRunningAuction(const WorldStateStore& store, const Parcel& parcel, TimeStamp now)
{
	for(uint32_t auction_id : parcel.parcel_auction_ids)
	{
		// An id without an auction in the store is passed over and does not block the parcel.
		const auto res = store.parcel_auctions.find(auction_id);
		if(res != store.parcel_auctions.end() && res->second->isInAuctionAtTime(now)) return true;
	}
	return false;
}

ScreenshotRef makeScreenshot(uint64_t id, const Vec3d& pos, const Vec3d& angles, const Parcel& parcel, TimeStamp now)
{
	ScreenshotRef shot = new Screenshot();
	shot->id = id;
	shot->cam_pos = pos;
	shot->cam_angles = angles;
	shot->width_px = 650;
	shot->highlight_parcel_id = (int32_t)parcel.id;
	shot->created_time = now;
	shot->state = Screenshot::ScreenshotState_notdone;
	return shot;
}

void putUpForAuction(WorldStateStore& store, PerWorldState& root_world, const ParcelRef& parcel, TimeStamp now)
{
	conPrint("updateParcelSales(): Putting parcel " + std::to_string(parcel->id) + " up for auction");

	// One above the highest key, so gaps are not refilled: keys 1, 2 and 7 give 8. The new auction
	// enters the map below, before the next parcel is handled, so several parcels in one run get
	// successive ids. An empty map has no last element to read and starts at 1.
	const uint32_t id = store.parcel_auctions.empty() ? 1 : store.parcel_auctions.rbegin()->first + 1;
	ParcelAuctionRef auction = new ParcelAuction();
	auction->id = id;
	auction->parcel_id = parcel->id;
	auction->auction_state = ParcelAuction::AuctionState_ForSale;
	auction->auction_start_time = now;
	auction->auction_end_time = TimeStamp(now.time + PARCEL_SALES_AUCTION_DURATION);
	const bool cheap = parcel->id >= 430 && parcel->id <= 726;
	auction->auction_start_price = cheap ? 1000 : 2000;
	auction->auction_end_price = cheap ? 50 : 100;
	store.parcel_auctions[id] = auction;

	// Two or more existing screenshots are reused. Otherwise a perspective and a top-down record
	// are created and attached to the auction; the parcel's own list stays as it was.
	if(parcel->screenshot_ids.size() >= 2)
		auction->screenshot_ids = parcel->screenshot_ids;
	else
	{
		// Fetched once, with the second id derived from it, because neither record is in the store
		// until the loop below: 40 gives 40 and 41.
		const uint64_t first_id = store.getNextScreenshotID();
		Vec3d pos, angles;
		parcel->getPerspectiveScreenshotCamera(pos, angles);
		const ScreenshotRef perspective = makeScreenshot(first_id, pos, angles, *parcel, now);
		// Overwrites pos and angles, which makeScreenshot has by now copied into the first record.
		parcel->getTopDownScreenshotCamera(pos, angles);
		const ScreenshotRef top_down = makeScreenshot(first_id + 1, pos, angles, *parcel, now);
		for(const ScreenshotRef& shot : {perspective, top_down})
		{
			store.screenshots[shot->id] = shot;
			auction->screenshot_ids.push_back(shot->id);
			store.addScreenshotAsDBDirty(shot);
		}
	}

	// Must go at the end, since completeParcelPurchase takes the last id as the parcel's current
	// auction.
	parcel->parcel_auction_ids.push_back(id);
	root_world.addParcelAsDBDirty(parcel);
	store.addParcelAuctionAsDBDirty(auction);
	store.setChanged();
}

} // namespace

void updateParcelSales(WorldStateStore& world_state, uint64_t seed)
{
	WorldStateLock lock(world_state.mutex);
	const TimeStamp now = TimeAndRandomSource::now();

	int running_total = 0, running_a = 0, running_b = 0;
	for(const auto& [id, auction] : world_state.parcel_auctions)
		if(auction->isInAuctionAtTime(now))
		{
			++running_total;
			const Group group = groupOf(auction->parcel_id);
			running_a += group == Group::A;
			running_b += group == Group::B;
		}
	// Counts all groups together: three auctions running in group A stop the run even though B and
	// C have none.
	if(running_total >= 3) return;

	PCG32 rng = PCG32::fromSeed(seed, 1);

	const RefCountedPtr<PerWorldState> root_world = world_state.getRootWorldState();
	std::vector<ParcelRef> eligible[3];
	for(const auto& [id, parcel] : root_world->parcels)
		if(parcel->owner_id == 0 && !isNeverAuctioned(parcel->id) && parcel->nft_status == 0 &&
		   !hasRunningAuction(world_state, *parcel, now))
			eligible[(int)groupOf(parcel->id)].push_back(parcel);

	// The draws follow each other in the order A, B, C; a skipped group makes none.
	std::vector<ParcelRef> chosen;
	// C is what remains of the total. Two auctions running, both in A, give 2 - 2 - 0 = 0 for C,
	// so B and C each get a parcel and four auctions then run.
	const bool group_needs[3] = {running_a == 0, running_b == 0, running_total - running_a - running_b == 0};
	for(int g = 0; g < 3; ++g)
		if(group_needs[g] && !eligible[g].empty())
			chosen.push_back(eligible[g][rng.boundedRand((uint32_t)eligible[g].size())]);

	for(const ParcelRef& parcel : chosen)
		putUpForAuction(world_state, *root_world, parcel, now);

	conPrint("updateParcelSales(): Put " + std::to_string(chosen.size()) + " parcels up for auction.");
}

// Adds the milliseconds since start to the seconds since 1970: 12.3456 s after start at 1700000000
// the seed is 12345 + 1700000000 = 1700012345.
void updateParcelSales(WorldStateStore& world_state)
{
	// Truncated to 64 bits, as the schedule's seeding rule has it.
	const uint64_t seed = (uint64_t)(Clock::secondsSinceInit() * 1000.0) + (uint64_t)Clock::secondsSince1970();
	updateParcelSales(world_state, seed);
}
