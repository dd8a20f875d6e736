// The administrator's repairs of the Ethereum minting queue: deleting a transaction, queueing a
// fresh one for a parcel, correcting one transaction's hash, nonce or state, and setting the
// lowest nonce the minting bot may use.
#pragma once

#include "website/RouteTable.h"

namespace AdminActions
{

void handleDeleteTransactionPost(const RouteContext& context, const web::ParsedRequest& request,
                                 web::ReplyChannel& reply);
void handleRetryParcelMintPost(const RouteContext& context, const web::ParsedRequest& request,
                               web::ReplyChannel& reply);
void handleSetTransactionHashPost(const RouteContext& context, const web::ParsedRequest& request,
                                  web::ReplyChannel& reply);
void handleSetTransactionNoncePost(const RouteContext& context, const web::ParsedRequest& request,
                                   web::ReplyChannel& reply);
void handleSetTransactionStateToNewPost(const RouteContext& context, const web::ParsedRequest& request,
                                        web::ReplyChannel& reply);
void handleSetTransactionStateToCompletedPost(const RouteContext& context, const web::ParsedRequest& request,
                                              web::ReplyChannel& reply);
void handleSetMinNextNoncePost(const RouteContext& context, const web::ParsedRequest& request,
                               web::ReplyChannel& reply);

} // namespace AdminActions
