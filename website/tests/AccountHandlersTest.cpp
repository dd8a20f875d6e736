// Sign-up, log-in, log-out, the password actions and the account form pages through the real
// handler behind a TLS listener: every bad field, read-only mode, return URLs, tokens, sessions.
#include "website/AccountHandlers.h"

#include "foundation/CryptoHashes.h"
#include "foundation/FileUtils.h"
#include "server/tests/support/ConsoleCapture.h"
#include "website/tests/AccountSiteFixture.h"
#include "world/TimeAndRandomSource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

using namespace SiteTest;
using WebTest::Response;

namespace
{

// The status line is compared whole, so the reason phrase counts too: a reply of "302 Found" would
// fail.
const std::string STATUS_302 = "HTTP/1.1 302 Redirect";
const std::string STATUS_200 = "HTTP/1.1 200 OK";

// What a row expects of the reply and the log. An empty location means no Location line.
struct Expected
{
	// Compared first, and it also decides whether body is looked at.
	std::string status;
	std::string location;
	std::string body;                   // the whole body (checked for 200 replies)
	// The check uses value_or(""), so nullopt and an empty string both mean that user 0 has no
	// message waiting.
	std::optional<std::string> message; // alice's one-shot message afterwards (nullopt: none)
	// An empty string skips the check. It does not prove that the console stayed quiet.
	std::string log;                    // a whole console line, "" for none expected
	// Checked in both directions: with false, a reply that carries a session key fails the row, so
	// a refusal cannot log somebody in unnoticed.
	bool sets_cookie = false;
};

// The body stays empty because expectReply() does not look at the body of a 302. With two
// arguments omitted the row expects no message and makes no demand on the log.
Expected redirect(std::string location, std::optional<std::string> message = std::nullopt, std::string log = "")
{
	return Expected{STATUS_302, std::move(location), "", std::move(message), std::move(log)};
}
// Success of a sign-up or log-in: the redirect must bring a session key, and user 0 must have no
// message waiting.
Expected loggedIn(std::string location)
{
	Expected e{STATUS_302, std::move(location), "", std::nullopt, ""};
	e.sets_cookie = true;
	return e;
}
// Handlers report these errors with status 200 and the text in the body, and log the same text
// under their own name. For ("handleLoginPost", "Invalid return URL.") the body is "Error: Invalid
// return URL." and the console line is "handleLoginPost error: Invalid return URL."
Expected errorPage(const std::string& handler, const std::string& message)
{
	return Expected{STATUS_200, "", "Error: " + message, std::nullopt, handler + " error: " + message};
}

// Fits posts without a return parameter, whose value comes back empty. The row that does send one
// spells out its Location in full, because the value is then carried along in escaped form.
std::string signupRefusal(const std::string& message)
{
	return "/signup?return=&msg=" + web::urlEscape(message);
}

// Checks one reply together with its side effects. The checks are EXPECT, not ASSERT, so a failing
// row still runs to the end and the rows after it start from the state they count on; what names
// the row in the failure text.
void expectReply(const Response& r, const Expected& e, AccountSite& site, ConsoleCapture& console,
                 const std::string& what)
{
	EXPECT_EQ(r.status_line, e.status) << what;
	EXPECT_EQ(headerValue(r, "Location"), e.location) << what;
	if(e.status == STATUS_200)
	{
		EXPECT_EQ(r.body, e.body) << what;
	}
	EXPECT_EQ(!cookieKeyOf(r).empty(), e.sets_cookie) << what;
	// Taken on each call, even when no message is expected. Taking it removes it, so a message
	// left by one row cannot be mistaken for the result of the next. It is user 0's message, which
	// is why alice has id 0 in the tests that call this.
	const std::string message = site.takeMessage(0);
	EXPECT_EQ(message, e.message.value_or("")) << what;
	if(!e.log.empty())
	{
		// The handler runs behind the listener, so its line may reach the console after the reply
		// has arrived. The wait gives it up to TIMEOUT_S before the row fails.
		EXPECT_TRUE(console.waitForLine(e.log, TIMEOUT_S)) << what << ": no line " << e.log;
	}
}

} // namespace

