/*
 * Converts a resource record to and from its stored bytes, and joins its file name to a directory.
 * Reading accepts the earlier layouts and brings them to the current meaning, while writing emits
 * only the newest, so an old record is upgraded once it is read and written back. Both functions
 * must agree on field order and widths.
 */
#include "world/Resource.h"

#include "foundation/Exception.h"
#include "foundation/FileUtils.h"
#include "foundation/InStream.h"
#include "foundation/OutStream.h"
#include "foundation/StringUtils.h"

namespace
{
constexpr uint32_t RESOURCE_SERIALISATION_VERSION = 4;
}

Resource::Resource() : owner_id(INVALID_USER_ID), database_key(NOT_SAVED_DATABASE_KEY), state(State_NotPresent) {}

Resource::Resource(const std::string& URL_, const std::string& local_path_, uint32_t state_, UserID owner_id_)
    : URL(URL_), owner_id(owner_id_), database_key(NOT_SAVED_DATABASE_KEY), state(state_), local_path(local_path_)
{
}

std::string Resource::localPathUnderDir(const std::string& resource_dir) const
{
	return resource_dir + "/" + local_path;
}

uint32_t Resource::readFromStream(InStream& stream)
{
	const uint32_t version = stream.readUInt32();
	if(version > RESOURCE_SERIALISATION_VERSION)
		throw quelm::Exception("Resource readFromStream: Unsupported version " + uint32ToString(version) +
		                       ", expected " + uint32ToString(RESOURCE_SERIALISATION_VERSION) + ".");

	URL = stream.readLengthPrefixedString(RESOURCE_MAX_STRING_LENGTH);
	// A version 1 record has no path field, so local_path keeps the value it had before the call:
	// empty on a default-constructed record.
	if(version >= 2) local_path = stream.readLengthPrefixedString(RESOURCE_MAX_STRING_LENGTH);
	if(version < 4) local_path = FileUtils::getFileNameFromPath(local_path); // older records stored full paths

	stream.readData(&owner_id, sizeof(owner_id));
	// Before version 3 the state is not stored and stays as it was.
	if(version >= 3) state = stream.readUInt32();

	// Older servers named the files of the URLs "." and ".." so; those names are the resource
	// directory and its parent, never a resource's file.
	if(local_path == "." || local_path == "..")
	{
		// Both fields change together: an empty path joined to the directory names no file, so it
		// must not count as present.
		local_path.clear();
		state = State_NotPresent;
	}
	return version;
}

void Resource::writeToStream(OutStream& stream) const
{
	stream.writeUInt32(RESOURCE_SERIALISATION_VERSION);
	stream.writeLengthPrefixedString(URL);
	stream.writeLengthPrefixedString(local_path);
	stream.writeData(&owner_id, sizeof(owner_id));
	stream.writeUInt32(state);
}
