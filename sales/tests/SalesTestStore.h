// A small store for the sales tests: users, root-world parcels and their auctions, and a test
// clock, built in memory the way the loaded state holds them.
#pragma once

#include "world/Parcel.h"
#include "world/ParcelAuction.h"
#include "world/TimeAndRandomSource.h"
#include "world/User.h"
#include "world/WorldStateStore.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace SalesTest
{

inline constexpr uint64_t T0 = 1700000000;

// Sets the test clock for its lifetime; `now` may be moved by the test.
struct TestClock
{
	explicit TestClock(uint64_t start) : now(start)
	{
		TimeAndRandomSource::setClockForTesting([this] { return TimeStamp(now.load()); });
	}
	~TestClock() { TimeAndRandomSource::setClockForTesting(nullptr); }
	TestClock(const TestClock&) = delete;
	TestClock& operator=(const TestClock&) = delete;

	std::atomic<uint64_t> now;
};

inline UserRef addUser(WorldStateStore& store, UserID id, const std::string& name)
{
	UserRef user = new User();
	user->id = id;
	user->name = name;
	store.user_id_to_users[id] = user;
	store.name_to_users[name] = user;
	return user;
}

// A root-world parcel owned by owner, administered and written by it.
inline ParcelRef addParcel(WorldStateStore& store, ParcelID id, UserID owner)
{
	ParcelRef parcel = new Parcel();
	parcel->id = id;
	parcel->owner_id = owner;
	parcel->admin_ids = {owner};
	parcel->writer_ids = {owner};
	store.getRootWorldState()->parcels[id] = parcel;
	return parcel;
}

// An auction of the parcel from T0 to T0 + 259140, 1000 to 50 euros, made the parcel's current one.
inline ParcelAuctionRef addAuction(WorldStateStore& store, uint32_t id, const ParcelRef& parcel)
{
	ParcelAuctionRef auction = new ParcelAuction();
	auction->id = id;
	auction->parcel_id = parcel->id;
	auction->auction_start_time = TimeStamp(T0);
	auction->auction_end_time = TimeStamp(T0 + 259140);
	auction->auction_start_price = 1000;
	auction->auction_end_price = 50;
	store.parcel_auctions[id] = auction;
	parcel->parcel_auction_ids.push_back(id);
	return auction;
}

} // namespace SalesTest
