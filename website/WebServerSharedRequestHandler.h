// Makes the web site's request handler for each web connection.
#pragma once

#include "networking/web/RequestHandler.h"

class ClientConnectionLauncher;
class WebDataStore;
class WorldStateStore;

class WebServerSharedRequestHandler : public web::SharedRequestHandler
{
public:
	// None of the pointers is owned; start-up keeps the objects alive while web threads run. server
	// may be null (no WebSocket hand-over), as may world_state (a site without pages).
	WebServerSharedRequestHandler(WebDataStore* data_store, ClientConnectionLauncher* server,
	                              WorldStateStore* world_state, bool dev_mode);

	// A new WebServerRequestHandler with this object's data store, server, world state and
	// development-mode flag.
	RefCountedPtr<web::RequestHandler> createRequestHandler() override;

	WebDataStore* data_store;
	ClientConnectionLauncher* server;
	WorldStateStore* world_state;
	bool dev_mode;
};
