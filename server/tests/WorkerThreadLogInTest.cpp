// Log-in, log-out and sign-up over the TLS test client, against a Server whose main loop runs.
#include "server/WorkerThread.h"

#include "server/tests/support/WorldUpdatesTestServer.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

namespace
{

// The limit for the chat probe and the console waits in these tests.
constexpr double T = WORLD_UPDATES_TEST_TIMEOUT_S;

// The default address is for tests that do not look at it.
ProtocolMsg::SignUpMessage signUp(const std::string& name, const std::string& password,
                                  const std::string& email = "new@example.test")
{
	ProtocolMsg::SignUpMessage m;
	m.username = name;
	m.email = email;
	m.password = password;
	return m;
}

ProtocolMsg::LogInMessage logIn(const std::string& name, const std::string& password)
{
	ProtocolMsg::LogInMessage m;
	m.username = name;
	m.password = password;
	return m;
}

// The name the server relays with a chat line from this connection, or "" when it refuses it
// with "You must be logged in to chat." (not logged in).
std::string chatName(JoinedClient& c)
{
	// Tells who is logged in from the outside, without looking into the worker: the server relays
	// a chat line to its sender too, with the account's name on it.
	ProtocolMsg::ChatMessageFromClient chat;
	chat.text = "who am I";
	c.send(chat);
	uint32_t id = 0;
	// Either answer may come, so the wait takes both ids and the one received decides how the body
	// is read.
	BufferInStream& m = c.client->waitForMessageOf({Protocol::ChatMessage, Protocol::ErrorMessage}, T, id);
	if(id == Protocol::ErrorMessage)
	{
		ProtocolMsg::ErrorMessage error;
		error.read(m, c.client->protocolVersion());
		// Other errors come back in brackets, so they cannot pass for a user name or for the
		// logged-out result.
		return error.text == "You must be logged in to chat." ? "" : "[error: " + error.text + "]";
	}
	ProtocolMsg::ChatMessageToClient relay;
	relay.read(m, c.client->protocolVersion());
	return relay.text == chat.text ? relay.sender_name : "[other chat: " + relay.text + "]";
}

// The text of the next ErrorMessage.
std::string nextError(JoinedClient& c)
{
	return c.waitFor<ProtocolMsg::ErrorMessage>().text;
}

// Takes the store's mutex itself, so do not call it with that lock already held.
size_t userCount(WorldUpdatesTestServer& s)
{
	WorldStateLock lock(s.store().mutex);
	return s.store().user_id_to_users.size();
}

} // namespace

TEST(WorkerThreadLogInTest, SignUpAnswersTheNewIDAndLogsIn)
{
	struct Case
	{
		std::vector<UserID> existing; // named "user<id>"
		std::vector<UserID> expected; // ids of three sign-ups in a row
	};
	// The expected ids fit a search that starts at the number of users and goes up to the first
	// free id. With users 0 and 2 the count is 2, which is taken, so 3 is given; the gap at 1 is
	// not filled. With 0 and 5 it starts at 2, which is free, and then gives 3 and 4.
	for(const Case& c : {Case{{}, {0, 1, 2}}, Case{{0, 2}, {3, 4, 5}}, Case{{0, 5}, {2, 3, 4}}})
	{
		WorldUpdatesTestServer s;
		for(UserID id : c.existing)
			s.addUser(id, "user" + std::to_string(id), "password" + std::to_string(id));
		JoinedClient a = s.join("");
		for(size_t i = 0; i < c.expected.size(); ++i)
		{
			const std::string name = "newcomer" + std::to_string(i);
			a.send(signUp(name, "secret" + std::to_string(i), name + "@example.test"));
			const auto reply = a.waitFor<ProtocolMsg::SignedUpMessage>();
			EXPECT_EQ(reply.user_id, c.expected[i]) << name;
			EXPECT_EQ(reply.username, name);
			// The sign-ups share one connection, so this also shows that a later one replaces the
			// account logged in before.
			EXPECT_EQ(chatName(a), name) << "logged in without a LogInMessage";

			// Taken only after the replies are in and released at the end of the round: held
			// across a wait, it could block the worker that has to answer.
			WorldStateLock lock(s.store().mutex);
			ASSERT_EQ(s.store().user_id_to_users.count(c.expected[i]), 1u);
			const UserRef user = s.store().user_id_to_users[c.expected[i]];
			// Both indexes must lead to the same object, or a change made through one would be
			// missed through the other.
			EXPECT_EQ(s.store().name_to_users[name].ptr(), user.ptr());
			EXPECT_EQ(user->email_address, name + "@example.test");
			EXPECT_TRUE(user->isPasswordValid("secret" + std::to_string(i)));
			// A prefix of the real password must not be accepted.
			EXPECT_FALSE(user->isPasswordValid("secret"));
			EXPECT_NE(user->created_time.time, 0u);
			EXPECT_EQ(s.store().db_dirty_users.count(user), 1u);
		}
		EXPECT_TRUE(s.console.waitForLine("WorkerThread: Sign up successful", T));
		EXPECT_TRUE(s.console.waitForLine("WorkerThread: username: 'newcomer0', email: 'newcomer0@example.test'", T));
		// Searched only after the two sign-up lines have appeared, so the log already holds what
		// could have leaked.
		EXPECT_EQ(s.console.text().find("secret0"), std::string::npos) << "a password reached the log";
	}
}

