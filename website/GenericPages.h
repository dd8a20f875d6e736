// The pages of the generic page table: one HTML fragment of the web data store under a title.
#pragma once

#include "website/WebDataStore.h"

class WorldStateStore;
namespace web
{
class ParsedRequest;
class ReplyChannel;
} // namespace web

// Header with the page's title, the fragment's bytes as they are (nothing when it is not loaded),
// footer; 200 HTML. Holds its reference to the fragment until the reply is written.
void renderGenericPage(WorldStateStore& world_state, WebDataStore& data_store, const GenericPage& page,
                       const web::ParsedRequest& request, web::ReplyChannel& reply);
