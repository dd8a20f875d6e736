/*
 * Builds the HTML of four administration pages, each as a lambda that renderAdminPage calls with
 * the world state and that returns the finished text. Where a path carries an id, it is parsed
 * first, and the navigation bar or bare page start is built before the world-state mutex is taken.
 * Records are then read under that lock until the lambda returns. The pages change nothing
 * themselves: their forms post to separate action URLs, with fields filled in from the path, the
 * record or fixed defaults.
 */
#include "website/admin/AdminFormPages.h"

#include "foundation/StringUtils.h"
#include "networking/web/Escaping.h"
#include "website/PageTemplates.h"
#include "website/WebDataStore.h"
#include "website/admin/AdminPageFrame.h"
#include "website/admin/AdminRecordPages.h"
#include "world/TimeAndRandomSource.h"
#include "world/WorldStateStore.h"

namespace AdminPages
{

using StringUtils::formatUInt32;
using web::htmlEscape;

namespace
{

// A form posting the user's id and one flag bit (1 or 0) in a number field.
std::string userFlagForm(std::string_view action, const std::string& user_id, std::string_view field, bool value,
                         std::string_view label, std::string_view question)
{
	// The arguments before the label go into the markup unescaped. The callers pass literals and
	// the decimal digits of an id; any other text would have to be escaped first. The number field
	// starts at the flag's present value, so posting the form untouched asks for no change.
	return "<form action=\"" + std::string(action) + "\" method=\"post\">\n" +
	       "<input type=\"hidden\" name=\"user_id\" value=\"" + user_id + "\">\n" + "<input type=\"number\" name=\"" +
	       std::string(field) + "\" value=\"" + (value ? "1" : "0") + "\">\n" + submitButton(label, question) +
	       "\n</form>\n";
}

// The bare form pages' start: the document head, then the body opened by the title.
std::string barePageStart(WorldStateStore& world_state, const web::ParsedRequest& request, const std::string& title)
{
	// The body is left open here, and the callers append their content straight after the heading.
	// Both call this before they lock the mutex.
	return pageHead(*webDataStoreOf(world_state), request, title, "") + "<body>\n<h1>" + htmlEscape(title) + "</h1>\n";
}

} // namespace

void renderAdminUserPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	renderAdminPage(
	    context, request, reply,
	    [&](WorldStateStore& world_state)
	    {
		    // Parsed before anything is built or locked, so a malformed path throws without the
		    // mutex being held.
		    const uint32_t id =
		        readPathId(request.path, "/admin_user/", "Failed to parse /admin_user/", "Failed to parse user id");
		    std::string page = adminNavBar(world_state, request);
		    // One reading of the clock serves every age on the page, so the times shown are all
		    // relative to the same moment.
		    const TimeStamp now = TimeAndRandomSource::now();
		    // Held until the lambda returns, because the user reference below points into the
		    // shared record and must not be used after the lock is released.
		    WorldStateLock lock(world_state.mutex);
		    const std::string id_text = formatUInt32(id);
		    page += "<h2>User " + id_text + "</h2>\n";
		    const auto found = world_state.user_id_to_users.find(id);
		    if(found == world_state.user_id_to_users.end())
		    {
			    // A well-formed id with no user is an ordinary page, unlike an id that does not
			    // parse. It ends here, without the details or the flag forms.
			    page += "No user with that id found.";
			    return page;
		    }
		    const User& user = *found->second;
		    page += "<p>\n";
		    page += "created_time: " + timeWithAgo(user.created_time, now) + "<br/>\n";
		    page += "name: " + htmlEscape(user.name) + "<br/>\n";
		    page += "email_address: " + htmlEscape(user.email_address) + "<br/>\n";
		    page += "controlled_eth_address: " + htmlEscape(user.controlled_eth_address) + "<br/>\n";
		    page += "avatar model_url: " + htmlEscape(user.avatar_settings.model_url) + "<br/>\n";
		    page += "flags: " + formatUInt32(user.flags) + "<br/>\n";
		    // Numbered from 0 by position in the list. Only the age of each reset is printed, and
		    // a user without resets gets no such line.
		    for(size_t i = 0; i < user.password_resets.size(); ++i)
			    page += "Password reset " + StringUtils::formatUInt64(i) +
			            ": created_time: " + describeTimeAgo(user.password_resets[i].created_time, now) + "<br/>\n";
		    page += "</p>\n";
		    // The mask test reduces the flag word to one bit: the field shows 1 when
		    // WORLD_GARDENER is set, whatever the other bits are. The second form does the same
		    // with its own bit.
		    page += userFlagForm("/admin_set_user_as_world_gardener_post", id_text, "gardener",
		                         (user.flags & User::WORLD_GARDENER) != 0, "Set as world gardener (1 / 0)",
		                         "Are you sure you want set as world gardener?");
		    page += userFlagForm("/admin_set_user_allow_dyn_tex_update_post", id_text, "allow",
		                         (user.flags & User::ALLOW_DYN_TEX_UPDATE_CHECKING) != 0,
		                         "Allow user to do dynamic texture update checking (1 / 0)",
		                         "Are you sure you want to allow user to do dynamic texture update checking?");
		    // Added once, after both forms, to go with their buttons' confirmation questions. The
		    // other pages in this namespace that pass a question to submitButton end with it too.
		    page += CONFIRM_SCRIPT;
		    return page;
	    });
}

