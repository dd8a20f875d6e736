// Log-in sessions: the cookie look-up, log-in status, session start, the return-URL rule and
// the one-shot messages.
#include "website/LoginHandlers.h"

#include "foundation/BufferOutStream.h"
#include "foundation/FileUtils.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/ReplyChannel.h"
#include "networking/web/WebsiteExcep.h"
#include "world/WebSession.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

// Follows a session key from its creation to its use as the "site-b" cookie. The store files a
// session under the hash of its key, so a look-up hashes the cookie's value, finds the session and
// from its user_id finds the user; log-in status, the administrator check and the one-shot
// messages all depend on that path. These tests hold the store's mutex around findLoggedInUser and
// startWebSession, but call the status and message functions without it. The redirect that hands
// out the key and the rule for return URLs are tested on their own.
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
	// Each row changes one thing about a working log-in. In the row with two "site-b" cookies the
	// second holds a good key, but the look-up stops at the first and does not try the next.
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
		// With two users in the store, a look-up that merely returned the first record would give
		// user 1 and fail the check for user 2.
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
		// The session stays in the store and still names user 2, so the look-up finds a session
		// but no user and must return null.
		if(!c.user_exists) store.user_id_to_users.erase(2);

		web::ParsedRequest request;
		for(const auto& [k, v] : c.cookies)
			request.cookies.push_back(web::FormField{k, web::UntrustedString(v)});
		User* user = LoginHandlers::findLoggedInUser(store, request);
		if(c.logs_in)
		{
			ASSERT_NE(user, nullptr) << c.what;
			EXPECT_EQ(user->id, 2u) << c.what;
			// The pointer is to the store's own record and not to a copy. It is used here while
			// the lock is still held and the map still owns the user.
			EXPECT_EQ(user, store.user_id_to_users[2].ptr()) << c.what;
		}
		else
			EXPECT_EQ(user, nullptr) << c.what;
	}
}

namespace
{

// Users 0 ("admin") and 7 ("seven"), each logged in with a session from startWebSession, and a
// session of user 9, who has no record.
struct Sessions
{
	// The member initialisers below have run before this body starts, so the store already exists
	// when its mutex is locked.
	Sessions()
	{
		WorldStateLock lock(store->mutex);
		for(const auto& [id, name] : {std::pair<UserID, std::string>{0, "admin"}, {7, "seven"}})
		{
			UserRef user = new User();
			user->id = id;
			user->name = name;
			store->user_id_to_users[id] = user;
			keys[id] = LoginHandlers::startWebSession(*store, id);
		}
		// A session can be started for an id without a user record; it is the later look-up that
		// refuses it.
		keys[9] = LoginHandlers::startWebSession(*store, 9);
	}

	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	std::map<UserID, std::string> keys;
};

// Digits and the Base64 signs +, / and = stay as they are. Base64 tells upper from lower case, so
// the flipped text is a different key with a different hash.
std::string flipCase(std::string s)
{
	for(char& c : s)
		if(c >= 'a' && c <= 'z')
			c = (char)(c - 'a' + 'A');
		else if(c >= 'A' && c <= 'Z')
			c = (char)(c - 'A' + 'a');
	return s;
}

} // namespace

