/*
 * Prices a parcel auction whose price falls along an exponential curve, and manages the temporary
 * locks that hold it for a bidder. Placing a lock appends to auction_locks and updates the
 * latest-lock fields; the price calculation walks the whole list and leaves locked time out, while
 * the lock test looks only at the latest-lock fields. The list must stay in order of start time,
 * because that walk stops at the first lock that starts later than the requested time. The stored
 * form adds fields by version, with several early exits in the reader.
 */
#include "world/ParcelAuction.h"

#include "foundation/Exception.h"
#include "foundation/InStream.h"
#include "foundation/OutStream.h"
#include "foundation/StringUtils.h"
#include "world/TimeAndRandomSource.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
constexpr uint32_t PARCEL_AUCTION_SERIALISATION_VERSION = 6;
constexpr uint32_t AUCTION_LOCK_SERIALISATION_VERSION = 1;

// e^-2.5 in single precision, and about 100 / (1 - e^-2.5): used exactly so that prices match
// those of existing auctions to the cent.
constexpr double PRICE_CURVE_END_VALUE = 0.08208499848842621;
// At the start of an auction the exponential is 1, and (1 - PRICE_CURVE_END_VALUE) times this
// scale is about 100, which turns the price difference into cents.
constexpr double PRICE_CURVE_SCALE = 108.94255073584789;
} // namespace

