// The administration actions' results through the site's real handler over loopback: the exact
// redirects, log lines and error bodies, and what a save and reload keeps.
#include "website/admin/tests/AdminSiteFixture.h"

#include <gtest/gtest.h>

using AdminTest::AdminSite;
using AdminTest::contains;
using PagesTest::location;

namespace
{

// Takes the times as text so that fractions and negative hours reach the server exactly as
// written. The end price has a fraction to show that prices are not cut to whole numbers.
std::string auctionBody(const std::string& parcel, const std::string& start, const std::string& end)
{
	return "parcel_id=" + parcel + "&auction_start_time=" + start + "&auction_end_time=" + end +
	       "&auction_start_price=1000&auction_end_price=100.5";
}

} // namespace

// The fields are hours relative to now, and the store keeps whole seconds. The handler reads the
// clock itself, so the test reads it before and after the post and accepts any time between the
// two, shifted by the offset.
TEST(ParcelAdminActionsTest, AnAuctionStartsAndEndsTheGivenHoursFromNow)
{
	const struct
	{
		std::string start, end;
		// Seconds, at 3600 to the hour: 72 gives 259200, -0.5 gives -1800 and 1.25 gives 4500. In
		// the last row a now of 1000 gives 1000.36 and 999.64, stored as 1000 and 999, hence 0 and
		// -1. That auction ends before it starts and is still accepted.
		int64_t start_offset, end_offset;
	} cases[] = {
	    {"0", "72", 0, 259200},
	    {"-0.5", "1.25", -1800, 4500},
	    {"0.0001", "-0.0001", 0, -1}, // now + 0.36 s and now - 0.36 s, truncated toward zero
	};
	for(const auto& c : cases)
	{
		AdminSite s;
		const uint64_t before = TimeStamp::now().time;
		const WebTest::Response r = s.adminPost("/admin_create_parcel_auction_post", auctionBody("10", c.start, c.end));
		const uint64_t after = TimeStamp::now().time;
		// Stops the test here if no auction was made; the lookup of auction 2 below would
		// otherwise throw.
		ASSERT_EQ(location(r), "/parcel_auction/2") << c.start;
		WorldStateLock lock(s.site.world_state->mutex);
		const ParcelAuction& a = *s.site.world_state->parcel_auctions.at(2);
		// Compared as signed numbers because the offsets can be negative.
		EXPECT_GE((int64_t)a.auction_start_time.time, (int64_t)before + c.start_offset) << c.start;
		EXPECT_LE((int64_t)a.auction_start_time.time, (int64_t)after + c.start_offset) << c.start;
		EXPECT_GE((int64_t)a.auction_end_time.time, (int64_t)before + c.end_offset) << c.end;
		EXPECT_LE((int64_t)a.auction_end_time.time, (int64_t)after + c.end_offset) << c.end;
		EXPECT_EQ(a.auction_start_price, 1000);
		EXPECT_EQ(a.auction_end_price, 100.5);
		EXPECT_EQ(a.auction_state, ParcelAuction::AuctionState_ForSale);
		EXPECT_EQ(a.parcel_id, 10u);
		// The auction takes over the two screenshots of parcel 10 and creates none of its own,
		// which is why a parcel must have two before it can be auctioned.
		EXPECT_EQ(a.screenshot_ids, (std::vector<uint64_t>{101, 102}));
	}
}

