// The records of the root world's map tiles: one screenshot per tile, flagged as a map tile, that
// the screenshot bot renders later.
#pragma once

class WorldStateStore;

// Zoom levels 0 to MapTileZoomLevels - 1; a level-z tile has side MapTileBaseSize / 2^z.
inline constexpr int MapTileZoomLevels = 7;
inline constexpr float MapTileBaseSize = 5120;

// Creates a not-yet-rendered tile record for every tile of the mapped area (world x -300 to 700,
// y -300 to 530, at every zoom level) that has none, with ids above every screenshot id, and
// flags the map tiles for the next save. Existing tiles are left alone. For start-up, before the
// server's threads run.
void addMapTileScreenshots(WorldStateStore& store);