int32_t clampedDoubleToInt32(double x)
{
	// Converting an out-of-range double (or NaN, from an auction of zero length) is undefined.
	if(std::isnan(x)) return 0;
	if(x >= (double)std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
	if(x <= (double)std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
	// The cast drops the fraction toward zero: 96467.9 becomes 96467.
	return (int32_t)x;
}

void AuctionLock::readFromStream(InStream& stream)
{
	const uint32_t version = stream.readUInt32();
	if(version > AUCTION_LOCK_SERIALISATION_VERSION)
		throw quelm::Exception("AuctionLock: Unsupported version " + uint32ToString(version) + ", expected " +
		                       uint32ToString(AUCTION_LOCK_SERIALISATION_VERSION) + ".");
	lock_start_time.readFromStream(stream);
	// Stored as unsigned with the same 64 bits, so the cast restores the signed value.
	lock_duration = (int64_t)stream.readUInt64();
	stream.readData(&locking_user_id, sizeof(locking_user_id));
}

void AuctionLock::writeToStream(OutStream& stream) const
{
	stream.writeUInt32(AUCTION_LOCK_SERIALISATION_VERSION);
	lock_start_time.writeToStream(stream);
	stream.writeUInt64((uint64_t)lock_duration);
	stream.writeData(&locking_user_id, sizeof(locking_user_id));
}

ParcelAuction::ParcelAuction()
    : id(0), parcel_id(INVALID_PARCEL_ID), auction_state(AuctionState_ForSale), auction_start_time(0),
      auction_end_time(0), auction_start_price(0), auction_end_price(0), sold_price(0), sold_time(0),
      order_id(std::numeric_limits<uint64_t>::max()), last_locked_time(0), lock_duration(0),
      database_key(NOT_SAVED_DATABASE_KEY)
{
}

// The price depends on unlocked time only. Take prices 1000 to 100 over 1000 seconds from time 0,
// one lock at 200 for 300 seconds, and t = 700: 200 seconds count before the lock and 200 after
// it, so sum is 400. The exponential is e^-1, about 0.3679, the cents come to about 38021.7, and
// the result is 380.21.
double ParcelAuction::computeAuctionPrice(TimeStamp t) const
{
	const double t_s = (double)t.time;

	// Elapsed time outside locks.
	double c = (double)auction_start_time.time;
	double sum = 0;
	for(const AuctionLock& lock : auction_locks)
	{
		const double lock_start = (double)lock.lock_start_time.time;
		// Relies on ascending start times: later entries cannot affect the price at t.
		if(lock_start > t_s) break;
		// Locks of two buyers may overlap: count time under both once, so the price never rises.
		if(lock_start > c) sum += lock_start - c;
		// c is the end of the time accounted for so far. With a lock at 100 for 300 seconds and
		// another at 200 for 100, it stays at 400 rather than falling back to 300.
		c = std::max(c, lock_start + (double)lock.lock_duration);
	}
	// When t lies inside a lock, c is past t and nothing is added, so the price stands still until
	// the lock ends.
	if(c < t_s) sum += t_s - c;

	const double duration = (double)auction_end_time.time - (double)auction_start_time.time;
	const double f = std::exp(-2.5 * sum / duration);
	const double cents = (f - PRICE_CURVE_END_VALUE) * (auction_start_price - auction_end_price) * PRICE_CURVE_SCALE +
	                     auction_end_price * 100;
	// Divided, not multiplied by 0.01: the quotient is the double nearest the cents' decimal text
	// (96467 * 0.01 is 964.6700000000001), so shown, sent and reported amounts compare equal.
	return clampedDoubleToInt32(cents) / 100.0;
}

double ParcelAuction::computeCurrentAuctionPrice() const
{
	return computeAuctionPrice(TimeAndRandomSource::now());
}

// Both ends are inclusive, and an auction in any state other than for sale is outside regardless
// of the time.
bool ParcelAuction::isInAuctionAtTime(TimeStamp t) const
{
	return auction_state == AuctionState_ForSale && auction_start_time.time <= t.time &&
	       t.time <= auction_end_time.time;
}

TimeStamp ParcelAuction::getEndOrSoldTime() const
{
	return auction_state == AuctionState_Sold ? sold_time : auction_end_time;
}

bool ParcelAuction::isLocked() const
{
	// Zero is the constructor's value and means that no lock was placed.
	if(last_locked_time.time == 0) return false;
	const int64_t since_lock = (int64_t)(TimeAndRandomSource::now().time - last_locked_time.time);
	// Inclusive: a 600 second lock still holds at 600 seconds and is gone at 601. Thus the auction
	// is still locked at the very second that getLockExpiryTime returns.
	return since_lock <= lock_duration;
}

TimeStamp ParcelAuction::getLockExpiryTime() const
{
	return TimeStamp(last_locked_time.time + (uint64_t)lock_duration);
}

// Expired locks count toward both limits, since entries remain in the list for the price
// calculation. The limits are tested before anything changes, so a refusal leaves the auction as
// it was.
bool ParcelAuction::lockForBid(UserID user_id, int64_t duration)
{
	size_t num_by_user = 0;
	for(const AuctionLock& lock : auction_locks)
		if(lock.locking_user_id == user_id) num_by_user++;
	if(num_by_user >= MAX_AUCTION_LOCKS_PER_USER) return false;
	if(auction_locks.size() >= MAX_AUCTION_LOCKS_TOTAL) return false;

	// One clock reading serves both the latest-lock fields and the list entry, which keeps the
	// lock test and the price in step.
	const TimeStamp now = TimeAndRandomSource::now();
	last_locked_time = now;
	lock_duration = duration;
	auction_locks.push_back(AuctionLock(now, duration, user_id));
	return true;
}

bool ParcelAuction::lockForCoinbaseBid(UserID user_id)
{
	return lockForBid(user_id, COINBASE_BID_LOCK_DURATION_S);
}

bool ParcelAuction::lockForPayPalBid(UserID user_id)
{
	return lockForBid(user_id, PAYPAL_BID_LOCK_DURATION_S);
}

void readParcelAuctionFromStream(InStream& stream, ParcelAuction& auction)
{
	const uint32_t version = stream.readUInt32();
	if(version > PARCEL_AUCTION_SERIALISATION_VERSION)
		throw quelm::Exception("Unsupported version " + uint32ToString(version) + ", expected " +
		                       uint32ToString(PARCEL_AUCTION_SERIALISATION_VERSION) + ".");

	auction.id = stream.readUInt32();
	stream.readData(&auction.parcel_id, sizeof(auction.parcel_id));
	const uint32_t state = stream.readUInt32();
	// Checked before it is assigned, so a bad record cannot put an unknown state into the auction.
	if(state > ParcelAuction::AuctionState_Sold) throw quelm::Exception("invalid auction_state");
	auction.auction_state = state;
	auction.auction_start_time.readFromStream(stream);
	auction.auction_end_time.readFromStream(stream);
	auction.auction_start_price = stream.readDouble();
	auction.auction_end_price = stream.readDouble();

	// Version 2 stored a single screenshot id with no count and ends there; versions 0 and 1 end
	// after the prices. Version 3 and later go on to a counted list.
	if(version == 2)
	{
		auction.screenshot_ids.assign(1, stream.readUInt64());
		return;
	}
	if(version < 2) return;

	if(version >= 4)
	{
		auction.sold_price = stream.readDouble();
		auction.sold_time.readFromStream(stream);
		auction.order_id = stream.readUInt64();
	}
	if(version >= 5)
	{
		auction.last_locked_time.readFromStream(stream);
		auction.lock_duration = (int64_t)stream.readUInt64();
	}

	const uint64_t num_screenshots = stream.readUInt64();
	if(num_screenshots > PARCEL_AUCTION_MAX_NUM_SCREENSHOTS) throw quelm::Exception("invalid num screenshots");
	auction.screenshot_ids.resize((size_t)num_screenshots);
	for(uint64_t& screenshot_id : auction.screenshot_ids)
		screenshot_id = stream.readUInt64();

	if(version >= 6)
	{
		const uint32_t num_locks = stream.readUInt32();
		if(num_locks > PARCEL_AUCTION_MAX_NUM_LOCKS) throw quelm::Exception("invalid num auction_locks");
		// The count is limited first, so a damaged value cannot cause a huge allocation. Each lock
		// then reads its own version number, separate from that of the auction.
		auction.auction_locks.resize(num_locks);
		for(AuctionLock& lock : auction.auction_locks)
			lock.readFromStream(stream);
	}
}

void writeParcelAuctionToStream(const ParcelAuction& auction, OutStream& stream)
{
	stream.writeUInt32(PARCEL_AUCTION_SERIALISATION_VERSION);
	stream.writeUInt32(auction.id);
	stream.writeData(&auction.parcel_id, sizeof(auction.parcel_id));
	stream.writeUInt32(auction.auction_state);
	auction.auction_start_time.writeToStream(stream);
	auction.auction_end_time.writeToStream(stream);
	stream.writeDouble(auction.auction_start_price);
	stream.writeDouble(auction.auction_end_price);
	stream.writeDouble(auction.sold_price);
	auction.sold_time.writeToStream(stream);
	stream.writeUInt64(auction.order_id);
	auction.last_locked_time.writeToStream(stream);
	stream.writeUInt64((uint64_t)auction.lock_duration);
	// This count is 64 bits wide while the lock count below is 32; the reader depends on both
	// widths.
	stream.writeUInt64(auction.screenshot_ids.size());
	for(uint64_t screenshot_id : auction.screenshot_ids)
		stream.writeUInt64(screenshot_id);
	stream.writeUInt32((uint32_t)auction.auction_locks.size());
	for(const AuctionLock& lock : auction.auction_locks)
		lock.writeToStream(stream);
}
