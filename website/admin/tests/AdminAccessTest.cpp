// Who may run the administration actions, through the site's real handler over loopback: every
// action's route posted by a visitor, by user 5 and by the administrator; GETs of the action
// paths; every bad field; the administrator logging out between the access check and the action.
#include "website/admin/AdminActionFrame.h"
#include "website/admin/tests/AdminSiteFixture.h"

#include <gtest/gtest.h>

#include <functional>

using AdminTest::AdminSite;
using PagesTest::location;

namespace
{

// One action with a valid request and the result it should have. The table is used twice: posted
// by different sessions to see who may run the action, and sent as GETs to see that none of the
// paths acts on one. The changed function must be false on a freshly built site and true once the
// action has run; a condition that already holds at the start would prove nothing.
struct ActionRow
{
	// The body is form-encoded without a leading "?", so the same text serves as a POST body and,
	// with "?" put before it, as a GET query. It is empty for actions that take no fields.
	std::string path, body, redirect;
	// Reads the store without locking it, so the caller must hold the store's mutex.
	std::function<bool(WorldStateStore&)> changed; // the row's change is in the store
};

// The reference points into the store, so use it only while holding the store's mutex. An id that
// is not stored makes at() throw, which fails the test instead of adding a parcel.
Parcel& rootParcel(WorldStateStore& ws, ParcelID id)
{
	return *ws.getRootWorldState()->parcels.at(id);
}

// Builds the table anew on each call. Every row is written against the fixture's starting data
// plus addTransactions(), not against the result of the row above it, so rows can be added or
// reordered freely. A new row needs a condition that is false in that starting data.
std::vector<ActionRow> actionRows()
{
	// Several expected values depend on what is stored at the start. The new auction is 2 because
	// auction 1 exists. Clearing bit 1 must leave the flags at 5 (binary 101), so they start as 7
	// (binary 111). The hash is sent with "0x" but compared without it, because the stored hash is
	// printed as bare digits.
	return {
	    {"/admin_create_parcel_auction_post",
	     "parcel_id=10&auction_start_time=0&auction_end_time=72&auction_start_price=1000&auction_end_price=100",
	     "/parcel_auction/2", [](WorldStateStore& ws) { return ws.parcel_auctions.count(2) == 1; }},
	    {"/admin_set_parcel_owner_post", "parcel_id=10&new_owner_id=0", "/parcel/10",
	     [](WorldStateStore& ws) { return rootParcel(ws, 10).owner_id == 0; }},
	    {"/admin_regenerate_parcel_auction_screenshots", "parcel_auction_id=1", "/parcel_auction/1",
	     [](WorldStateStore& ws) { return ws.screenshots.at(101)->state == Screenshot::ScreenshotState_notdone; }},
	    {"/admin_regenerate_parcel_screenshots", "parcel_id=10", "/parcel/10",
	     [](WorldStateStore& ws) { return ws.screenshots.at(102)->width_px == 650; }},
	    {"/admin_regenerate_multiple_parcel_screenshots", "start_parcel_id=11&end_parcel_id=11", "/admin_parcels",
	     [](WorldStateStore& ws) { return rootParcel(ws, 11).screenshot_ids.size() == 2; }},
	    {"/admin_terminate_parcel_auction", "parcel_auction_id=1", "/parcel_auction/1",
	     [](WorldStateStore& ws)
	     { return ws.parcel_auctions.at(1)->auction_end_time.time <= (uint64_t)TimeStamp::now().time; }},
	    {"/admin_mark_parcel_as_nft_minted_post", "parcel_id=10", "/parcel/10",
	     [](WorldStateStore& ws) { return rootParcel(ws, 10).nft_status == Parcel::NFTStatus_MintedNFT; }},
	    {"/admin_mark_parcel_as_not_nft_post", "parcel_id=10", "/parcel/10",
	     [](WorldStateStore& ws) { return rootParcel(ws, 10).nft_status == Parcel::NFTStatus_NotNFT; }},
	    {"/admin_set_server_admin_message_post", "msg=maintenance+at+noon", "/admin",
	     [](WorldStateStore& ws)
	     { return ws.server_admin_message == "maintenance at noon" && ws.server_admin_message_changed; }},
	    {"/admin_set_read_only_mode_post", "read_only_mode=1", "/admin",
	     [](WorldStateStore& ws) { return ws.read_only_mode; }},
	    {"/admin_set_feature_flag_post", "flag_bit_index=1&new_value=0", "/admin",
	     [](WorldStateStore& ws) { return ws.feature_flag_info.feature_flags == 5; }},
	    {"/admin_force_dyn_tex_update_post", "", "/admin", [](WorldStateStore& ws) { return ws.force_dyn_tex_update; }},
	    {"/admin_regen_map_tiles_post", "", "/admin_map",
	     [](WorldStateStore& ws) {
		     // Two things are needed here: the tile's screenshot is put back to state 0, and the
		     // tile info is marked dirty so that the next save writes it. The recreate row below
		     // looks at the id instead, since it must replace the screenshot with a new one, 202,
		     // and not reset the old one.
		     return ws.map_tile_info.info.begin()->second.cur_tile_screenshot->state == 0 && ws.map_tile_info.db_dirty;
	     }},
	    {"/admin_recreate_map_tiles_post", "", "/admin_map",
	     [](WorldStateStore& ws) { return ws.map_tile_info.info.begin()->second.cur_tile_screenshot->id == 202; }},
	    {"/admin_set_user_as_world_gardener_post", "user_id=5&gardener=1", "/admin_user/5",
	     [](WorldStateStore& ws) { return ws.user_id_to_users.at(5)->flags == User::WORLD_GARDENER; }},
	    {"/admin_set_user_allow_dyn_tex_update_post", "user_id=5&allow=1", "/admin_user/5",
	     [](WorldStateStore& ws) { return ws.user_id_to_users.at(5)->flags == User::ALLOW_DYN_TEX_UPDATE_CHECKING; }},
	    {"/admin_new_news_post", "", "/news_post/2", [](WorldStateStore& ws) { return ws.news_posts.count(2) == 1; }},
	    {"/admin_rebuild_world_lod_chunks", "world_name=alice", "/admin_lod_chunks",
	     [](WorldStateStore& ws) { return ws.world_states.at("alice")->db_dirty_lod_chunks.size() == 3; }},
	    {"/admin_delete_transaction_post", "transaction_id=3", "/admin_orv_eth_transactions",
	     [](WorldStateStore& ws) { return ws.eth_transactions.count(3) == 0; }},
	    {"/admin_retry_parcel_mint_post", "parcel_id=10", "/admin_orv_eth_transactions",
	     [](WorldStateStore& ws) { return ws.eth_transactions.count(10) == 1; }},
	    {"/admin_set_transaction_state_hash", "transaction_id=3&hash=0x" + AdminTest::HASH,
	     "/admin_orv_eth_transaction/3",
	     [](WorldStateStore& ws) { return ws.eth_transactions.at(3)->txn_hash.toHexString() == AdminTest::HASH; }},
	    {"/admin_set_transaction_nonce", "transaction_id=3&nonce=7", "/admin_orv_eth_transaction/3",
	     [](WorldStateStore& ws) { return ws.eth_transactions.at(3)->nonce == 7; }},
	    {"/admin_set_transaction_state_to_new_post", "transaction_id=3", "/admin_orv_eth_transaction/3",
	     [](WorldStateStore& ws) { return ws.eth_transactions.at(3)->state == OrvEthTransaction::State_New; }},
	    {"/admin_set_transaction_state_to_completed_post", "transaction_id=3", "/admin_orv_eth_transaction/3",
	     [](WorldStateStore& ws) { return ws.eth_transactions.at(3)->state == OrvEthTransaction::State_Completed; }},
	    {"/admin_set_min_next_nonce_post", "min_next_nonce=12", "/admin_orv_eth_transactions",
	     [](WorldStateStore& ws) { return ws.eth_info.min_next_nonce == 12; }},
	};
}

} // namespace

