// The web site's benchmark servers' shared pieces: the web data store loaded from one directory,
// and the site's shared request handler over it and a world state.
#pragma once

#include "networking/web/RequestHandler.h"
#include "website/WebDataStore.h"
#include "website/WebServerSharedRequestHandler.h"
#include "world/WorldStateStore.h"

#include <string>

// The site as the server runs it, without the WebSocket hand-over and outside development mode.
inline RefCountedPtr<web::SharedRequestHandler> makeSiteBenchHandler(WebDataStore* store, WorldStateStore* world_state)
{
	return new WebServerSharedRequestHandler(store, nullptr, world_state, false);
}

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