// The times and prices are valid in every row, so only the parcel can cause the error. Parcel 11
// has no screenshots, 12 has too few and 13 is not stored.
TEST(ParcelAdminActionsTest, AuctionCreationNeedsAParcelWithTwoScreenshots)
{
	const struct
	{
		std::string parcel;
		std::string error;
	} cases[] = {
	    {"11", "Parcel does not have at least 2 screenshots already"},
	    {"12", "Parcel does not have at least 2 screenshots already"},
	    {"13", "Couldn't find parcel"},
	    {"4294967306", "Couldn't find parcel"}, // 2^32 + 10 is not parcel 10
	};
	for(const auto& c : cases)
	{
		AdminSite s;
		const std::string before = s.snapshot();
		ConsoleCapture console;
		const WebTest::Response r = s.adminPost("/admin_create_parcel_auction_post", auctionBody(c.parcel, "0", "1"));
		EXPECT_EQ(r.body, "Error: " + c.error) << c.parcel;
		EXPECT_TRUE(contains(console.lines(), "createParcelAuctionPost error: " + c.error)) << c.parcel;
		// A refused auction must leave nothing behind, neither in the auction table nor in the
		// parcel's own list of auctions.
		EXPECT_EQ(s.snapshot(), before) << c.parcel;
	}
}

// Ids must not be reused when there are gaps, because writing to a used id would replace a stored
// auction. The gap at 3 is made on purpose and must stay unfilled.
TEST(ParcelAdminActionsTest, NewAuctionsTakeTheLargestIdPlusOneAndAreSaved)
{
	AdminSite s;
	{
		WorldStateLock lock(s.site.world_state->mutex);
		for(uint32_t id : {2u, 4u}) // ids 1, 2 and 4: count + 1 would be the stored 4
		{
			ParcelAuctionRef a = new ParcelAuction();
			a->id = id;
			// Values unlike those of a new auction, so that the checks after the reload would
			// notice if auction 4 had been overwritten.
			a->parcel_id = 12;
			a->auction_state = ParcelAuction::AuctionState_Sold;
			a->order_id = 77;
			s.site.world_state->parcel_auctions[id] = a;
			// The save writes what is marked dirty, so an auction that was only put in the map
			// would be missing after the reload.
			s.site.world_state->addParcelAuctionAsDBDirty(a);
		}
	}
	// The largest id is 4, so this one gets 5. The second post then has to count the auction just
	// made and get 6.
	EXPECT_EQ(location(s.adminPost("/admin_create_parcel_auction_post", auctionBody("10", "0", "1"))),
	          "/parcel_auction/5");
	EXPECT_EQ(location(s.adminPost("/admin_create_parcel_auction_post", auctionBody("10", "0", "1"))),
	          "/parcel_auction/6");
	RefCountedPtr<WorldStateStore> reloaded = s.saveAndReload();
	// Auctions 1, 2, 4, 5 and 6.
	ASSERT_EQ(reloaded->parcel_auctions.size(), 5u);
	EXPECT_EQ(reloaded->parcel_auctions.at(4)->parcel_id, 12u);
	EXPECT_EQ(reloaded->parcel_auctions.at(4)->order_id, 77u);
	EXPECT_EQ(reloaded->parcel_auctions.at(4)->auction_state, ParcelAuction::AuctionState_Sold);
	EXPECT_EQ(reloaded->parcel_auctions.at(5)->parcel_id, 10u);
	EXPECT_EQ(reloaded->parcel_auctions.at(6)->parcel_id, 10u);
	// The parcel keeps its own list of auctions, which has to be saved along with them. Auctions 2
	// and 4 are not in it because they belong to parcel 12.
	EXPECT_EQ(reloaded->getRootWorldState()->parcels.at(10)->parcel_auction_ids, (std::vector<uint32_t>{1, 5, 6}));
}

