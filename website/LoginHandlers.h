// Log-in sessions: the "site-b" cookie, the logged-in user every page asks for, starting a session,
// the return-URL rule and the one-shot message left for the logged-in user.
#pragma once

#include "world/User.h"
#include "world/WebSession.h"

#include <string>
#include <string_view>

class WorldStateStore;
namespace web
{
class ParsedRequest;
class ReplyChannel;
} // namespace web

namespace LoginHandlers
{

// The user whose live web session the request's first cookie named exactly "site-b" presents:
// the cookie's value hashed with WebSession::hashKey, looked up in user_web_sessions, then the
// user by id. Null when there is no such cookie, session or user. The caller holds the store's
// mutex; the pointer is valid only while it stays held.
User* findLoggedInUser(WorldStateStore& world_state, const web::ParsedRequest& request);

// Whether a user is logged in, with that user's name and whether it is the administrator (id 0);
// "" and false when not. Takes the store's mutex itself.
bool getLoginStatus(WorldStateStore& world_state, const web::ParsedRequest& request, std::string& user_name_out,
                    bool& is_admin_out);

// A user is logged in and has id 0. Takes the store's mutex itself.
bool isAdminRequest(WorldStateStore& world_state, const web::ParsedRequest& request);

// A new session for the user, stored (and mapped) under the hash of its key and queued for saving;
// returns the key for the cookie, which is kept nowhere else. REQUIRES: the store's mutex held.
std::string startWebSession(WorldStateStore& world_state, UserID user_id);

// The raw 302 to return_url that sets the session cookie; written after the mutex is released.
// Throws web::WebsiteExcep before writing anything when return_url holds CR or LF.
void sendSessionStartRedirect(web::ReplyChannel& reply, std::string_view return_url, std::string_view key);

// Under the store's mutex: the logged-in user's one-shot message becomes msg (replacing any
// pending one); nothing when nobody is logged in.
void setMessageForLoggedInUser(WorldStateStore& world_state, const web::ParsedRequest& request, const std::string& msg);

// Under the store's mutex: takes the logged-in user's pending message and returns its division;
// "" when nobody is logged in or nothing is pending.
std::string takeMessageDivisionForLoggedInUser(WorldStateStore& world_state, const web::ParsedRequest& request);

} // namespace LoginHandlers

// The Set-Cookie value that logs a browser in with the session key. Secure and SameSite=Lax keep
// the key off plain HTTP and off other sites' form posts.
std::string sessionCookieValue(std::string_view key);

// Whether a return URL taken from a form may be redirected to: it begins with "/", its second
// character is not "/", and it holds only ASCII letters, digits, "_" and "/". Callers replace ""
// by "/" first.
bool isSafeReturnURL(std::string_view url);

// Queues the session for the next save and raises the store's changed flag. REQUIRES: the store's
// mutex held.
void addDirtyWebSession(WorldStateStore& world_state, const WebSessionRef& session);

// A page's message division: the message HTML-escaped in a "msg" division; "" for "".
std::string webMessageDivision(const std::string& msg);
