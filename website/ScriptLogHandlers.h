// The output and errors of the scripts of the logged-in user's objects, oldest first.
#pragma once

#include "website/RouteTable.h"

// GET /script_log. Holds the world-state mutex only to find the user and the log; the messages
// are read under the log's own mutex.
void renderScriptLogPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