// Every field of every action: missing, empty, one byte either side of each limit, NUL, CR LF and
// invalid UTF-8, and a store without the pepper. No row gets a 500 or a closed connection.
TEST(AccountHandlersTest, EveryFieldOfEveryActionAgainstItsLimits)
{
	// Declared before the site, so it is built first and destroyed last, and covers what the site
	// prints from start to shutdown.
	ConsoleCapture console;
	// One site serves the whole table, so a row sees what the rows before it stored. Moving or
	// removing a row can change what later ones should expect.
	AccountSite site;
	// The returned session key has to stay valid down to the last row. No row changes her password
	// with success, resets it or logs her out, since that would end the session or break the
	// log-in rows.
	const std::string alice = site.addUser(0, "alice", "alice password");

	const std::string too_short_name = "Username is too short, must have at least 3 characters";
	const std::string too_short_password = "Password is too short, must have at least 6 characters";
	const std::string bad_login = "/login?msg=" + web::urlEscape("Invalid username or password, please try again.");
	const std::string no_pepper =
	    "Passwords cannot be checked or set: the server credentials have no 'password_hash_pepper' value.";
	// One string exactly at the limit of 10000 and one a single byte over it. They serve as name,
	// e-mail address and secret value alike.
	const std::string s10000(10000, 's'), s10001(10001, 's');

	// One request and its outcome. The flag as_alice sends her session key with the post;
	// without_pepper takes the pepper away for that single request.
	struct Row
	{
		std::string what, path, body;
		bool as_alice;
		bool without_pepper;
		Expected expected;
	};
	int n = 0;
	// Gives "new0", "new1" and so on. Each row that is about another field needs its own name, or
	// the refusal of a taken name would hide the one under test. With four characters or more the
	// names also pass the minimum length of 3. The lambda holds n by reference, and a braced list
	// is evaluated left to right, so the numbers follow the order of the rows.
	const auto fresh = [&n] { return "new" + std::to_string(n++); };
	// Some rows build on earlier ones. "add secret no fields" stores a secret with the empty name,
	// the next row is refused because of it, and "delete secret no field" removes it near the end.
	// Strings with a NUL are built with an explicit length, because the plain constructor stops at
	// the first NUL: "alice password" has 14 bytes, so 15 keeps the NUL that must make the log-in
	// fail.
	std::vector<Row> rows = {
	    // Sign-up.
	    {"signup no fields", "/signup_post", "", false, false, redirect(signupRefusal(too_short_name))},
	    {"signup empty name", "/signup_post", formBody({{"username", ""}, {"password", "123456"}}), false, false,
	     redirect(signupRefusal(too_short_name))},
	    {"signup name of 2", "/signup_post", formBody({{"username", "ab"}, {"password", "123456"}}), false, false,
	     redirect(signupRefusal(too_short_name))},
	    {"signup name of 3", "/signup_post", formBody({{"username", "abc"}, {"password", "123456"}}), false, false,
	     loggedIn("/")},
	    {"both short: the name wins", "/signup_post", formBody({{"username", "ab"}, {"password", "1"}}), false, false,
	     redirect(signupRefusal(too_short_name))},
	    {"signup no password", "/signup_post", formBody({{"username", fresh()}}), false, false,
	     redirect(signupRefusal(too_short_password))},
	    {"signup password of 5", "/signup_post", formBody({{"username", fresh()}, {"password", "12345"}}), false, false,
	     redirect(signupRefusal(too_short_password))},
	    {"signup password of 6", "/signup_post", formBody({{"username", fresh()}, {"password", "123456"}}), false,
	     false, loggedIn("/")},
	    {"signup name of 10000", "/signup_post", formBody({{"username", s10000}, {"password", "123456"}}), false, false,
	     loggedIn("/")},
	    {"signup name of 10001", "/signup_post", formBody({{"username", s10001}, {"password", "123456"}}), false, false,
	     redirect(signupRefusal("Username is too long, must have at most 10000 characters"))},
	    {"signup e-mail of 10000", "/signup_post",
	     formBody({{"username", fresh()}, {"password", "123456"}, {"email", s10000}}), false, false, loggedIn("/")},
	    {"signup e-mail of 10001", "/signup_post",
	     formBody({{"username", fresh()}, {"password", "123456"}, {"email", s10001}}), false, false,
	     redirect(signupRefusal("Email address is too long, must have at most 10000 characters"))},
	    {"signup name with NUL", "/signup_post",
	     formBody({{"username", std::string("a\0b", 3)}, {"password", "123456"}}), false, false, loggedIn("/")},
	    {"signup name with CR LF", "/signup_post", formBody({{"username", "x\r\ny"}, {"password", "123456"}}), false,
	     false, loggedIn("/")},
	    {"signup name of invalid UTF-8", "/signup_post",
	     formBody({{"username", "\xff\xfe\xc3"}, {"password", "123456"}}), false, false, loggedIn("/")},
	    {"signup return with CR LF", "/signup_post",
	     formBody({{"username", fresh()}, {"password", "123456"}, {"return", "/a\r\nSet-Cookie: x=y"}}), false, false,
	     errorPage("handleSignUpPost", "Invalid return URL.")},
	    {"signup refusal keeps the return parameter, escaped", "/signup_post?return=/a%0D%0Ab%26c", "", false, false,
	     redirect("/signup?return=%2Fa%0D%0Ab%26c&msg=" + web::urlEscape(too_short_name))},
	    {"signup without the pepper", "/signup_post", formBody({{"username", fresh()}, {"password", "123456"}}), false,
	     true, errorPage("handleSignUpPost", no_pepper)},
	    // Log-in.
	    {"login no fields", "/login_post", "", false, false, redirect(bad_login)},
	    {"login empty password", "/login_post", formBody({{"username", "alice"}, {"password", ""}}), false, false,
	     redirect(bad_login)},
	    {"login right", "/login_post", formBody({{"username", "alice"}, {"password", "alice password"}}), false, false,
	     loggedIn("/")},
	    {"login password with NUL", "/login_post",
	     formBody({{"username", "alice"}, {"password", std::string("alice password\0", 15)}}), false, false,
	     redirect(bad_login)},
	    {"login name in other case", "/login_post", formBody({{"username", "Alice"}, {"password", "alice password"}}),
	     false, false, redirect(bad_login)},
	    {"login return with CR LF", "/login_post",
	     formBody({{"username", "alice"}, {"password", "alice password"}, {"return", "/\r\n"}}), false, false,
	     errorPage("handleLoginPost", "Invalid return URL.")},
	    {"login without the pepper", "/login_post", formBody({{"username", "alice"}, {"password", "alice password"}}),
	     false, true, errorPage("handleLoginPost", no_pepper)},
	    // Password change.
	    {"change no fields", "/change_password_post", "", true, false,
	     redirect("/change_password", "Password is too short, must have at least 6 characters.")},
	    {"change new of 5", "/change_password_post",
	     formBody({{"current_password", "alice password"}, {"new_password", "12345"}}), true, false,
	     redirect("/change_password", "Password is too short, must have at least 6 characters.")},
	    {"change wrong current", "/change_password_post",
	     formBody({{"current_password", "alice passwore"}, {"new_password", "123456"}}), true, false,
	     redirect("/change_password",
	              "Failed to set new password.  Please check you entered current password correctly.",
	              "handleChangePasswordPost(): User failed to changed password.")},
	    {"change logged out, short", "/change_password_post", formBody({{"new_password", "12345"}}), false, false,
	     redirect("/change_password")},
	    {"change logged out", "/change_password_post", formBody({{"new_password", "123456"}}), false, false,
	     errorPage("handleChangePasswordPost", "Must be logged in")},
	    {"change without the pepper", "/change_password_post",
	     formBody({{"current_password", "alice password"}, {"new_password", "123456"}}), true, true,
	     errorPage("handleChangePasswordPost", no_pepper)},
	    // Reset request (no mail settings in this store).
	    {"reset no field", "/reset_password_post", "", false, false,
	     redirect("/reset_password?msg=" + web::urlEscape("Could not find matching username or email address"))},
	    {"reset unknown name with CR LF", "/reset_password_post", formBody({{"username", "alice\r\n"}}), false, false,
	     redirect("/reset_password?msg=" + web::urlEscape("Could not find matching username or email address"))},
	    {"reset known name, no mail settings", "/reset_password_post", formBody({{"username", "alice"}}), false, false,
	     redirect("/reset_password?msg=Email+sent", std::nullopt,
	              "Sending password reset email failed: Couldn't find 'email_sending_smtp_servername' in "
	              "credentials.")},
	    // New password from a token.
	    {"set no fields", "/set_new_password_post", "", false, false,
	     redirect("/reset_password_email?token=&msg=" + web::urlEscape(too_short_password))},
	    {"set password of 5", "/set_new_password_post", formBody({{"reset_token", "a+b/\r\n"}, {"password", "12345"}}),
	     false, false,
	     redirect("/reset_password_email?token=a%2Bb%2F%0D%0A&msg=" + web::urlEscape(too_short_password))},
	    {"set unknown token", "/set_new_password_post", formBody({{"reset_token", "nope"}, {"password", "123456"}}),
	     false, false,
	     redirect("/login?msg=" + web::urlEscape("Failed to set new password"), std::nullopt,
	              "handleSetNewPasswordPost(): User failed to reset password.")},
	    // Secrets.
	    {"add secret no fields", "/add_secret_post", "", true, false, redirect("/secrets", "Secret added.")},
	    {"add secret empty name again", "/add_secret_post", formBody({{"secret_name", ""}}), true, false,
	     redirect("/secrets", "Secret already exists with that name")},
	    {"add secret name of 1000", "/add_secret_post", formBody({{"secret_name", std::string(1000, 'n')}}), true,
	     false, redirect("/secrets", "Secret added.")},
	    {"add secret name of 1001", "/add_secret_post", formBody({{"secret_name", std::string(1001, 'n')}}), true,
	     false, redirect("/secrets", "Secret name too long")},
	    {"add secret value of 10000", "/add_secret_post", formBody({{"secret_name", "v"}, {"secret_value", s10000}}),
	     true, false, redirect("/secrets", "Secret added.")},
	    {"add secret value of 10001", "/add_secret_post", formBody({{"secret_name", "w"}, {"secret_value", s10001}}),
	     true, false, redirect("/secrets", "Secret value too long")},
	    {"add secret with NUL, CR LF, bad UTF-8", "/add_secret_post",
	     formBody({{"secret_name", std::string("\0\r\n\xff", 4)}, {"secret_value", std::string("\0\r\n\xfe", 4)}}),
	     true, false, redirect("/secrets", "Secret added.")},
	    {"add secret logged out", "/add_secret_post", formBody({{"secret_name", "x"}}), false, false,
	     redirect("/account")},
	    {"delete secret absent", "/delete_secret_post", formBody({{"secret_name", "absent"}}), true, false,
	     redirect("/secrets")},
	    {"delete secret no field: the empty name", "/delete_secret_post", "", true, false,
	     redirect("/secrets", "Secret deleted.")},
	    {"delete secret logged out", "/delete_secret_post", formBody({{"secret_name", "v"}}), false, false,
	     redirect("/account")},
	};
	for(const Row& row : rows)
	{
		// The pepper belongs to the process and not to the site, so it is gone just for the one
		// request that follows.
		if(row.without_pepper) clearPasswordHashPepperForTesting();
		// An empty key posts as a visitor who is not logged in.
		const Response r = site.post(row.path, row.body, row.as_alice ? alice : "");
		// Put back before the reply is checked, and with the value that alice's hash was made
		// with: "login right" comes after a sign-up row that cleared the pepper and would fail
		// with any other value.
		if(row.without_pepper) setPasswordHashPepper(TEST_PEPPER);
		expectReply(r, row.expected, site, console, row.what);
	}

	// What the rows left: the accepted names as posted, byte for byte; the refused ones absent.
	WorldStateLock lock(site.world_state->mutex);
	// A failure prints the length instead of the name, which keeps raw bytes and a text of 10000
	// characters out of the test output.
	for(const std::string& name :
	    {std::string("abc"), s10000, std::string("a\0b", 3), std::string("x\r\ny"), std::string("\xff\xfe\xc3")})
		EXPECT_EQ(site.world_state->name_to_users.count(name), 1u) << name.size();
	// Each of these missed a limit by one: "ab" has 2 characters where 3 are needed, and the other
	// has 10001 where 10000 are allowed.
	for(const std::string& name : {std::string("ab"), s10001})
		EXPECT_EQ(site.world_state->name_to_users.count(name), 0u) << name.size();
	// The key is the owner's id together with the name, here four bytes for alice: NUL, CR, LF and
	// 0xff. If the name had been cut at the NUL or cleaned up on the way, at() would throw and
	// fail the test.
	EXPECT_EQ(site.world_state->user_secrets.at(UserSecretKey{0, std::string("\0\r\n\xff", 4)})->value,
	          std::string("\0\r\n\xfe", 4));
	EXPECT_EQ(site.world_state->user_secrets.count(UserSecretKey{0, std::string(1001, 'n')}), 0u);
	// The name "w" is fine by itself. It is absent because its value was one byte too long, so a
	// refused value must not leave a secret behind under that name.
	EXPECT_EQ(site.world_state->user_secrets.count(UserSecretKey{0, "w"}), 0u);
	// The value at the limit is stored in full and not shortened.
	EXPECT_EQ(site.world_state->user_secrets.at(UserSecretKey{0, "v"})->value, s10000);
}

