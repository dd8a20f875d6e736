#include "content/LODChunkMembership.h"

#include "content/ChunkBuild.h"
#include "foundation/ConsoleOutput.h"
#include "foundation/Matrix4f.h"
#include "world/LODChunkCoords.h"
#include "world/PerWorldState.h"
#include "world/WorldObject.h"
#include "world/WorldStateStore.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace
{

// How far the world box reaches beyond the chunk's test box (which spans -2000 to 2000 in z);
// 0 when it lies inside. NaN differences count as nothing.
float overhang(const AABBox& box, const Vec3i& coords)
{
	const float test_min[3] = {LOD_CHUNK_WIDTH * (float)coords.x, LOD_CHUNK_WIDTH * (float)coords.y, -2000.0f};
	const float test_max[3] = {LOD_CHUNK_WIDTH * (float)((int64_t)coords.x + 1),
	                           LOD_CHUNK_WIDTH * (float)((int64_t)coords.y + 1), 2000.0f};
	float result = 0;
	for(int axis = 0; axis < 3; ++axis)
	{
		const float below = test_min[axis] - box.min_[axis];
		const float above = box.max_[axis] - test_max[axis];
		if(below > result) result = below;
		if(above > result) result = above;
	}
	return result;
}

bool isExcluded(const WorldObject& ob, const Vec3i& coords)
{
	if(!ob.script.empty()) return true;
	if(ob.content.starts_with("biome: park")) return true;
	return overhang(transformAABBToWorldSpace(computeObjectToWorldMatrix(ob), ob.aabb_os), coords) >
	       LOD_CHUNK_MAX_OVERHANG;
}

// The chunk an object has left keeps showing it until it is built again.
void markChunkLeft(PerWorldState& world, const Vec3i& coords)
{
	const auto it = world.lod_chunks.find(coords);
	if(it == world.lod_chunks.end()) return;
	conPrint("Marking LODChunk " + coords.toString() + " as needs_rebuild=true");
	it->second->markNeedsRebuild();
}

} // namespace

void updateWorldLODChunks(WorldStateStore& store, const std::string& /*world_name*/, PerWorldState& world,
                          WorldStateLock& /*lock*/)
{
	for(const auto& [uid, ob] : world.objects)
	{
		const std::optional<Vec3i> coords = lodChunkCoordsForPoint(ob->centre_ws.x, ob->centre_ws.y);
		const std::optional<Vec3i> counted_before = ob->lod_chunk_counted_in;
		if(!coords)
		{
			if(counted_before) markChunkLeft(world, *counted_before);
			ob->lod_chunk_counted_in.reset();
			continue;
		}

		const bool excluded = isExcluded(*ob, *coords);
		const bool was = (ob->flags & WorldObject::EXCLUDE_FROM_LOD_CHUNK_MESH) != 0;
		const bool changed = was != excluded;
		if(changed)
		{
			conPrint(std::string("Updating EXCLUDE_FROM_LOD_CHUNK_MESH flag for ob to ") + (excluded ? "1" : "0"));
			if(excluded)
				ob->flags |= WorldObject::EXCLUDE_FROM_LOD_CHUNK_MESH;
			else
				ob->flags &= ~WorldObject::EXCLUDE_FROM_LOD_CHUNK_MESH;
			world.addWorldObjectAsDBDirty(ob);
			store.setChanged();
		}

		if(!excluded || changed)
		{
			auto it = world.lod_chunks.find(*coords);
			if(!excluded && it == world.lod_chunks.end())
			{
				conPrint("Adding new LODChunk with coords " + coords->toString());
				LODChunkRef chunk = new LODChunk();
				chunk->coords = *coords;
				it = world.lod_chunks.emplace(*coords, chunk).first;
				world.db_dirty_lod_chunks.insert(chunk);
				store.setChanged();
			}
			if(changed && it != world.lod_chunks.end())
			{
				conPrint("Object " + std::to_string(ob->uid) + " exclude-from-chunk changed to " +
				         (excluded ? "true" : "false") + ", marking chunk " + coords->toString() +
				         " as needs-rebuild.");
				it->second->markNeedsRebuild();
			}
		}

		// The chunk marked or ensured above is the one the object is in now (or just left, when
		// it became excluded); any other chunk it was counted in has lost it.
		if(counted_before && *counted_before != *coords) markChunkLeft(world, *counted_before);
		if(excluded)
			ob->lod_chunk_counted_in.reset();
		else
			ob->lod_chunk_counted_in = *coords;
	}
}
