/*
 * Carries a parcel purchase from checkout to hand-over. Checkout tries to lock the auction and
 * stores an unconfirmed order; once the payment is accepted, completion marks the auction sold and
 * changes the parcel's owner. The two are tied by the order's id, which completion writes into the
 * auction and which later tells whether the money bought the parcel. Neither completion nor the
 * sold test alters the order itself.
 */
#include "sales/ParcelPurchase.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "world/ParcelAuction.h"
#include "world/TimeAndRandomSource.h"
#include "world/User.h"
#include "world/WorldStateStore.h"

OrderRef reserveAuctionAndCreateOrder(WorldStateStore& store, const std::string& client_address, const User& buyer,
                                      ParcelAuction& auction, PaymentProvider provider)
{
	const bool paypal = provider == PaymentProvider::PayPal;
	// The result only selects the log line; the order is created the same way in both cases.
	const bool locked = paypal ? auction.lockForPayPalBid(buyer.id) : auction.lockForCoinbaseBid(buyer.id);

	const std::string bid_words = paypal ? " for PayPal bid. User id: " : " for Coinbase bid. User id: ";
	const std::string who = uint32ToString(buyer.id) + " ('" + buyer.name + "')";
	if(locked)
		printLineToConsole("Locking auction " + uint32ToString(auction.id) + bid_words + who +
		                   ", client IP: " + client_address);
	else
		printLineToConsole("Did not lock auction " + uint32ToString(auction.id) + bid_words + who +
		                   "  (too many auction locks for user already), client IP: " + client_address);

	// Saved either way: a refused lock still lets the purchase go on.
	store.addParcelAuctionAsDBDirty(ParcelAuctionRef(&auction));

	OrderRef order = new Order();
	order->id = store.getNextOrderID();
	order->user_id = buyer.id;
	order->parcel_id = auction.parcel_id;
	order->created_time = TimeAndRandomSource::now();
	// Fixes the price at checkout. completeParcelPurchase records this amount as sold_price,
	// whatever the auction's price has become by then.
	order->gross_payment = auction.computeCurrentAuctionPrice();
	order->currency = "EUR";
	order->confirmed = false;
	store.addOrderAsDBDirty(order);
	// CoinbasePollerThread finds the orders to poll through this map.
	store.orders[order->id] = order;
	return order;
}

// A repeated call for the same order moves nothing: the auction is no longer for sale, but its
// order_id matches, so the answer is again true. An order that lost the parcel to another gets
// false and a log line.
bool completeParcelPurchase(WorldStateStore& store, const Order& order)
{
	RefCountedPtr<PerWorldState> root = store.getRootWorldState();
	const auto parcel_it = root->parcels.find(order.parcel_id);
	// Thrown before anything has been changed.
	if(parcel_it == root->parcels.end()) throw quelm::Exception("Couldn't find parcel");
	const ParcelRef parcel = parcel_it->second;

	bool transferred = false;
	std::string reason;
	if(parcel->parcel_auction_ids.empty())
		reason = "the parcel has no auction";
	else
	{
		// New auctions are appended to the list, so the last id is the current one: with ids 3 and
		// 7, only auction 7 is considered.
		const uint32_t auction_id = parcel->parcel_auction_ids.back();
		const auto auction_it = store.parcel_auctions.find(auction_id);
		if(auction_it == store.parcel_auctions.end())
			reason = "its auction " + uint32ToString(auction_id) + " does not exist";
		else if(auction_it->second->auction_state == ParcelAuction::AuctionState_ForSale)
		{
			ParcelAuction& auction = *auction_it->second;
			auction.auction_state = ParcelAuction::AuctionState_Sold;
			auction.sold_time = TimeAndRandomSource::now();
			auction.sold_price = order.gross_payment;
			auction.order_id = order.id;
			store.addParcelAuctionAsDBDirty(auction_it->second);

			parcel->owner_id = order.user_id;
			// Both lists are replaced, not extended, so admins and writers from before the sale
			// lose their rights.
			parcel->admin_ids = {order.user_id};
			parcel->writer_ids = {order.user_id};
			root->addParcelAsDBDirty(parcel);
			store.setChanged();
			transferred = true;
		}
		else if(auction_it->second->order_id == order.id)
			transferred = true; // this order already bought it
		else
			reason = "its auction " + uint32ToString(auction_id) + " was already sold";
	}

	store.fillInCachedUserNames();

	if(!transferred)
		printLineToConsole("Payment for order " + uint64ToString(order.id) + " received, but parcel " +
		                   uint32ToString(order.parcel_id) + " was not transferred: " + reason);
	return transferred;
}

bool parcelWasSoldToOrder(const WorldStateStore& store, const Order& order)
{
	// Walks all auctions instead of the parcel's latest, so a sale is still found after the parcel
	// has been put up again.
	for(const auto& [id, auction] : store.parcel_auctions)
		if(auction->parcel_id == order.parcel_id && auction->auction_state == ParcelAuction::AuctionState_Sold &&
		   auction->order_id == order.id)
			return true;
	return false;
}
