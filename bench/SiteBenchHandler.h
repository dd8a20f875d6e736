// The web site's benchmark servers' shared pieces: the web data store loaded from one directory,
// and the site's request handler over it and a world state, one per connection.
#pragma once

#include "networking/web/RequestHandler.h"
#include "website/WebDataStore.h"
#include "website/WebServerRequestHandler.h"
#include "world/WorldStateStore.h"

#include <string>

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

// dir holds webserver_fragments/, webserver_public_files/ and webclient/.
inline WebDataStoreRef loadBenchWebData(const std::string& dir)
{
	WebDataStoreRef store = new WebDataStore();
	store->fragments_dir = dir + "/webserver_fragments";
	store->public_files_dir = dir + "/webserver_public_files";
	store->webclient_dir = dir + "/webclient";
	store->loadAndCompressFiles();
	return store;
}
