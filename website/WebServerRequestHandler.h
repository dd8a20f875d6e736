// The web site's handler of one web connection.
#pragma once

#include "networking/web/RequestHandler.h"

class ClientConnectionLauncher;
class WebDataStore;
class WorldStateStore;

// Not built yet: every request gets 503 "The web site is not built yet.".
class WebServerRequestHandler : public web::RequestHandler
{
public:
	WebServerRequestHandler() = default;

	void handleRequest(const web::ParsedRequest& request, web::ReplyChannel& reply) override;

	// Set by the shared handler that makes this one; none is owned.
	WebDataStore* data_store = nullptr;
	ClientConnectionLauncher* server = nullptr;
	WorldStateStore* world_state = nullptr;
	bool dev_mode = false;
};
