// The public page of one parcel of the root world, with its owner's and the administrator's tools.
#pragma once

#include "website/RouteTable.h"

#include <string>

namespace ParcelPage
{

// "/parcel/" + decimal id (trailing text ignored). Always 200 HTML; a bad path or a missing parcel
// gives a body of only "Error: " + message. Consumes the viewer's one-shot message.
void renderParcelPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);

// The marketplace's page of the parcel's token and the explorer's page of a transaction hash
// (64 hexadecimal digits), both full URLs.
std::string marketplaceTokenURL(uint32_t parcel_id);
std::string explorerTransactionURL(const std::string& hash_hex);

} // namespace ParcelPage
