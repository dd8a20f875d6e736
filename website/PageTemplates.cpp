/*
 * Builds the text that frames the site's pages, and the map block that some of them embed.
 * pageHeader calls pageHead and starts the body, the page handler adds its own content and closes
 * what it opened, and pageFooter ends the document, so the parts must be joined in that order.
 * mapEmbedHTML first copies what it needs from the root world under the world-state mutex, then
 * writes the copies as hidden lists of numbers for the map script.
 */
#include "website/PageTemplates.h"

#include "foundation/Mutex.h"
#include "foundation/StringUtils.h"
#include "networking/web/Escaping.h"
#include "website/DeploymentConstants.h"
#include "website/LoginHandlers.h"
#include "website/WebDataStore.h"
#include "world/WorldStateStore.h"

#include <vector>

std::string pageHead(WebDataStore& data_store, const web::ParsedRequest& /*request*/, const std::string& title,
                     const std::string& extra_head_html)
{
	Lock lock(data_store.hash_mutex);
	std::string s;
	s.reserve(1024 + extra_head_html.size());
	s += "\t<!DOCTYPE html>\n";
	s += "\t<html>\n";
	s += "\t\t<head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
	     "initial-scale=1\">\n";
	// A policy given in a meta element governs only what comes after it, so it stands ahead of the
	// style sheet, the icon and extra_head_html. With default-src 'self' inline scripts do not
	// run, so a page's scripts have to come from files.
	s += "\t\t<meta http-equiv=\"Content-Security-Policy\" content=\"frame-src ";
	s += DeploymentConstants::csp_frame_hosts;
	s += "; img-src 'self' ";
	s += DeploymentConstants::csp_image_hosts;
	s += "; default-src 'self';\" />\n";
	s += "\t\t<title>" + web::htmlEscape(title) + "</title>\n";
	s += "\t\t<link href=\"/files/main.css?hash=" + data_store.main_css_hash + "\" rel=\"stylesheet\" />\n";
	s += "\t\t<link rel=\"icon\" type=\"image/png\" href=\"/files/favicon.png\">\n";
	s += extra_head_html;
	s += "\t\t</head>\n";
	return s;
}

std::string pageHeader(WorldStateStore& world_state, const web::ParsedRequest& request, const std::string& title,
                       const std::string& extra_head_html)
{
	std::string s = pageHead(*webDataStoreOf(world_state), request, title, extra_head_html);
	s += "\t<body class=\"standard-body\">\n\t<div id=\"login\">\n";

	std::string user_name;
	bool is_admin = false;
	if(LoginHandlers::getLoginStatus(world_state, request, user_name, is_admin))
	{
		s += "You are logged in as <a href=\"/account\">" + web::htmlEscape(user_name) + "</a>";
		if(is_admin) s += " | <a href=\"/admin\">Admin page</a>\n";
		s += "<form action=\"/logout_post\" method=\"post\">\n";
		s += "<input class=\"link-button\" type=\"submit\" value=\"Log out\">\n";
		s += "</form>\n";
	}
	else
		s += "<a href=\"/login\">log in</a> <br/>\n";

	s += "\t</div>\n";
	s += "\t<a href=\"/\"><img src=\"/files/logo_small.png\" alt=\"morlevant logo\" "
	     "class=\"morlevant-logo-top-small\"/></a>\n";
	s += "\t<header>\n";
	s += "\t\t<h1>" + web::htmlEscape(title) + "</h1>\n";
	s += "\t</header>\n";
	return s;
}

std::string pageFooter()
{
	std::string s;
	s += "\t<hr/>\n";
	s += "\t<div class=\"footer\">Morlevant is made by <a href=\"";
	s += DeploymentConstants::maker_web_address;
	s += "\">";
	s += DeploymentConstants::maker_name;
	s += "</a>.\n";
	s += "\tContact us at ";
	s += DeploymentConstants::maker_contact_email;
	s += "<br/>\n";
	s += "\t</div>\n";
	s += "\t<div class=\"footer\"><a href=\"/faq\">F.A.Q.</a> | <a href=\"/terms\">Terms of use</a> | <a "
	     "href=\"/bot_status\">Bot status</a> | <a href=\"/map\">Map</a></div>\n";
	s += "\t</body>\n";
	s += "</html>\n";
	return s;
}

std::string mapHeadTags()
{
	return "<link rel=\"stylesheet\" href=\"/files/leaflet.css\" />";
}

namespace
{

// One map unit is 20 metres.
void appendCoord(std::string& s, double metres)
{
	// The factor 0.05 is 1/20, so 130 m becomes 6.5; two decimals keep steps of 0.01 unit, or 0.2
	// m.
	StringUtils::appendDoubleTrimmed(s, metres * 0.05, 2);
}

void appendJoined(std::string& s, const std::vector<int32_t>& values)
{
	for(size_t i = 0; i < values.size(); ++i)
	{
		if(i > 0) s += ", ";
		s += StringUtils::formatInt32(values[i]);
	}
}

// A copy of the few parcel values the map needs, so that the text can be built after the mutex is
// released. A parcel fills either verts or the rect pair, and the list it is put in tells which.
struct MapParcel
{
	int32_t id;
	int32_t state;
	Vec2d verts[4];           // polygons
	Vec2d rect_min, rect_max; // rectangles
};

} // namespace

