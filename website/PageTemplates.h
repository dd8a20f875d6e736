// The frame of every HTML page of the site: head, top with the log-in box, bottom, and the
// embedded parcel map. These only build text; the page handlers send it.
#pragma once

#include <cstdint>
#include <string>

class WebDataStore;
class WorldStateStore;
namespace web
{
class ParsedRequest;
}

// From "<!DOCTYPE html>" to the end of the head. title is HTML-escaped; extra_head_html is written
// as it is, last. Holds the data store's hash mutex while it builds the text.
std::string pageHead(WebDataStore& data_store, const web::ParsedRequest& request, const std::string& title,
                     const std::string& extra_head_html);

// pageHead with the world state's web data store, then the body's start: log-in box, logo and the
// escaped title as a level-1 heading. Takes the world-state mutex itself (re-entrant).
// REQUIRES: webDataStoreOf(world_state) set.
std::string pageHeader(WorldStateStore& world_state, const web::ParsedRequest& request, const std::string& title,
                       const std::string& extra_head_html);

// The end of the body and of the document.
std::string pageFooter();

// The map library's style sheet, for pages that embed the map.
std::string mapHeadTags();

// The site map block: the root world's parcels as hidden data for "/files/map.js". Takes the
// world-state mutex itself. highlighted_parcel_id -1 for none.
std::string mapEmbedHTML(WorldStateStore& world_state, int32_t highlighted_parcel_id);
