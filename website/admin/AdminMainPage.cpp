/*
 * Builds the administrator's home page as one string inside the lambda given to renderAdminPage,
 * which runs it only for the administrator and sends the result after it returns. The lambda
 * appends the current settings and the forms that change them; the forms post to other routes, so
 * nothing here alters the world state. Each read of shared state sits in its own scoped lock, and
 * the current mode and flag values become the starting values of the number inputs.
 */
#include "website/admin/AdminMainPage.h"

#include "foundation/StringUtils.h"
#include "networking/web/Escaping.h"
#include "website/admin/AdminPageFrame.h"
#include "world/WorldStateStore.h"

namespace AdminPages
{

namespace
{

// A row's index in the table below is its bit number in feature_flags, so reordering the rows
// would put a label beside another flag's switch. The label goes into the page unescaped, while
// submitButton escapes the other two texts.
struct FeatureFlagRow
{
	const char* label;
	const char* button;
	const char* question; // "" for none
};

constexpr FeatureFlagRow FEATURE_FLAG_ROWS[] = {
    {"Server-side script execution: ", "Set server-side script execution enabled (1 / 0)", ""},
    {"Lua HTTP requests: ", "Set Lua HTTP requests enabled (1 / 0)",
     "Are you sure you want to change Lua HTTP requests?"},
    {"Do world maintenance: ", "Do world maintenance (e.g. remove old bikes) (1 / 0)",
     "Are you sure you want to change world maintenance?"},
};

} // namespace

void renderMainAdminPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	renderAdminPage(
	    context, request, reply,
	    [&](WorldStateStore& world_state)
	    {
		    // Called before any lock is taken here, because pageHeader takes the same mutex
		    // itself.
		    std::string s = adminNavBar(world_state, request);
		    s += "<p>Welcome!</p><br/><br/>\n";
		    {
			    WorldStateLock lock(world_state.mutex);
			    if(!world_state.server_admin_message.empty())
				    s += "<p>Current server admin message: '" + web::htmlEscape(world_state.server_admin_message) +
				         "'.</p>\n";
			    else
				    s += "<p>No server admin message set.</p>\n";
		    }
		    s += "<form action=\"/admin_set_server_admin_message_post\" method=\"post\">\n";
		    s += "<input type=\"text\" name=\"msg\" value=\"\">\n";
		    s += submitButton("Set server admin message", "Are you sure you want set the server admin message?") + "\n";
		    s += "</form>\n";
		    {
			    WorldStateLock lock(world_state.mutex);
			    // The input starts at the current mode, so submitting it unedited posts the value
			    // already in force.
			    const bool read_only = world_state.read_only_mode;
			    s += read_only ? "<p>Server is in read-only mode!</p>\n" : "<p>Server is not in read-only mode.</p>\n";
			    s += "<form action=\"/admin_set_read_only_mode_post\" method=\"post\">\n";
			    s += std::string("<input type=\"number\" name=\"read_only_mode\" value=\"") + (read_only ? "1" : "0") +
			         "\">\n";
			    s += submitButton("Set server read-only mode (1 / 0)",
			                      "Are you sure you want set the server read-only mode?") +
			         "\n";
			    s += "</form>\n";
		    }
		    s += "<br/><br/>\n";
		    s += "<form action=\"/admin_force_dyn_tex_update_post\" method=\"post\">\n";
		    s += submitButton("Force dynamic texture update checker to run",
		                      "Are you sure you want to force the dynamic texture update checker to run?") +
		         "\n";
		    s += "</form>\n";
		    s += "<br/><br/>\n";
		    {
			    WorldStateLock lock(world_state.mutex);
			    const uint64_t flags = world_state.feature_flag_info.feature_flags;
			    // The bound must not exceed the table's three rows. With flags equal to 5, binary
			    // 101, rows 0 and 2 show enabled and row 1 shows disabled.
			    for(int bit = 0; bit < 3; ++bit)
			    {
				    const FeatureFlagRow& row = FEATURE_FLAG_ROWS[bit];
				    const bool set = ((flags >> bit) & 1) != 0;
				    s += std::string("<p>") + row.label +
				         (set ? "<span class=\"feature-enabled\">enabled</span>"
				              : "<span class=\"feature-disabled\">disabled</span>") +
				         "</p>\n";
				    s += "<form action=\"/admin_set_feature_flag_post\" method=\"post\">\n";
				    // All the flag forms post to one route, and this hidden index tells it which
				    // flag is meant.
				    s += "<input type=\"hidden\" name=\"flag_bit_index\" value=\"" + StringUtils::formatInt32(bit) +
				         "\">\n";
				    s += "<input type=\"number\" name=\"new_value\" value=\"" + StringUtils::formatInt32(set ? 1 : 0) +
				         "\">\n";
				    s += submitButton(row.button, row.question) + "\n";
				    s += "</form>\n";
			    }
		    }
		    s += CONFIRM_SCRIPT;
		    return s;
	    });
}

} // namespace AdminPages
