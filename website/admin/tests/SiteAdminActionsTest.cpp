// The site-wide administration actions through the site's real handler over loopback: switches,
// user flags, news posts, map tiles and LOD chunks, with what a save and reload keeps.
#include "networking/web/Escaping.h"
#include "website/WebActions.h"
#include "website/admin/tests/AdminSiteFixture.h"

#include <gtest/gtest.h>

using AdminTest::AdminSite;
using PagesTest::location;

// The rows build on each other, so their order matters. Clearing bit 0 turns 7 into 6 and setting
// it gives 7 again; a new_value of 5 sets bit 63 just as 1 would; indexes 64 and -1 are outside
// the 64 bits and leave 7; clearing bit 2 leaves 3.
TEST(SiteAdminActionsTest, FeatureFlagBitsAreSetAndClearedAndAlwaysSaved)
{
	const struct
	{
		std::string body;
		uint64_t flags; // after the post, from the default 7 or the previous row
	} cases[] = {
	    {"flag_bit_index=0&new_value=0", 6},
	    {"flag_bit_index=0&new_value=1", 7},
	    {"flag_bit_index=63&new_value=5", 7 | (uint64_t(1) << 63)},
	    {"flag_bit_index=63&new_value=0", 7},
	    {"flag_bit_index=64&new_value=0", 7},
	    {"flag_bit_index=-1&new_value=0", 7},
	    {"flag_bit_index=2&new_value=0", 3},
	};
	AdminSite s;
	for(const auto& c : cases)
	{
		EXPECT_EQ(location(s.adminPost("/admin_set_feature_flag_post", c.body)), "/admin") << c.body;
		WorldStateLock lock(s.site.world_state->mutex);
		EXPECT_EQ(s.site.world_state->feature_flag_info.feature_flags, c.flags) << c.body;
		// Expected for indexes 64 and -1 too: a post that changes no bit still marks the flags for
		// saving.
		EXPECT_TRUE(s.site.world_state->feature_flag_info.db_dirty) << c.body;
		EXPECT_EQ(s.site.world_state->changed.load(), 1u) << c.body;
		// Saves and resets the changed flag within the row, so that the 1 expected in the next row
		// comes from that row's own post.
		s.site.world_state->serialiseToDisk();
		s.site.world_state->changed = 0;
	}
	EXPECT_EQ(s.saveAndReload()->feature_flag_info.feature_flags, 3u);
}

// The switch takes any nonzero number as on, here 7. It lives in memory alone, so a store loaded
// from the file starts with it off even though the running site has it on.
TEST(SiteAdminActionsTest, ReadOnlyModeStopsUsersButNotTheAdministratorAndIsNotSaved)
{
	AdminSite s;
	EXPECT_EQ(location(s.adminPost("/admin_set_read_only_mode_post", "read_only_mode=7")), "/admin");
	// User 5 owns parcel 10, so the refusal comes from the mode and not from missing rights.
	EXPECT_EQ(s.post("/edit_parcel_description_post", "parcel_id=10&description=mine", s.user_key).body,
	          std::string("Error: ") + WebActions::READ_ONLY_REFUSAL);
	EXPECT_EQ(location(s.adminPost("/admin_mark_parcel_as_nft_minted_post", "parcel_id=10")), "/parcel/10");
	// The fixture already holds news post 1, so the new one gets id 2.
	EXPECT_EQ(location(s.adminPost("/admin_new_news_post")), "/news_post/2");
	{
		WorldStateLock lock(s.site.world_state->mutex);
		EXPECT_TRUE(s.site.world_state->read_only_mode);
		EXPECT_EQ(s.parcel(10).nft_status, Parcel::NFTStatus_MintedNFT);
		// The administrator's edits still ask for a save while the mode is on.
		EXPECT_EQ(s.site.world_state->changed.load(), 1u);
	}
	EXPECT_FALSE(s.saveAndReload()->read_only_mode);
	// The site's store has no file after the reload, but this switch needs none.
	EXPECT_EQ(location(s.adminPost("/admin_set_read_only_mode_post", "read_only_mode=0")), "/admin");
	WorldStateLock lock(s.site.world_state->mutex);
	EXPECT_FALSE(s.site.world_state->read_only_mode);
}