TEST(WorkerThreadLogInTest, SignUpRefusalsInTheirOrder)
{
	struct Case
	{
		bool read_only;
		std::string name, password, text;
	};
	// Cases that break several rules fix the order of the checks: read-only mode comes before the
	// lengths, and "ab" with "abcde" is too short in both but is refused for the name.
	for(const Case& c : {
	        Case{true, "ab", "abc", "Server is in read-only mode, you can't sign up right now."},
	        Case{false, "ab", "abcdef", "Username is too short, must have at least 3 characters"},
	        Case{false, "ab", "abcde", "Username is too short, must have at least 3 characters"},
	        Case{false, "abc", "abcde", "Password is too short, must have at least 6 characters"},
	        Case{false, "alice", "abcdef", "That username is not available."},
	    })
	{
		WorldUpdatesTestServer s;
		s.addUser(0, "alice", "alicepass");
		{
			WorldStateLock lock(s.store().mutex);
			s.store().read_only_mode = c.read_only;
		}
		JoinedClient a = s.join("");
		a.send(signUp(c.name, c.password));
		EXPECT_EQ(nextError(a), c.text) << c.name << " " << c.password;
		// Only alice is there, so a refused sign-up has left no account behind.
		EXPECT_EQ(userCount(s), 1u);
		EXPECT_EQ(chatName(a), "") << "still logged out";
		EXPECT_TRUE(s.console.waitForLine("WorkerThread: Sign up failed.", T));
		EXPECT_TRUE(s.console.waitForLine("WorkerThread: signed_up: false", T));
	}

	// The shortest name and password accepted; a name differing only in case is another name.
	WorldUpdatesTestServer s;
	s.addUser(0, "alice", "alicepass");
	JoinedClient a = s.join("");
	a.send(signUp("abc", "abcdef"));
	EXPECT_EQ(a.waitFor<ProtocolMsg::SignedUpMessage>().user_id, 1u);
	// Sent while logged in as "abc": an existing log-in does not prevent a sign-up.
	a.send(signUp("Alice", "abcdef"));
	EXPECT_EQ(a.waitFor<ProtocolMsg::SignedUpMessage>().user_id, 2u);
}

