/*
 * Checks that addMapTileScreenshots fills a world state with one not-done screenshot for each tile
 * of zoom levels 0 to 6, and that it can be run again on the same store. Each test makes its own
 * store, runs the function with standard output captured, and compares map_tile_info, the change
 * flags and the log with what it expects. The tests that run it twice clear the flags between the
 * runs, so what they read afterwards comes from the second run alone.
 */
#include "server/MapTiles.h"

#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace
{
std::string addAndCapture(WorldStateStore& store)
{
	// GoogleTest allows one stdout capture at a time, so it must be ended by GetCapturedStdout
	// before the next one starts.
	testing::internal::CaptureStdout();
	addMapTileScreenshots(store);
	return testing::internal::GetCapturedStdout();
}

// Counts newline characters, so a last line without one would not count; empty text gives 0.
size_t countLines(const std::string& text)
{
	size_t n = 0;
	for(char c : text)
		n += c == '\n';
	return n;
}

// Tile ranges per zoom level, worked out from the mapped area (x -300 to 700, y -300 to 530).
struct LevelRange
{
	int z, min_x, max_x, min_y, max_y;
};
// Both ends of a range are inclusive. The levels hold 4, 4, 4, 6, 12, 42 and 143 tiles, 215 in
// all; level 6, for instance, has 13 columns (-4 to 8) times 11 rows (-4 to 6).
const LevelRange level_ranges[] = {
    {0, -1, 0, -1, 0}, {1, -1, 0, -1, 0}, {2, -1, 0, -1, 0}, {3, -1, 1, -1, 0},
    {4, -1, 2, -1, 1}, {5, -2, 4, -2, 3}, {6, -4, 8, -4, 6},
};
} // namespace

TEST(MapTilesTest, EmptyStoreGetsEveryTileInOrder)
{
	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	const std::string log = addAndCapture(*store);

	ASSERT_EQ(store->map_tile_info.info.size(), 215u);
	EXPECT_TRUE(store->map_tile_info.db_dirty);
	EXPECT_NE(store->changed.load(), 0u);
	// Tile screenshots are held by map_tile_info and must not show up among the store's ordinary
	// ones.
	EXPECT_TRUE(store->screenshots.empty());
	EXPECT_TRUE(store->db_dirty_screenshots.empty());

	// Ids 1 to 215 in creation order: by level, then y, then x.
	std::string expected_log;
	uint64_t expected_id = 1;
	for(const LevelRange& r : level_ranges)
		for(int y = r.min_y; y <= r.max_y; ++y)
			for(int x = r.min_x; x <= r.max_x; ++x)
			{
				const Vec3i key(x, y, r.z);
				// Ends the test on a missing tile, since at() below would throw.
				ASSERT_TRUE(store->map_tile_info.info.count(key)) << key.toString();
				const MapTileInfo& tile = store->map_tile_info.info.at(key);
				ASSERT_TRUE(tile.cur_tile_screenshot.nonNull());
				EXPECT_TRUE(tile.prev_tile_screenshot.isNull());
				const Screenshot& shot = *tile.cur_tile_screenshot;
				EXPECT_EQ(shot.id, expected_id++) << key.toString();
				EXPECT_TRUE(shot.is_map_tile);
				EXPECT_EQ(shot.tile_x, x);
				EXPECT_EQ(shot.tile_y, y);
				EXPECT_EQ(shot.tile_z, r.z);
				EXPECT_EQ(shot.state, (uint32_t)Screenshot::ScreenshotState_notdone);
				EXPECT_GT(shot.created_time.time, 0u);
				EXPECT_EQ(shot.width_px, 800); // constructor defaults otherwise
				EXPECT_EQ(shot.highlight_parcel_id, -1);
				EXPECT_TRUE(shot.url.empty());
				expected_log += "Added map tile screenshot: " + key.toString() + "\n";
			}
	// One increment per tile: 1 + 215 = 216 confirms that the loops covered 215 tiles.
	EXPECT_EQ(expected_id, 216u);
	EXPECT_EQ(log, expected_log);
	EXPECT_EQ(countLines(log), 215u);
	// With start position 0, rfind can match only at the very beginning, so this is a starts-with
	// check.
	EXPECT_EQ(log.rfind("Added map tile screenshot: (-1,-1,0)\n", 0), 0u);
	EXPECT_NE(log.find("Added map tile screenshot: (-4,-4,6)\n"), std::string::npos);

	// The edges of level 6.
	EXPECT_TRUE(store->map_tile_info.info.count(Vec3i(8, 6, 6)));
	EXPECT_FALSE(store->map_tile_info.info.count(Vec3i(9, 6, 6)));
	EXPECT_FALSE(store->map_tile_info.info.count(Vec3i(8, 7, 6)));
	EXPECT_FALSE(store->map_tile_info.info.count(Vec3i(-5, 0, 6)));
	EXPECT_FALSE(store->map_tile_info.info.count(Vec3i(0, 0, 7)));
}

