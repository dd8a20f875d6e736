// The web routes of Coinbase payments: the checkout that reserves an auction, creates the order
// and the charge and sends the buyer to Coinbase's payment page, and the signed webhook through
// which Coinbase reports confirmed charges.
#pragma once

#include "website/RouteTable.h"

namespace AuctionHandlers
{

// POST "/buy_parcel_with_coinbase_post", field "parcel_auction_id". Without a logged-in user: a
// redirect to "/login". Failures answer 200 "Error: " + the message (HTML-escaped).
void handleBuyParcelWithCoinbasePost(const RouteContext& context, const web::ParsedRequest& request,
                                     web::ReplyChannel& reply);

// POST "/coinbase_webhook". Answers 200 with an empty body before the event is examined, except in
// read-only mode, where nothing is answered; failures after that are logged.
void handleCoinbaseWebhookPost(const RouteContext& context, const web::ParsedRequest& request,
                               web::ReplyChannel& reply);

} // namespace AuctionHandlers
