/*
 * Turns the objects of each world's level-of-detail chunks into one combined mesh, one array
 * texture and a compressed material table, on a thread of its own. Each pass lists the chunks that
 * need a rebuild under the world-state lock, then builds them one after another: gather copies
 * under the lock, do the slow mesh, texture and compression work without it, store the files as
 * resources, and take the lock again to publish. A chunk's rebuild_marks counter, noted before its
 * build, ties the steps together: it shows whether a change came in meanwhile and whether a failed
 * chunk is worth another try.
 */
#include "content/ChunkGenThread.h"

#include "content/LODChunkMembership.h"
#include "foundation/BufferOutStream.h"
#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/PlatformUtils.h"
#include "foundation/ScopedTempFolder.h"
#include "foundation/StringUtils.h"
#include "foundation/TaskManager.h"
#include "world/LODChunk.h"
#include "world/PerWorldState.h"
#include "world/Resource.h"
#include "world/ResourceManager.h"
#include "world/WorldObject.h"

#include <zstd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>

namespace
{

std::string coordsText(int32_t x, int32_t y)
{
	return StringUtils::formatInt32(x) + ", " + StringUtils::formatInt32(y);
}

// The URL a written file is stored under; "" when none was written.
std::string resourceURLFor(const std::string& path, uint64_t checksum)
{
	return path.empty() ? std::string() : ResourceManager::makeHashedResourceURLForPath(path, checksum);
}

// Copies a written file into the resource folder under its URL and registers the resource to be
// saved, unless a file of that content (so that URL) is stored already.
void registerChunkResource(WorldStateStore& store, const std::string& path, const std::string& url)
{
	if(url.empty()) return;
	ResourceManager& manager = *store.resource_manager;
	if(manager.isResourcePresentForURL(url)) return;
	manager.copyFileIntoResourceDir(path, url);
	// The lock is taken only now, so the file copy does not hold up other users of the world
	// state, and the resource is registered once its file is in place.
	WorldStateLock lock(store.mutex);
	store.addResourceAsDBDirty(manager.findOrCreateResourceForURL(url));
	store.setChanged();
}

} // namespace

// Serialises a throwaway chunk to measure the record's real size, URLs and coordinates included.
// buildChunk calls this before it stores a resource or touches the chunk, so a record that is too
// large leaves the previous one as it was. A record of exactly LOD_CHUNK_MAX_BUFFER_SIZE bytes
// still passes.
void checkChunkRecordFits(const Vec3i& coords, const std::string& mesh_url, const std::string& texture_url,
                          const std::vector<uint8_t>& compressed)
{
	LODChunk candidate;
	candidate.coords = coords;
	candidate.mesh_url = mesh_url;
	candidate.combined_array_texture_url = texture_url;
	candidate.compressed_mat_info = compressed;
	BufferOutStream record;
	writeLODChunkToStream(candidate, record);
	if(record.buf.size() > LOD_CHUNK_MAX_BUFFER_SIZE)
		throw quelm::Exception("Chunk record too large: " + std::to_string(record.buf.size()) + " bytes (" +
		                       std::to_string(compressed.size()) +
		                       " of them the compressed material table), more than " +
		                       std::to_string(LOD_CHUNK_MAX_BUFFER_SIZE));
}

ChunkBuildResult buildLODChunk(WorldStateStore& store, PerWorldState& world, const AABBox& chunk_box, int32_t x,
                               int32_t y, const ChunkBuildContext& ctx)
{
	conPrint("================================= Building chunk " + coordsText(x, y) +
	         " =================================");
	std::vector<ChunkObjectInfo> obs;
	{
		// Held for the gathering alone: obs contains copies, so the mesh step can run for a long
		// time while the world goes on changing.
		WorldStateLock lock(store.mutex);
		obs = gatherChunkObjects(store, world, chunk_box);
	}
	ChunkBuildResult result = buildCombinedChunkMesh(obs, x, y, ctx);
	conPrint("================================= chunk " + coordsText(x, y) +
	         " built. =================================");
	return result;
}

std::vector<uint8_t> compressChunkMatInfo(const std::vector<ChunkMatInfo>& mat_info)
{
	const size_t size = mat_info.size() * sizeof(ChunkMatInfo);
	// The buffer starts at zstd's worst case for the input and is cut to the real length below.
	// Ten materials, for example, are 480 bytes of input. An empty table still gives a short,
	// valid zstd frame, not an empty vector.
	std::vector<uint8_t> compressed(ZSTD_compressBound(size));
	const size_t result = ZSTD_compress(compressed.data(), compressed.size(), mat_info.data(), size, 19);
	if(ZSTD_isError(result)) throw quelm::Exception("Compression failed: " + std::string(ZSTD_getErrorName(result)));
	compressed.resize(result);
	return compressed;
}

ChunkGenThread::ChunkGenThread(const WorldStateStoreRef& world_state_, const std::string& basis_tool_path)
    : world_state(world_state_), basis_tool(basis_tool_path, CHUNK_BASISU_DEADLINE_S),
      task_manager(std::make_unique<quelm::TaskManager>())
{
}

ChunkGenThread::~ChunkGenThread() = default;

void ChunkGenThread::kill()
{
	// Only sets the flag: a chunk build already under way runs to its end first.
	keep_running.store(false);
}

