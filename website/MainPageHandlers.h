// The site's front page, with its lists of parcels for sale, news and events, and the map page.
#pragma once

#include "foundation/TimeStamp.h"
#include "website/RouteTable.h"

#include <string>

namespace MainPageHandlers
{

// "/": the log-in box, then the fragment "root_page.htmlfrag" with its first "LATEST_NEWS_HTML",
// "LAND_PARCELS_FOR_SALE_HTML" and "EVENTS_HTML" replaced by the lists; nothing when the
// fragment is not loaded.
void renderRootPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);

// "/map": the site map on its own.
void renderMapPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);

// The three lists at the time now. REQUIRES: the world-state mutex held.
std::string parcelListHTML(WorldStateStore& world_state, TimeStamp now);
std::string newsListHTML(WorldStateStore& world_state);
std::string eventListHTML(WorldStateStore& world_state, TimeStamp now);

} // namespace MainPageHandlers
