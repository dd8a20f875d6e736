// The parcel page through the site's real handler over loopback: what each kind of viewer sees,
// screenshots, numbers, notes by parcel range, auctions, token states and escaping.
#include "website/ParcelPage.h"

#include "networking/web/Escaping.h"
#include "website/DeploymentConstants.h"
#include "website/tests/PublicPagesTestSupport.h"

#include <gtest/gtest.h>

using PagesTest::count;
using PagesTest::HOSTILE;
using PagesTest::HOSTILE_ESCAPED;

namespace
{

// Adds an administrator, user 0, to an owner, a writer and an unrelated user, so each role can
// fetch the same parcel 12. Tests change the parcel in place and fetch again to see the effect.
struct ParcelPageTest : public ::testing::Test
{
	ParcelPageTest()
	{
		admin_key = site.addUser(0, "admin");
		owner_key = site.addUser(7, "olivia");
		writer_key = site.addUser(8, "walter");
		other_key = site.addUser(9, "otto");
		parcel = site.addParcel(12, 7);
		parcel->writer_ids = {8};
	}

	// Fetches as a visitor unless given a key. The status must be 200 even for error pages, which
	// the site sends as ordinary ones; a mismatch is reported but the body is still returned for
	// further checks.
	std::string page(const std::string& key = "", const std::string& path = "/parcel/12")
	{
		const WebTest::Response r = site.get(path, key);
		EXPECT_NE(r.status_line.find("200"), std::string::npos) << r.status_line;
		return r.body;
	}

	PagesTest::Site site;
	std::string admin_key, owner_key, writer_key, other_key;
	ParcelRef parcel;
};

} // namespace

// 4294967296 is 2^32, one past the largest 32-bit id, and must fail to parse rather than wrap
// round to 0. 99 parses but names no parcel, so it gets the other message.
TEST_F(ParcelPageTest, PathsThatDoNotParseOrNameNoParcelAnswerOnlyTheError)
{
	const struct
	{
		std::string path, body;
	} cases[] = {
	    {"/parcel/", "Error: Failed to parse parcel id"},           {"/parcel/abc", "Error: Failed to parse parcel id"},
	    {"/parcel/-12", "Error: Failed to parse parcel id"},        {"/parcel/99", "Error: Couldn't find parcel"},
	    {"/parcel/4294967296", "Error: Failed to parse parcel id"},
	};
	// Compares the whole body, so the error must come without any page header or footer around it.
	for(const auto& c : cases)
		EXPECT_EQ(page("", c.path), c.body) << c.path;

	// Parsing stops at the first character that is not a digit, so "12abc" shows parcel 12.
	const std::string trailing = page("", "/parcel/12abc");
	EXPECT_NE(trailing.find("<title>Parcel #12</title>"), std::string::npos);
	EXPECT_NE(trailing.find("Owner: olivia"), std::string::npos);
}

