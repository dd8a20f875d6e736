// Builds the level-of-detail chunks of the worlds: every pass recomputes chunk membership, then
// builds each chunk marked for rebuilding (its combined mesh, array texture and material table)
// and stores the result in the chunk and its objects. Passes are 30 s apart.
#pragma once

#include "content/ChunkBuild.h"
#include "foundation/MessageableThread.h"
#include "graphics/image/BasisTool.h"
#include "world/WorldStateStore.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace quelm
{
class TaskManager;
}

// Logs the start and end lines and runs the two steps: gathering (under the world-state lock, taken
// here) and building the combined mesh, texture and table (without it). ctx.work_dir must exist.
ChunkBuildResult buildLODChunk(WorldStateStore& store, PerWorldState& world, const AABBox& chunk_box, int32_t x,
                               int32_t y, const ChunkBuildContext& ctx);

// The table's bytes (48 per entry) as one zstd frame at level 19; an empty table still gives a
// frame. Throws quelm::Exception "Compression failed: " + the zstd error name.
std::vector<uint8_t> compressChunkMatInfo(const std::vector<ChunkMatInfo>& mat_info);

// Throws quelm::Exception when the chunk record with these values would be larger than the
// record reader accepts (LOD_CHUNK_MAX_BUFFER_SIZE): stored, it would stop the next start.
void checkChunkRecordFits(const Vec3i& coords, const std::string& mesh_url, const std::string& texture_url,
                          const std::vector<uint8_t>& compressed);

class ChunkGenThread : public MessageableThread
{
public:
	// basis_tool_path: the basisu program the array textures are encoded with.
	ChunkGenThread(const WorldStateStoreRef& world_state, const std::string& basis_tool_path);
	~ChunkGenThread() override;

	void threadMain() override;

	// Ends the pass after the chunk being built; the thread then ends without waiting.
	void kill() override;

	// One pass, on the calling thread: membership of every world, then every chunk marked for
	// rebuilding, in world and coordinate order. A chunk whose build failed is left marked and is
	// not tried again until it is marked anew. Returns early once killed.
	void runPass();

	static constexpr double pass_period_s = 30;

private:
	struct WorkItem
	{
		RefCountedPtr<PerWorldState> world;
		LODChunkRef chunk;
		Vec3i coords;
	};
	// Builds and stores one chunk; clears needs_rebuild only when rebuild_marks still equals
	// marks_at_start.
	void buildChunk(const WorkItem& item, uint64_t marks_at_start);

	WorldStateStoreRef world_state;
	BasisTool basis_tool;
	std::atomic<bool> keep_running{true};
	// Culls and resizes for this thread alone. Made with the thread object, like the other content
	// threads, so the server's thread count holds still once start-up is done; destroyed when
	// threadMain ends.
	std::unique_ptr<quelm::TaskManager> task_manager;
	// Chunks whose last build failed, with their rebuild_marks at the start of that build. Used by
	// this thread only.
	std::unordered_map<LODChunkRef, uint64_t> failed_chunks;
};
