// Which objects of a world may be part of its level-of-detail chunks, and which chunks must be
// built again because objects entered or left them.
#pragma once

#include <string>

class PerWorldState;
class WorldStateLock;
class WorldStateStore;

// How far (in units) an object's world box may reach beyond its area and still be in the chunk.
inline constexpr float LOD_CHUNK_MAX_OVERHANG = 6.0f;

// REQUIRES: the caller holds lock (the store's world-state lock) for the whole call.
// Recomputes every object's EXCLUDE_FROM_LOD_CHUNK_MESH flag (a script, a "biome: park" content, or
// a world box more than LOD_CHUNK_MAX_OVERHANG beyond its area), creates the chunk of every area
// that holds an included object, and marks for rebuilding the chunks that an object entered or
// left. Objects whose centre has no chunk (not finite, beyond int32) are skipped.
void updateWorldLODChunks(WorldStateStore& store, const std::string& world_name, PerWorldState& world,
                          WorldStateLock& lock);
