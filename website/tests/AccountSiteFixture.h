// The site's account pages behind a real TLS listener on loopback over a world state with the
// password pepper set, and the raw GET and POST exchanges the account tests make.
#pragma once

#include "networking/tests/NetworkingTestSupport.h"
#include "networking/web/Escaping.h"
#include "website/LoginHandlers.h"
#include "website/tests/SiteTestSupport.h"
#include "world/WorldStateStore.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace SiteTest
{

inline constexpr const char* TEST_PEPPER = "pepper of the account tests";

// application/x-www-form-urlencoded text of the fields, in order.
inline std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields)
{
	std::string body;
	for(const auto& [key, value] : fields)
		body += (body.empty() ? "" : "&") + web::urlEscape(key) + "=" + web::urlEscape(value);
	return body;
}

// The value of the first header line of that name (case as written by the server), "" when none.
inline std::string headerValue(const WebTest::Response& r, const std::string& name)
{
	const std::string start = "\r\n" + name + ": ";
	const size_t pos = r.header_block.find(start);
	if(pos == std::string::npos) return std::string();
	const size_t value_start = pos + start.size();
	return r.header_block.substr(value_start, r.header_block.find("\r\n", value_start) - value_start);
}

// The session key in a reply's Set-Cookie line, "" when none.
inline std::string cookieKeyOf(const WebTest::Response& r)
{
	const std::string cookie = headerValue(r, "Set-Cookie");
	if(cookie.rfind("site-b=", 0) != 0) return std::string();
	return cookie.substr(7, cookie.find(';') - 7);
}

struct AccountSite
{
	AccountSite()
	{
		NetTest::initNetworking();
		setPasswordHashPepper(TEST_PEPPER);
		world_state->web_data_store = dirs.store;
		dirs.store->loadAndCompressFiles();
		server = startSite(dirs.store.ptr(), /*tls=*/true, false, nullptr, world_state.ptr());
	}
	~AccountSite() { clearPasswordHashPepperForTesting(); }

	// A user with that password, logged in by the returned key.
	std::string addUser(UserID id, const std::string& name, const std::string& password,
	                    const std::string& email = "user@example.test")
	{
		WorldStateLock lock(world_state->mutex);
		UserRef user = new User();
		user->id = id;
		user->name = name;
		user->email_address = email;
		user->setNewPasswordAndSalt(password);
		world_state->user_id_to_users[id] = user;
		world_state->name_to_users[name] = user;
		return LoginHandlers::startWebSession(*world_state, id);
	}

	UserRef user(UserID id)
	{
		WorldStateLock lock(world_state->mutex);
		const auto it = world_state->user_id_to_users.find(id);
		return it == world_state->user_id_to_users.end() ? UserRef() : it->second;
	}

	// The user's pending one-shot message, taken.
	std::string takeMessage(UserID id) { return world_state->takeUserWebMessage(id); }

	static std::string cookieLine(const std::string& key)
	{
		return key.empty() ? std::string() : "Cookie: site-b=" + key + "\r\n";
	}

	WebTest::Response get(const std::string& path_and_query, const std::string& key = "")
	{
		return fetch(*server, "GET " + path_and_query + " HTTP/1.1\r\nHost: localhost\r\n" + cookieLine(key) + "\r\n");
	}

	WebTest::Response post(const std::string& path_and_query, const std::string& body, const std::string& key = "")
	{
		return fetch(*server, "POST " + path_and_query +
		                          " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
		                          "Content-Length: " +
		                          std::to_string(body.size()) + "\r\n" + cookieLine(key) + "\r\n" + body);
	}

	WebDataDirs dirs;
	RefCountedPtr<WorldStateStore> world_state = new WorldStateStore();
	std::unique_ptr<WebTest::TestServer> server;
};

} // namespace SiteTest
