// Sign-up, log-in and log-out, the account page, and the ending of web sessions.
#pragma once

#include "foundation/Exception.h"
#include "website/RouteTable.h"
#include "world/UID.h"

#include <string>

namespace LoginHandlers
{

// A refusal of the sign-up checks; answered with a redirect back to the sign-up form.
class InvalidCredentialsExcep : public quelm::Exception
{
public:
	explicit InvalidCredentialsExcep(std::string message) : quelm::Exception(std::move(message)) {}
};

} // namespace LoginHandlers

// POST /signup_post: a new user (the first is the administrator, id 0) logged in at once.
void handleSignUpPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
// POST /login_post: a new session when the name and password match.
void handleLoginPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);
// POST /logout_post: ends the session of the request's cookie and clears the cookie.
void handleLogoutPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);

// GET /account: the logged-in user's parcels, events, linked address and account links.
void renderAccountPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply);

// Removes the session stored under session_hash from the map and queues its record for deletion
// at the next save. Nothing when there is none. REQUIRES: the store's mutex held.
void endWebSession(WorldStateStore& world_state, const std::string& session_hash);

// Ends every session of the user except the one stored under kept_session_hash ("" keeps none).
// REQUIRES: the store's mutex held.
void endWebSessionsOfUser(WorldStateStore& world_state, UserID user_id, const std::string& kept_session_hash);

// The stored form (WebSession::hashKey) of the request's first "site-b" cookie; "" without one.
std::string sessionHashOfRequest(const web::ParsedRequest& request);
