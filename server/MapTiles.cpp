/*
 * Walks a grid of tile indices over a fixed rectangle at each zoom level and adds a screenshot
 * record wherever the store has none. The tile key decides what is missing, so running it again
 * adds nothing.
 */
#include "server/MapTiles.h"

#include "foundation/ConsoleOutput.h"
#include "world/TimeAndRandomSource.h"
#include "world/WorldStateStore.h"

#include <cmath>

namespace
{
// The mapped area, in world units.
inline constexpr float MAP_MIN_X = -300;
inline constexpr float MAP_END_X = 700;
inline constexpr float MAP_MIN_Y = -300;
inline constexpr float MAP_END_Y = 530;

int ceilToInt(float v)
{
	return (int)std::ceil(v);
}
} // namespace

void addMapTileScreenshots(WorldStateStore& store)
{
	uint64_t next_id = store.getNextScreenshotID();

	// Nothing else runs yet; the lock keeps to the rule that records change under the mutex.
	WorldStateLock lock(store.mutex);
	for(int z = 0; z < MapTileZoomLevels; ++z)
	{
		const float tiles_per_unit = (float)(1 << z) / MapTileBaseSize;
		// Negating around the ceiling rounds down, so partly covered edge tiles are included. At z
		// = 6 a tile is 80 units wide: -300 / 80 = -3.75 gives -4 and 700 / 80 = 8.75 gives 9, so
		// x runs from -4 to 8.
		const int begin_x = -ceilToInt(-MAP_MIN_X * tiles_per_unit);
		const int end_x = ceilToInt(MAP_END_X * tiles_per_unit);
		const int begin_y = -ceilToInt(-MAP_MIN_Y * tiles_per_unit);
		const int end_y = ceilToInt(MAP_END_Y * tiles_per_unit);

		for(int y = begin_y; y < end_y; ++y)
			for(int x = begin_x; x < end_x; ++x)
			{
				const Vec3i key(x, y, z);
				if(store.map_tile_info.info.count(key)) continue;

				ScreenshotRef shot = new Screenshot();
				shot->id = next_id++;
				shot->created_time = TimeAndRandomSource::now();
				shot->state = Screenshot::ScreenshotState_notdone;
				shot->is_map_tile = true;
				shot->tile_x = x;
				shot->tile_y = y;
				shot->tile_z = z;
				store.map_tile_info.info[key] = MapTileInfo{shot, nullptr};

				conPrint("Added map tile screenshot: " + key.toString());
				// Set only when a tile was added, so a complete map causes no save.
				store.map_tile_info.db_dirty = true;
				store.setChanged();
			}
	}
}