// Parcel 10 starts with owner 5 and the status MintingNFT, and each row gives both values as they
// should be afterwards. This also shows that changing the owner leaves the NFT status alone, and
// the reverse.
TEST(ParcelAdminActionsTest, ParcelChangesAreSavedOrReportMissingParcels)
{
	const struct
	{
		std::string path, body, log_name;
		std::string redirect; // "" when the parcel is missing
		// What parcel 10 should hold after the reload. Rows that name a missing parcel list its
		// starting values, since they must not touch it.
		uint32_t owner, nft_status;
	} cases[] = {
	    {"/admin_set_parcel_owner_post", "parcel_id=10&new_owner_id=77", "handleSetParcelOwnerPost", "/parcel/10", 77,
	     Parcel::NFTStatus_MintingNFT},
	    {"/admin_set_parcel_owner_post", "parcel_id=10&new_owner_id=0", "handleSetParcelOwnerPost", "/parcel/10", 0,
	     Parcel::NFTStatus_MintingNFT},
	    {"/admin_mark_parcel_as_nft_minted_post", "parcel_id=10", "handleMarkParcelAsNFTMintedPost", "/parcel/10", 5,
	     Parcel::NFTStatus_MintedNFT},
	    {"/admin_mark_parcel_as_not_nft_post", "parcel_id=10", "handleMarkParcelAsNotNFTPost", "/parcel/10", 5,
	     Parcel::NFTStatus_NotNFT},
	    {"/admin_set_parcel_owner_post", "parcel_id=13&new_owner_id=0", "handleSetParcelOwnerPost", "", 5,
	     Parcel::NFTStatus_MintingNFT},
	    {"/admin_mark_parcel_as_nft_minted_post", "parcel_id=-1", "handleMarkParcelAsNFTMintedPost", "", 5,
	     Parcel::NFTStatus_MintingNFT},
	    {"/admin_mark_parcel_as_not_nft_post", "parcel_id=13", "handleMarkParcelAsNotNFTPost", "", 5,
	     Parcel::NFTStatus_MintingNFT},
	};
	for(const auto& c : cases)
	{
		AdminSite s;
		const std::string before = s.snapshot();
		ConsoleCapture console;
		const WebTest::Response r = s.adminPost(c.path, c.body);
		if(c.redirect.empty())
		{
			EXPECT_EQ(r.body, "Error: Couldn't find parcel") << c.path;
			EXPECT_TRUE(contains(console.lines(), c.log_name + " error: Couldn't find parcel")) << c.path;
			EXPECT_EQ(s.snapshot(), before) << c.path;
		}
		else
			EXPECT_EQ(location(r), c.redirect) << c.path;
		// Done for failed rows as well, to show that an error leaves nothing for a later save to
		// write.
		RefCountedPtr<WorldStateStore> reloaded = s.saveAndReload();
		const Parcel& p = *reloaded->getRootWorldState()->parcels.at(10);
		EXPECT_EQ(p.owner_id, c.owner) << c.path << " " << c.body;
		EXPECT_EQ(p.nft_status, c.nft_status) << c.path << " " << c.body;
		// The new owner becomes the only administrator and the only writer of the parcel. Anyone
		// listed before loses access, so the lists are replaced and not added to.
		if(c.path == "/admin_set_parcel_owner_post" && !c.redirect.empty())
		{
			EXPECT_EQ(p.admin_ids, std::vector<UserID>{c.owner});
			EXPECT_EQ(p.writer_ids, std::vector<UserID>{c.owner});
		}
	}
}

// A parcel keeps the names of its owner and writers next to their ids. If only the ids were
// changed, pages could go on showing the previous owner's name.
TEST(ParcelAdminActionsTest, SettingTheOwnerRefreshesTheCachedNames)
{
	AdminSite s;
	s.adminPost("/admin_set_parcel_owner_post", "parcel_id=10&new_owner_id=0");
	WorldStateLock lock(s.site.world_state->mutex);
	EXPECT_EQ(s.parcel(10).owner_name, "admin");
	EXPECT_EQ(s.parcel(10).writer_names, std::vector<std::string>{"admin"});
}

