// The page of one parcel purchase, shown to its buyer and to the administrator.
#pragma once

#include "foundation/Exception.h"
#include "website/RouteTable.h"

namespace OrderHandlers
{

// Thrown when no user is logged in; caught by renderOrderPage, which redirects to the log-in page.
class MustBeLoggedInExcep : public quelm::Exception
{
public:
	MustBeLoggedInExcep() : quelm::Exception("Must be logged in") {}
};

// "/order/" + unsigned 32-bit decimal id (trailing text ignored). Always 200 HTML but for the
// log-in redirect; failures give a body of only "Error: " + message. Changes nothing.
void renderOrderPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);

} // namespace OrderHandlers