void renderAdminCreateParcelAuctionPage(const RouteContext& context, const web::ParsedRequest& request,
                                        web::ReplyChannel& reply)
{
	renderAdminPage(context, request, reply,
	                [&](WorldStateStore& world_state)
	                {
		                // The id is only copied into the form: "/admin_create_parcel_auction/12"
		                // fills the parcel field with 12 whether or not parcel 12 exists. That is
		                // why no lock is taken on this page.
		                const uint32_t parcel_id =
		                    readPathId(request.path, "/admin_create_parcel_auction/",
		                               "Failed to parse /admin_create_parcel_auction/", "Failed to parse parcel id");
		                std::string page = barePageStart(world_state, request, "Create Parcel Auction");
		                page += "<form action=\"/admin_create_parcel_auction_post\" method=\"post\">\n";
		                page += "parcel id: <input type=\"number\" name=\"parcel_id\" value=\"" +
		                        formatUInt32(parcel_id) + "\"><br/>\n";
		                // Both times are offsets in hours, not timestamps. The defaults of 0 and
		                // 72 describe an auction that starts at once and ends three days later.
		                page += "auction start time: <input type=\"number\" name=\"auction_start_time\" value=\"0\"> "
		                        "hours from now<br/>\n";
		                page += "auction end time:   <input type=\"number\" name=\"auction_end_time\" value=\"72\"> "
		                        "hours from now<br/>\n";
		                // A number input accepts whole numbers by default, so the step of 0.01 is
		                // what lets cents be entered here and in the end price.
		                page +=
		                    "auction start price: <input type=\"number\" step=\"0.01\" name=\"auction_start_price\" "
		                    "value=\"1000\"> EUR<br/>\n";
		                page += "auction end price: <input type=\"number\" step=\"0.01\" name=\"auction_end_price\" "
		                        "value=\"50\"> EUR<br/>\n";
		                page += submitButton("Create auction") + "\n";
		                page += "</form>\n";
		                return page;
	                });
}

void renderAdminSetParcelOwnerPage(const RouteContext& context, const web::ParsedRequest& request,
                                   web::ReplyChannel& reply)
{
	renderAdminPage(context, request, reply,
	                [&](WorldStateStore& world_state)
	                {
		                const uint32_t parcel_id =
		                    readPathId(request.path, "/admin_set_parcel_owner/",
		                               "Failed to parse /admin_set_parcel_owner/", "Failed to parse parcel id");
		                std::string page = barePageStart(world_state, request, "Set parcel owner");
		                // Covers the parcel lookup and the owner's name, which come from different
		                // records, so both belong to the same state of the world.
		                WorldStateLock lock(world_state.mutex);
		                const auto& parcels = world_state.getRootWorldState()->parcels;
		                const auto found = parcels.find(parcel_id);
		                // For an unknown parcel the page is just its heading, with no form to
		                // submit.
		                if(found == parcels.end()) return page;
		                // Used twice: as the text beside the owner's name and as the default of
		                // the new owner field. Submitting without an edit therefore names the
		                // present owner again.
		                const std::string owner_id = formatUInt32(found->second->owner_id);
		                page += "<p>Current owner: " + userNameOrNotFound(world_state, found->second->owner_id) +
		                        " (user id: " + owner_id + ")</p>\n";
		                page += "<form action=\"/admin_set_parcel_owner_post\" method=\"post\">\n";
		                page += "parcel id: <input type=\"number\" name=\"parcel_id\" value=\"" +
		                        formatUInt32(parcel_id) + "\"><br/>\n";
		                page += "new owner id: <input type=\"number\" name=\"new_owner_id\" value=\"" + owner_id +
		                        "\"><br/>\n";
		                page += submitButton("Change owner") + "\n";
		                page += "</form>\n";
		                return page;
	                });
}

void renderAdminMapPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	renderAdminPage(context, request, reply,
	                [&](WorldStateStore& world_state)
	                {
		                std::string page = adminNavBar(world_state, request);
		                // Neither form has an input field, so each post is told apart by its URL
		                // alone. They need no record and are written before the lock.
		                page += "<form action=\"/admin_regen_map_tiles_post\" method=\"post\">" +
		                        submitButton("Regen map tiles (mark as not done)") + "</form>\n";
		                page += "<form action=\"/admin_recreate_map_tiles_post\" method=\"post\">" +
		                        submitButton("Recreate map tiles") + "</form>\n";
		                WorldStateLock lock(world_state.mutex);
		                page += "<h2>Map Info</h2>\n";
		                for(const auto& [coords, tile] : world_state.map_tile_info.info)
		                {
			                page += "Tile Coords: " + coords.toString();
			                // A tile may have no screenshot, and then only its coordinates are
			                // printed. Otherwise any state but 0 counts as done: id 7 with state 0
			                // reads "ID: 7, state: Not done".
			                if(tile.cur_tile_screenshot)
				                page += "  ID: " + StringUtils::formatUInt64(tile.cur_tile_screenshot->id) +
				                        ", state: " + (tile.cur_tile_screenshot->state != 0 ? "Done" : "Not done");
			                page += "<br/>\n";
		                }
		                return page;
	                });
}

} // namespace AdminPages
