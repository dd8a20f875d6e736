// The administrator's home page, "/admin": the server-wide switches with their current values and
// the forms that change them.
#pragma once

#include "website/RouteTable.h"

namespace AdminPages
{

// The admin message, read-only mode and the three feature flags are each read under their own
// hold of the world-state mutex.
void renderMainAdminPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);

} // namespace AdminPages
