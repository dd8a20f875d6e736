// Makes the web site's request handler for each web connection.
#pragma once

#include "networking/web/RequestHandler.h"

class Server;
class WebDataStore;
class WorldStateStore;

class WebServerSharedRequestHandler : public web::SharedRequestHandler
{
public:
	// None of the pointers is owned; start-up keeps the objects alive while web threads run.
	WebServerSharedRequestHandler(WebDataStore* data_store, Server* server, WorldStateStore* world_state,
	                              bool dev_mode);

	// A new WebServerRequestHandler with this object's data store, server, world state and
	// development-mode flag.
	RefCountedPtr<web::RequestHandler> createRequestHandler() override;

	WebDataStore* data_store;
	Server* server;
	WorldStateStore* world_state;
	bool dev_mode;
};