// Ids start at 0 on an empty site and go up by one. Names are compared byte for byte, so "First"
// and "first" are two users.
TEST(AccountHandlersTest, SignUpGivesIdsInOrderAndRefusesATakenName)
{
	AccountSite site;
	const auto signUp = [&](const std::string& name)
	{
		return site.post("/signup_post",
		                 formBody({{"username", name}, {"email", name + "@x.test"}, {"password", "pass word"}}));
	};

	const Response first = signUp("First");
	EXPECT_EQ(headerValue(first, "Location"), "/");
	// An ASSERT, because the lines below dereference the user and would crash without one.
	ASSERT_TRUE(site.user(0).nonNull());
	EXPECT_EQ(site.user(0)->name, "First");
	EXPECT_EQ(site.user(0)->email_address, "First@x.test");
	EXPECT_EQ(site.user(0)->password_hash_salt.size(), 44u);
	// The hash was made by the sign-up handler and is checked here directly on the user, without
	// going through log-in.
	EXPECT_TRUE(site.user(0)->isPasswordValid("pass word"));
	// Logged in at once, as the administrator.
	EXPECT_NE(site.get("/account", cookieKeyOf(first)).body.find("href=\"/admin\""), std::string::npos);

	EXPECT_EQ(headerValue(signUp("first"), "Location"), "/"); // differs in case only: another name
	EXPECT_EQ(site.user(1)->name, "first");
	// The name repeats byte for byte, though the password is the right one for that user. The
	// reply must not carry a session, or signing up again would work as a log-in.
	const Response taken = signUp("First");
	EXPECT_EQ(headerValue(taken, "Location"), signupRefusal("That username is not available."));
	EXPECT_TRUE(cookieKeyOf(taken).empty());

	// An id in use is never handed out again, even when the names are fewer than the ids.
	{
		WorldStateLock lock(site.world_state->mutex);
		// Now one name is left while ids 0 and 1 are in use. An id taken from the number of names
		// would be 1 and would replace the user who has it; the sign-up below must get 2.
		site.world_state->name_to_users.erase("first");
	}
	signUp("third");
	EXPECT_EQ(site.user(2)->name, "third");
	// User 1 is still there under the old id, although the name was dropped from the name map.
	EXPECT_EQ(site.user(1)->name, "first");
}