std::string mapEmbedHTML(WorldStateStore& world_state, int32_t highlighted_parcel_id)
{
	const TimeStamp now = TimeStamp::now();
	std::vector<MapParcel> polygons, rectangles;
	{
		WorldStateLock lock(world_state.mutex);
		const RefCountedPtr<PerWorldState> root = world_state.getRootWorldState();
		for(const auto& [id, parcel] : root->parcels)
		{
			// 0 stays for a parcel with neither an owner nor a running auction, 1 means in auction
			// now and 2 means owned. Ownership is tested first, so an owned parcel is 2 whatever
			// its auctions. Only the last auction id is looked up, and an id with no stored
			// auction leaves 0.
			int32_t state = 0;
			if(parcel->owner_id != UserID(0))
				state = 2;
			else if(!parcel->parcel_auction_ids.empty())
			{
				const auto auction = world_state.parcel_auctions.find(parcel->parcel_auction_ids.back());
				if(auction != world_state.parcel_auctions.end() && auction->second->isInAuctionAtTime(now)) state = 1;
			}
			MapParcel p{(int32_t)id, state, {}, {}, {}};
			if(parcel->isAxisAlignedRectangle())
			{
				p.rect_min = Vec2d(parcel->aabb_min.x, parcel->aabb_min.y);
				p.rect_max = Vec2d(parcel->aabb_max.x, parcel->aabb_max.y);
				rectangles.push_back(p);
			}
			else
			{
				for(int i = 0; i < 4; ++i)
					p.verts[i] = parcel->verts[i];
				polygons.push_back(p);
			}
		}
	}

	std::vector<int32_t> poly_ids, poly_states, rect_ids, rect_states;
	poly_ids.reserve(polygons.size());
	poly_states.reserve(polygons.size());
	rect_ids.reserve(rectangles.size());
	rect_states.reserve(rectangles.size());
	std::string s;
	// Enough for the usual coordinates at once, so the text is not copied as it grows.
	s.reserve(1024 + 96 * polygons.size() + 48 * rectangles.size());
	s += "<script src=\"/files/leaflet.js\"></script><a name=\"map\"></a><div id=\"mapid\"></div>";
	s += "<div class=\"hidden\" id=\"poly_coords\">";
	bool first = true;
	for(const MapParcel& p : polygons)
	{
		for(const Vec2d& v : p.verts)
		{
			// The separator test spans all polygons, so this is one flat list with eight numbers
			// for each polygon. y goes before x, matching Leaflet's order of latitude, longitude.
			if(!first) s += ',';
			first = false;
			appendCoord(s, v.y);
			s += ", ";
			appendCoord(s, v.x);
		}
		// Filled in the same loop as the coordinates, so the id and state at one index belong to
		// the group of numbers at that index.
		poly_ids.push_back(p.id);
		poly_states.push_back(p.state);
	}
	s += "</div>\n<div class=\"hidden\" id=\"poly_parcel_ids\">";
	appendJoined(s, poly_ids);
	s += "</div>\n<div class=\"hidden\" id=\"poly_parcel_state\">";
	appendJoined(s, poly_states);
	s += "</div>\n<div class=\"hidden\" id=\"rect_bound_coords\">";
	for(size_t i = 0; i < rectangles.size(); ++i)
	{
		const MapParcel& p = rectangles[i];
		if(i > 0) s += ",\n";
		// Lower corner, then upper corner, each y first: a rectangle from (20, 40) to (60, 80)
		// metres is written as "2, 1,4, 3".
		appendCoord(s, p.rect_min.y);
		s += ", ";
		appendCoord(s, p.rect_min.x);
		s += ',';
		appendCoord(s, p.rect_max.y);
		s += ", ";
		appendCoord(s, p.rect_max.x);
		rect_ids.push_back(p.id);
		rect_states.push_back(p.state);
	}
	s += "</div>\n<div class=\"hidden\" id=\"rect_parcel_ids\">";
	appendJoined(s, rect_ids);
	s += "</div>\n<div class=\"hidden\" id=\"rect_parcel_state\">";
	appendJoined(s, rect_states);
	s += "</div>\n<div class=\"hidden\" id=\"highlight_parcel_id\">";
	// The cast turns -1, for no highlight, into 4294967295.
	s += StringUtils::formatUInt32((uint32_t)highlighted_parcel_id);
	s += "</div>\n";
	// Comes after leaflet.js and the hidden elements above, so both are there when it runs.
	s += "<script src=\"/files/map.js\"></script>";
	return s;
}