TEST_F(ParcelPageTest, EachViewerSeesOnlyTheToolsOfTheirRole)
{
	{
		// The block ends the lock before any page is requested; holding it longer would block a
		// handler that needs the same mutex.
		WorldStateLock lock(site.world_state->mutex);
		for(const UserID id : {0u, 7u, 8u, 9u})
			site.world_state->setUserWebMessage(id, "pending");
	}
	const struct
	{
		const char* who;
		std::string key;
		// Being the administrator does not bring the owner's tools: user 0 does not own parcel 12
		// and so has only the admin flag set.
		bool msg, owner_tools, admin_tools;
	} cases[] = {
	    {"anonymous", "", false, false, false},          {"writer", writer_key, true, false, false},
	    {"other user", other_key, true, false, false},   {"owner", owner_key, true, true, false},
	    {"administrator", admin_key, true, false, true},
	};
	for(const auto& c : cases)
	{
		const std::string body = page(c.key);
		// Compares presence with the flag, so one line checks both that a viewer sees what they
		// should and that others do not.
		EXPECT_EQ(body.find("<div class=\"msg\">pending</div>") != std::string::npos, c.msg) << c.who;
		for(const char* owner_only : {"[Remove]", ">Add writer<", ">Edit description<", ">Mint as a NFT<",
		                              "Parcel owner tools", "action=\"/regenerate_parcel_screenshots\""})
			EXPECT_EQ(body.find(owner_only) != std::string::npos, c.owner_tools) << c.who << ": " << owner_only;
		for(const char* admin_only :
		    {"Admin tools", "href=\"/admin_set_parcel_owner/12\"", "action=\"/admin_regenerate_parcel_screenshots\"",
		     "action=\"/admin_mark_parcel_as_nft_minted_post\"", "action=\"/admin_mark_parcel_as_not_nft_post\"",
		     "action=\"/admin_retry_parcel_mint_post\"", "/files/confirm.js"})
			EXPECT_EQ(body.find(admin_only) != std::string::npos, c.admin_tools) << c.who << ": " << admin_only;
		// The token status is public, so it is checked for all five viewers, unlike the link to
		// mint.
		EXPECT_NE(body.find("This parcel has not been minted as an NFT."), std::string::npos) << c.who;
	}

	// The message was taken: a reload shows it no more.
	EXPECT_EQ(page(owner_key).find("class=\"msg\""), std::string::npos);

	// The owner's links carry the parcel and writer ids.
	const std::string owner = page(owner_key);
	// The separator between the two ids appears as &amp; because the link is escaped as an HTML
	// attribute.
	EXPECT_NE(owner.find("href=\"/remove_parcel_writer?parcel_id=12&amp;writer_id=8\""), std::string::npos);
	EXPECT_NE(owner.find("href=\"/add_parcel_writer?parcel_id=12\""), std::string::npos);
	EXPECT_NE(owner.find("href=\"/edit_parcel_description?parcel_id=12\""), std::string::npos);
	EXPECT_NE(owner.find("href=\"/make_parcel_into_nft?parcel_id=12\""), std::string::npos);
}

// User 0 owns parcel 13, so both conditions hold at once and neither section may replace the
// other. The owner's section comes first.
TEST_F(ParcelPageTest, AnOwnerWhoIsTheAdministratorSeesBothToolSections)
{
	site.addParcel(13, 0);
	const std::string body = page(admin_key, "/parcel/13");
	EXPECT_NE(body.find("Parcel owner tools"), std::string::npos);
	EXPECT_NE(body.find("Admin tools"), std::string::npos);
	EXPECT_LT(body.find("Parcel owner tools"), body.find("Admin tools"));
}

TEST_F(ParcelPageTest, AdministratorConfirmationsTravelInDataAttributes)
{
	const std::string body = page(admin_key);
	// The confirmation text must not sit in inline handlers; it is carried as data on the buttons
	// instead.
	EXPECT_EQ(body.find("onclick"), std::string::npos);
	// Three of the administrator's controls ask for confirmation; two of them are spelled out
	// below.
	EXPECT_EQ(count(body, "data-confirm="), 3u);
	EXPECT_NE(body.find("value=\"Mark parcel as NFT-minted\" data-confirm=\"Are you sure you want to mark this parcel "
	                    "as NFT-minted?\""),
	          std::string::npos);
	EXPECT_NE(body.find("value=\"Retry parcel minting\" data-confirm=\"Are you sure you want to retry minting?\""),
	          std::string::npos);
}

TEST_F(ParcelPageTest, WritersListEveryEntryInOrderAndNamesMissingUsers)
{
	EXPECT_NE(page().find("<p>Writers: walter</p>"), std::string::npos);
	parcel->writer_ids = {};
	EXPECT_NE(page().find("<p>Writers: </p>"), std::string::npos);
	parcel->writer_ids = {9, 55, 8};
	EXPECT_NE(page().find("<p>Writers: otto, [No user found], walter</p>"), std::string::npos);
	// The removal link is there even for a missing user, so the owner can still clear such an
	// entry.
	EXPECT_NE(page(owner_key).find("[No user found] <a href=\"/remove_parcel_writer?parcel_id=12&amp;writer_id=55\">"),
	          std::string::npos);
	parcel->owner_id = 77;
	EXPECT_NE(page().find("<p>Owner: [No user found]</p>"), std::string::npos);
}

