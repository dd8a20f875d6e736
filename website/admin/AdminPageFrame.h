// What the administrator's GET pages share: the access check, made before anything of the path is
// read; the page built in one string; the reply written once, after every world-state lock the
// page took is released; the navigation bar at the top; and the small pieces the pages repeat
// (user names, times, confirmation buttons, explorer links).
#pragma once

#include "foundation/TimeStamp.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ResponseWriters.h"
#include "website/LoginHandlers.h"
#include "website/RouteTable.h"
#include "website/admin/AdminActionFrame.h"
#include "world/UID.h"

#include <string>
#include <string_view>

class WorldStateStore;

namespace AdminPages
{

using AdminActions::ACCESS_DENIED;

// Loads the script that asks a button's data-confirm question (the site's content-security policy
// allows no inline handler). Every page with such a button ends with it.
inline constexpr std::string_view CONFIRM_SCRIPT = "<script src=\"/files/confirm.js\"></script>\n";

// Answers ACCESS_DENIED (status 200, nothing logged) unless the request comes from the logged-in
// administrator. Otherwise calls build(world_state), which returns the whole page and takes the
// world-state mutex itself, in scoped locks, around its record reads; the page is sent after build
// returns. An exception out of build is not caught: the connection ends without a reply.
template <class Build>
void renderAdminPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply,
                     Build&& build)
{
	WorldStateStore& world_state = *context.world_state;
	if(!LoginHandlers::isAdminRequest(world_state, request))
	{
		web::sendHTMLResponse(reply, ACCESS_DENIED);
		return;
	}
	const std::string page = build(world_state);
	web::sendHTMLResponse(reply, page);
}

// pageHeader titled "Admin", then one paragraph of links to the administration pages. Takes the
// world-state mutex only inside pageHeader; the caller need not hold it.
std::string adminNavBar(WorldStateStore& world_state, const web::ParsedRequest& request);

// The user's escaped name, or "[No user found]". REQUIRES: the world-state mutex held.
std::string userNameOrNotFound(const WorldStateStore& world_state, UserID id);

// TimeStamp's relative texts measured from a given now (the site's clock,
// TimeAndRandomSource::now(), so that tests fix them): how long ago, and how long ago or "in " +
// how long until.
std::string describeTimeAgo(TimeStamp t, TimeStamp now);
std::string describeRelativeToNow(TimeStamp t, TimeStamp now);

// The RFC 822 text directly followed by "(" + describeTimeAgo + ")".
std::string timeWithAgo(TimeStamp t, TimeStamp now);
// The RFC 822 text directly followed by "(" + describeRelativeToNow + ")".
std::string timeWithRelative(TimeStamp t, TimeStamp now);

// A submit button; a non-empty question goes into data-confirm, for CONFIRM_SCRIPT to ask. Label
// and question are escaped.
std::string submitButton(std::string_view label, std::string_view confirm_question = {});

// The block explorer's page of an address, escaped here for an attribute. A transaction's page is
// ParcelPage::explorerTransactionURL.
std::string explorerAddressURL(std::string_view address);

} // namespace AdminPages
