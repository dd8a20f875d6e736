/*
 * Builds the front page and the map page. For the front page, three list builders turn the world
 * state into HTML strings under a single lock, and the strings are then put into the placeholders
 * of an editable fragment after the lock is released. The log-in box is written ahead of the
 * fragment and is kept out of the replacement. The map page just wraps the shared map embed in the
 * usual header and footer.
 */
#include "website/MainPageHandlers.h"

#include "foundation/StringUtils.h"
#include "networking/web/Escaping.h"
#include "networking/web/ResponseWriters.h"
#include "website/LoginHandlers.h"
#include "website/PageTemplates.h"
#include "website/ParcelPage.h"
#include "website/WebDataStore.h"
#include "world/WorldStateStore.h"

namespace MainPageHandlers
{

// Works in two stages. It looks for up to three running auctions, and only when there are none
// does it fall back to up to three parcels from the for-sale list.
std::string parcelListHTML(WorldStateStore& world_state, TimeStamp now)
{
	std::string s = "<div class=\"root-auction-list-container\">\n";
	const RefCountedPtr<PerWorldState> root = world_state.getRootWorldState();
	int num_auctions = 0;
	for(auto it = root->parcels.begin(); it != root->parcels.end() && num_auctions < 3; ++it)
	{
		const Parcel& parcel = *it->second;
		if(parcel.parcel_auction_ids.empty()) continue;
		// Only the newest auction of a parcel counts.
		const auto found = world_state.parcel_auctions.find(parcel.parcel_auction_ids.back());
		// An auction id without a record is passed over in the same way as an auction that is not
		// running at the given time.
		if(found == world_state.parcel_auctions.end() || !found->second->isInAuctionAtTime(now)) continue;
		const ParcelAuction& auction = *found->second;
		// Counted before the screenshot check, so a running auction without a picture draws
		// nothing but still keeps the fallback list away.
		++num_auctions;
		if(auction.screenshot_ids.empty()) continue;
		const double price = auction.computeAuctionPrice(now);
		s += "<div class=\"root-auction-div\"><a href=\"/parcel_auction/" + StringUtils::formatUInt32(auction.id) +
		     "\"><img src=\"/screenshot/" + StringUtils::formatUInt64(auction.screenshot_ids[0]) +
		     "\" class=\"root-auction-thumbnail\" alt=\"screenshot\" /></a>";
		// The euro price has two fixed decimals, but the coin amounts use two significant figures
		// because they can be tiny. At a rate of 0.00002 BTC per euro, 100 euros is 0.002 BTC,
		// which two fixed decimals would show as 0.00.
		s += "  <br/>&euro;" + StringUtils::formatDoubleFixed(price, 2) + " / " +
		     StringUtils::formatDoubleSigFigs(price * world_state.BTC_per_EUR, 2) + "&nbsp;BTC / " +
		     StringUtils::formatDoubleSigFigs(price * world_state.ETH_per_EUR, 2) + "&nbsp;ETH</div>";
	}
	s += "</div>\n";

	if(num_auctions == 0)
	{
		s += "<div class=\"root-auction-list-container\">\n";
		int num_listed = 0;
		for(size_t i = 0; i < world_state.listed_for_sale_parcel_ids.size() && num_listed < 3; ++i)
		{
			const ParcelID id = world_state.listed_for_sale_parcel_ids[i];
			const auto found = root->parcels.find(id);
			// The for-sale list holds ids, not parcels, and an id may have no parcel in the root
			// world. Such an id is skipped without using up one of the three places.
			if(found == root->parcels.end()) continue;
			++num_listed;
			const Parcel& parcel = *found->second;
			if(parcel.screenshot_ids.empty()) continue;
			const std::string p = StringUtils::formatUInt32((uint32_t)id);
			s += "<div class=\"root-auction-div\"><a href=\"/parcel/" + p + "\"><img src=\"/screenshot/" +
			     StringUtils::formatUInt64(parcel.screenshot_ids[0]) +
			     "\" class=\"root-auction-thumbnail\" alt=\"screenshot\" /></a>";
			s += "  <br/><a href=\"/parcel/" + p + "\">Parcel " + p + "</a> <a href=\"" +
			     ParcelPage::marketplaceTokenURL((uint32_t)id) + "\">View&nbsp;on&nbsp;OpenSea</a></div>";
		}
		s += "</div>\n";
		// Reached when there is no running auction and no listed id matched a parcel in the root
		// world.
		if(num_listed == 0)
			s += "<p>Sorry, there are no parcels for sale here right now.  Please check back later!</p>";
	}
	return s;
}

std::string newsListHTML(WorldStateStore& world_state)
{
	// Titles and thumbnail URLs are the administrator's own HTML, shown as stored.
	std::string s = "<div class=\"root-news-div-container\">\n";
	int num_written = 0;
	// Walks the posts from the highest key down. Drafts and deleted posts are passed over without
	// counting, so they do not shorten the list while older published posts remain.
	for(auto it = world_state.news_posts.rbegin(); it != world_state.news_posts.rend() && num_written < 4; ++it)
	{
		const NewsPost& post = *it->second;
		if(post.state != PostState_Published) continue;
		const std::string link = "/news_post/" + StringUtils::formatUInt64(post.id);
		const std::string thumb =
		    post.thumbnail_url.empty() ? std::string("/files/default_thumb.jpg") : post.thumbnail_url;
		s += "<div class=\"root-news-div\">\n";
		s += "<div class=\"root-news-thumb-div\"><a href=\"" + link + "\"><img src=\"" + thumb +
		     "\" class=\"root-news-thumbnail\" /></a></div>\n";
		s += "<div class=\"root-news-title\"><a href=\"" + link + "\">" + post.title + "</a></div>\n";
		s += "</div>\n";
		++num_written;
	}
	s += "</div>\n";
	return s;
}

std::string eventListHTML(WorldStateStore& world_state, TimeStamp now)
{
	std::string s = "<div class=\"root-events-div-container\">\n";
	// Events stay listed for a day after they end: one that ended exactly 86400 seconds ago is
	// kept, one that ended 86401 seconds ago is dropped. The times are unsigned, so the test keeps
	// a small current time from wrapping to a huge limit that would hide the events.
	const uint64_t earliest_end = now.time >= 86400 ? now.time - 86400 : 0;
	int num_written = 0;
	for(auto it = world_state.events.rbegin(); it != world_state.events.rend() && num_written < 4; ++it)
	{
		const OrvEvent& event = *it->second;
		if(event.end_time.time < earliest_end || event.state != PostState_Published) continue;
		s += "<div class=\"root-event-div\">\n";
		s += "<div class=\"root-event-title\"><a href=\"/event/" + StringUtils::formatUInt64(event.id) + "\">" +
		     web::htmlEscape(event.title) + "</a></div>\n";
		// The text is cut first and escaped afterwards, so the cut cannot land inside an entity
		// such as "&amp;". The dots appear only when something was cut off: a description of
		// exactly 80 bytes is shown whole without them.
		s += "<div class=\"root-event-description\">" +
		     web::htmlEscape(std::string_view(event.description).substr(0, 80)) +
		     (event.description.size() > 80 ? "..." : "") + "</div>\n";
		s += "<div class=\"root-event-time\">" + event.start_time.toReadableDateTimeUTC() + "</div>\n";
		s += "</div>\n";
		++num_written;
	}
	if(num_written == 0) s += "There are no upcoming events.  Create one!";
	s += "</div>\n";
	return s;
}

void renderRootPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	// Uses pageHead where the map page uses pageHeader, so this function writes the body tag and
	// the log-in box itself.
	std::string page = pageHead(*context.data_store, request, "Morlevant", "");
	page += "<body class=\"root-body\">\n<div id=\"login\">\n";
	std::string user_name;
	bool is_admin = false;
	// This call takes the mutex itself and hands back a copy of the name, which is why the name
	// can be used below without a lock.
	if(LoginHandlers::getLoginStatus(world_state, request, user_name, is_admin))
	{
		page += "You are logged in as <a href=\"/account\">" + web::htmlEscape(user_name) + "</a>";
		page += "<form action=\"/logout_post\" method=\"post\">\n";
		page += "<input class=\"link-button\" type=\"submit\" value=\"Log out\">\n</form>\n";
	}
	else
		page += "<a href=\"/login\">log in</a> <br/>\n";
	page += "</div>\n";

