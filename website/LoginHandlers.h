// The web site's log-in look-ups used outside its page handlers.
#pragma once

#include "world/User.h"

class WorldStateStore;
namespace web
{
class ParsedRequest;
}

namespace LoginHandlers
{

// The user whose live web session the request's first cookie named exactly "site-b" presents:
// the cookie's value hashed with WebSession::hashKey, looked up in user_web_sessions, then the
// user by id. Null when there is no such cookie, session or user. The caller holds the store's
// mutex.
User* findLoggedInUser(WorldStateStore& world_state, const web::ParsedRequest& request);

} // namespace LoginHandlers
