// The administrator's pages of one user, the map tiles, and the two bare forms that put a parcel up
// for auction and give it a new owner.
#pragma once

#include "website/RouteTable.h"

namespace AdminPages
{

// The pages with an id read it as the record pages do (AdminRecordPages.h): digits up to
// 4294967295 after the prefix, the rest ignored; a path that does not parse throws
// quelm::Exception after the access check, ending the connection unanswered.

// "/admin_user/" + id: the stored details, the password resets' times and the two flag forms.
void renderAdminUserPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
// "/admin_create_parcel_auction/" + parcel id: the creation form with its defaults. Reads no
// record: the action checks the parcel.
void renderAdminCreateParcelAuctionPage(const RouteContext& context, const web::ParsedRequest& request,
                                        web::ReplyChannel& reply);
// "/admin_set_parcel_owner/" + parcel id: a root-world parcel's owner and the form that changes it.
void renderAdminSetParcelOwnerPage(const RouteContext& context, const web::ParsedRequest& request,
                                   web::ReplyChannel& reply);
// "/admin_map": the two map-tile forms, then every tile's screenshot state in (x, y, z) order.
void renderAdminMapPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);

} // namespace AdminPages