	// One time value serves both the auctions and the events, so the two lists agree on what is
	// current.
	const TimeStamp now = TimeStamp::now();
	std::string parcels, news, events;
	{
		// A single lock covers all three lists, so they show the same state of the world. The work
		// after this block uses the finished strings alone and does not hold up other users of the
		// store.
		WorldStateLock lock(world_state.mutex);
		parcels = parcelListHTML(world_state, now);
		news = newsListHTML(world_state);
		events = eventListHTML(world_state, now);
	}

	const WebDataFileRef fragment = context.data_store->getFragment("root_page.htmlfrag");
	if(fragment.nonNull())
	{
		// Only within the fragment: a user named after a placeholder must not pull a list into
		// the log-in box.
		std::string body((const char*)fragment->data.data(), fragment->data.size());
		StringUtils::replaceFirstInPlace(body, "LATEST_NEWS_HTML", news);
		StringUtils::replaceFirstInPlace(body, "LAND_PARCELS_FOR_SALE_HTML", parcels);
		StringUtils::replaceFirstInPlace(body, "EVENTS_HTML", events);
		page += body;
	}

	page += "<script src=\"/files/root-page.js\"></script>\n";
	page += pageFooter();
	web::sendHTMLResponse(reply, page);
}

void renderMapPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	std::string page = pageHeader(*context.world_state, request, "Map", mapHeadTags());
	// This page belongs to no particular parcel, so the invalid id is passed where a parcel id is
	// expected.
	page += mapEmbedHTML(*context.world_state, (int32_t)INVALID_PARCEL_ID);
	page += pageFooter();
	web::sendHTMLResponse(reply, page);
}

} // namespace MainPageHandlers
