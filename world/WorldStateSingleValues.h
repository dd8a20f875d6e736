// The values that the world-state file stores once each (record kinds 109, 110, 111 and 113), each
// with its own database key and save flag. Guarded by the world-state mutex.
#pragma once

#include "foundation/Vec3.h"
#include "world/DatabaseKey.h"
#include "world/Screenshot.h"

#include <cstdint>
#include <map>

// One map tile. Either reference may be null; map-tile creation leaves the second one empty.
struct MapTileInfo
{
	ScreenshotRef cur_tile_screenshot;
	ScreenshotRef prev_tile_screenshot;
};

// Map tiles by (x, y, z), z being the zoom level 0 to 6.
struct MapTileInfos
{
	std::map<Vec3i, MapTileInfo> info;
	DatabaseKey database_key = NOT_SAVED_DATABASE_KEY;
	bool db_dirty = false;
};

// Stored and reloaded; nothing else reads them.
struct ParcelSaleUpdateInfo
{
	uint32_t values[3] = {0, 0, 0};
	DatabaseKey database_key = NOT_SAVED_DATABASE_KEY;
	bool db_dirty = false;
};

struct EthInfo
{
	int32_t min_next_nonce = 0; // lowest nonce the next Ethereum transaction may use
	DatabaseKey database_key = NOT_SAVED_DATABASE_KEY;
	bool db_dirty = false;
};

inline constexpr uint64_t SERVER_SCRIPT_EXEC_FEATURE_FLAG = 1;
inline constexpr uint64_t LUA_HTTP_REQUESTS_FEATURE_FLAG = 2;
inline constexpr uint64_t DO_WORLD_MAINTENANCE_FEATURE_FLAG = 4;

struct FeatureFlagInfo
{
	uint64_t feature_flags =
	    SERVER_SCRIPT_EXEC_FEATURE_FLAG | LUA_HTTP_REQUESTS_FEATURE_FLAG | DO_WORLD_MAINTENANCE_FEATURE_FLAG;
	DatabaseKey database_key = NOT_SAVED_DATABASE_KEY;
	bool db_dirty = false;
};
