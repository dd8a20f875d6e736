// The cookie log-in look-up that the client worker uses for browser clients.
#include "website/LoginHandlers.h"

#include "networking/web/ParsedRequest.h"
#include "world/WebSession.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

TEST(LoginHandlersTest, FindLoggedInUserTakesOnlyTheFirstSiteBCookie)
{
	const std::string key = WebSession::generateRandomKey();
	const std::string stored = WebSession::hashKey(key);
	struct Case
	{
		std::string what;
		std::vector<std::pair<std::string, std::string>> cookies;
		bool user_exists;
		bool logs_in;
	};
	for(const Case& c :
	    {Case{"live session", {{"other", "x"}, {"site-b", key}}, true, true}, Case{"no cookie", {}, true, false},
	     Case{"unknown key", {{"site-b", "nope"}}, true, false},
	     Case{"valid key behind an unknown first site-b", {{"site-b", "nope"}, {"site-b", key}}, true, false},
	     Case{"user gone", {{"site-b", key}}, false, false},
	     Case{"stored hash as the cookie", {{"site-b", stored}}, true, false},
	     Case{"name differs in case", {{"Site-b", key}}, true, false}})
	{
		WorldStateStore store;
		WorldStateLock lock(store.mutex);
		for(UserID id : {UserID(1), UserID(2)})
		{
			UserRef user = new User();
			user->id = id;
			user->name = "user" + std::to_string(id);
			store.user_id_to_users[id] = user;
		}
		WebSessionRef session = new WebSession();
		session->id = stored;
		session->user_id = 2;
		store.user_web_sessions[stored] = session;
		if(!c.user_exists) store.user_id_to_users.erase(2);

		web::ParsedRequest request;
		for(const auto& [k, v] : c.cookies)
			request.cookies.push_back(web::FormField{k, web::UntrustedString(v)});
		User* user = LoginHandlers::findLoggedInUser(store, request);
		if(c.logs_in)
		{
			ASSERT_NE(user, nullptr) << c.what;
			EXPECT_EQ(user->id, 2u) << c.what;
			EXPECT_EQ(user, store.user_id_to_users[2].ptr()) << c.what;
		}
		else
			EXPECT_EQ(user, nullptr) << c.what;
	}
}
