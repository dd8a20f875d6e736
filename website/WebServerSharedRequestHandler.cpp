/*
 * Copies the pointers and the flag given at construction into a fresh WebServerRequestHandler on
 * each call, so the handlers share the stores and the launcher but not a handler object.
 */
#include "website/WebServerSharedRequestHandler.h"

#include "website/WebServerRequestHandler.h"

WebServerSharedRequestHandler::WebServerSharedRequestHandler(WebDataStore* data_store_,
                                                             ClientConnectionLauncher* server_,
                                                             WorldStateStore* world_state_, bool dev_mode_)
    : data_store(data_store_), server(server_), world_state(world_state_), dev_mode(dev_mode_)
{
}

RefCountedPtr<web::RequestHandler> WebServerSharedRequestHandler::createRequestHandler()
{
	// Its fields start as null and false, so they are filled in before it is returned.
	RefCountedPtr<WebServerRequestHandler> handler = new WebServerRequestHandler();
	handler->data_store = data_store;
	handler->server = server;
	handler->world_state = world_state;
	handler->dev_mode = dev_mode;
	return handler;
}