// The second message is empty and must replace the first, which is how a message is taken down.
// The text is escaped for the form body only: the store holds the plain characters, markup
// included. The changed flag stays 0 throughout, because neither the message nor the texture
// switch asks for a save.
TEST(SiteAdminActionsTest, TheAdminMessageIsReplacedWithoutASave)
{
	AdminSite s;
	for(const std::string& msg : {std::string("back soon <b>"), std::string()})
	{
		EXPECT_EQ(location(s.adminPost("/admin_set_server_admin_message_post", "msg=" + web::urlEscape(msg))),
		          "/admin");
		WorldStateLock lock(s.site.world_state->mutex);
		EXPECT_EQ(s.site.world_state->server_admin_message, msg);
		EXPECT_TRUE(s.site.world_state->server_admin_message_changed);
		EXPECT_EQ(s.site.world_state->changed.load(), 0u);
	}
	EXPECT_EQ(location(s.adminPost("/admin_force_dyn_tex_update_post")), "/admin");
	WorldStateLock lock(s.site.world_state->mutex);
	EXPECT_TRUE(s.site.world_state->force_dyn_tex_update);
	EXPECT_EQ(s.site.world_state->changed.load(), 0u);
}

// The gardener flag is the bit worth 1 and the texture flag the bit worth 2. From 2, the rows go
// to 3, 1, 3 and 2, with an allow value of -3 counting as on. Users 6 and -1 do not exist: the
// post still redirects to their page, but user 5 keeps 2.
TEST(SiteAdminActionsTest, UserFlagsChangeOneBitAndAreSaved)
{
	const struct
	{
		std::string path, body, redirect;
		uint32_t flags; // of user 5, from 2 or the previous row
	} cases[] = {
	    {"/admin_set_user_as_world_gardener_post", "user_id=5&gardener=1", "/admin_user/5", 3},
	    {"/admin_set_user_allow_dyn_tex_update_post", "user_id=5&allow=0", "/admin_user/5", 1},
	    {"/admin_set_user_allow_dyn_tex_update_post", "user_id=5&allow=-3", "/admin_user/5", 3},
	    {"/admin_set_user_as_world_gardener_post", "user_id=5&gardener=0", "/admin_user/5", 2},
	    {"/admin_set_user_as_world_gardener_post", "user_id=6&gardener=1", "/admin_user/6", 2},
	    {"/admin_set_user_as_world_gardener_post", "user_id=-1&gardener=1", "/admin_user/-1", 2},
	};
	AdminSite s;
	{
		WorldStateLock lock(s.site.world_state->mutex);
		s.site.world_state->user_id_to_users.at(5)->flags = User::ALLOW_DYN_TEX_UPDATE_CHECKING;
	}
	for(const auto& c : cases)
	{
		EXPECT_EQ(location(s.adminPost(c.path, c.body)), c.redirect) << c.body;
		WorldStateLock lock(s.site.world_state->mutex);
		EXPECT_EQ(s.site.world_state->user_id_to_users.at(5)->flags, c.flags) << c.path << " " << c.body;
		// The administrator and user 5: a post for an unknown id must not create a user.
		EXPECT_EQ(s.site.world_state->user_id_to_users.size(), 2u);
	}
	{
		WorldStateLock lock(s.site.world_state->mutex);
		// Both bits are set by hand so that the next post has one to clear and one to keep: 3 must
		// become 2, and the reload must show it.
		s.site.world_state->user_id_to_users.at(5)->flags = 3;
	}
	s.adminPost("/admin_set_user_as_world_gardener_post", "user_id=5&gardener=0");
	EXPECT_EQ(s.saveAndReload()->user_id_to_users.at(5)->flags, User::ALLOW_DYN_TEX_UPDATE_CHECKING);
}

