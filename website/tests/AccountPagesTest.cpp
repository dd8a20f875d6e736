// The account page, the secrets pages, the script log page and the reset e-mail through the real
// handler behind a TLS listener; and one hostile value through every field that a page shows.
#include "foundation/CryptoHashes.h"
#include "networking/tests/ScriptedSMTPPeer.h"
#include "server/tests/support/ConsoleCapture.h"
#include "website/DeploymentConstants.h"
#include "website/tests/AccountSiteFixture.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace SiteTest;
using WebTest::Response;

namespace
{

// The search moves on by one character and not by the length of the match, so overlapping matches
// count too: "aa" occurs twice in "aaa".
size_t count(const std::string& text, const std::string& what)
{
	size_t n = 0;
	for(size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
		++n;
	return n;
}

// What lies between the first occurrence of from and the next occurrence of to after it.
std::string between(const std::string& text, const std::string& from, const std::string& to)
{
	// For ("a<b>c", "<", ">") start is 1 and end is 3, so one character is taken from position 2:
	// "b". If from is missing, the result names it, which makes a failed comparison easy to read;
	// if to is missing, the rest of the text is returned.
	const size_t start = text.find(from);
	if(start == std::string::npos) return "[no " + from + "]";
	const size_t end = text.find(to, start + from.size());
	return text.substr(start + from.size(), end == std::string::npos ? std::string::npos : end - start - from.size());
}

// Writes straight into the root world and takes no lock, so the caller has to hold the world state
// mutex. A parcel already stored under the id is replaced.
void addParcel(WorldStateStore& world_state, ParcelID id, UserID owner, const std::string& description,
               uint32_t nft_status)
{
	ParcelRef parcel = new Parcel();
	parcel->id = id;
	parcel->owner_id = owner;
	parcel->description = description;
	parcel->nft_status = nft_status;
	world_state.getRootWorldState()->parcels[id] = parcel;
}

// Events are kept in the store itself and not in a world. As with addParcel(), the caller holds
// the mutex.
void addEvent(WorldStateStore& world_state, uint64_t id, UserID creator, const std::string& title)
{
	OrvEventRef event = new OrvEvent();
	event->id = id;
	event->creator_id = creator;
	event->title = title;
	world_state.events[id] = event;
}

} // namespace

TEST(AccountPagesTest, AccountPageListsParcelsEventsAndTheLinkedAddress)
{
	AccountSite site;
	// Id 2 and not 0, because user 0 is the administrator and would get a further link on the
	// page.
	const std::string key = site.addUser(2, "erin", "erin password");
	site.addUser(3, "frank", "frank password");
	{
		WorldStateLock lock(site.world_state->mutex);
		// The three parcels of user 2 have a different nft_status each, and just the one with 0
		// gets the link to mint it. They are added out of order, while the page lists them by id.
		// 4000000000 does not fit in a signed 32-bit number and would come out negative if it were
		// printed as one.
		addParcel(*site.world_state, 10, 2, "plain <&>", 0);
		addParcel(*site.world_state, 4000000000u, 2, "minted", 2);
		addParcel(*site.world_state, 11, 2, "minting", 1);
		// Belongs to frank and must not show up in erin's list; his event below has the same
		// purpose.
		addParcel(*site.world_state, 12, 3, "frank's", 0);
		// The id is above 4294967295, so it would be cut short in any 32-bit variable on the way
		// to the link.
		addEvent(*site.world_state, 5000000000ull, 2, "party <b>");
		addEvent(*site.world_state, 6, 3, "frank's event");
	}
	site.world_state->setUserWebMessage(2, "Secret <added>.");

	const std::string page = site.get("/account", key).body;
	EXPECT_NE(page.find("<title>erin</title>"), std::string::npos);
	// Compares the whole stretch between the two markers, blanks and line breaks included. This
	// also shows that frank's parcel and event are absent and that nothing else is listed.
	EXPECT_EQ(between(page, "<div class=\"main\">   \n", "<h2>Ethereum</h2>"),
	          "<div class=\"msg\">Secret &lt;added&gt;.</div>  \n"
	          "<h2>Parcels</h2>\n"
	          "<p>\n<a href=\"/parcel/10\">Parcel 10</a><br/>description: plain &lt;&amp;&gt;"
	          "<br/><a href=\"/make_parcel_into_nft?parcel_id=10\">Mint as a NFT</a></p>\n"
	          "<p>\n<a href=\"/parcel/11\">Parcel 11</a><br/>description: minting</p>\n"
	          "<p>\n<a href=\"/parcel/4000000000\">Parcel 4000000000</a><br/>description: minted</p>\n"
	          "<h2>Events</h2>\n"
	          "<div><a href=\"/event/5000000000\">party &lt;b&gt;</a></div>");
	EXPECT_NE(page.find("Linked Ethereum address: No address linked.<br/><br/><a href=\"/prove_eth_address_owner\">"),
	          std::string::npos);
	EXPECT_NE(page.find("Claim ownership of a parcel on " + std::string(DeploymentConstants::site_host_name) +
	                    " based on NFT ownership</a>"),
	          std::string::npos);
	for(const char* link : {"/change_password", "/script_log", "/secrets"})
		EXPECT_NE(page.find("href=\"" + std::string(link) + "\""), std::string::npos) << link;
	// Erin is not the administrator, so the page must not offer the link.
	EXPECT_EQ(page.find("href=\"/admin\""), std::string::npos);

	// The message is shown once; an address once linked is shown.
	{
		WorldStateLock lock(site.world_state->mutex);
		site.user(2)->controlled_eth_address = "0x52908400098527886e0f7030069857d2e4169ee7";
	}
	// The second view of the page proves two things at once: the message is gone, and the address
	// replaces the text for an account without one.
	const std::string again = site.get("/account", key).body;
	EXPECT_EQ(again.find("class=\"msg\""), std::string::npos);
	EXPECT_NE(again.find("<span class=\"eth-address\">0x52908400098527886e0f7030069857d2e4169ee7</span><br/>This is "
	                     "an address that you control"),
	          std::string::npos);

	// A visitor gets an ordinary page that asks them to log in, not an error status or a redirect.
	const Response visitor = site.get("/account");
	EXPECT_EQ(visitor.status_line, "HTTP/1.1 200 OK");
	EXPECT_NE(visitor.body.find("You must be logged in to view your user account page."), std::string::npos);
}

// An empty list leaves out its entries but not its heading, so the three headings follow each
// other directly.
TEST(AccountPagesTest, NoParcelsAndNoEventsStillGiveBothHeadings)
{
	AccountSite site;
	const std::string key = site.addUser(0, "admin", "admin password");
	const std::string page = site.get("/account", key).body;
	EXPECT_NE(page.find("<h2>Parcels</h2>\n<h2>Events</h2>\n<h2>Ethereum</h2>"), std::string::npos);
	EXPECT_NE(page.find("href=\"/admin\""), std::string::npos); // user 0 is the administrator
}

TEST(AccountPagesTest, SecretsAreListedInKeyOrderForTheirOwnerAlone)
{
	AccountSite site;
	const std::string gina = site.addUser(1, "gina", "gina password");
	const std::string hank = site.addUser(2, "hank", "hank password");
	// Posted in an order that differs from the expected one. Keys compare by byte, so "B" (0x42)
	// comes before "a" (0x61), and "a" comes before the longer "aa".
	for(const char* name : {"a", "B", "aa"})
		site.post("/add_secret_post", formBody({{"secret_name", name}, {"secret_value", std::string("v-") + name}}),
		          gina);
	// The same name for another user is no duplicate, because the owner is part of the key.
	site.post("/add_secret_post", formBody({{"secret_name", "a"}, {"secret_value", "hank's"}}), hank);
	// A name that is taken keeps its first value. The redirect is the same as on success, so the
	// message on the next page is the one sign of the refusal.
	const Response kept =
	    site.post("/add_secret_post", formBody({{"secret_name", "a"}, {"secret_value", "other"}}), gina);
	EXPECT_EQ(headerValue(kept, "Location"), "/secrets");

	const std::string page = site.get("/secrets", gina).body;
	EXPECT_NE(page.find("<div class=\"msg\">Secret already exists with that name</div>"), std::string::npos);
	// The values are part of the search texts, so finding "a: v-a" also shows that the refused
	// post did not overwrite the secret.
	const size_t b = page.find("<p>B: v-B</p>"), a = page.find("<p>a: v-a</p>"), aa = page.find("<p>aa: v-aa</p>");
	// The positions are compared below, and npos is the largest value there is, so a missing entry
	// could pass as one that comes last.
	ASSERT_NE(b, std::string::npos);
	ASSERT_NE(a, std::string::npos);
	ASSERT_NE(aa, std::string::npos);
	EXPECT_LT(b, a);
	EXPECT_LT(a, aa);
	EXPECT_EQ(page.find("hank's"), std::string::npos);
	// One delete button for each of gina's three secrets.
	EXPECT_EQ(count(page, "Delete Secret"), 3u);
	EXPECT_EQ(page.find("[No secrets]"), std::string::npos);

	site.post("/delete_secret_post", formBody({{"secret_name", "B"}}), gina);
	const std::string after = site.get("/secrets", gina).body;
	EXPECT_NE(after.find("<div class=\"msg\">Secret deleted.</div>"), std::string::npos);
	EXPECT_EQ(after.find("<p>B: "), std::string::npos);
	// Hank's secret is still listed with his own value after gina's posts.
	EXPECT_NE(site.get("/secrets", hank).body.find("<p>a: hank's</p>"), std::string::npos);

	// A new user has the notice in place of the list, and the form to add a secret is still there.
	const std::string empty_page = site.get("/secrets", site.addUser(3, "ivy", "ivy password")).body;
	EXPECT_NE(empty_page.find("[No secrets]<br/><br/><form action=\"/add_secret_post\""), std::string::npos);
	EXPECT_NE(site.get("/secrets").body.find("You must be logged in to view this page."), std::string::npos);
}

// Covers both states a secret can be in when it is deleted: known to memory alone, or already
// written to the file.
TEST(AccountPagesTest, ASecretDeletedBeforeItsFirstSaveLeavesNoRecordAndOneDeletedAfterIsRemoved)
{
	AccountSite site;
	site.world_state->resource_manager = new ResourceManager(site.dirs.root + "/resources");
	const std::string db_path = site.dirs.root + "/state.bin";
	site.world_state->createNewDatabase(db_path);
	const std::string key = site.addUser(1, "gina", "gina password");
	site.post("/add_secret_post", formBody({{"secret_name", "saved"}, {"secret_value", "1"}}), key);
	{
		WorldStateLock lock(site.world_state->mutex);
		// Puts "saved" into the file, so that its deletion later has a record to remove.
		site.world_state->serialiseToDisk();
	}
	// Added and deleted with no save in between, so there is no record in the file for this one,
	// and none may appear.
	site.post("/add_secret_post", formBody({{"secret_name", "unsaved"}, {"secret_value", "2"}}), key);
	site.post("/delete_secret_post", formBody({{"secret_name", "unsaved"}}), key);
	site.post("/delete_secret_post", formBody({{"secret_name", "saved"}}), key);
	// Shows that the second save does write new secrets. Without it an empty file would look like
	// success.
	site.post("/add_secret_post", formBody({{"secret_name", "kept"}, {"secret_value", "3"}}), key);
	RefCountedPtr<WorldStateStore> reloaded = SiteTest::saveAndReload(*site.world_state, db_path);
	// An ASSERT, since begin() on an empty map must not be dereferenced.
	ASSERT_EQ(reloaded->user_secrets.size(), 1u);
	EXPECT_EQ(reloaded->user_secrets.begin()->first.secret_name, "kept");
	EXPECT_EQ(reloaded->user_secrets.begin()->second->value, "3");
}

TEST(AccountPagesTest, ScriptLogShowsTheLatestThousandOldestFirst)
{
	AccountSite site;
	// The "<" in the name tests the escaping in the page's introduction.
	const std::string key = site.addUser(1, "jo<e", "joe password");
	const std::string other = site.addUser(2, "kim", "kim password");
	// A user without a log gets this notice. A log that exists but is empty gives an empty block
	// instead, as checked a few lines below.
	EXPECT_NE(site.get("/script_log", other).body.find("[No messages]"), std::string::npos);
	EXPECT_NE(site.get("/script_log").body.find("You must be logged in to view this page."), std::string::npos);

	UserScriptLogRef log = new UserScriptLog();
	{
		WorldStateLock lock(site.world_state->mutex);
		site.world_state->user_script_logs[1] = log;
	}
	EXPECT_NE(site.get("/script_log", key).body.find("<pre class=\"script-log\"></pre>"), std::string::npos);
	{
		// As the server appends: push, and drop the oldest past 1000 (the ring wraps).
		Lock lock(log->mutex);
		// One message more than fits: number 0 is dropped and 1 to 1000 stay.
		for(int i = 0; i < 1001; ++i)
		{
			ScriptLogMessage m;
			m.time = TimeStamp(1700000000 + (uint64_t)i);
			// Odd numbers are errors. Of the 1000 that stay these are 1, 3 and so on up to 999,
			// which makes the 500 counted below.
			m.kind = (i % 2) ? ScriptLogKind_Error : ScriptLogKind_Print;
			// Gives each message its own object, so a line can be matched to its number: message 1
			// has object 1001 and message 1000 has object 2000.
			m.script_ob_uid = 1000 + (UID)i;
			m.msg = "line " + std::to_string(i) + (i == 1000 ? " <&>" : "");
			log->messages.pushBack(m);
			if(log->messages.size() > MaxUserScriptLogMessages) log->messages.popFront();
		}
	}
	// Requested after the block has released the log's mutex, so the page can read the messages.
	const std::string page = site.get("/script_log", key).body;
	EXPECT_NE(page.find("scripts created by <a href=\"/account\">jo&lt;e</a>.</p>"), std::string::npos);
	EXPECT_EQ(page.find("line 0<"), std::string::npos);
	EXPECT_EQ(count(page, "<span class=\"log-timestamp\">"), 1000u);
	EXPECT_EQ(count(page, "<span class=\"log-error\">"), 500u);
	// The last message is searched together with the closing pre tag, so nothing can follow it.
	const size_t first = page.find("line 1<"), last = page.find("line 1000 &lt;&amp;&gt;</span>\n</pre>");
	ASSERT_NE(first, std::string::npos);
	ASSERT_NE(last, std::string::npos);
	EXPECT_LT(first, last);
	EXPECT_NE(page.find("<span class=\"log-timestamp\">" + TimeStamp(1700000001).toRFC822DateString() +
	                    "</span>: <span class=\"log-ob\">ob 1001</span>: <span class=\"log-error\">line 1</span>\n"),
	          std::string::npos);
	EXPECT_NE(page.find("<span class=\"log-ob\">ob 2000</span>: <span class=\"log-print\">line 1000"),
	          std::string::npos);
}

namespace
{

// The mail settings for a scripted SMTP peer on port, with the test CA.
void setMailCredentials(WorldStateStore& world_state, int port)
{
	WorldStateLock lock(world_state.mutex);
	world_state.credentials["email_sending_smtp_servername"] = "127.0.0.1";
	world_state.credentials["email_sending_smtp_username"] = "mailer";
	world_state.credentials["email_sending_smtp_password"] = "mail password";
	world_state.credentials["email_sending_from_name"] = "Morlevant";
	world_state.credentials["email_sending_from_email_addr"] = "noreply@morlevant.test";
	// This host appears in the mailed link, apart from the mail server's own address and the name
	// used in EHLO.
	world_state.credentials["email_sending_reset_webserver_hostname"] = "site.morlevant.test";
	world_state.credentials["email_sending_ehlo_hostname"] = "mailer.morlevant.test";
	world_state.credentials["email_sending_smtp_port"] = std::to_string(port);
	// The peer shows a test certificate, so the client has to be told which authority to check it
	// against.
	world_state.credentials["email_sending_tls_ca_file"] = NetTest::getTestCertificates().ca_cert;
}

} // namespace

TEST(AccountPagesTest, ResetRequestMailsTheLinkByNameOrByAddress)
{
	ConsoleCapture console;
	AccountSite site;
	site.addUser(0, "alice", "alice password", "alice@example.test");
	site.addUser(1, "bob@home", "bob password", "bob@example.test");
	const NetTest::TestCertificates& certs = NetTest::getTestCertificates();
	struct Case
	{
		std::string field;
		std::string recipient; // "": no user matches
	};
	for(const Case& c : {Case{"alice", "alice@example.test"}, Case{"bob@example.test", "bob@example.test"},
	                     Case{"bob@home", ""}, Case{"Alice", ""}})
	{
		// A new peer for each case, so that the connection count and the received mail belong to
		// this request alone. Its port is new as well, which is why the settings are written
		// again.
		NetTest::ScriptedSMTPPeer peer(certs.server_cert, certs.server_key, NetTest::SMTP_ACCEPTING_REPLIES);
		setMailCredentials(*site.world_state, peer.port);
		const Response r = site.post("/reset_password_post", formBody({{"username", c.field}}));
		if(c.recipient.empty())
		{
			EXPECT_EQ(headerValue(r, "Location"),
			          "/reset_password?msg=" + web::urlEscape("Could not find matching username or email address"))
			    << c.field;
			// Without a matching user the mail server must not even be contacted.
			EXPECT_EQ(peer.num_connections, 0) << c.field;
			continue;
		}
		EXPECT_EQ(headerValue(r, "Location"), "/reset_password?msg=Email+sent") << c.field;
		const std::string mail = peer.waitForReceived();
		// Finding the text at position 0 means that the conversation begins with it.
		EXPECT_EQ(mail.rfind("EHLO mailer.morlevant.test\r\n", 0), 0u) << mail;
		EXPECT_NE(mail.find("RCPT TO:<" + c.recipient + ">\r\n"), std::string::npos) << mail;
		EXPECT_NE(mail.find("https://site.morlevant.test/reset_password_email?token="), std::string::npos) << mail;
		// The log line shows the user's name and not what was typed, which differs for bob, who
		// was found by his address.
		const std::string name = c.recipient == "alice@example.test" ? "alice" : "bob@home";
		EXPECT_TRUE(console.waitForLine(
		    "Sent user password reset email to '" + c.recipient + "', username '" + name + "'", TIMEOUT_S));
	}
	// One pending reset for each mail that was sent. The two requests that matched nobody added
	// none.
	EXPECT_EQ(site.user(0)->password_resets.size(), 1u);
	EXPECT_EQ(site.user(1)->password_resets.size(), 1u);
	// The mail password never reaches the log.
	EXPECT_EQ(console.text().find("mail password"), std::string::npos);
}

// The limit on pending resets is checked before any mail goes out.
TEST(AccountPagesTest, ResetRequestWithAFullListOfPendingResetsSendsNothing)
{
	ConsoleCapture console;
	AccountSite site;
	site.addUser(0, "alice", "alice password", "alice@example.test");
	const NetTest::TestCertificates& certs = NetTest::getTestCertificates();
	NetTest::ScriptedSMTPPeer peer(certs.server_cert, certs.server_key, NetTest::SMTP_ACCEPTING_REPLIES);
	setMailCredentials(*site.world_state, peer.port);
	{
		WorldStateLock lock(site.world_state->mutex);
		PasswordReset reset;
		reset.created_time = TimeStamp::now();
		// Fills the list exactly to the limit, with resets created now so that their age gives no
		// reason to drop them.
		site.user(0)->password_resets.assign(USER_MAX_NUM_PASSWORD_RESETS, reset);
	}
	const Response r = site.post("/reset_password_post", formBody({{"username", "alice"}}));
	// The visitor sees the same reply as on success; the failure appears in the log alone.
	EXPECT_EQ(headerValue(r, "Location"), "/reset_password?msg=Email+sent");
	EXPECT_TRUE(
	    console.waitForLine("Sending password reset email failed: too many pending password resets", TIMEOUT_S));
	EXPECT_EQ(peer.num_connections, 0);
	// The refused request neither added a reset nor pushed out an older one.
	EXPECT_EQ(site.user(0)->password_resets.size(), USER_MAX_NUM_PASSWORD_RESETS);
}

// One value with a double quote, an apostrophe, "<script>" and "&amp;" in every field that a page
// shows: it appears only escaped.
TEST(AccountPagesTest, AHostileValueIsShownOnlyEscaped)
{
	// It already contains "&amp;", so a page that leaves existing entities alone would be caught:
	// the "&" has to be escaped again, giving "&amp;amp;".
	const std::string hostile = "x\"y'z<script>alert(1)</script>&amp;";
	// The expected text comes from the site's own function, so the two checks below first make
	// sure that it really removes the dangerous characters.
	const std::string escaped = web::htmlEscape(hostile);
	ASSERT_EQ(escaped.find('<'), std::string::npos);
	ASSERT_EQ(escaped.find('"'), std::string::npos);

	AccountSite site;
	const std::string key = site.addUser(0, hostile, "hostile password", hostile + "@example.test");
	site.post("/add_secret_post", formBody({{"secret_name", hostile}, {"secret_value", hostile}}), key);
	UserScriptLogRef log = new UserScriptLog();
	{
		ScriptLogMessage m;
		m.msg = hostile;
		Lock lock(log->mutex);
		log->messages.pushBack(m);
		WorldStateLock world_lock(site.world_state->mutex);
		site.world_state->user_script_logs[0] = log;
		PasswordReset reset;
		reset.created_time = TimeStamp::now();
		// The hostile text is itself a valid token here. The reset page therefore shows its form
		// with the token inside, and not the notice about an invalid one.
		const std::vector<uint8_t> hash = CryptoHashes::sha256OfString(hostile);
		std::memcpy(reset.token_hash.data(), hash.data(), 32);
		site.user(0)->password_resets.push_back(reset);
	}
	// Escaped for the address, so that the quotes and the "&" arrive as part of the value and do
	// not split the query.
	const std::string q = web::urlEscape(hostile);
	struct Case
	{
		std::string path;
		std::string message; // one-shot message to leave first, "" for none
		// A lower bound that keeps the test from passing on a page that leaves the value out. The
		// log-in page needs 3: the hidden return field, the link to sign up and the message.
		size_t min_count;    // how often the escaped value must appear
	};
	for(const Case& c : {Case{"/account", hostile, 2}, Case{"/secrets", "", 3}, Case{"/script_log", "", 2},
	                     Case{"/change_password", hostile, 1}, Case{"/login?return=" + q + "&msg=" + q, "", 3},
	                     Case{"/signup?return=" + q + "&msg=" + q, "", 2}, Case{"/reset_password?msg=" + q, "", 1},
	                     Case{"/reset_password_email?token=" + q + "&msg=" + q, "", 2}})
	{
		// Left right before the request, because the first page that shows it uses it up.
		if(!c.message.empty()) site.world_state->setUserWebMessage(0, c.message);
		const std::string page = site.get(c.path, key).body;
		EXPECT_EQ(page.find("<script>alert"), std::string::npos) << c.path;
		// Looks for the whole raw value, which also catches a page that changes the script tag but
		// leaves the rest as it was sent.
		EXPECT_EQ(page.find(hostile), std::string::npos) << c.path;
		EXPECT_GE(count(page, escaped), c.min_count) << c.path;
	}
}