// The first screenshot gets the perspective camera and the later one the top-down camera. The
// expected positions come from the parcel's own methods, so the test does not depend on the
// parcel's size or place.
TEST(ParcelAdminActionsTest, RegeneratingAParcelsScreenshotsAimsAndResetsThem)
{
	AdminSite s;
	{
		WorldStateLock lock(s.site.world_state->mutex);
		// The unknown id sits in the middle to show that it is skipped and does not stop the loop:
		// 102 after it must still be aimed and reset.
		s.parcel(10).screenshot_ids = {101, 999, 102}; // 999 is not in the store
		// Set so that the check below can see the action clear it.
		s.site.world_state->screenshots.at(101)->is_map_tile = true;
	}
	ASSERT_EQ(location(s.adminPost("/admin_regenerate_parcel_screenshots", "parcel_id=10")), "/parcel/10");
	WorldStateLock lock(s.site.world_state->mutex);
	Vec3d persp_pos, persp_angles, top_pos, top_angles;
	s.parcel(10).getPerspectiveScreenshotCamera(persp_pos, persp_angles);
	s.parcel(10).getTopDownScreenshotCamera(top_pos, top_angles);
	const Screenshot& first = *s.site.world_state->screenshots.at(101);
	const Screenshot& third = *s.site.world_state->screenshots.at(102);
	EXPECT_EQ(first.cam_pos, persp_pos);
	EXPECT_EQ(first.cam_angles, persp_angles);
	EXPECT_EQ(third.cam_pos, top_pos);
	EXPECT_EQ(third.cam_angles, top_angles);
	for(const Screenshot* shot : {&first, &third})
	{
		EXPECT_EQ(shot->state, Screenshot::ScreenshotState_notdone);
		EXPECT_EQ(shot->width_px, 650);
		EXPECT_EQ(shot->highlight_parcel_id, 10);
		EXPECT_FALSE(shot->is_map_tile);
	}
	// Only the two screenshots that were found are marked for saving; nothing is created for the
	// unknown id.
	EXPECT_EQ(s.site.world_state->db_dirty_screenshots.size(), 2u);
	// Belongs to neither list entry of parcel 10, so it must stay done.
	EXPECT_EQ(s.site.world_state->screenshots.at(103)->state, Screenshot::ScreenshotState_done);
}

// Aims and resets the shots as the parcel action does, but leaves the width at 800 and the
// highlight at -1, where the parcel action would write 650 and the parcel's id.
TEST(ParcelAdminActionsTest, RegeneratingAnAuctionsScreenshotsKeepsWidthAndHighlight)
{
	AdminSite s;
	ASSERT_EQ(location(s.adminPost("/admin_regenerate_parcel_auction_screenshots", "parcel_auction_id=1")),
	          "/parcel_auction/1");
	{
		WorldStateLock lock(s.site.world_state->mutex);
		Vec3d top_pos, top_angles;
		s.parcel(10).getTopDownScreenshotCamera(top_pos, top_angles);
		const Screenshot& second = *s.site.world_state->screenshots.at(102);
		EXPECT_EQ(second.cam_pos, top_pos);
		EXPECT_EQ(second.state, Screenshot::ScreenshotState_notdone);
		EXPECT_EQ(second.width_px, 800);
		EXPECT_EQ(second.highlight_parcel_id, -1);
	}
	// A missing auction changes nothing and still redirects.
	const std::string before = s.snapshot();
	EXPECT_EQ(location(s.adminPost("/admin_regenerate_parcel_auction_screenshots", "parcel_auction_id=9")),
	          "/parcel_auction/9");
	EXPECT_EQ(s.snapshot(), before);
}