TEST(WorkerThreadLogInTest, LogInKeepsTheLastSuccessfulAccount)
{
	WorldUpdatesTestServer s;
	UserRef alice = s.addUser(0, "alice", "alicepass");
	UserRef bob = s.addUser(1, "bob", "bobpass");
	{
		WorldStateLock lock(s.store().mutex);
		// Set before the log-in so that the reply can be seen to carry the account's own flags and
		// avatar.
		alice->flags = 3;
		alice->avatar_settings.model_url = "alice.bmesh";
	}
	JoinedClient a = s.join("");

	a.send(logIn("alice", "alicepass"));
	auto reply = a.waitFor<ProtocolMsg::LoggedInMessage>();
	EXPECT_EQ(reply.user_id, 0u);
	EXPECT_EQ(reply.username, "alice");
	EXPECT_EQ(reply.user_flags, 3u);
	EXPECT_EQ(reply.avatar_settings.model_url, "alice.bmesh");

	// No log-out in between: a second log-in simply takes over the connection.
	a.send(logIn("bob", "bobpass"));
	reply = a.waitFor<ProtocolMsg::LoggedInMessage>();
	EXPECT_EQ(reply.user_id, 1u);
	EXPECT_EQ(reply.username, "bob");

	struct Failure
	{
		std::string name, password, what;
	};
	// The three causes give the client the same text, so it cannot tell whether a name exists.
	// After each failure the chat name is still "bob", so a failed log-in does not end the current
	// one.
	for(const Failure& f : {Failure{"bob", "alicepass", "wrong password"}, Failure{"Alice", "alicepass", "name case"},
	                        Failure{"nobody", "bobpass", "unknown user"}})
	{
		a.send(logIn(f.name, f.password));
		EXPECT_EQ(nextError(a), "Login failed: username or password incorrect.") << f.what;
		EXPECT_EQ(chatName(a), "bob") << f.what;
	}
	EXPECT_TRUE(s.console.waitForLine("WorkerThread: password_valid: false", T));
	EXPECT_TRUE(s.console.waitForLine("WorkerThread: logged_in: false", T));
	EXPECT_TRUE(s.console.waitForLine("WorkerThread: username: 'Alice'", T));
	// This password was sent both in a log-in that succeeded and in ones that failed, so neither
	// path may log it.
	EXPECT_EQ(s.console.text().find("alicepass"), std::string::npos) << "a password reached the log";

	// Log-out answers 8004 and ends the log-in.
	a.send(ProtocolMsg::LogOutMessage());
	a.waitFor<ProtocolMsg::LoggedOutMessage>();
	EXPECT_EQ(chatName(a), "");
}

TEST(WorkerThreadLogInTest, WithoutThePepperLogInAndSignUpFailAndTheConnectionStays)
{
	WorldUpdatesTestServer s;
	s.addUser(0, "alice", "alicepass");
	// Cleared after alice is added, so the log-in below fails for want of the pepper and not for
	// want of the account.
	clearPasswordHashPepperForTesting();
	JoinedClient a = s.join("");

	a.send(logIn("alice", "alicepass"));
	// The client is told the same as for a wrong password; the real cause goes only to the log. A
	// sign-up, in contrast, does answer that the error is internal.
	EXPECT_EQ(nextError(a), "Login failed: username or password incorrect.");
	EXPECT_TRUE(s.console.waitForLineStart("WorkerThread: Log in failed, internal error: ", T));

	a.send(signUp("newcomer", "secret1"));
	EXPECT_EQ(nextError(a), "Signup failed: internal error.");
	EXPECT_TRUE(s.console.waitForLineStart("WorkerThread: Sign up failed, internal error: ", T));
	EXPECT_EQ(userCount(s), 1u) << "no half-made account";

	// Both failures were waited for above, so the count is settled: one line for each, naming the
	// missing key.
	size_t key_lines = 0;
	for(const std::string& line : s.console.lines())
		if(line.find("internal error: ") != std::string::npos &&
		   line.find("'password_hash_pepper'") != std::string::npos)
			++key_lines;
	EXPECT_EQ(key_lines, 2u) << s.console.text();

	// An answered log-out and a worker still present show that the two failures did not end the
	// connection.
	a.send(ProtocolMsg::LogOutMessage());
	a.waitFor<ProtocolMsg::LoggedOutMessage>();
	EXPECT_EQ(s.workerCount(), 1u);
}

