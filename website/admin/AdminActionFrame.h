// What the administrator's actions share: the access check, then the action's body inside the
// site's failure report, then the redirect. Every administration action runs through
// runAdminAction, so none can skip the check.
#pragma once

#include "networking/web/ParsedRequest.h"
#include "networking/web/ResponseWriters.h"
#include "website/LoginHandlers.h"
#include "website/RouteTable.h"
#include "website/WebActions.h"
#include "world/WorldStateStore.h"

#include <atomic>
#include <string>

namespace AdminActions
{

inline constexpr const char* ACCESS_DENIED = "Access denied sorry.";

// Test hook: called after a request passed the access check and before the action's body, where
// tests end the administrator's session. Null in the server.
using AfterAccessCheckHook = void (*)(WorldStateStore& world_state, const web::ParsedRequest& request);
inline std::atomic<AfterAccessCheckHook> after_access_check_for_testing{nullptr};

// Answers ACCESS_DENIED (status 200, nothing logged) unless the request comes from the logged-in
// administrator. Otherwise runs body(world_state), which reads the fields, changes the records
// under the mutex and returns the redirect target; a quelm::Exception out of it is logged as
// log_name + " error: " + message and answered "Error: " + message.
template <class Body>
void runAdminAction(const char* log_name, const RouteContext& context, const web::ParsedRequest& request,
                    web::ReplyChannel& reply, Body&& body)
{
	WorldStateStore& world_state = *context.world_state;
	if(!LoginHandlers::isAdminRequest(world_state, request))
	{
		web::sendHTMLResponse(reply, ACCESS_DENIED);
		return;
	}
	if(const AfterAccessCheckHook hook = after_access_check_for_testing.load()) hook(world_state, request);
	WebActions::run(log_name, reply,
	                [&]
	                {
		                const std::string target = body(world_state);
		                web::sendRedirect(reply, target);
	                });
}

// The root world's parcel with the id, else throws quelm::Exception "Couldn't find parcel".
// REQUIRES: the mutex held.
Parcel& findRootParcelOrThrow(WorldStateStore& world_state, uint64_t parcel_id);

} // namespace AdminActions