// Each action goes through two phases on the same site: three posts that must be refused without a
// trace, then the identical post by the administrator, which must work. Since only the session key
// differs, a refusal cannot be blamed on a bad body.
TEST(AdminAccessTest, OnlyTheAdministratorRunsEachAction)
{
	const std::vector<ActionRow> rows = actionRows();
	for(const ActionRow& row : rows)
	{
		// A new site for each row keeps one action's change from making a later row's condition
		// true too early. The two parcel NFT rows, for example, both write the status of parcel
		// 10.
		AdminSite s;
		s.addTransactions();
		// The save comes before the snapshot, so anything that saving itself alters in the store
		// is already in the snapshot and does not show up later as a difference.
		const std::string file_before = s.saveAndReadFile();
		const std::string before = s.snapshot();
		{
			ConsoleCapture console;
			// No session at all, a valid session of an ordinary user, and a key that matches no
			// session. All three must get the same answer.
			for(const std::string& key : {std::string(), s.user_key, std::string("no-such-session")})
			{
				const WebTest::Response r = s.post(row.path, row.body, key);
				// A refusal is also a 200, so the status alone does not tell it from a success;
				// the body has to be compared as well.
				EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << row.path;
				EXPECT_EQ(r.body, AdminTest::ACCESS_DENIED) << row.path << " key " << key;
			}
			// A refused post writes nothing to the console. The handlers' own error lines would
			// appear here if an action had started and then failed.
			EXPECT_EQ(console.lines(), std::vector<std::string>()) << row.path;
		}
		// The snapshot covers the store in memory and the file covers what a save writes.
		// Comparing both also catches a change that shows in only one of them.
		EXPECT_EQ(s.snapshot(), before) << row.path;
		EXPECT_EQ(s.saveAndReadFile(), file_before) << row.path;
		{
			// The braces release the store's mutex before the next post, whose handler needs the
			// store. Holding it across the request could leave the test and the server waiting for
			// each other.
			WorldStateLock lock(s.site.world_state->mutex);
			// Shows that the condition is false beforehand, so that its being true at the end can
			// only come from the administrator's post.
			EXPECT_FALSE(row.changed(*s.site.world_state)) << row.path;
		}

		const WebTest::Response r = s.adminPost(row.path, row.body);
		EXPECT_EQ(r.status_line, "HTTP/1.1 302 Redirect") << row.path;
		EXPECT_EQ(location(r), row.redirect) << row.path;
		// Taken after the reply has arrived. It is declared after the site, so it is destroyed
		// first and the mutex is released before the site goes away.
		WorldStateLock lock(s.site.world_state->mutex);
		EXPECT_TRUE(row.changed(*s.site.world_state)) << row.path;
	}
}