// The parcel lists 501, 999 and 500, so the block still in processing must come before the
// finished image although its id is higher.
TEST_F(ParcelPageTest, ScreenshotsShowRenderedImagesAndProcessingOnesAndSkipMissingRecords)
{
	site.addScreenshot(500, Screenshot::ScreenshotState_done);
	site.addScreenshot(501, Screenshot::ScreenshotState_notdone);
	parcel->screenshot_ids = {501, 999, 500};
	const std::string body = page();
	const size_t processing = body.find("<div class=\"inline-block\">Screenshot processing...</div>");
	const size_t image = body.find("<a href=\"/screenshot/500\"><img src=\"/screenshot/500\" width=\"320px\" "
	                               "alt=\"screenshot\" /></a>");
	// Both positions must be valid before they are compared: npos is the largest size_t, so a
	// missing image would otherwise pass the order check.
	ASSERT_NE(processing, std::string::npos);
	ASSERT_NE(image, std::string::npos);
	EXPECT_LT(processing, image);
	EXPECT_EQ(body.find("/screenshot/999"), std::string::npos);
	// Two blocks for three ids: the missing record leaves no empty block behind.
	EXPECT_EQ(count(body, "class=\"inline-block\""), 2u);
}

// Coordinates are rounded to one decimal and lose a trailing zero: 3.04 becomes 3.0 and then 3,
// while 2.50 becomes 2.5. Halves go away from zero, so -0.25 becomes -0.3.
TEST_F(ParcelPageTest, NumbersAreTrimmedAndFiguresFollowTheBounds)
{
	const struct
	{
		Vec3d spawn;
		std::string visit;
	} cases[] = {
	    {Vec3d(10.0, 2.50, 3.04), "x=10&amp;y=2.5&amp;z=3"},
	    {Vec3d(-0.25, 100.0, 0.0), "x=-0.3&amp;y=100&amp;z=0"},
	};
	for(const auto& c : cases)
	{
		parcel->spawn_point = c.spawn;
		const std::string body = page();
		EXPECT_NE(body.find("<a href=\"/webclient?" + c.visit + "\">Visit in web browser</a>"), std::string::npos)
		    << c.visit;
		// The native link repeats the query of the web link, and it is escaped both as the address
		// and as the visible text.
		const std::string orv = "orv://" + std::string(DeploymentConstants::site_host_name) + "/?" + c.visit;
		EXPECT_NE(body.find("<a href=\"" + orv + "\">" + orv + "</a>"), std::string::npos) << c.visit;
	}

	// 20 by 20 from the origin, z 0 to 10: centre (10, 10, 5), 15 m away.
	const std::string body = page();
	EXPECT_NE(body.find("Dimensions: 20 m x 20 m (area: 400 m<sup>2</sup>), height: 10 m."), std::string::npos);
	// The distance includes height: the square root of 100 + 100 + 25 is 15. Above ground level
	// means the bottom of the parcel, here 0, not its centre.
	EXPECT_NE(body.find("Location: x: 10, y: 10 (15 m from the origin), 0 m above ground level"), std::string::npos);

	// x from -12.5 to -2.5, y from 3.25 to 7.5, z 2.5 to 4: centre (-7.5, 5.375, 3.25).
	site.addParcel(14, 7, -12.5, 3.25, 10, 4.25, 2.5, 4);
	// The depth 4.25 is shown as 4.3, but the area is worked out from the unrounded sides: 10 *
	// 4.25 = 42.5.
	const std::string odd = page("", "/parcel/14");
	EXPECT_NE(odd.find("Dimensions: 10 m x 4.3 m (area: 42.5 m<sup>2</sup>), height: 1.5 m."), std::string::npos);
	// The centre is cut toward zero, so -7.5 shows as -7 and 5.375 as 5. The distance uses the
	// full values: the square root of 56.25 + 28.89 + 10.56 is about 9.78, shown as 9.8.
	EXPECT_NE(odd.find("Location: x: -7, y: 5 (9.8 m from the origin), 2.5 m above ground level"), std::string::npos);
}

