// Level-of-detail chunk: the combined low-detail mesh and texture array of one 128 x 128 cell of a
// world. Stored as record kind 116 of the world-state file and sent to clients in the same form.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "foundation/Vec3.h"
#include "world/DatabaseKey.h"

#include <cstdint>
#include <string>
#include <vector>

class RandomAccessInStream;
class RandomAccessOutStream;

inline constexpr uint32_t LOD_CHUNK_SERIALISATION_VERSION = 1;
inline constexpr uint32_t LOD_CHUNK_MIN_BUFFER_SIZE = 8; // the version and buffer_size fields
inline constexpr uint32_t LOD_CHUNK_MAX_BUFFER_SIZE = 1000000;
inline constexpr uint32_t LOD_CHUNK_MAX_URL_LENGTH = 1000;

// Reference counted (atomic); read and changed under the world-state mutex.
class LODChunk : public ThreadSafeRefCounted
{
public:
	LODChunk();

	Vec3i coords; // cell x and y index, z = 0; set by the creator
	std::string mesh_url;
	std::string combined_array_texture_url;
	std::vector<uint8_t> compressed_mat_info; // opaque here: content generation writes it, clients read it
	bool needs_rebuild;
	DatabaseKey database_key;
	bool db_dirty;

	// Every writer that asks for a rebuild calls this, never sets needs_rebuild itself: a build
	// notes the count when it gathers and clears the flag only when the count is unchanged, so a
	// change made while it ran is built next time.
	void markNeedsRebuild()
	{
		needs_rebuild = true;
		++rebuild_marks;
	}
	uint64_t rebuild_marks = 0; // in memory only
};

using LODChunkRef = RefCountedPtr<LODChunk>;

// Reads any version in the version-1 layout into chunk and skips what a later version appended.
// A failed read leaves the chunk partly filled; callers read into a fresh chunk.
void readLODChunkFromStream(RandomAccessInStream& stream, LODChunk& chunk);
// Writes version 1, patching buffer_size once the record is complete.
void writeLODChunkToStream(const LODChunk& chunk, RandomAccessOutStream& stream);
