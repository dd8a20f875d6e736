// The administrator's five lists: every user, root-world parcel, parcel auction, order and
// Ethereum minting transaction, each in ascending id order with links to its pages. Each list is
// read under one hold of the world-state mutex, so it is one consistent snapshot; there is no
// paging.
#pragma once

#include "website/RouteTable.h"

namespace AdminPages
{

void renderAdminUsersPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
// With the form that regenerates the screenshots of a range of parcels.
void renderAdminParcelsPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
void renderAdminParcelAuctionsPage(const RouteContext& context, const web::ParsedRequest& request,
                                   web::ReplyChannel& reply);
// PayPal data is shown cut to its first 60 bytes.
void renderAdminOrdersPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
// With the form that sets the minimum next nonce.
void renderAdminEthTransactionsPage(const RouteContext& context, const web::ParsedRequest& request,
                                    web::ReplyChannel& reply);

} // namespace AdminPages