// Each range is probed at its first and last id and at the neighbours just outside, so an
// off-by-one at either end fails: 430 to 726 for the market, 1320 to 1385 for the tower.
TEST_F(ParcelPageTest, MarketStallAndTowerNotesCoverTheirRangesInclusive)
{
	const struct
	{
		ParcelID id;
		bool market, tower;
	} cases[] = {{429, false, false},  {430, true, false},  {726, true, false},  {727, false, false},
	             {1319, false, false}, {1320, false, true}, {1385, false, true}, {1386, false, false}};
	for(const auto& c : cases)
	{
		site.addParcel(c.id, 7);
		const std::string body = page("", "/parcel/" + std::to_string(c.id));
		EXPECT_EQ(body.find("<b>This is a small parcel in the market region. (e.g. a market stall)</b>") !=
		              std::string::npos,
		          c.market)
		    << c.id;
		EXPECT_EQ(body.find("This is single level in a tower.") != std::string::npos, c.tower) << c.id;
	}
}

// Each skipped auction fails for one reason: 1 is not running, 3 is sold, 4 has not started yet
// and 77 has no record. Only 2 and 5 are left, in the order of the parcel's list.
TEST_F(ParcelPageTest, EveryRunningAuctionGetsItsLinkAndOthersAreSkipped)
{
	site.addAuction(1, 12, /*running=*/false);
	site.addAuction(2, 12, true);
	site.addAuction(3, 12, true)->auction_state = ParcelAuction::AuctionState_Sold;
	ParcelAuctionRef later = site.addAuction(4, 12, true);
	// Moves the start past the present while the state stays as it was, so the time alone must
	// keep this auction off the page.
	later->auction_start_time = TimeStamp(TimeStamp::now().time + 3600);
	site.addAuction(5, 12, true);
	parcel->parcel_auction_ids = {1, 2, 3, 4, 77, 5};
	const std::string body = page();
	EXPECT_NE(body.find("<a href=\"/parcel_auction/2\">Parcel for sale, auction ends in "), std::string::npos);
	EXPECT_NE(body.find("<a href=\"/parcel_auction/5\">Parcel for sale, auction ends in "), std::string::npos);
	EXPECT_LT(body.find("/parcel_auction/2\""), body.find("/parcel_auction/5\""));
	// The closing quote belongs to the search text; without it, "/parcel_auction/1" would also
	// match longer ids that begin with 1.
	for(const char* skipped : {"/parcel_auction/1\"", "/parcel_auction/3\"", "/parcel_auction/4\""})
		EXPECT_EQ(body.find(skipped), std::string::npos) << skipped;
	EXPECT_EQ(body.find("This parcel is not up for auction on this site."), std::string::npos);

	// With nothing running left, the notice must appear even though the list itself is not empty.
	parcel->parcel_auction_ids = {1, 3, 4};
	EXPECT_NE(page().find("<p>This parcel is not up for auction on this site.</p>"), std::string::npos);
}

