/*
 * Answers the account POSTs and builds the account page from the shared world state store. Sign-up
 * and log-in check the posted fields, open a web session under the store's mutex, and send the
 * redirect that starts it after the mutex is released. Log-out goes the other way: it hashes the
 * request's cookie, which gives the key of the session map, and removes that entry. The two
 * session-ending functions take no lock themselves, so their callers hold the mutex around the
 * whole call.
 */
#include "website/AccountHandlers.h"

#include "foundation/ConsoleOutput.h"
#include "networking/web/Escaping.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ResponseWriters.h"
#include "website/DeploymentConstants.h"
#include "website/LoginHandlers.h"
#include "website/PageTemplates.h"
#include "website/WebActions.h"
#include "website/WebDataStore.h"
#include "world/WorldStateStore.h"

#include <vector>

namespace
{

// The user record reads its name and e-mail address up to this many bytes.
constexpr size_t MAX_NAME_AND_EMAIL_LENGTH = USER_MAX_STRING_LENGTH;

// Gives the posted return path, or "/" when the field is empty. A path that isSafeReturnURL
// refuses throws, so both callers have an accepted path before they open a session.
std::string returnURLOf(const web::ParsedRequest& request)
{
	std::string url = request.getPostField("return").str();
	if(url.empty()) url = "/";
	if(!isSafeReturnURL(url)) throw quelm::Exception("Invalid return URL.");
	return url;
}

} // namespace

void handleSignUpPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	try
	{
		if(world_state.isInReadOnlyMode())
			throw quelm::Exception("Server is in read-only mode, signups disabled currently.");

		const std::string username = request.getPostField("username").str();
		const std::string email = request.getPostField("email").str();
		const std::string password = request.getPostField("password").str();
		// The inner try turns a refused sign-up into a redirect to the form. Another
		// quelm::Exception, such as the one for an invalid return path, passes this catch by and
		// ends in sendFailure.
		try
		{
			// The limits count bytes, not letters: "abc" passes with 3, "ab" is refused, and a
			// letter that takes 2 bytes in UTF-8 counts as 2.
			if(username.size() < 3)
				throw LoginHandlers::InvalidCredentialsExcep("Username is too short, must have at least 3 characters");
			if(password.size() < 6)
				throw LoginHandlers::InvalidCredentialsExcep("Password is too short, must have at least 6 characters");
			if(username.size() > MAX_NAME_AND_EMAIL_LENGTH)
				throw LoginHandlers::InvalidCredentialsExcep(
				    "Username is too long, must have at most 10000 characters");
			if(email.size() > MAX_NAME_AND_EMAIL_LENGTH)
				throw LoginHandlers::InvalidCredentialsExcep(
				    "Email address is too long, must have at most 10000 characters");
			const std::string return_url = returnURLOf(request);

			std::string key;
			{
				// The name check and the insertions share one lock. If it were released between
				// them, two sign-ups with the same name could both pass the check.
				WorldStateLock lock(world_state.mutex);
				if(world_state.name_to_users.count(username) != 0)
					throw LoginHandlers::InvalidCredentialsExcep("That username is not available.");

				// Everything that can fail comes before the user enters the store.
				UserRef user = new User();
				user->id = world_state.getNextUserID();
				user->created_time = TimeStamp::now();
				user->name = username;
				user->email_address = email;
				user->setNewPasswordAndSalt(password);

				// Both maps refer to the same user object: log-in finds it by name, and code that
				// holds only an id finds it through the other map. A user in just one of them
				// would be half visible.
				world_state.user_id_to_users[user->id] = user;
				world_state.name_to_users[user->name] = user;
				world_state.addUserAsDBDirty(user);
				key = LoginHandlers::startWebSession(world_state, user->id);
			}
			LoginHandlers::sendSessionStartRedirect(reply, return_url, key);
		}
		catch(LoginHandlers::InvalidCredentialsExcep& e)
		{
			// URL-escaped: the value goes back into a query string (and a Location line).
			web::sendRedirect(reply, "/signup?return=" + web::urlEscape(request.getURLParam("return").str()) +
			                             "&msg=" + web::urlEscape(e.what()));
		}
	}
	catch(quelm::Exception& e)
	{
		WebActions::sendFailure("handleSignUpPost", reply, e);
	}
}

void handleLoginPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	try
	{
		const std::string username = request.getPostField("username").str();
		const std::string password = request.getPostField("password").str();
		const std::string return_url = returnURLOf(request);

		// The key stays empty when the name is unknown or the password is wrong. Both cases give
		// the same message, so the reply does not tell which of the two failed.
		std::string key;
		{
			WorldStateLock lock(world_state.mutex);
			const auto it = world_state.name_to_users.find(username);
			if(it != world_state.name_to_users.end() && it->second->isPasswordValid(password))
				key = LoginHandlers::startWebSession(world_state, it->second->id);
		}
		if(!key.empty())
			LoginHandlers::sendSessionStartRedirect(reply, return_url, key);
		else
			web::sendRedirect(reply, "/login?msg=" + web::urlEscape("Invalid username or password, please try again."));
	}
	catch(quelm::Exception& e)
	{
		WebActions::sendFailure("handleLoginPost", reply, e);
	}
}

