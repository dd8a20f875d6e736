// The site's one constant table of GET and POST routes, in matching order, and its lookup.
#pragma once

#include <span>
#include <string_view>

class WebDataStore;
class WorldStateStore;
namespace web
{
class ParsedRequest;
class ReplyChannel;
} // namespace web

// What a route's handler is given besides the request and the reply.
struct RouteContext
{
	WorldStateStore* world_state;
	WebDataStore* data_store;
	bool dev_mode;
};

using RouteHandlerFunc = void (*)(const RouteContext& context, const web::ParsedRequest& request,
                                  web::ReplyChannel& reply);

enum class RouteMatch
{
	Exact,  // the path equals the route's path
	Prefix, // the path begins with the route's path
	// Any GET path but "/webclient", "/gui_client.data" and those beginning with "/webclient/":
	// looked up (exact) in the generic page table.
	GenericPage
};

struct Route
{
	std::string_view verb; // "GET" or "POST"
	std::string_view path;
	RouteMatch match;
	bool dev_mode_only;            // the row is skipped unless in development mode
	std::string_view handler_name; // the page handler's name
	RouteHandlerFunc handler;
};

std::span<const Route> routeTable();

// The first row, in table order, that matches verb and path (byte for byte, case-sensitive).
// Development-mode rows count only when dev_mode is set. Null when none matches (any verb but GET
// and POST, or an unknown POST).
const Route* findRoute(std::string_view verb, std::string_view path, bool dev_mode);