// With posts 1, 2 and 5 the new id is 6: neither the gap at 3 nor the count plus one, 4, is used.
// With no posts at all it is 1.
TEST(SiteAdminActionsTest, NewsPostsTakeTheLargestIdPlusOneAndAreSavedAsDrafts)
{
	const struct
	{
		std::vector<uint64_t> stored;
		uint64_t new_id;
	} cases[] = {{{}, 1}, {{1, 2, 5}, 6}};
	for(const auto& c : cases)
	{
		AdminSite s;
		{
			WorldStateLock lock(s.site.world_state->mutex);
			// Removes the fixture's own post 1, which would otherwise make the first row's answer
			// 2.
			s.site.world_state->news_posts.clear();
			for(uint64_t id : c.stored)
			{
				NewsPostRef post = new NewsPost();
				post->id = id;
				s.site.world_state->news_posts[id] = post;
			}
		}
		const uint64_t before = TimeStamp::now().time;
		EXPECT_EQ(location(s.adminPost("/admin_new_news_post")), "/news_post/" + std::to_string(c.new_id));
		RefCountedPtr<WorldStateStore> reloaded = s.saveAndReload();
		ASSERT_EQ(reloaded->news_posts.count(c.new_id), 1u);
		const NewsPost& post = *reloaded->news_posts.at(c.new_id);
		EXPECT_EQ(post.creator_id, 0u);
		EXPECT_EQ(post.state, PostState_Draft);
		EXPECT_EQ(post.title, "");
		EXPECT_EQ(post.content, "");
		EXPECT_GE(post.created_time.time, before);
		// A draft that has not been edited carries its creation time as its modification time.
		EXPECT_EQ(post.last_modified_time, post.created_time);
	}
}

// Regenerating keeps each tile's current screenshot and sends it back to not done. Recreating
// gives each tile a new current screenshot, numbered upwards from the largest id in use. The setup
// makes that 40, above the tiles' own ids of 20 to 37, so the four tiles get 41 to 44.
TEST(SiteAdminActionsTest, MapTilesAreRetakenOrRecreatedAndSaved)
{
	AdminSite s;
	{
		WorldStateLock lock(s.site.world_state->mutex);
		WorldStateStore& ws = *s.site.world_state;
		// The reference keeps the screenshot alive while the map is cleared, so it can go back
		// under its new id. The map key and the id field are changed together.
		ScreenshotRef largest = ws.screenshots.at(103);
		largest->id = 40;
		ws.screenshots.clear();
		ws.screenshots[40] = largest;
		ws.map_tile_info.info.clear();
		for(const Vec3i coords : {Vec3i(5, 1, 2), Vec3i(-1, 0, 2), Vec3i(0, 7, 1)})
		{
			ScreenshotRef cur = new Screenshot(), prev = new Screenshot();
			// The ids follow from y, so the checks can work them out again: the tile at (5, 1, 2)
			// has current 31 and previous 21.
			cur->id = 30 + coords.y;
			cur->state = Screenshot::ScreenshotState_done;
			prev->id = 20 + coords.y;
			prev->state = Screenshot::ScreenshotState_done;
			ws.map_tile_info.info[coords] = MapTileInfo{cur, prev};
		}
		// A tile without screenshots: regenerating must pass over it, and recreating must still
		// give it a current one.
		ws.map_tile_info.info[Vec3i(9, 9, 0)] = MapTileInfo{nullptr, nullptr};
	}
	EXPECT_EQ(location(s.adminPost("/admin_regen_map_tiles_post")), "/admin_map");
	{
		WorldStateLock lock(s.site.world_state->mutex);
		for(const auto& [coords, tile] : s.site.world_state->map_tile_info.info)
		{
			if(!tile.cur_tile_screenshot) continue;
			EXPECT_EQ(tile.cur_tile_screenshot->state, Screenshot::ScreenshotState_notdone);
			// The previous screenshot stays done; only the current one is to be taken again.
			EXPECT_EQ(tile.prev_tile_screenshot->state, Screenshot::ScreenshotState_done);
		}
	}
	EXPECT_EQ(location(s.adminPost("/admin_recreate_map_tiles_post")), "/admin_map");
	RefCountedPtr<WorldStateStore> reloaded = s.saveAndReload();
	// Tile-map order: by x, then y, then z.
	const std::vector<std::pair<Vec3i, uint64_t>> expected = {
	    {Vec3i(-1, 0, 2), 41}, {Vec3i(0, 7, 1), 42}, {Vec3i(5, 1, 2), 43}, {Vec3i(9, 9, 0), 44}};
	ASSERT_EQ(reloaded->map_tile_info.info.size(), 4u);
	for(const auto& [coords, id] : expected)
	{
		const MapTileInfo& tile = reloaded->map_tile_info.info.at(coords);
		ASSERT_TRUE(tile.cur_tile_screenshot);
		EXPECT_EQ(tile.cur_tile_screenshot->id, id);
		EXPECT_EQ(tile.cur_tile_screenshot->state, Screenshot::ScreenshotState_notdone);
		EXPECT_TRUE(tile.cur_tile_screenshot->is_map_tile);
		EXPECT_EQ(
		    Vec3i(tile.cur_tile_screenshot->tile_x, tile.cur_tile_screenshot->tile_y, tile.cur_tile_screenshot->tile_z),
		    coords);
		if(coords != Vec3i(9, 9, 0))
		{
			ASSERT_TRUE(tile.prev_tile_screenshot);
			// Recreating does not move the replaced screenshot into the previous slot: the tile at
			// (5, 1, 2) still has 21 there, not 31.
			EXPECT_EQ(tile.prev_tile_screenshot->id, 20u + coords.y);
		}
	}
	EXPECT_EQ(reloaded->screenshots.count(41), 0u); // tiles' screenshots live in the tile record
}