void handleLogoutPost(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	// A cookie kept from before the log-out must not log anybody in again.
	const std::string session_hash = sessionHashOfRequest(request);
	// Without a cookie there is nothing to look up and the mutex is not taken, but the reply below
	// still clears the cookie.
	if(!session_hash.empty())
	{
		WorldStateLock lock(context.world_state->mutex);
		endWebSession(*context.world_state, session_hash);
	}
	// The expiry date in the past makes the browser drop the cookie. It matches cookies by name
	// and path, so these must agree with the ones used when the cookie was set.
	web::writeRawResponse(reply, "HTTP/1.1 302 Redirect\r\n"
	                             "Location: /\r\n"
	                             "Set-Cookie: site-b=; Path=/; expires=Thu, 01 Jan 1970 00:00:00 GMT; Secure; "
	                             "SameSite=Lax\r\n"
	                             "Content-Length: 0\r\n"
	                             "\r\n");
}

void renderAccountPage(const RouteContext& context, const web::ParsedRequest& request, web::ReplyChannel& reply)
{
	WorldStateStore& world_state = *context.world_state;
	std::string page;
	{
		WorldStateLock lock(world_state.mutex);
		// The user belongs to the store, so everything read from it is written into the page
		// before this block releases the mutex.
		const User* user = LoginHandlers::findLoggedInUser(world_state, request);
		if(!user)
		{
			page = pageHead(*webDataStoreOf(world_state), request, "User Account", "") +
			       "You must be logged in to view your user account page." + pageFooter();
			web::sendHTMLResponse(reply, page);
			return;
		}

		page = pageHeader(world_state, request, user->name, "");
		page += "<div class=\"main\">   \n";
		page += webMessageDivision(world_state.takeUserWebMessage(user->id));

		page += "<h2>Parcels</h2>\n";
		const RefCountedPtr<PerWorldState> root = world_state.getRootWorldState();
		// Walks all parcels of the root world and keeps those the user owns, so the time under the
		// lock grows with the number of parcels, not with the number owned.
		for(const auto& [id, parcel] : root->parcels)
		{
			if(parcel->owner_id != user->id) continue;
			const std::string id_text = std::to_string(id);
			page += "<p>\n<a href=\"/parcel/" + id_text + "\">Parcel " + id_text +
			        "</a><br/>description: " + web::htmlEscape(parcel->description);
			if(parcel->nft_status == 0)
				page += "<br/><a href=\"/make_parcel_into_nft?parcel_id=" + id_text + "\">Mint as a NFT</a>";
			page += "</p>\n";
		}

		page += "<h2>Events</h2>\n";
		for(const auto& [id, event] : world_state.events)
			if(event->creator_id == user->id)
				page += "<div><a href=\"/event/" + std::to_string(id) + "\">" + web::htmlEscape(event->title) +
				        "</a></div>";

		page += "<h2>Ethereum</h2>\nLinked Ethereum address: ";
		if(!user->controlled_eth_address.empty())
			page += "<span class=\"eth-address\">" + web::htmlEscape(user->controlled_eth_address) +
			        "</span><br/>This is an address that you control, and for which control of the address has been "
			        "proven to the Morlevant server.";
		else
			page += "No address linked.";
		page += "<br/><br/><a href=\"/prove_eth_address_owner\">Link an Ethereum address and prove you own it by "
		        "signing a message</a><br/><br/>";
		page += "<a href=\"/prove_parcel_owner_by_nft\">Claim ownership of a parcel on " +
		        std::string(DeploymentConstants::site_host_name) + " based on NFT ownership</a>";
		page += "<h2>Account</h2>\n<a href=\"/change_password\">Change password</a>";
		page += "<h2>Developer</h2>\n<p><a href=\"/script_log\">Show script log</a></p>"
		        "<p><a href=\"/secrets\">Show secrets (for Lua scripting)</a></p>";
		page += "</div>   \n";
	}
	page += pageFooter();
	web::sendHTMLResponse(reply, page);
}

std::string sessionHashOfRequest(const web::ParsedRequest& request)
{
	for(const web::FormField& cookie : request.cookies)
		if(cookie.key == "site-b") return WebSession::hashKey(cookie.value.str()); // only the first counts
	return std::string();
}

void endWebSession(WorldStateStore& world_state, const std::string& session_hash)
{
	const auto it = world_state.user_web_sessions.find(session_hash);
	if(it == world_state.user_web_sessions.end()) return;
	// This reference keeps the session alive: the erase below removes the map's entry and makes
	// the iterator invalid, while the session is still needed afterwards.
	const WebSessionRef session = it->second;
	world_state.user_web_sessions.erase(it);
	if(session.nonNull())
	{
		// A session waiting to be saved has to leave the dirty set, or a later save could write it
		// again. One that was never saved has no database key, so no record is queued for
		// deletion.
		world_state.db_dirty_user_web_sessions.erase(session);
		if(session->database_key != NOT_SAVED_DATABASE_KEY)
			world_state.db_records_to_delete.insert(session->database_key);
	}
	world_state.setChanged();
}

void endWebSessionsOfUser(WorldStateStore& world_state, UserID user_id, const std::string& kept_session_hash)
{
	// The hashes are collected first because endWebSession erases from the map this loop walks,
	// which would invalidate the loop's iterator. If a user has sessions A, B and C and B is kept,
	// ended holds A and C.
	std::vector<std::string> ended;
	for(const auto& [hash, session] : world_state.user_web_sessions)
		if(session.nonNull() && session->user_id == user_id && hash != kept_session_hash) ended.push_back(hash);
	for(const std::string& hash : ended)
		endWebSession(world_state, hash);
}