// Uses the administrator's session, so that a GET that does nothing is explained by the method and
// not by missing rights. This matters because a link or an image on any page can make a browser
// send a GET.
TEST(AdminAccessTest, AGetOfAnActionPathChangesNothing)
{
	AdminSite s;
	s.addTransactions();
	const std::string before = s.snapshot();
	// One site serves all rows, since none of them may change it. The snapshot taken once at the
	// start therefore stays the right one to compare with throughout.
	for(const ActionRow& row : actionRows())
	{
		const std::string query = row.body.empty() ? "" : "?" + row.body;
		// The server may answer with a page or close the connection, and in the second case the
		// client throws. Both outcomes are accepted; only the redirect that follows a completed
		// action is not.
		try
		{
			const WebTest::Response r = s.site.get(row.path + query, s.admin_key);
			EXPECT_NE(r.status_line, "HTTP/1.1 302 Redirect") << row.path;
		}
		catch(quelm::Exception&) // closed without a reply: also not routed
		{
		}
		// Outside the try block, so the store is compared even when the connection was closed
		// without a reply.
		EXPECT_EQ(s.snapshot(), before) << row.path;
	}
}

// Collects all the cases first and then posts them as the administrator, so each one passes the
// access check and reaches the code that reads the fields. The reply and the log line must carry
// the same message, the reply after "Error: " and the log line after the handler's name.
TEST(AdminAccessTest, BadFieldsGetTheReadersMessageAndChangeNothing)
{
	struct Case
	{
		// The log name is kept apart from the path because it cannot be derived from it: the path
		// ending in set_transaction_state_hash logs as handleSetTransactionHashPost.
		std::string path, log_name, body, error;
	};
	std::vector<Case> cases;
	// Each integer field missing, empty and "x", the other fields valid.
	const struct
	{
		std::string path, log_name;
		// A list of pairs and not a map, so the fields are sent in the order written here.
		std::vector<std::pair<std::string, std::string>> fields;
		std::string text_fields = ""; // appended to every body
	} int_actions[] = {
	    {"/admin_set_parcel_owner_post", "handleSetParcelOwnerPost", {{"parcel_id", "10"}, {"new_owner_id", "0"}}},
	    {"/admin_regenerate_parcel_auction_screenshots",
	     "handleRegenerateParcelAuctionScreenshots",
	     {{"parcel_auction_id", "1"}}},
	    {"/admin_regenerate_parcel_screenshots", "handleRegenerateParcelScreenshots", {{"parcel_id", "10"}}},
	    {"/admin_regenerate_multiple_parcel_screenshots",
	     "handleRegenerateMultipleParcelScreenshots",
	     {{"start_parcel_id", "10"}, {"end_parcel_id", "12"}}},
	    {"/admin_terminate_parcel_auction", "handleTerminateParcelAuction", {{"parcel_auction_id", "1"}}},
	    {"/admin_mark_parcel_as_nft_minted_post", "handleMarkParcelAsNFTMintedPost", {{"parcel_id", "10"}}},
	    {"/admin_mark_parcel_as_not_nft_post", "handleMarkParcelAsNotNFTPost", {{"parcel_id", "10"}}},
	    {"/admin_set_read_only_mode_post", "handleSetReadOnlyModePost", {{"read_only_mode", "1"}}},
	    {"/admin_set_feature_flag_post", "handleSetFeatureFlagPost", {{"flag_bit_index", "1"}, {"new_value", "0"}}},
	    {"/admin_set_user_as_world_gardener_post",
	     "handleSetUserAsWorldGardenerPost",
	     {{"user_id", "5"}, {"gardener", "1"}}},
	    {"/admin_set_user_allow_dyn_tex_update_post",
	     "handleSetUserAllowDynTexUpdatePost",
	     {{"user_id", "5"}, {"allow", "1"}}},
	    {"/admin_delete_transaction_post", "handleDeleteTransactionPost", {{"transaction_id", "3"}}},
	    {"/admin_retry_parcel_mint_post", "handleRetryParcelMintPost", {{"parcel_id", "10"}}},
	    {"/admin_set_transaction_state_hash",
	     "handleSetTransactionHashPost",
	     {{"transaction_id", "3"}},
	     "&hash=" + AdminTest::HASH},
	    {"/admin_set_transaction_nonce", "handleSetTransactionNoncePost", {{"transaction_id", "3"}, {"nonce", "1"}}},
	    {"/admin_set_transaction_state_to_new_post", "handleSetTransactionStateToNewPost", {{"transaction_id", "3"}}},
	    {"/admin_set_transaction_state_to_completed_post",
	     "handleSetTransactionStateToCompletedPost",
	     {{"transaction_id", "3"}}},
	    {"/admin_set_min_next_nonce_post", "handleSetMinNextNoncePost", {{"min_next_nonce", "1"}}},
	};
	// Gives three cases for each field. For the owner action with parcel_id bad, the bodies are
	// "new_owner_id=0", "parcel_id=&new_owner_id=0" and "parcel_id=x&new_owner_id=0". The other
	// fields stay valid, so the message must name the one that is bad.
	for(const auto& a : int_actions)
		for(size_t bad = 0; bad < a.fields.size(); ++bad)
			for(const char* value : {(const char*)nullptr, "", "x"})
			{
				std::string body;
				for(size_t i = 0; i < a.fields.size(); ++i)
				{
					// A null value means the field is left out. The skip also keeps the null
					// pointer from reaching the string concatenation below, which must not be
					// given one.
					if(i == bad && !value) continue;
					body +=
					    (body.empty() ? "" : "&") + a.fields[i].first + "=" + (i == bad ? value : a.fields[i].second);
				}
				body += a.text_fields;
				const std::string& key = a.fields[bad].first;
				// Missing and empty fields share one message; only "x" gets the parse message. The
				// pointer is tested before it is read, because it is null in the missing case.
				cases.push_back({a.path, a.log_name, body,
				                 "value for key '" + key +
				                     (value && *value ? "' could not be parsed as an int." : "' not found or empty")});
			}
	// Auction creation reads text and converts it itself.
	const auto auction = [](const std::string& parcel, const std::string& start, const std::string& end,
	                        const std::string& start_price, const std::string& end_price)
	{
		return "parcel_id=" + parcel + "&auction_start_time=" + start + "&auction_end_time=" + end +
		       "&auction_start_price=" + start_price + "&auction_end_price=" + end_price;
	};
	// For numbers that convert properly but cannot be used, as opposed to text that does not
	// convert at all.
	const std::string invalid = "Invalid auction time or price.";
	// The parcel id is read as a whole unsigned 64-bit number, so "12a" fails at the letter and
	// twenty nines are above the largest value, 18446744073709551615. Times and prices are
	// doubles, so "Inf" and "1e300" convert and are turned down only by the later range check. A
	// start of -1e9 hours is 3.6e12 seconds ago, long before the epoch, which an unsigned time
	// cannot hold.
	const std::vector<std::pair<std::string, std::string>> auction_cases = {
	    {auction("", "0", "72", "1000", "100"), "Failed to convert empty string to an uint64."},
	    {"auction_start_time=0&auction_end_time=72&auction_start_price=1&auction_end_price=1",
	     "Failed to convert empty string to an uint64."},
	    {auction("12a", "0", "72", "1000", "100"), "Failed to convert '12a' to an uint64: Invalid character 'a'"},
	    {auction("99999999999999999999", "0", "72", "1000", "100"),
	     "Failed to convert '99999999999999999999' to an uint64: Value is too large."},
	    {auction("10", "x", "72", "1000", "100"), "Failed to convert 'x' to a double."},
	    {auction("10", "0", "x", "1000", "100"), "Failed to convert 'x' to a double."},
	    {auction("10", "0", "", "1000", "100"), "Failed to convert '' to a double."},
	    {auction("10", "Inf", "72", "1000", "100"), invalid},
	    {auction("10", "0", "Inf", "1000", "100"), invalid},
	    {auction("10", "0", "-Inf", "1000", "100"), invalid},
	    {auction("10", "1e300", "72", "1000", "100"), invalid},
	    {auction("10", "0", "1e300", "1000", "100"), invalid},
	    {auction("10", "-1e9", "72", "1000", "100"), invalid},
	    {auction("10", "0", "-1e9", "1000", "100"), invalid},
	    {auction("10", "0", "72", "Inf", "100"), invalid},
	    {auction("10", "0", "72", "1000", "Inf"), invalid},
	    {auction("10", "0", "72", "x", "100"), "Failed to convert 'x' to a double."},
	};
	for(const auto& [body, error] : auction_cases)
		cases.push_back({"/admin_create_parcel_auction_post", "createParcelAuctionPost", body, error});
	// A hash is an optional "0x" and exactly 64 hex digits.
	const std::string bad_length = "hex_string had invalid number of characters.";
	// The first three have 63, 65 and 63 digits; the "0x" is not counted. The last has the right
	// length, so it passes the length check and fails on its final character, which shows that
	// both checks are made. Transaction 3 exists, so the hash is the only thing wrong.
	for(const auto& [hash, error] : std::vector<std::pair<std::string, std::string>>{
	        {AdminTest::HASH.substr(1), bad_length},
	        {AdminTest::HASH + "0", bad_length},
	        {"0x" + AdminTest::HASH.substr(1), bad_length},
	        {"", bad_length},
	        {"0x" + AdminTest::HASH.substr(0, 63) + "g", "Character g is not a valid hex character."},
	    })
		cases.push_back({"/admin_set_transaction_state_hash", "handleSetTransactionHashPost",
		                 "transaction_id=3&hash=" + hash, error});

	// Shared by all cases, which works only because none may change the store. If one did, the
	// cases after it would fail too, so look at the first failure.
	AdminSite s;
	s.addTransactions();
	const std::string before = s.snapshot();
	for(const Case& c : cases)
	{
		// Created anew for each case, so a line logged by an earlier case with the same message
		// cannot satisfy this one.
		ConsoleCapture console;
		const WebTest::Response r = s.adminPost(c.path, c.body);
		EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << c.path << " " << c.body;
		EXPECT_EQ(r.body, "Error: " + c.error) << c.path << " " << c.body;
		EXPECT_TRUE(AdminTest::contains(console.lines(), c.log_name + " error: " + c.error)) << c.path << " " << c.body;
		EXPECT_EQ(s.snapshot(), before) << c.path << " " << c.body;
	}
}

