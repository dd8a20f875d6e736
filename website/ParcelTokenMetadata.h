// The JSON document that token marketplaces and wallets fetch for a parcel token ("/p/" + id).
#pragma once

#include "website/RouteTable.h"

#include <string>

class Parcel;

namespace ParcelTokenMetadata
{

// "/p/" + decimal id (trailing text ignored): 200 "application/json"; 404 "Error: " + message for a
// bad path or a missing parcel. Logs nothing.
void parcelNFTMetadataJSON(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);

// The document of one parcel. REQUIRES: the world-state mutex held.
std::string metadataJSON(const Parcel& parcel);

} // namespace ParcelTokenMetadata
