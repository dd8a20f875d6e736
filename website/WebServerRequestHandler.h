// The web site's handler of one web connection: the router, and the WebSocket hand-over to the
// client protocol.
#pragma once

#include "networking/web/RequestHandler.h"

#include <string_view>

class ClientConnectionLauncher;
class WebDataStore;
class WorldStateStore;

class WebServerRequestHandler : public web::RequestHandler
{
public:
	WebServerRequestHandler() = default;

	// Plain HTTP from a Host other than exactly "localhost" gets a raw 301 to "https://" + host +
	// path; a Host value with a control byte throws (the connection closes unanswered). Otherwise
	// the route table decides; an unknown POST gets 200 "Unknown post URL", other verbs nothing.
	void handleRequest(const web::ParsedRequest& request, web::ReplyChannel& reply) override;

	// Hands the upgraded connection, as a WebSocket, to a new client worker through `server`, with
	// a copy of the request without its header list. The copy loses its cookies when the request's
	// Origin is present and not this site's. Over plain HTTP only Host "localhost" gets a worker:
	// the client protocol carries passwords.
	void handleWebSocketConnection(const web::ParsedRequest& request, RefCountedPtr<SocketInterface>& socket) override;

	// Set by the shared handler that makes this one; none is owned.
	WebDataStore* data_store = nullptr;
	ClientConnectionLauncher* server = nullptr;
	WorldStateStore* world_state = nullptr;
	bool dev_mode = false;
};

// The value of the request's last header named "host" in any letter case; "" when none.
std::string_view requestHost(const web::ParsedRequest& request);

// Whether the upgrade request's Origin headers all name this site: "https://" + host, or
// "http://" + host on plain HTTP, ASCII case-insensitively. True when there is no Origin header.
bool isSameOriginUpgrade(const web::ParsedRequest& request);