// The same return URLs go through both handlers, so that sign-up and log-in keep one rule.
// Accepted are plain paths on this site, and an empty value leads to "/".
TEST(AccountHandlersTest, ReturnURLsOfSignUpAndLogIn)
{
	AccountSite site;
	site.addUser(3, "carol", "carol password");
	struct Case
	{
		// Sent as the form's return field. "//evil.example/" begins with a slash, yet a browser
		// reads it as another host, so a check of the first character alone would not be enough.
		std::string return_url;
		std::string location; // "": the error page for "Invalid return URL."
	};
	// Numbers the sign-up names. A repeated name would be refused as taken, and the row would then
	// say nothing about its URL.
	int n = 0;
	for(const Case& c :
	    {Case{"/parcel/5", "/parcel/5"}, Case{"", "/"}, Case{"/", "/"}, Case{"/x?y", ""}, Case{"//evil.example/", ""},
	     Case{"https://evil.example/", ""}, Case{"/a b", ""}, Case{"/a%2Fb", ""}, Case{"parcel/5", ""}})
	{
		for(const bool sign_up : {true, false})
		{
			// The conditional operator evaluates one branch, so n goes up on sign-up turns alone:
			// nine cases use "user0" to "user8". In both branches the other fields are valid,
			// which leaves the URL as the one possible reason for a refusal.
			const std::string body =
			    sign_up ? formBody({{"username", "user" + std::to_string(n++)},
			                        {"password", "123456"},
			                        {"return", c.return_url}})
			            : formBody({{"username", "carol"}, {"password", "carol password"}, {"return", c.return_url}});
			const Response r = site.post(sign_up ? "/signup_post" : "/login_post", body);
			if(c.location.empty())
			{
				EXPECT_EQ(r.body, "Error: Invalid return URL.") << c.return_url;
				// The name and password were acceptable, but a bad URL still has to prevent the
				// session, not just the redirect.
				EXPECT_TRUE(cookieKeyOf(r).empty());
			}
			else
			{
				EXPECT_EQ(headerValue(r, "Location"), c.location) << c.return_url;
				EXPECT_FALSE(cookieKeyOf(r).empty());
			}
		}
	}
}

