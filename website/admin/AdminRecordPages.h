// The administrator's pages of single records and record collections: the level-of-detail chunks
// of every world, the news posts, one order, one parcel auction and one Ethereum minting
// transaction, each with the forms of the actions that change what it shows.
#pragma once

#include "website/RouteTable.h"

#include <cstdint>
#include <string_view>

namespace AdminPages
{

// The id after prefix in path: at least one digit, at most 4294967295, anything after ignored.
// Throws quelm::Exception with prefix_error when path does not begin with prefix, else with
// number_error.
uint32_t readPathId(std::string_view path, std::string_view prefix, const char* prefix_error, const char* number_error);

// "/admin_lod_chunks": every world that has chunks, by name, with the rebuild form.
void renderAdminLODChunksPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
// "/admin_news_posts": every news post whatever its state, with the creation form.
void renderAdminNewsPostsPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);

// The three pages of one record read its id from the path after their prefix: decimal digits up to
// 4294967295, anything after them ignored. A path that does not parse throws quelm::Exception
// (after the access check, before anything is written), which ends the connection unanswered.

// "/admin_order/" + id.
void renderAdminOrderPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
// "/admin_parcel_auction/" + id; an unknown id shows the navigation bar alone.
void renderAdminParcelAuctionPage(const RouteContext& context, const web::ParsedRequest& request,
                                  web::ReplyChannel& reply);
// "/admin_orv_eth_transaction/" + id, with the forms that correct the transaction.
void renderAdminEthTransactionPage(const RouteContext& context, const web::ParsedRequest& request,
                                   web::ReplyChannel& reply);

} // namespace AdminPages
