// A picture of a parcel or a tile of the world map, rendered by the screenshot bot.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "foundation/TimeStamp.h"
#include "foundation/Vec3.h"
#include "world/DatabaseKey.h"

#include <cstdint>
#include <string>

class InStream;
class OutStream;

inline constexpr size_t SCREENSHOT_MAX_STRING_LENGTH = 10000;

class Screenshot : public ThreadSafeRefCounted
{
public:
	enum ScreenshotState : uint32_t
	{
		ScreenshotState_notdone = 0, // still to be taken
		ScreenshotState_done = 1
	};

	Screenshot();

	uint64_t id;                 // set by the creator
	Vec3d cam_pos;               // set by the creator
	Vec3d cam_angles;            // set by the creator
	int32_t width_px;            // image width in pixels
	int32_t highlight_parcel_id; // -1 for none
	bool is_map_tile;
	int32_t tile_x, tile_y, tile_z; // tile_z is the zoom level
	TimeStamp created_time;
	std::string local_path;   // the saved image file
	std::string url;          // a map tile's resource URL
	uint32_t state;           // set by the creator
	DatabaseKey database_key; // not stored
};

using ScreenshotRef = RefCountedPtr<Screenshot>;

// Stored form, version 5 (also inside the map-tile record). The reader leaves fields its version
// lacks as they were; versions above 5 throw "Unsupported version N, expected 5.", a state above 1
// "Invalid state".
void readScreenshotFromStream(InStream& stream, Screenshot& shot);
void writeScreenshotToStream(const Screenshot& shot, OutStream& stream);
