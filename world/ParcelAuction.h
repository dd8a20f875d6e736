// A timed auction of one parcel of the main world, with a price that falls exponentially from the
// start price to the end price, paused while a buyer's payment holds a lock on it.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "foundation/TimeStamp.h"
#include "world/DatabaseKey.h"
#include "world/UID.h"

#include <cstdint>
#include <vector>

class InStream;
class OutStream;

inline constexpr uint64_t PARCEL_AUCTION_MAX_NUM_SCREENSHOTS = 1000;
inline constexpr uint32_t PARCEL_AUCTION_MAX_NUM_LOCKS = 10000;

// Seconds a Coinbase or PayPal payment holds the price.
inline constexpr int64_t COINBASE_BID_LOCK_DURATION_S = 480;
inline constexpr int64_t PAYPAL_BID_LOCK_DURATION_S = 300;

// One user may lock an auction this many times, and all users together this many.
inline constexpr size_t MAX_AUCTION_LOCKS_PER_USER = 2;
inline constexpr size_t MAX_AUCTION_LOCKS_TOTAL = 10;

struct AuctionLock
{
	AuctionLock() : lock_start_time(0), lock_duration(0), locking_user_id(INVALID_USER_ID) {}
	AuctionLock(TimeStamp start, int64_t duration, UserID user)
	    : lock_start_time(start), lock_duration(duration), locking_user_id(user)
	{
	}

	// Stored form, version 1; a higher version throws "AuctionLock: Unsupported version N, expected 1.".
	void readFromStream(InStream& stream);
	void writeToStream(OutStream& stream) const;

	TimeStamp lock_start_time;
	int64_t lock_duration; // seconds
	UserID locking_user_id;
};

class ParcelAuction : public ThreadSafeRefCounted
{
public:
	enum AuctionState : uint32_t
	{
		AuctionState_ForSale = 0,
		AuctionState_Sold = 1
	};

	ParcelAuction();

	// Price in euros at t (seconds since 1970), truncated to the cent. Time inside locks does not
	// count. Not clamped to the auction period: callers check isInAuctionAtTime first.
	double computeAuctionPrice(TimeStamp t) const;
	double computeCurrentAuctionPrice() const;

	bool isInAuctionAtTime(TimeStamp t) const;
	TimeStamp getEndOrSoldTime() const;

	// True while the latest lock runs: now - last_locked_time <= lock_duration.
	bool isLocked() const;
	TimeStamp getLockExpiryTime() const;

	// Lock the price for the buyer's payment. False (and no change) when the buyer already took
	// MAX_AUCTION_LOCKS_PER_USER locks or the auction has MAX_AUCTION_LOCKS_TOTAL. Does not check
	// whether another lock still runs (callers check isLocked).
	bool lockForCoinbaseBid(UserID user_id);
	bool lockForPayPalBid(UserID user_id);

	uint32_t id;
	ParcelID parcel_id;
	uint32_t auction_state;
	TimeStamp auction_start_time;
	TimeStamp auction_end_time;
	double auction_start_price; // euros
	double auction_end_price;   // euros
	double sold_price;          // euros
	TimeStamp sold_time;
	uint64_t order_id; // all ones when none
	TimeStamp last_locked_time;
	int64_t lock_duration; // seconds, of the latest lock
	std::vector<uint64_t> screenshot_ids;
	std::vector<AuctionLock> auction_locks; // oldest first, never removed
	DatabaseKey database_key;               // not stored

private:
	bool lockForBid(UserID user_id, int64_t duration);
};

using ParcelAuctionRef = RefCountedPtr<ParcelAuction>;

// Stored form, version 6; versions above 6 throw "Unsupported version N, expected 6.".
void readParcelAuctionFromStream(InStream& stream, ParcelAuction& auction);
void writeParcelAuctionToStream(const ParcelAuction& auction, OutStream& stream);

// The double converted to int32, clamped to the int32 range; NaN gives 0.
int32_t clampedDoubleToInt32(double x);
