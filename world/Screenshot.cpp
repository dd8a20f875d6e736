/*
 * Converts a Screenshot to and from its binary record: a version number, then the fields in a
 * fixed order with no names or tags. Reader and writer must therefore handle the same fields in
 * the same order. The writer emits the newest version, while the reader also takes older ones by
 * skipping the fields they lack.
 */
#include "world/Screenshot.h"

#include "foundation/Exception.h"
#include "foundation/InStream.h"
#include "foundation/OutStream.h"
#include "foundation/StringUtils.h"

namespace
{
// Goes up with each added field, together with a read guarded by the new number; the writer stamps
// it on the record.
constexpr uint32_t SCREENSHOT_SERIALISATION_VERSION = 5;

void readVec3d(InStream& stream, Vec3d& v)
{
	v.x = stream.readDouble();
	v.y = stream.readDouble();
	v.z = stream.readDouble();
}

void writeVec3d(OutStream& stream, const Vec3d& v)
{
	stream.writeDouble(v.x);
	stream.writeDouble(v.y);
	stream.writeDouble(v.z);
}
} // namespace

Screenshot::Screenshot()
    : id(0), cam_pos(0, 0, 0), cam_angles(0, 0, 0), width_px(800), highlight_parcel_id(-1), is_map_tile(false),
      tile_x(0), tile_y(0), tile_z(0), created_time(0), state(ScreenshotState_notdone),
      database_key(NOT_SAVED_DATABASE_KEY)
{
}

void readScreenshotFromStream(InStream& stream, Screenshot& shot)
{
	const uint32_t version = stream.readUInt32();
	if(version > SCREENSHOT_SERIALISATION_VERSION)
		throw quelm::Exception("Unsupported version " + uint32ToString(version) + ", expected " +
		                       uint32ToString(SCREENSHOT_SERIALISATION_VERSION) + ".");

	shot.id = stream.readUInt64();
	readVec3d(stream, shot.cam_pos);
	readVec3d(stream, shot.cam_angles);
	// Older records simply go on with the next field, so a freshly constructed shot read from
	// version 1 keeps width 800, parcel -1 and no tile.
	if(version >= 2) shot.width_px = stream.readInt32();
	if(version >= 3) shot.highlight_parcel_id = stream.readInt32();
	if(version >= 4)
	{
		shot.is_map_tile = stream.readInt32() != 0;
		shot.tile_x = stream.readInt32();
		shot.tile_y = stream.readInt32();
		shot.tile_z = stream.readInt32();
	}
	shot.created_time.readFromStream(stream);
	shot.local_path = stream.readLengthPrefixedString(SCREENSHOT_MAX_STRING_LENGTH);
	// Checked in a local, so a bad value never reaches shot.state; the fields read earlier have
	// already been overwritten when this throws.
	const uint32_t state = stream.readUInt32();
	if(state > Screenshot::ScreenshotState_done) throw quelm::Exception("Invalid state");
	shot.state = state;
	if(version >= 5) shot.url = stream.readLengthPrefixedString(SCREENSHOT_MAX_STRING_LENGTH);
}

void writeScreenshotToStream(const Screenshot& shot, OutStream& stream)
{
	stream.writeUInt32(SCREENSHOT_SERIALISATION_VERSION);
	stream.writeUInt64(shot.id);
	writeVec3d(stream, shot.cam_pos);
	writeVec3d(stream, shot.cam_angles);
	stream.writeInt32(shot.width_px);
	stream.writeInt32(shot.highlight_parcel_id);
	stream.writeInt32(shot.is_map_tile ? 1 : 0);
	stream.writeInt32(shot.tile_x);
	stream.writeInt32(shot.tile_y);
	stream.writeInt32(shot.tile_z);
	shot.created_time.writeToStream(stream);
	stream.writeLengthPrefixedString(shot.local_path);
	stream.writeUInt32(shot.state);
	stream.writeLengthPrefixedString(shot.url);
}