// The posts carry alice's session and valid field lengths, so that being logged out or a short
// password cannot be the reason for a refusal.
TEST(AccountHandlersTest, ReadOnlyModeRefusesEveryChangeButLogIn)
{
	ConsoleCapture console;
	AccountSite site;
	const std::string alice = site.addUser(0, "alice", "alice password");
	{
		WorldStateLock lock(site.world_state->mutex);
		// Switched on after alice was added, so that there is an account to log in to and a
		// password that must survive.
		site.world_state->read_only_mode = true;
	}
	struct Case
	{
		std::string path, body;
		Expected expected;
	};
	// The token "t" matches no pending reset, yet the expected reply is the read-only error and
	// not the failed-reset redirect, so the mode is checked before the token is. The secret
	// actions redirect without a message. Log-in is the one post here that still succeeds and
	// starts a session.
	for(const Case& c : {
	        Case{"/signup_post", formBody({{"username", "newcomer"}, {"password", "123456"}}),
	             errorPage("handleSignUpPost", "Server is in read-only mode, signups disabled currently.")},
	        Case{"/change_password_post",
	             formBody({{"current_password", "alice password"}, {"new_password", "1234567"}}),
	             errorPage("handleChangePasswordPost",
	                       "Server is in read-only mode, password changing disabled currently.")},
	        Case{"/reset_password_post", formBody({{"username", "alice"}}),
	             errorPage("handleResetPasswordPost",
	                       "Server is in read-only mode, password resets disabled currently.")},
	        Case{"/set_new_password_post", formBody({{"reset_token", "t"}, {"password", "1234567"}}),
	             errorPage("handleSetNewPasswordPost",
	                       "Server is in read-only mode, password resetting disabled currently.")},
	        Case{"/add_secret_post", formBody({{"secret_name", "a"}}), redirect("/secrets")},
	        Case{"/delete_secret_post", formBody({{"secret_name", "a"}}), redirect("/secrets")},
	        Case{"/login_post", formBody({{"username", "alice"}, {"password", "alice password"}}), loggedIn("/")},
	    })
		expectReply(site.post(c.path, c.body, alice), c.expected, site, console, c.path);

	// The replies alone would not show a handler that refuses after it has already written, so the
	// store is checked as well.
	EXPECT_EQ(site.world_state->name_to_users.count("newcomer"), 0u);
	EXPECT_TRUE(site.user(0)->isPasswordValid("alice password"));
	EXPECT_TRUE(site.world_state->user_secrets.empty());
	// The sign-up page replaces its form with a notice, while the log-in page keeps its form, in
	// step with what the two handlers accept.
	const Response signup_page = site.get("/signup");
	EXPECT_NE(signup_page.body.find("Server is in read-only mode, signing up is paused currently."), std::string::npos);
	EXPECT_EQ(signup_page.body.find("<form"), std::string::npos);
	EXPECT_NE(site.get("/login").body.find("<form action=\"login_post\""), std::string::npos);
}

