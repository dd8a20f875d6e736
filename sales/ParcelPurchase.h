// The steps every parcel purchase shares, whichever provider takes the money: reserving the
// auction and creating the order at checkout, and completing the purchase once a payment is
// confirmed.
#pragma once

#include "world/Order.h"

#include <string>

class ParcelAuction;
class User;
class WorldStateStore;

enum class PaymentProvider
{
	PayPal,  // 300 s lock
	Coinbase // 480 s lock
};

// REQUIRES: the store mutex is held and the auction is in auction now. Tries the provider's lock
// for the buyer (a refused lock does not stop the purchase), marks the auction for saving, creates
// an unconfirmed Order at the current price, marks it for saving and stores it. The caller sets the
// store's changed flag once it has released the mutex. client_address: for the log line.
OrderRef reserveAuctionAndCreateOrder(WorldStateStore& store, const std::string& client_address, const User& buyer,
                                      ParcelAuction& auction, PaymentProvider provider);

// REQUIRES: the store mutex is held and the caller has decided the order is to be completed.
// Marks the parcel's current auction sold to this order and hands the parcel to the buyer when
// that auction is still for sale, and refreshes the cached user names. Returns whether the parcel
// now belongs to the buyer through this order (an auction already sold to this order counts);
// otherwise logs "Payment for order <id> received, but parcel <id> was not transferred: <reason>".
// Throws quelm::Exception "Couldn't find parcel" when the order's parcel does not exist.
bool completeParcelPurchase(WorldStateStore& store, const Order& order);

// REQUIRES: the store mutex is held. Whether some auction of the order's parcel holds this order:
// false for a confirmed order means the money bought nothing (the parcel went to another order).
bool parcelWasSoldToOrder(const WorldStateStore& store, const Order& order);