TEST(WorkerThreadLogInTest, LightMapperBotContactIsRecordedOnEveryPassAlsoAfterLogOut)
{
	WorldUpdatesTestServer s;
	s.addUser(0, "alice", "alicepass");
	s.addUser(1, "lightmapperbot", "botpass");
	auto contact = [&]
	{
		WorldStateLock lock(s.store().mutex);
		return s.store().last_lightmapper_bot_contact_time.time;
	};
	// Back to zero, so a nonzero time afterwards can only come from a new record.
	auto resetContact = [&]
	{
		WorldStateLock lock(s.store().mutex);
		s.store().last_lightmapper_bot_contact_time = TimeStamp(0);
	};

	// Another user's connection records nothing, however many passes it makes.
	JoinedClient a = s.join("");
	a.send(logIn("alice", "alicepass"));
	a.waitFor<ProtocolMsg::LoggedInMessage>();
	a.send(ProtocolMsg::LogOutMessage());
	a.waitFor<ProtocolMsg::LoggedOutMessage>();
	EXPECT_EQ(contact(), 0u);

	JoinedClient bot = s.join("");
	bot.send(logIn("lightmapperbot", "botpass"));
	bot.waitFor<ProtocolMsg::LoggedInMessage>();
	// Repeated to show that the time is recorded again and again while the bot stays connected,
	// not just once at log-in.
	for(int pass = 0; pass < 3; ++pass)
	{
		resetContact();
		EXPECT_TRUE(waitForCondition([&] { return contact() != 0; })) << pass;
	}
	// The recording goes on for this connection even though the bot's account is no longer logged
	// in on it.
	bot.send(ProtocolMsg::LogOutMessage());
	bot.waitFor<ProtocolMsg::LoggedOutMessage>();
	resetContact();
	EXPECT_TRUE(waitForCondition([&] { return contact() != 0; })) << "after the log-out";
}

TEST(WorkerThreadLogInTest, PasswordResetMessagesGetNoAnswer)
{
	WorldUpdatesTestServer s;
	JoinedClient a = s.join("");
	ProtocolMsg::RequestPasswordReset request;
	request.text = "alice";
	a.send(request);
	ProtocolMsg::ChangePasswordWithResetToken change;
	change.texts[0] = "alice";
	change.texts[1] = "token";
	change.texts[2] = "newpassword";
	a.send(change);
	// Serves as an end marker: messages on a connection are handled in order, so a reply to the
	// two before it would arrive first and show up in skipped_ids.
	a.send(ProtocolMsg::LogOutMessage());
	a.waitFor<ProtocolMsg::LoggedOutMessage>();
	for(uint32_t id : a.client->skipped_ids)
		EXPECT_EQ(id, Protocol::TimeSyncMessage) << "only the loop's time sync may come before the answer";
	// The log lines show that both messages did arrive, so the silence is not due to their being
	// lost.
	EXPECT_TRUE(s.console.waitForLine("WorkerThread: RequestPasswordReset", T));
	EXPECT_TRUE(s.console.waitForLine("WorkerThread: ChangePasswordWithResetToken", T));
}

TEST(WorkerThreadLogInTest, NewUserIsInTheDatabaseFileAfterTheNextSave)
{
	WorldUpdatesTestServer s;
	JoinedClient a = s.join("");
	a.send(signUp("newcomer", "secret1", "newcomer@example.test"));
	ASSERT_EQ(a.waitFor<ProtocolMsg::SignedUpMessage>().user_id, 0u);
	ASSERT_TRUE(s.saveAndWait());

	WorldStateStoreRef loaded = s.loadSavedCopy();
	// Asserted before the lookup below, because operator[] would add an empty entry for a missing
	// id and the next lines would use a null user.
	ASSERT_EQ(loaded->user_id_to_users.count(0), 1u);
	const UserRef user = loaded->user_id_to_users[0];
	EXPECT_EQ(user->name, "newcomer");
	EXPECT_EQ(user->email_address, "newcomer@example.test");
	// Checking the password on the loaded user shows that what is needed to verify it was saved
	// too.
	EXPECT_TRUE(user->isPasswordValid("secret1"));
	EXPECT_EQ(loaded->name_to_users.count("newcomer"), 1u);
}
