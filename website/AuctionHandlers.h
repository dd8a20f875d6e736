// The public parcel-auction pages (the list of parcels for sale, one auction, the recent sales) and
// the first steps of a purchase: the buy-now redirects, the buy pages of both providers and the
// PayPal checkout, which reserves the auction, creates the order and hands over to PayPal.
#pragma once

#include "foundation/Exception.h"
#include "website/RouteTable.h"

#include <cstdint>

class ParcelAuction;
class WorldStateStore;

namespace AuctionHandlers
{

// Thrown by the buy pages and the checkouts without a logged-in user; each catches it and
// redirects to the log-in page. Its message is never shown.
class MustBeLoggedInExcep : public quelm::Exception
{
public:
	MustBeLoggedInExcep() : quelm::Exception("Must be logged in") {}
};

// The auction of that id; throws quelm::Exception "Couldn't find parcel auction" when there is none.
// REQUIRES the world-state mutex held.
ParcelAuction& findParcelAuction(WorldStateStore& world_state, uint32_t auction_id);

// Read-only pages; always 200 HTML. The two list pages log "renderParcelAuctionListPage Error: "
// + message and write no reply when a failure escapes; the auction page answers "Error: " + message.
void renderParcelAuctionListPage(const RouteContext& context, const web::ParsedRequest& request,
                                 web::ReplyChannel& reply);
void renderRecentParcelSalesPage(const RouteContext& context, const web::ParsedRequest& request,
                                 web::ReplyChannel& reply);
// "/parcel_auction/" + signed decimal id (trailing text ignored).
void renderParcelAuctionPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);

// Redirect to the provider's buy page of the posted "parcel_auction_id"; the auction is not looked up.
void handleBuyParcelNowPayPalPost(const RouteContext& context, const web::ParsedRequest& request,
                                  web::ReplyChannel& reply);
void handleBuyParcelNowCoinbasePost(const RouteContext& context, const web::ParsedRequest& request,
                                    web::ReplyChannel& reply);

// "/buy_parcel_with_paypal/" or "/buy_parcel_with_coinbase/" + unsigned decimal id. Without a
// logged-in user: a redirect to the log-in page that returns here.
void renderBuyParcelWithPayPalPage(const RouteContext& context, const web::ParsedRequest& request,
                                   web::ReplyChannel& reply);
void renderBuyParcelWithCoinbasePage(const RouteContext& context, const web::ParsedRequest& request,
                                     web::ReplyChannel& reply);

// The PayPal checkout of the posted "parcel_auction_id": refuses sales in read-only mode; for an
// auction in auction now, reserves it, creates the order and answers the self-submitting PayPal form.
void handleBuyParcelWithPayPalPost(const RouteContext& context, const web::ParsedRequest& request,
                                   web::ReplyChannel& reply);

} // namespace AuctionHandlers
