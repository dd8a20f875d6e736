/*
 * Ties browser cookies to users through stored sessions. At log-in a random key is made, the
 * session is filed under the key's hash, and the key travels to the browser in the redirect's
 * cookie. On later requests the cookie value is hashed again to find the session, and through it
 * the user. The log-in checks and the one-shot messages all rest on that one lookup, each holding
 * the mutex from the lookup until it has finished with the user.
 */
#include "website/LoginHandlers.h"

#include "networking/web/Escaping.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ResponseWriters.h"
#include "networking/web/WebsiteExcep.h"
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
		// The session holds just the user's id, so the user is looked up afresh on each request. A
		// session whose user is no longer in the map counts as logged out.
		const auto user = world_state.user_id_to_users.find(session->second->user_id);
		if(user == world_state.user_id_to_users.end()) return nullptr;
		return user->second.ptr();
	}
	return nullptr;
}

bool getLoginStatus(WorldStateStore& world_state, const web::ParsedRequest& request, std::string& user_name_out,
                    bool& is_admin_out)
{
	WorldStateLock lock(world_state.mutex);
	const User* user = findLoggedInUser(world_state, request);
	// The name is copied while the mutex is held, because the user pointer must not be used after
	// release. Both outputs are set on either outcome, so old values in the caller's variables do
	// not survive.
	user_name_out = user ? user->name : std::string();
	is_admin_out = user && user->id == UserID(0);
	return user != nullptr;
}

bool isAdminRequest(WorldStateStore& world_state, const web::ParsedRequest& request)
{
	WorldStateLock lock(world_state.mutex);
	const User* user = findLoggedInUser(world_state, request);
	return user && user->id == UserID(0);
}

std::string startWebSession(WorldStateStore& world_state, UserID user_id)
{
	const std::string key = WebSession::generateRandomKey();
	WebSessionRef session = new WebSession();
	session->id = WebSession::hashKey(key);
	session->user_id = user_id;
	session->created_time = TimeStamp::now();
	addDirtyWebSession(world_state, session);
	world_state.user_web_sessions[session->id] = session;
	world_state.setChanged();
	return key;
}

void sendSessionStartRedirect(web::ReplyChannel& reply, std::string_view return_url, std::string_view key)
{
	// A line break in the URL would end the Location header early and turn the rest of the text
	// into further headers.
	if(return_url.find_first_of("\r\n") != std::string_view::npos)
		throw web::WebsiteExcep("Invalid character (CR or LF) in Location header value");
	std::string response = "HTTP/1.1 302 Redirect\r\nLocation: ";
	response += return_url;
	response += "\r\nSet-Cookie: " + sessionCookieValue(key) + "\r\nContent-Length: 0\r\n\r\n";
	web::writeRawResponse(reply, response);
}

void setMessageForLoggedInUser(WorldStateStore& world_state, const web::ParsedRequest& request, const std::string& msg)
{
	// Finding the user and storing the message happen under one lock, so the user cannot disappear
	// between the two steps.
	WorldStateLock lock(world_state.mutex);
	if(const User* user = findLoggedInUser(world_state, request)) world_state.setUserWebMessage(user->id, msg);
}

std::string takeMessageDivisionForLoggedInUser(WorldStateStore& world_state, const web::ParsedRequest& request)
{
	WorldStateLock lock(world_state.mutex);
	const User* user = findLoggedInUser(world_state, request);
	return user ? webMessageDivision(world_state.takeUserWebMessage(user->id)) : std::string();
}

} // namespace LoginHandlers

std::string sessionCookieValue(std::string_view key)
{
	// Max-Age is in seconds: 7776000 / 86400 = 90 days. HttpOnly hides the key from page scripts,
	// and Path=/ sends the cookie with requests for the whole site.
	return "site-b=" + std::string(key) + "; Path=/; Max-Age=7776000; HttpOnly; Secure; SameSite=Lax";
}

bool isSafeReturnURL(std::string_view url)
{
	if(url.empty() || url[0] != '/') return false;
	// Browsers read a leading "//" as the start of a host name, so such a URL would leave the
	// site. "/order/12" passes, while "//order" fails here and "/login?x" fails below on the
	// question mark.
	if(url.size() >= 2 && url[1] == '/') return false;
	for(const char c : url)
	{
		const bool ok =
		    (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '/';
		if(!ok) return false;
	}
	return true;
}

void addDirtyWebSession(WorldStateStore& world_state, const WebSessionRef& session)
{
	world_state.db_dirty_user_web_sessions.insert(session);
	world_state.setChanged();
}

std::string webMessageDivision(const std::string& msg)
{
	if(msg.empty()) return std::string();
	return "<div class=\"msg\">" + web::htmlEscape(msg) + "</div>  \n";
}