TEST(LoginHandlersTest, LoginStatusAndAdminTest)
{
	Sessions s;
	struct Case
	{
		std::string what;
		std::vector<std::pair<std::string, std::string>> cookies;
		std::string name; // "" for not logged in
		bool admin;
	};
	// User 0 is the administrator. The long value that begins with a valid key must fail because
	// the whole value counts, not just its first 24 characters.
	const std::vector<Case> cases = {
	    {"no cookie", {}, "", false},
	    {"ordinary user", {{"site-b", s.keys[7]}}, "seven", false},
	    {"user 0", {{"theme", "dark"}, {"site-b", s.keys[0]}}, "admin", true},
	    {"two site-b, the first unknown", {{"site-b", "unknown"}, {"site-b", s.keys[0]}}, "", false},
	    {"two site-b, the first valid", {{"site-b", s.keys[7]}, {"site-b", s.keys[0]}}, "seven", false},
	    {"key in other letter case", {{"site-b", flipCase(s.keys[0])}}, "", false},
	    {"the stored hash as the cookie", {{"site-b", WebSession::hashKey(s.keys[0])}}, "", false},
	    {"session whose user is gone", {{"site-b", s.keys[9]}}, "", false},
	    {"60 KB value", {{"site-b", std::string(60000, 'k')}}, "", false},
	    {"60 KB value starting with a valid key", {{"site-b", s.keys[0] + std::string(60000, 'k')}}, "", false},
	};
	for(const Case& c : cases)
	{
		web::ParsedRequest request;
		for(const auto& [k, v] : c.cookies)
			request.cookies.push_back(web::FormField{k, web::UntrustedString(v)});
		// Both outputs start with values that are wrong for a visitor who is not logged in, so the
		// call must overwrite them even when it returns false.
		std::string name = "stale";
		bool admin = true;
		EXPECT_EQ(LoginHandlers::getLoginStatus(*s.store, request, name, admin), !c.name.empty()) << c.what;
		EXPECT_EQ(name, c.name) << c.what;
		EXPECT_EQ(admin, c.admin) << c.what;
		EXPECT_EQ(LoginHandlers::isAdminRequest(*s.store, request), c.admin) << c.what;
	}
}

TEST(LoginHandlersTest, StartedSessionLogsInAndOnlyItsHashIsKeptAndSaved)
{
	const std::string dir = NetTest::makeTempDir();
	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	store->resource_manager = new ResourceManager(dir + "/resources");
	store->createNewDatabase(dir + "/state.bin");
	std::string key;
	{
		WorldStateLock lock(store->mutex);
		UserRef user = new User();
		user->id = 3;
		user->name = "three";
		store->user_id_to_users[3] = user;
		// Cleared so that the check two lines down sees only the change that startWebSession
		// reports. Without that mark a new session might not be saved.
		store->changed = 0;
		key = LoginHandlers::startWebSession(*store, 3);
		EXPECT_NE(store->changed.load(), 0u);
	}
	// 16 random bytes in Base64.
	EXPECT_EQ(key.size(), 24u);
	// 16 bytes are five groups of three, giving 20 characters, and one byte over, which gives two
	// characters and "==": 24 in all.
	EXPECT_TRUE(key.ends_with("=="));
	const std::string hash = WebSession::hashKey(key);
	ASSERT_EQ(store->user_web_sessions.size(), 1u);
	EXPECT_EQ(store->user_web_sessions.begin()->first, hash);
	const WebSessionRef session = store->user_web_sessions.begin()->second;
	EXPECT_EQ(session->id, hash);
	EXPECT_EQ(session->user_id, 3u);
	// The absolute value allows a difference in either direction, and a minute leaves room for a
	// slow machine.
	EXPECT_LE(std::llabs(session->created_time.ageSeconds()), 60);
	// Being in the dirty set is what queues the new session for the next save, which
	// serialiseToDisk does below.
	EXPECT_EQ(store->db_dirty_user_web_sessions.count(session), 1u);

	web::ParsedRequest request;
	request.cookies.push_back(web::FormField{"site-b", web::UntrustedString(key)});
	{
		WorldStateLock lock(store->mutex);
		User* user = LoginHandlers::findLoggedInUser(*store, request);
		ASSERT_NE(user, nullptr);
		EXPECT_EQ(user->id, 3u);
		store->serialiseToDisk();
	}
	const std::string file = FileUtils::readEntireFile(dir + "/state.bin");
	// The file holds the hash but not the key. Since a hash is refused as a cookie, the text in
	// the file does not log anyone in.
	EXPECT_EQ(file.find(key), std::string::npos);
	EXPECT_NE(file.find(hash), std::string::npos);

	// A second session gets another key.
	WorldStateLock lock(store->mutex);
	// The same user may have several sessions: the second is added and the first is kept, so a
	// log-in in one browser does not end the one in another.
	EXPECT_NE(LoginHandlers::startWebSession(*store, 3), key);
	EXPECT_EQ(store->user_web_sessions.size(), 2u);
}

