/*
 * Produces the HTML fragments from which the administrator's pages are assembled: the navigation
 * bar, user names, times, buttons and address links. The time functions rest on secondsAfter,
 * which turns two unsigned times into a clamped signed difference, and the two timeWith functions
 * put the date in front of that text. Names, labels, questions and addresses are escaped here, so
 * callers append the results as they are.
 */
#include "website/admin/AdminPageFrame.h"

#include "networking/web/Escaping.h"
#include "website/DeploymentConstants.h"
#include "website/PageTemplates.h"
#include "world/WorldStateStore.h"

#include <climits>
#include <cstdint>
#include <iterator>

namespace AdminPages
{

namespace
{

struct NavLink
{
	const char* text;
	const char* target;
};

constexpr NavLink NAV_LINKS[] = {
    {"Main admin page", "/admin"},
    {"Users", "/admin_users"},
    {"Parcels", "/admin_parcels"},
    {"Parcel Auctions", "/admin_parcel_auctions"},
    {"Orders", "/admin_orders"},
    {"Eth Transactions", "/admin_orv_eth_transactions"},
    {"Map", "/admin_map"},
    {"News Posts", "/admin_news_posts"},
    {"LOD Chunks", "/admin_lod_chunks"},
};

// t - now without overflow: a stored time may be any uint64, far beyond what int64 holds.
int64_t secondsAfter(TimeStamp t, TimeStamp now)
{
	// Subtracting the smaller time from the larger keeps the unsigned result from wrapping. With
	// now at 1000, a time of 1060 gives 60, 940 gives -60, and the largest uint64 gives INT64_MAX.
	if(t.time >= now.time) return t.time - now.time > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)(t.time - now.time);
	return now.time - t.time > (uint64_t)INT64_MAX ? INT64_MIN : -(int64_t)(now.time - t.time);
}

} // namespace

std::string adminNavBar(WorldStateStore& world_state, const web::ParsedRequest& request)
{
	std::string s = pageHeader(world_state, request, "Admin", "");
	s += "<p>";
	for(size_t i = 0; i < std::size(NAV_LINKS); ++i)
	{
		if(i > 0) s += " | ";
		s += "<a href=\"";
		s += NAV_LINKS[i].target;
		s += "\">";
		s += NAV_LINKS[i].text;
		s += "</a>";
	}
	s += "</p>\n";
	return s;
}

std::string userNameOrNotFound(const WorldStateStore& world_state, UserID id)
{
	const auto it = world_state.user_id_to_users.find(id);
	return it == world_state.user_id_to_users.end() ? std::string("[No user found]")
	                                                : web::htmlEscape(it->second->name);
}

std::string describeTimeAgo(TimeStamp t, TimeStamp now)
{
	const int64_t after = secondsAfter(t, now);
	// INT64_MIN has no positive counterpart in int64, so INT64_MAX stands in for it; other values
	// just change sign. A time still ahead of now therefore passes a negative count.
	return TimeStamp::describeSecondsAgo(after == INT64_MIN ? INT64_MAX : -after);
}

std::string describeRelativeToNow(TimeStamp t, TimeStamp now)
{
	// A difference of zero is not treated as past and goes to describeTimeUntil.
	const int64_t diff = secondsAfter(t, now);
	if(diff < 0) return TimeStamp::describeSecondsAgo(diff == INT64_MIN ? INT64_MAX : -diff);
	// A time further ahead than int32 seconds (68 years) is described as that far.
	return TimeStamp::describeTimeUntil(diff > INT32_MAX ? INT32_MAX : (int32_t)diff);
}

std::string timeWithAgo(TimeStamp t, TimeStamp now)
{
	return t.toRFC822DateString() + "(" + describeTimeAgo(t, now) + ")";
}

std::string timeWithRelative(TimeStamp t, TimeStamp now)
{
	return t.toRFC822DateString() + "(" + describeRelativeToNow(t, now) + ")";
}

std::string submitButton(std::string_view label, std::string_view confirm_question)
{
	std::string s = "<input type=\"submit\" value=\"" + web::htmlEscape(label) + "\"";
	if(!confirm_question.empty()) s += " data-confirm=\"" + web::htmlEscape(confirm_question) + "\"";
	s += ">";
	return s;
}

std::string explorerAddressURL(std::string_view address)
{
	// Callers must not escape the result again, or an escaped ampersand would be escaped twice.
	return std::string(DeploymentConstants::explorer_base) + "/address/" + web::htmlEscape(address);
}

} // namespace AdminPages