// For each parcel in the range, existing screenshots are reset and a parcel without any gets two
// new ones. The reload shows that the new screenshots and the parcel's list of them are both
// saved.
TEST(ParcelAdminActionsTest, MultipleRegenerationCreatesOrResetsAndLogsEach)
{
	// A reset logs one line per screenshot, so parcel 10 appears twice, while creation logs one
	// line for the pair. The second row ends at the largest 32-bit int, which a counter of that
	// type cannot pass, so the range must not be walked by simply counting up. A reversed range or
	// one without parcels is not an error and does nothing.
	const struct
	{
		std::string body;
		std::vector<std::string> lines;
		size_t new_shots;
	} cases[] = {
	    {"start_parcel_id=10&end_parcel_id=11",
	     {"Regenerated screenshots for parcel 10", "Regenerated screenshots for parcel 10",
	      "Created screenshots for parcel 11"},
	     2},
	    {"start_parcel_id=-5&end_parcel_id=2147483647",
	     {"Regenerated screenshots for parcel 10", "Regenerated screenshots for parcel 10",
	      "Created screenshots for parcel 11", "Regenerated screenshots for parcel 12"},
	     2},
	    {"start_parcel_id=12&end_parcel_id=10", {}, 0},
	    {"start_parcel_id=13&end_parcel_id=20", {}, 0},
	};
	for(const auto& c : cases)
	{
		AdminSite s;
		std::vector<std::string> lines;
		{
			ConsoleCapture console;
			EXPECT_EQ(location(s.adminPost("/admin_regenerate_multiple_parcel_screenshots", c.body)), "/admin_parcels")
			    << c.body;
			lines = console.lines();
		}
		EXPECT_EQ(lines, c.lines) << c.body;
		RefCountedPtr<WorldStateStore> reloaded = s.saveAndReload();
		// Three from the fixture plus the new ones. The map tiles' screenshots are kept elsewhere
		// and are not counted here, although their ids come from the same sequence.
		EXPECT_EQ(reloaded->screenshots.size(), 3 + c.new_shots) << c.body;
		const Parcel& p11 = *reloaded->getRootWorldState()->parcels.at(11);
		if(c.new_shots == 0)
		{
			EXPECT_TRUE(p11.screenshot_ids.empty()) << c.body;
			// The checks below are about the two new screenshots, which these rows do not create.
			continue;
		}
		// The next id is past the map tiles' screenshots (200, 201).
		ASSERT_EQ(p11.screenshot_ids, (std::vector<uint64_t>{202, 203})) << c.body;
		Vec3d pos, angles;
		p11.getPerspectiveScreenshotCamera(pos, angles);
		const Screenshot& first = *reloaded->screenshots.at(202);
		EXPECT_EQ(first.cam_pos, pos);
		p11.getTopDownScreenshotCamera(pos, angles);
		const Screenshot& second = *reloaded->screenshots.at(203);
		EXPECT_EQ(second.cam_pos, pos);
		for(const Screenshot* shot : {&first, &second})
		{
			EXPECT_EQ(shot->width_px, 650);
			EXPECT_EQ(shot->highlight_parcel_id, 11);
			EXPECT_EQ(shot->state, Screenshot::ScreenshotState_notdone);
			EXPECT_FALSE(shot->is_map_tile);
			EXPECT_GT(shot->created_time.time, 0u);
		}
	}
}

// Ending an auction sets its end time to now and does not touch its state, which stays for sale.
// Code that asks whether an auction is still running must therefore look at the time as well as
// the state.
TEST(ParcelAdminActionsTest, EndingAnAuctionMovesOnlyItsEndTime)
{
	AdminSite s;
	const uint64_t before = TimeStamp::now().time;
	ASSERT_EQ(location(s.adminPost("/admin_terminate_parcel_auction", "parcel_auction_id=1")), "/parcel_auction/1");
	const uint64_t after = TimeStamp::now().time;
	{
		WorldStateLock lock(s.site.world_state->mutex);
		const ParcelAuction& a = *s.site.world_state->parcel_auctions.at(1);
		EXPECT_GE(a.auction_end_time.time, before);
		EXPECT_LE(a.auction_end_time.time, after);
		EXPECT_EQ(a.auction_state, ParcelAuction::AuctionState_ForSale);
		EXPECT_EQ(a.auction_start_time.time, 1000u);
	}
	// Taken after the first auction was ended, so it already includes that change. Ending an
	// auction that does not exist adds nothing to it and still redirects to the page of the id
	// given.
	const std::string snapshot = s.snapshot();
	EXPECT_EQ(location(s.adminPost("/admin_terminate_parcel_auction", "parcel_auction_id=3")), "/parcel_auction/3");
	EXPECT_EQ(s.snapshot(), snapshot);
}