// The handler looks up the user again after the access check, and that second lookup can find
// nobody. The hook makes this happen at exactly that point, without relying on the timing of two
// threads.
TEST(AdminAccessTest, AnAdministratorGoneAfterTheAccessCheckCreatesNoNewsPost)
{
	AdminSite s;
	// The hook is a global that every site in this process shares, and it runs between the access
	// check and the action. With all sessions removed there, the check has already passed but the
	// user can no longer be found.
	AdminActions::after_access_check_for_testing = [](WorldStateStore& ws, const web::ParsedRequest&)
	{
		WorldStateLock lock(ws.mutex);
		ws.user_web_sessions.clear();
	};
	const std::string before = s.snapshot();
	// Declared outside the block so that the checks can run after the capture has ended and the
	// hook has been removed.
	WebTest::Response r;
	std::vector<std::string> lines;
	{
		ConsoleCapture console;
		r = s.adminPost("/admin_new_news_post");
		lines = console.lines();
	}
	// Must be reset before the test ends, or the hook would log out the administrator in the
	// middle of later tests' actions.
	AdminActions::after_access_check_for_testing = nullptr;
	// The text is the condition of the failed runtime check, passed on as the error message. It is
	// logged twice, once by the check itself and once by the handler that caught it.
	EXPECT_EQ(r.body, "Error: user != NULL");
	EXPECT_TRUE(AdminTest::contains(lines, "RUNTIME CHECK FAILED: user != NULL"));
	EXPECT_TRUE(AdminTest::contains(lines, "handleNewNewsPostPost error: user != NULL"));
	// The sessions are gone by now, so the two are equal only because the snapshot does not cover
	// them. What it shows is that no half-made news post was left behind.
	EXPECT_EQ(s.snapshot(), before);
}