// Log-out ends the cookie's session; a change ends the user's other sessions; a reset all of
// them. Each ended session is gone from the file after a save and a reload.
TEST(AccountHandlersTest, EndedSessionsAreGoneAfterASaveAndAReload)
{
	// One way to end sessions and who should still be logged in afterwards.
	struct Case
	{
		std::string what;
		// Gets the site and the three keys in the order of alive_after, and performs the action
		// through a real post.
		std::function<void(AccountSite&, const std::vector<std::string>&)> act; // keys 0, 1: alice; 2: bob
		// Indexed like the keys. For the log-out it is {false, true, true}: only the session whose
		// cookie was sent ends, and alice's second one goes on.
		std::vector<bool> alive_after;
	};
	const std::vector<Case> cases = {
	    {"log-out",
	     [](AccountSite& s, const std::vector<std::string>& k) { s.post("/logout_post", "", k[0]); },
	     {false, true, true}},
	    {"password change",
	     [](AccountSite& s, const std::vector<std::string>& k)
	     {
		     // Sent with the first key, so that session survives the change and alice's second one
		     // is the one to end.
		     s.post("/change_password_post",
		            formBody({{"current_password", "alice password"}, {"new_password", "changed password"}}), k[0]);
	     },
	     {true, false, true}},
	    {"reset by token",
	     [](AccountSite& s, const std::vector<std::string>&)
	     {
		     {
			     // The inner block releases the mutex before the post, so the handler can take it
			     // while it serves the request.
			     WorldStateLock lock(s.world_state->mutex);
			     PasswordReset reset;
			     // The age of a token counts, and one created now cannot have expired when the
			     // post arrives.
			     reset.created_time = TimeStamp::now();
			     const std::vector<uint8_t> hash = CryptoHashes::sha256OfString("the token");
			     // The store holds the SHA-256 digest, which is 32 bytes, while the post sends the
			     // token itself. Planting the digest by hand stands in for the reset e-mail, where
			     // the token would otherwise have to be read from.
			     std::memcpy(reset.token_hash.data(), hash.data(), 32);
			     s.user(0)->password_resets.push_back(reset);
		     }
		     s.post("/set_new_password_post", formBody({{"reset_token", "the token"}, {"password", "reset password"}}));
	     },
	     {false, false, true}},
	};
	for(const Case& c : cases)
	{
		// A fresh site for each case, since every action ends sessions or changes a password that
		// the next case relies on.
		AccountSite site;
		site.world_state->resource_manager = new ResourceManager(site.dirs.root + "/resources");
		const std::string db_path = site.dirs.root + "/state.bin";
		site.world_state->createNewDatabase(db_path);
		// addUser() gives one session per user, so the middle entry is a placeholder until alice's
		// second session is started below. Bob shows that ending her sessions leaves another
		// user's alone.
		std::vector<std::string> keys = {site.addUser(0, "alice", "alice password"), "",
		                                 site.addUser(5, "bob", "bob pw 1")};
		{
			WorldStateLock lock(site.world_state->mutex);
			keys[1] = LoginHandlers::startWebSession(*site.world_state, 0);
			// Without this save the check after the reload would prove little: a session that
			// never reached the file is missing from it whatever the action did.
			site.world_state->addUserAsDBDirty(site.user(0));
			site.world_state->addUserAsDBDirty(site.user(5));
			site.world_state->serialiseToDisk(); // the sessions are in the file before the action
		}
		c.act(site, keys);
		for(size_t i = 0; i < keys.size(); ++i)
		{
			// A visitor's account page also has status 200, so the heading tells the two apart:
			// the page for visitors asks them to log in and does not list parcels.
			const bool logged_in = site.get("/account", keys[i]).body.find("<h2>Parcels</h2>") != std::string::npos;
			EXPECT_EQ(logged_in, c.alive_after[i]) << c.what << ", session " << i;
		}
		// Loads the file into a second store, so the checks below see what was written and not
		// what the running site still holds in memory.
		RefCountedPtr<WorldStateStore> reloaded = SiteTest::saveAndReload(*site.world_state, db_path);
		// Sessions are stored under a hash of the key, so the key from the cookie has to be hashed
		// before the look-up.
		for(size_t i = 0; i < keys.size(); ++i)
			EXPECT_EQ(reloaded->user_web_sessions.count(WebSession::hashKey(keys[i])) == 1, c.alive_after[i])
			    << c.what << ", reloaded session " << i;
	}
}