void ChunkGenThread::threadMain()
{
	PlatformUtils::labelCurrentThread("ChunkGenThread");
	try
	{
		// The first pass starts at once; a kill stops a pass before its next chunk and ends the wait.
		do
		{
			// Failures of a single chunk are handled inside runPass. What reaches the handlers
			// below came from outside a chunk's build, such as updating the chunk lists, and ends
			// the loop.
			runPass();
			waitForPeriod(pass_period_s, keep_running);
		} while(keep_running.load());
	}
	catch(const quelm::Exception& e)
	{
		conPrint("ChunkGenThread: quelm::Exception: " + e.what());
	}
	catch(const std::exception& e)
	{
		conPrint("ChunkGenThread: Caught std::exception: " + std::string(e.what()));
	}
	task_manager.reset();
}

void ChunkGenThread::runPass()
{
	std::vector<WorkItem> work;
	{
		WorldStateStore& store = *world_state;
		WorldStateLock lock(store.mutex);
		for(const auto& [name, world] : store.world_states)
		{
			updateWorldLODChunks(store, name, *world, lock);
			for(const auto& [coords, chunk] : world->lod_chunks)
			{
				if(!chunk->needs_rebuild) continue;
				const auto failed = failed_chunks.find(chunk);
				if(failed != failed_chunks.end())
				{
					// A chunk that failed at mark 5 is skipped while its counter stays 5, so a
					// build that cannot succeed is not repeated each pass. Once the counter
					// reaches 6 the entry is dropped and the chunk is queued again.
					if(failed->second == chunk->rebuild_marks) continue; // not marked since it failed
					failed_chunks.erase(failed);
				}
				work.push_back(WorkItem{world, chunk, coords});
			}
		}
	}

	for(const WorkItem& item : work)
	{
		// Chunks not reached keep needs_rebuild set.
		if(!keep_running.load()) return;
		// Noted before gathering: a mark made after this asks for another build.
		uint64_t marks_at_start;
		{
			WorldStateLock lock(world_state->mutex);
			// Say this reads 7 and an object changes during the build, making it 8. On success
			// buildChunk sees the difference and leaves needs_rebuild set; on failure 7 is
			// remembered, so the next pass tries again at once.
			marks_at_start = item.chunk->rebuild_marks;
		}
		try
		{
			buildChunk(item, marks_at_start);
		}
		catch(const quelm::Exception& e)
		{
			conPrint("ChunkGenThread: quelm::Exception: " + e.what());
			failed_chunks[item.chunk] = marks_at_start;
		}
		catch(const std::exception& e)
		{
			conPrint("ChunkGenThread: Caught std::exception: " + std::string(e.what()));
			failed_chunks[item.chunk] = marks_at_start;
		}
		if(failed_chunks.count(item.chunk) != 0)
			conPrint("ChunkGenThread: chunk " + coordsText(item.coords.x, item.coords.y) +
			         " was not built; it keeps needs_rebuild and is tried again once it is marked again.");
	}
}

void ChunkGenThread::buildChunk(const WorkItem& item, uint64_t marks_at_start)
{
	WorldStateStore& store = *world_state;
	const int32_t x = item.coords.x;
	const int32_t y = item.coords.y;

	// The built files live in this folder only until the function ends, so they must be copied
	// into the resource folder before then.
	ScopedTempFolder folder("morlevant_chunk_");
	ChunkBuildContext ctx;
	ctx.task_manager = task_manager.get();
	ctx.basis_tool = &basis_tool;
	ctx.work_dir = folder.path;
	const ChunkBuildResult result = buildLODChunk(store, *item.world, chunkBox(x, y), x, y, ctx);

	const std::vector<uint8_t> compressed = compressChunkMatInfo(result.mat_info);
	const std::string mesh_url = resourceURLFor(result.mesh_path, result.mesh_checksum);
	const std::string texture_url = resourceURLFor(result.texture_path, result.texture_checksum);
	checkChunkRecordFits(item.coords, mesh_url, texture_url, compressed);

	// Both calls take the store's mutex themselves, so they come before the lock below. They also
	// come before the chunk gets its new URLs, so it never names a file that is not stored yet.
	registerChunkResource(store, result.mesh_path, mesh_url);
	registerChunkResource(store, result.texture_path, texture_url);

	WorldStateLock lock(store.mutex);
	LODChunk& chunk = *item.chunk;
	// URLs, material table and the objects' index ranges change under one lock, so nobody holding
	// it sees a new mesh with old ranges. Without a mesh or texture the URL becomes empty,
	// replacing the old one.
	chunk.mesh_url = mesh_url;
	chunk.combined_array_texture_url = texture_url;
	chunk.compressed_mat_info = compressed;
	// A mark made while this build ran asks for a build that sees that change.
	if(chunk.rebuild_marks == marks_at_start) chunk.needs_rebuild = false;
	item.world->db_dirty_lod_chunks.insert(item.chunk);
	for(const ChunkObjectRanges& ranges : result.object_ranges)
	{
		const auto it = item.world->objects.find(ranges.uid);
		if(it == item.world->objects.end()) continue; // never filled, or deleted meanwhile
		WorldObject& ob = *it->second;
		// These are positions in the mesh just published: a start of 300 and an end of 420 cover
		// 120 indices, or 40 triangles.
		ob.chunk_batch0_start = ranges.batch0_start;
		ob.chunk_batch0_end = ranges.batch0_end;
		ob.chunk_batch1_start = ranges.batch1_start;
		ob.chunk_batch1_end = ranges.batch1_end;
		item.world->addWorldObjectAsDBDirty(it->second);
	}
	store.setChanged();
}