// Each world has five chunks, and those at x 0 and 1 are flagged from the start, so a rebuild
// newly flags three and queues just those for saving. Names must match in case: "Alice" and "bob"
// find no world, yet the answer is the same redirect.
TEST(SiteAdminActionsTest, RebuildingLODChunksFlagsTheRestOfOneWorld)
{
	const struct
	{
		std::string world_name;
		size_t root_dirty, alice_dirty;
	} cases[] = {{"alice", 0, 3}, {"", 3, 0}, {"Alice", 0, 0}, {"bob", 0, 0}};
	for(const auto& c : cases)
	{
		AdminSite s;
		EXPECT_EQ(location(s.adminPost("/admin_rebuild_world_lod_chunks", "world_name=" + c.world_name)),
		          "/admin_lod_chunks");
		{
			WorldStateLock lock(s.site.world_state->mutex);
			EXPECT_EQ(s.site.world_state->getRootWorldState()->db_dirty_lod_chunks.size(), c.root_dirty);
			EXPECT_EQ(s.site.world_state->world_states.at("alice")->db_dirty_lod_chunks.size(), c.alice_dirty);
			// The sum is compared with 0 before the choice is made, so this expects 1 when either
			// world has queued chunks. A name that matches no world must not ask for a save.
			EXPECT_EQ(s.site.world_state->changed.load(), c.root_dirty + c.alice_dirty > 0 ? 1u : 0u);
			// Every chunk of the world counts a mark, flagged already or not, so that a build
			// running meanwhile keeps the flag.
			for(const auto& [name, world] : s.site.world_state->world_states)
				for(const auto& [coords, chunk] : world->lod_chunks)
					EXPECT_EQ(chunk->rebuild_marks, name == c.world_name ? 1u : 0u) << name << " " << coords.x;
		}
		RefCountedPtr<WorldStateStore> reloaded = s.saveAndReload();
		for(const auto& [name, world] : reloaded->world_states)
			for(const auto& [coords, chunk] : world->lod_chunks)
				EXPECT_EQ(chunk->needs_rebuild, coords.x < 2 || name == c.world_name) << name << " " << coords.x;
	}
}