// Log-out needs no valid session, and the reply does not tell whether there was one.
TEST(AccountHandlersTest, LogOutReplyIsTheSameWithOrWithoutACookie)
{
	AccountSite site;
	const std::string key = site.addUser(1, "dave", "dave password");
	// This post ends the session, which is why the same key fails at the end of the test.
	const Response with = site.post("/logout_post", "", key);
	const Response without = site.post("/logout_post", "");
	// The whole header block is compared, including the order of the lines. An expiry date in the
	// past makes the browser drop the cookie, and the path has to be the one it was set with, or
	// the browser would keep the old one.
	const std::string expected = "HTTP/1.1 302 Redirect\r\nLocation: /\r\nSet-Cookie: site-b=; Path=/; expires=Thu, 01 "
	                             "Jan 1970 00:00:00 GMT; Secure; SameSite=Lax\r\nContent-Length: 0\r\n\r\n";
	EXPECT_EQ(with.header_block, expected);
	EXPECT_EQ(without.header_block, expected);
	// Replaying the saved cookie logs nobody in.
	EXPECT_NE(site.get("/account", key).body.find("You must be logged in"), std::string::npos);
}

// Both ways to a new password, one after the other on the same user, with the salt compared after
// each.
TEST(AccountHandlersTest, ChangeRenewsTheSaltWhileAResetKeepsIt)
{
	AccountSite site;
	const std::string key = site.addUser(0, "alice", "alice password");
	// A copy, because the handler replaces the user's own value during the post.
	const std::string salt = site.user(0)->password_hash_salt;

	const Response changed = site.post(
	    "/change_password_post", formBody({{"current_password", "alice password"}, {"new_password", "123456"}}), key);
	EXPECT_EQ(headerValue(changed, "Location"), "/account");
	EXPECT_EQ(site.takeMessage(0), "New password set.");
	EXPECT_TRUE(site.user(0)->isPasswordValid("123456"));
	EXPECT_FALSE(site.user(0)->isPasswordValid("alice password"));
	// Kept as the value to compare with after the reset, which must leave it as the change set it.
	const std::string changed_salt = site.user(0)->password_hash_salt;
	EXPECT_NE(changed_salt, salt);
	EXPECT_EQ(changed_salt.size(), 44u);

	{
		// The reset is planted after the password change, so nothing the change does to the user
		// can affect it.
		WorldStateLock lock(site.world_state->mutex);
		PasswordReset reset;
		reset.created_time = TimeStamp::now();
		const std::vector<uint8_t> hash = CryptoHashes::sha256OfString("tok");
		std::memcpy(reset.token_hash.data(), hash.data(), 32);
		site.user(0)->password_resets.push_back(reset);
	}
	const Response reset =
	    site.post("/set_new_password_post", formBody({{"reset_token", "tok"}, {"password", "654321"}}));
	EXPECT_EQ(headerValue(reset, "Location"), "/login?msg=New+password+set");
	EXPECT_EQ(site.user(0)->password_hash_salt, changed_salt);
	// The salt is the same as before, but the hash is new and belongs to the new password.
	EXPECT_TRUE(site.user(0)->isPasswordValid("654321"));
	// The used token fails the second time.
	EXPECT_EQ(
	    headerValue(site.post("/set_new_password_post", formBody({{"reset_token", "tok"}, {"password", "999999"}})),
	                "Location"),
	    "/login?msg=Failed+to+set+new+password");
	// The second try with the used token asked for "999999", and it must not have touched the
	// password.
	EXPECT_TRUE(site.user(0)->isPasswordValid("654321"));
}