TEST(LoginHandlersTest, SessionStartRedirectIsExactAndRefusesLineBreaks)
{
	const std::string key = "abcdefghijklmnopqrstuv==";
	{
		BufferOutStream out;
		web::ReplyChannel reply(&out);
		LoginHandlers::sendSessionStartRedirect(reply, "/account", key);
		// The reply is compared byte for byte, so a change to an attribute or to the order of
		// headers fails here. Max-Age is 90 days: 90 * 86400 = 7776000 seconds.
		EXPECT_EQ(std::string((const char*)out.buf.data(), out.buf.size()),
		          "HTTP/1.1 302 Redirect\r\nLocation: /account\r\nSet-Cookie: site-b=" + key +
		              "; Path=/; Max-Age=7776000; HttpOnly; Secure; SameSite=Lax\r\nContent-Length: 0\r\n\r\n");
	}
	// A line break would end the Location header and turn the rest of the URL into a header of its
	// own. CR and LF are each tried alone as well as together.
	for(const std::string url : {"/a\r\nSet-Cookie: x=y", "/a\nb", "/a\rb"})
	{
		BufferOutStream out;
		web::ReplyChannel reply(&out);
		EXPECT_THROW(LoginHandlers::sendSessionStartRedirect(reply, url, key), web::WebsiteExcep) << url;
		// The URL must be checked before anything is written, as half a reply could not be taken
		// back after the exception.
		EXPECT_EQ(out.buf.size(), 0u) << url;
	}
}

TEST(LoginHandlersTest, ReturnURLRule)
{
	struct Case
	{
		std::string url;
		bool safe;
	};
	// A URL passes with a leading slash followed by letters, digits, underscores and single
	// slashes. "//account" must fail because browsers read what follows two slashes as a host
	// name. The last case gives its length, 4, since the string would otherwise end at the zero
	// byte.
	for(const Case& c :
	    {Case{"/", true}, Case{"/account", true}, Case{"/parcel/12", true}, Case{"/a_b/C9", true}, Case{"", false},
	     Case{"account", false}, Case{"//account", false}, Case{"/news?start=5", false}, Case{"/a-b", false},
	     Case{"/a.b", false}, Case{"https://x/", false}, Case{"/a\r\nb", false}, Case{"/\xc3\xa9", false},
	     Case{std::string("/a\0b", 4), false}})
		EXPECT_EQ(isSafeReturnURL(c.url), c.safe) << c.url;
}

TEST(LoginHandlersTest, OneShotMessages)
{
	Sessions s;
	// This request has no cookies at all, so it stands for a visitor who is not logged in.
	web::ParsedRequest nobody;
	web::ParsedRequest seven;
	seven.cookies.push_back(web::FormField{"site-b", web::UntrustedString(s.keys[7])});

	// Nobody logged in: nothing changes.
	LoginHandlers::setMessageForLoggedInUser(*s.store, nobody, "lost");
	EXPECT_TRUE(s.store->user_web_messages.empty());
	EXPECT_EQ(LoginHandlers::takeMessageDivisionForLoggedInUser(*s.store, nobody), "");

	// Of two messages only the second is shown, once.
	LoginHandlers::setMessageForLoggedInUser(*s.store, seven, "first");
	LoginHandlers::setMessageForLoggedInUser(*s.store, seven, "Saved <b> & \"done\"");
	// The second message has replaced the first, and taking it removes it, so the next call
	// returns an empty string. The text is escaped on the way out: < becomes &lt; and the quotes
	// become &quot;.
	EXPECT_EQ(LoginHandlers::takeMessageDivisionForLoggedInUser(*s.store, seven),
	          "<div class=\"msg\">Saved &lt;b&gt; &amp; &quot;done&quot;</div>  \n");
	EXPECT_EQ(LoginHandlers::takeMessageDivisionForLoggedInUser(*s.store, seven), "");
	// An empty message gives no division at all, so a page without a message has no empty box.
	EXPECT_EQ(webMessageDivision(""), "");
}
