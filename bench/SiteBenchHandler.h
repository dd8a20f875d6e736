// The site's request handler over a web data store and a world state, one per connection, for the
// web site's benchmark servers.
#pragma once

#include "networking/web/RequestHandler.h"
#include "website/WebServerRequestHandler.h"
#include "world/WorldStateStore.h"

class SiteBenchHandler : public web::SharedRequestHandler
{
public:
	SiteBenchHandler(WebDataStore* store_, WorldStateStore* world_state_) : store(store_), world_state(world_state_) {}
	RefCountedPtr<web::RequestHandler> createRequestHandler() override
	{
		RefCountedPtr<WebServerRequestHandler> h = new WebServerRequestHandler();
		h->data_store = store;
		h->world_state = world_state;
		return h;
	}

private:
	WebDataStore* store;
	WorldStateStore* world_state;
};
