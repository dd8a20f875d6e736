/*
 * Tears a world down in a fixed order, and turns an object's position into a rebuild mark on the
 * one chunk that covers it.
 */
#include "world/PerWorldState.h"

#include "foundation/ConsoleOutput.h"
#include "world/LODChunkCoords.h"

PerWorldState::PerWorldState() = default;

PerWorldState::~PerWorldState()
{
	// In the documented order: the dirty sets first, the settings last (with the object).
	db_dirty_lod_chunks.clear();
	db_dirty_parcels.clear();
	db_dirty_world_objects.clear();
	lod_chunks.clear();
	avatars.clear();
	changed_objects.clear();
	objects.clear();
	parcels.clear();
}

void PerWorldState::setLODChunkNeedsRebuildForObject(const WorldObject& ob)
{
	const std::optional<Vec3i> coords = lodChunkCoordsForPoint(ob.centre_ws.x, ob.centre_ws.y);
	if(!coords) return;
	// Looks up without inserting: a position that has no chunk is silently ignored, and no chunk
	// is created for it.
	const auto it = lod_chunks.find(*coords);
	if(it == lod_chunks.end()) return;
	conPrint("Marking LODChunk " + coords->toString() + " as needs_rebuild=true");
	it->second->markNeedsRebuild();
}