TEST(MapTilesTest, SecondRunCreatesNothing)
{
	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	addAndCapture(*store);
	store->map_tile_info.db_dirty = false;
	store->changed = 0;

	EXPECT_EQ(addAndCapture(*store), "");
	EXPECT_EQ(store->map_tile_info.info.size(), 215u);
	EXPECT_FALSE(store->map_tile_info.db_dirty);
	EXPECT_EQ(store->changed.load(), 0u);
}

TEST(MapTilesTest, DeletedTilesComeBackWithIdsAboveEveryScreenshot)
{
	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	ScreenshotRef parcel_shot = new Screenshot();
	parcel_shot->id = 500;
	// With id 500 taken, the first run's tiles get 501 to 715 instead of starting at 1.
	store->screenshots[500] = parcel_shot;
	addAndCapture(*store);
	EXPECT_EQ(store->map_tile_info.info.at(Vec3i(-1, -1, 0)).cur_tile_screenshot->id, 501u);

	// A rendered tile keeps its screenshot; its earlier picture has the largest id of all.
	MapTileInfo& kept = store->map_tile_info.info.at(Vec3i(2, 1, 4));
	// This reference keeps the screenshot alive, so a new object can't reuse its address and
	// satisfy the pointer comparison at the end.
	ScreenshotRef kept_shot = kept.cur_tile_screenshot;
	ScreenshotRef old_picture = new Screenshot();
	old_picture->id = 900;
	kept.prev_tile_screenshot = old_picture;

	// Erased in another order than the log is expected to show, so the result can't simply follow
	// the erasures.
	store->map_tile_info.info.erase(Vec3i(0, 0, 0));
	store->map_tile_info.info.erase(Vec3i(-4, 6, 6));
	store->map_tile_info.info.erase(Vec3i(3, -2, 5));
	store->map_tile_info.db_dirty = false;
	store->changed = 0;

	const std::string log = addAndCapture(*store);

	// Level by level, so (0,0,0) first, then (3,-2,5) (y -2), then (-4,6,6).
	EXPECT_EQ(log, "Added map tile screenshot: (0,0,0)\n"
	               "Added map tile screenshot: (3,-2,5)\n"
	               "Added map tile screenshot: (-4,6,6)\n");
	EXPECT_EQ(store->map_tile_info.info.size(), 215u);
	// The largest id is 900, found only on a tile's previous picture; counting on from 715 would
	// give 716 here.
	EXPECT_EQ(store->map_tile_info.info.at(Vec3i(0, 0, 0)).cur_tile_screenshot->id, 901u);
	EXPECT_EQ(store->map_tile_info.info.at(Vec3i(3, -2, 5)).cur_tile_screenshot->id, 902u);
	EXPECT_EQ(store->map_tile_info.info.at(Vec3i(-4, 6, 6)).cur_tile_screenshot->id, 903u);
	EXPECT_EQ(store->map_tile_info.info.at(Vec3i(2, 1, 4)).cur_tile_screenshot.ptr(), kept_shot.ptr());
	EXPECT_TRUE(store->map_tile_info.db_dirty);
	EXPECT_NE(store->changed.load(), 0u);
}
