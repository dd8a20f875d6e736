// Parcel tokens: queueing the mint of one's parcel as a token owned by one's proven Ethereum
// address, and claiming a parcel on the server by owning its token on the chain.
#pragma once

#include "sales/Infura.h"
#include "website/RouteTable.h"
#include "world/UID.h"

class WorldStateStore;

namespace ParcelTokenHandlers
{

// The token id of a parcel: the parcel id as a 256-bit big-endian number.
Infura::UInt256 tokenIdForParcel(ParcelID parcel_id);

// The node provider's settings from the credentials: "infura_project_id" and
// "infura_project_secret" (required), "eth_node_provider_domain" and
// "eth_node_provider_tls_ca_file" (optional). Throws the credentials look-up message.
Infura::Credentials nodeProviderCredentials(WorldStateStore& world_state);

void renderMakeParcelIntoNFTPage(const RouteContext& context, const web::ParsedRequest& request,
                                 web::ReplyChannel& reply);
void handleMakeParcelIntoNFTPost(const RouteContext& context, const web::ParsedRequest& request,
                                 web::ReplyChannel& reply);
void renderMakingParcelIntoNFTPage(const RouteContext& context, const web::ParsedRequest& request,
                                   web::ReplyChannel& reply);
void renderMakingParcelIntoNFTFailedPage(const RouteContext& context, const web::ParsedRequest& request,
                                         web::ReplyChannel& reply);
void renderProveParcelOwnerByNFTPage(const RouteContext& context, const web::ParsedRequest& request,
                                     web::ReplyChannel& reply);
// Makes the chain query without the world-state mutex.
void handleClaimParcelOwnerByNFTPost(const RouteContext& context, const web::ParsedRequest& request,
                                     web::ReplyChannel& reply);
void renderParcelClaimSucceededPage(const RouteContext& context, const web::ParsedRequest& request,
                                    web::ReplyChannel& reply);
void renderParcelClaimFailedPage(const RouteContext& context, const web::ParsedRequest& request,
                                 web::ReplyChannel& reply);
void renderParcelClaimInvalidPage(const RouteContext& context, const web::ParsedRequest& request,
                                  web::ReplyChannel& reply);

} // namespace ParcelTokenHandlers
