/*
 * Reads and writes the binary record of a chunk: version, total size, then the fields. The writer
 * leaves the size as 0 and patches it at the end; the reader uses it to bound the material block
 * and to find the record's end. Both functions must keep the same field order. The database key,
 * dirty flag and rebuild count are not part of the record.
 */
#include "world/LODChunk.h"

#include "foundation/Exception.h"
#include "foundation/RandomAccessInStream.h"
#include "foundation/RandomAccessOutStream.h"
#include "foundation/StringUtils.h"

#include <cstring>

// A new chunk asks for a build and has no database key yet.
LODChunk::LODChunk() : coords(0, 0, 0), needs_rebuild(true), database_key(NOT_SAVED_DATABASE_KEY), db_dirty(false) {}

void readLODChunkFromStream(RandomAccessInStream& stream, LODChunk& chunk)
{
	const uint64_t start = stream.getReadIndex();
	stream.readUInt32(); // version: every version so far is read in the version-1 layout

	const uint32_t buffer_size = stream.readUInt32();
	checkOrThrow(buffer_size >= LOD_CHUNK_MIN_BUFFER_SIZE, "readLODChunkFromStream: buffer_size was too small");
	checkOrThrow(buffer_size <= LOD_CHUNK_MAX_BUFFER_SIZE, "readLODChunkFromStream: buffer_size was too large");

	stream.readData(&chunk.coords.x, sizeof(int32_t));
	stream.readData(&chunk.coords.y, sizeof(int32_t));
	stream.readData(&chunk.coords.z, sizeof(int32_t));
	chunk.mesh_url = stream.readLengthPrefixedString(LOD_CHUNK_MAX_URL_LENGTH);
	chunk.combined_array_texture_url = stream.readLengthPrefixedString(LOD_CHUNK_MAX_URL_LENGTH);

	// The length must fit in what is left of the record (and of the stream) before anything is
	// reserved for it.
	const uint32_t mat_info_size = stream.readUInt32();
	const uint64_t consumed_so_far = stream.getReadIndex() - start;
	// The subtraction is unsigned, so an overrun must give 0 instead of wrapping. With buffer_size
	// 100 and 120 bytes consumed, any non-empty block is refused.
	const uint64_t left_in_record = consumed_so_far < buffer_size ? buffer_size - consumed_so_far : 0;
	if(mat_info_size > left_in_record || !stream.canRead(mat_info_size))
		throw quelm::Exception("readLODChunkFromStream: compressed_mat_info size was too large (size=" +
		                       uint32ToString(mat_info_size) + ")");
	chunk.compressed_mat_info.resize(mat_info_size);
	if(mat_info_size > 0) stream.readData(chunk.compressed_mat_info.data(), mat_info_size);

	chunk.needs_rebuild = stream.readUInt32() != 0;

	const uint64_t consumed = stream.getReadIndex() - start;
	// Leaves the stream at the next record: with buffer_size 60 and 52 bytes consumed, 8 are
	// skipped.
	if(consumed < buffer_size) stream.advanceReadIndex(buffer_size - consumed);
}

void writeLODChunkToStream(const LODChunk& chunk, RandomAccessOutStream& stream)
{
	const uint64_t start = stream.getWriteIndex();
	stream.writeUInt32(LOD_CHUNK_SERIALISATION_VERSION);
	stream.writeUInt32(0); // buffer_size, patched below

	stream.writeData(&chunk.coords.x, sizeof(int32_t));
	stream.writeData(&chunk.coords.y, sizeof(int32_t));
	stream.writeData(&chunk.coords.z, sizeof(int32_t));
	stream.writeLengthPrefixedString(chunk.mesh_url);
	stream.writeLengthPrefixedString(chunk.combined_array_texture_url);
	stream.writeUInt32((uint32_t)chunk.compressed_mat_info.size());
	if(!chunk.compressed_mat_info.empty())
		stream.writeData(chunk.compressed_mat_info.data(), chunk.compressed_mat_info.size());
	stream.writeUInt32(chunk.needs_rebuild ? 1 : 0);

	const uint32_t buffer_size = (uint32_t)(stream.getWriteIndex() - start);
	// The size field follows the 4-byte version, and its value counts both of those fields too.
	std::memcpy(stream.getWritePtrAtIndex(start + 4), &buffer_size, sizeof(buffer_size));
}
