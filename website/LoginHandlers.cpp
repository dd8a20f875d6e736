#include "website/LoginHandlers.h"

#include "networking/web/ParsedRequest.h"
#include "world/WebSession.h"
#include "world/WorldStateStore.h"

namespace LoginHandlers
{

User* findLoggedInUser(WorldStateStore& world_state, const web::ParsedRequest& request)
{
	for(const web::FormField& cookie : request.cookies)
	{
		if(cookie.key != "site-b") continue;
		// Only the first "site-b" counts.
		const auto session = world_state.user_web_sessions.find(WebSession::hashKey(cookie.value.str()));
		if(session == world_state.user_web_sessions.end() || session->second.isNull()) return nullptr;
		const auto user = world_state.user_id_to_users.find(session->second->user_id);
		if(user == world_state.user_id_to_users.end()) return nullptr;
		return user->second.ptr();
	}
	return nullptr;
}

} // namespace LoginHandlers