// Tokens 3599 and 3600 seconds old, and a token with "+" and "/" that arrives from the link's
// escaped form, on the new-password page and the action.
TEST(AccountHandlersTest, TokenAgesAndTokensWithPlusAndSlash)
{
	AccountSite site;
	site.addUser(0, "alice", "alice password");
	// A fixed time makes the one-second difference exact: the token aged 3599 was created at
	// 1799996401 and the one aged 3600 at 1799996400. With the real clock a slow run could push
	// the first over the limit.
	const uint64_t now = 1800000000;
	// The lambda holds its own copy of now, so the listener's side can call it at any time. The
	// clock is shared by the process and stays fixed until it is reset at the end of the test.
	TimeAndRandomSource::setClockForTesting([now] { return TimeStamp(now); });
	struct Case
	{
		std::string token;
		uint64_t age_s;
		bool valid;
	};
	// The first two rows use one token and differ in age alone, so age is what decides. The third
	// has no characters that need escaping.
	for(const Case& c : {Case{"ab+/cd+/ef+/gh==", 3599, true}, Case{"ab+/cd+/ef+/gh==", 3600, false},
	                     Case{"plainToken123456", 0, true}})
	{
		const std::vector<uint8_t> hash = CryptoHashes::sha256OfString(c.token);
		{
			WorldStateLock lock(site.world_state->mutex);
			PasswordReset reset;
			reset.created_time = TimeStamp(now - c.age_s);
			std::memcpy(reset.token_hash.data(), hash.data(), 32);
			// Replaces the list instead of adding to it, so a token left over from the case before
			// cannot answer for this one.
			site.user(0)->password_resets.assign(1, reset);
		}
		// The token must be escaped here, because a bare "+" in a query is read as a space and the
		// hash would no longer match.
		const Response page = site.get("/reset_password_email?token=" + web::urlEscape(c.token));
		// Opening the page must not use up the token: the post below sends the same one and still
		// has to succeed.
		EXPECT_EQ(page.body.find("<form action=\"set_new_password_post\"") != std::string::npos, c.valid) << c.age_s;
		if(c.valid)
			EXPECT_NE(page.body.find("name=\"reset_token\" value=\"" + c.token + "\""), std::string::npos);
		else
			EXPECT_NE(
			    page.body.find("Sorry, that reset token is invalid.  It may have been used, or it may have expired."),
			    std::string::npos);

		const Response r =
		    site.post("/set_new_password_post", formBody({{"reset_token", c.token}, {"password", "new password"}}));
		EXPECT_EQ(headerValue(r, "Location"),
		          c.valid ? "/login?msg=New+password+set" : "/login?msg=Failed+to+set+new+password")
		    << c.age_s;
		// Valid tokens must have changed the password and expired ones must not, whatever the
		// redirect says.
		EXPECT_EQ(site.user(0)->isPasswordValid("new password"), c.valid);
		WorldStateLock lock(site.world_state->mutex);
		// Puts the first password back. Otherwise "new password" would still be valid from the
		// case before, and the expired token would seem to have worked. The lock ends with this
		// pass of the loop, before the next request.
		site.user(0)->setNewPasswordAndSalt("alice password");
	}
	// An empty function gives the real clock back. Without it the tests that run later in the same
	// process would see the fixed time.
	TimeAndRandomSource::setClockForTesting({});
}

// Query parameters and waiting messages must show up in the forms as text, with their HTML
// characters escaped.
TEST(AccountHandlersTest, FormPagesCarryReturnAndMessagesEscaped)
{
	AccountSite site;
	const std::string key = site.addUser(0, "alice", "alice password");

	const std::string login = site.get("/login?return=/parcel/3").body;
	EXPECT_NE(login.find("name=\"return\" value=\"/parcel/3\""), std::string::npos);
	// The link to the sign-up page hands the return path on, so a visitor who switches forms still
	// gets back to where they started.
	EXPECT_NE(login.find("<a href=\"/signup?return=/parcel/3\">Sign up</a>"), std::string::npos);
	// Without a msg parameter there is no message box at all, not an empty one.
	EXPECT_EQ(login.find("class=\"msg\""), std::string::npos);
	EXPECT_TRUE(login.ends_with("</body></html>"));

	// The query decodes to a double quote and "<". Unescaped, the quote would close the value
	// attribute of the hidden field.
	const std::string hostile = site.get("/login?return=%22%3C&msg=a%3Cb").body;
	EXPECT_NE(hostile.find("value=\"&quot;&lt;\""), std::string::npos);
	EXPECT_NE(hostile.find("<div class=\"msg\">a&lt;b</div>"), std::string::npos);

	// The page needs a session, and a visitor gets the error text instead of the form.
	EXPECT_EQ(site.get("/change_password").body, "Error: Must be logged in to change password");
	site.world_state->setUserWebMessage(0, "pending <one>");
	const std::string change = site.get("/change_password", key).body;
	EXPECT_NE(change.find("<div class=\"msg\">pending &lt;one&gt;</div>"), std::string::npos);
	EXPECT_NE(change.find("name=\"new_password\""), std::string::npos);
	// The first view used up the waiting message, so a second view of the same page has none.
	EXPECT_EQ(site.get("/change_password", key).body.find("class=\"msg\""), std::string::npos);

	const std::string signup = site.get("/signup?return=/events&msg=m").body;
	EXPECT_NE(signup.find("<form action=\"signup_post\" method=\"post\"><input type=\"hidden\" name=\"return\" "
	                      "value=\"/events\"><br>"),
	          std::string::npos);
	EXPECT_NE(signup.find("<div class=\"msg\">m</div>"), std::string::npos);
	EXPECT_NE(site.get("/reset_password").body.find("<form action=\"reset_password_post\""), std::string::npos);
}

// The token reaches the server twice, in the address of the page and in the body of the post, and
// neither may end up in the console.
TEST(AccountHandlersTest, TheResetPageNeverLogsItsToken)
{
	ConsoleCapture console;
	AccountSite site;
	site.get("/reset_password_email?token=SECRETTOKEN42");
	site.post("/set_new_password_post", formBody({{"reset_token", "SECRETTOKEN42"}, {"password", "123456"}}));
	// Waiting for the last expected line comes first: if the log were read too early, the missing
	// token would prove nothing. That is also why this is an ASSERT.
	ASSERT_TRUE(console.waitForLine("handleSetNewPasswordPost(): User failed to reset password.", TIMEOUT_S));
	EXPECT_EQ(console.text().find("SECRETTOKEN42"), std::string::npos);
}
