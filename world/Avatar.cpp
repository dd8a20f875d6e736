/*
 * Sets up a new avatar, copies its replicated fields and converts it to and from network bytes.
 * The writer puts the uid first while the reader starts at the name, so a caller must consume the
 * uid before reading. From the name on, both must keep the same field order and widths: doubles
 * for position, floats for rotation.
 */
#include "world/Avatar.h"

#include "foundation/RandomAccessInStream.h"
#include "foundation/RandomAccessOutStream.h"

Avatar::Avatar()
    : uid(INVALID_UID), pos(0, 0, 0), rotation(0, 0, 0), anim_state(0), state(State_JustCreated),
      transform_dirty(false), other_dirty(false), vehicle_inside(INVALID_UID)
{
}

// Leaves uid, anim_state, state, vehicle_inside and both dirty flags untouched, so the copy alone
// marks nothing as changed.
void Avatar::copyReplicatedFieldsFrom(const Avatar& other)
{
	name = other.name;
	pos = other.pos;
	rotation = other.rotation;
	avatar_settings = other.avatar_settings;
}

void readAvatarFromNetworkStream(RandomAccessInStream& stream, Avatar& avatar)
{
	avatar.name = stream.readLengthPrefixedString(AVATAR_MAX_NAME_LENGTH);
	avatar.pos.x = stream.readDouble();
	avatar.pos.y = stream.readDouble();
	avatar.pos.z = stream.readDouble();
	avatar.rotation.x = stream.readFloat();
	avatar.rotation.y = stream.readFloat();
	avatar.rotation.z = stream.readFloat();
	readAvatarSettingsFromStream(stream, avatar.avatar_settings);
}

void writeAvatarToNetworkStream(const Avatar& avatar, RandomAccessOutStream& stream)
{
	stream.writeData(&avatar.uid, sizeof(avatar.uid)); // raw, never byte-swapped
	stream.writeLengthPrefixedString(avatar.name);
	stream.writeDouble(avatar.pos.x);
	stream.writeDouble(avatar.pos.y);
	stream.writeDouble(avatar.pos.z);
	stream.writeFloat(avatar.rotation.x);
	stream.writeFloat(avatar.rotation.y);
	stream.writeFloat(avatar.rotation.z);
	writeAvatarSettingsToStream(avatar.avatar_settings, stream);
}