// Covers the three known token states, a minted parcel whose transaction is missing, and a status
// value the page does not know.
TEST_F(ParcelPageTest, TokenStatusNamesTheMintingTransactionAndTheMarketplace)
{
	OrvEthTransactionRef txn = new OrvEthTransaction();
	txn->id = 40;
	// Gives 32 different bytes, 0x01, 0x09, 0x11 and so on up to 31 * 8 + 1 = 249 = 0xf9, so a
	// swapped or dropped byte would show in the hex text.
	for(size_t i = 0; i < 32; ++i)
		txn->txn_hash.data[i] = (uint8_t)(i * 8 + 1);
	site.world_state->eth_transactions[40] = txn;
	const std::string hash = "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9";
	// Ties the written-out text to the bytes first, so that a failure further down points to the
	// page and not to the hash.
	ASSERT_EQ(txn->txn_hash.toHexString(), hash);

	// The marketplace address ends in the parcel's own id, 12, not the transaction's.
	const std::string market = "<p><a href=\"" + std::string(DeploymentConstants::marketplace_token_page_base) +
	                           "12\">View on OpenSea</a></p>";
	const std::string explorer = "<a href=\"https://etherscan.io/tx/0x" + hash +
	                             "\">View minting transaction on "
	                             "Etherscan</a>";
	const struct
	{
		uint32_t status;
		// 40 has a record and 41 has none. With 41 the parcel still shows as minted and keeps its
		// marketplace link, but loses the explorer link.
		uint64_t txn_id;
		// A row also lists what must not appear. Status 3 expects the two headings directly after
		// one another: an unknown state prints nothing.
		std::vector<std::string> present, absent;
	} cases[] = {
	    {0, 40, {"This parcel has not been minted as an NFT."}, {market, explorer, "being minted"}},
	    {1, 40, {"This parcel is being minted as an Ethereum NFT..."}, {market, explorer, ">Mint as a NFT<"}},
	    {2, 40, {"<p>This parcel has been minted as an Ethereum NFT.</p>", explorer, market}, {"Could not find"}},
	    {2,
	     41,
	     {"<p>This parcel has been minted as an Ethereum NFT.  (Could not find minting transaction hash)</p>", market},
	     {explorer}},
	    {3, 40, {"<h2>NFT status</h2>\n<h2>Current auction</h2>"}, {market, explorer, "minted"}},
	};
	for(const auto& c : cases)
	{
		parcel->nft_status = c.status;
		parcel->minting_transaction_id = c.txn_id;
		// Fetched as the owner, because the mint link is never shown to others; its absence while
		// minting would prove nothing on a visitor's page.
		const std::string body = page(owner_key);
		for(const std::string& s : c.present)
			EXPECT_NE(body.find(s), std::string::npos) << c.status << ": " << s;
		for(const std::string& s : c.absent)
			EXPECT_EQ(body.find(s), std::string::npos) << c.status << ": " << s;
	}
}

TEST_F(ParcelPageTest, UserTextIsShownOnlyEscaped)
{
	{
		WorldStateLock lock(site.world_state->mutex);
		// The leading letters D, O, W and M mark the source of each text, so a check cannot be
		// satisfied by another field that holds the same hostile string.
		parcel->description = "D" + HOSTILE;
		site.world_state->user_id_to_users[7]->name = "O" + HOSTILE;
		site.world_state->user_id_to_users[8]->name = "W" + HOSTILE;
		site.world_state->setUserWebMessage(7, "M" + HOSTILE);
	}
	// The query string carries the hostile text as well, which covers a page that would echo its
	// own address. The path must still resolve to parcel 12.
	const std::string body = page(owner_key, "/parcel/12?x=" + web::urlEscape(HOSTILE));
	EXPECT_NE(body.find("<p>Description: D" + HOSTILE_ESCAPED + "</p>"), std::string::npos);
	EXPECT_NE(body.find("<p>Owner: O" + HOSTILE_ESCAPED + "</p>"), std::string::npos);
	EXPECT_NE(body.find("<p>Writers: W" + HOSTILE_ESCAPED + " <a"), std::string::npos);
	EXPECT_NE(body.find("<div class=\"msg\">M" + HOSTILE_ESCAPED + "</div>"), std::string::npos);
	EXPECT_NE(body.find("You are logged in as <a href=\"/account\">O" + HOSTILE_ESCAPED + "</a>"), std::string::npos);
	// Searches the whole page, so the page's own markup must not use a bare script tag either.
	EXPECT_EQ(body.find("<script>"), std::string::npos);
	EXPECT_EQ(body.find("\"b'c"), std::string::npos);
}
