// The administrator's actions on parcels, parcel auctions and parcel screenshots.
#pragma once

#include "website/RouteTable.h"

namespace AdminActions
{

// Times are hours from now. Throws on a time or price out of range, an unknown parcel, or one with
// fewer than two screenshots.
void createParcelAuctionPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
// Also makes the new owner the only admin and writer.
void handleSetParcelOwnerPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
// Keeps the stored size and highlight.
void handleRegenerateParcelAuctionScreenshots(const RouteContext& context, const web::ParsedRequest& request,
                                              web::ReplyChannel& reply);
// Also restores the standard size and highlight.
void handleAdminRegenerateParcelScreenshots(const RouteContext& context, const web::ParsedRequest& request,
                                            web::ReplyChannel& reply);
// Both ends of the range are included; parcels without screenshots receive two.
void handleRegenerateMultipleParcelScreenshots(const RouteContext& context, const web::ParsedRequest& request,
                                               web::ReplyChannel& reply);
// Sets the end time to now.
void handleTerminateParcelAuction(const RouteContext& context, const web::ParsedRequest& request,
                                  web::ReplyChannel& reply);
// Changes the status only; nothing is minted.
void handleMarkParcelAsNFTMintedPost(const RouteContext& context, const web::ParsedRequest& request,
                                     web::ReplyChannel& reply);
void handleMarkParcelAsNotNFTPost(const RouteContext& context, const web::ParsedRequest& request,
                                  web::ReplyChannel& reply);

} // namespace AdminActions
