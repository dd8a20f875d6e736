// The object selections behind the client's area queries: objects in a list of 200-unit cells
// (QueryObjects) and objects in a box, nearest first (QueryObjectsInAABB), with the cutting of an
// answer into writes of about 4 KB.
//
// REQUIRES for the selections: the world-state mutex is held (they read the world's objects).
#pragma once

#include "foundation/Vec3.h"
#include "world/PerWorldState.h"
#include "world/WorldObject.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class SocketBufferOutStream;
class SocketInterface;

inline constexpr float QueryCellWidth = 200.0f;

// The box of a cell, in float32: from 200c to 200(c + 1) per axis, bounds included.
void queryCellBounds(const Vec3i& cell, Vec3f& min_out, Vec3f& max_out);

// Objects whose position, as float32, lies in any of the cells' boxes: each once, in UID order.
// Cells whose float32 bounds are the exact multiples of 200 are looked up per object (its own cell
// and the neighbours its boundary touches); the others are tested against every object. Non-finite
// positions match nothing.
std::vector<WorldObject*> findObjectsInCells(const PerWorldState& world, const std::vector<Vec3i>& cells);

// The same result by testing every object against every cell: the rule itself, for tests and
// benchmarks.
std::vector<WorldObject*> findObjectsInCellsDirect(const PerWorldState& world, const std::vector<Vec3i>& cells);

// Objects whose float32 position is finite and lies in [min, max] (bounds included), by ascending
// squared float64 distance from camera_pos to their position (equal distances in UID order).
std::vector<WorldObject*> findObjectsInAABBByDistance(const PerWorldState& world, const Vec3f& min, const Vec3f& max,
                                                      const Vec3d& camera_pos);

// Appends one ObjectInitialSend per object to out and returns where each write starts: a new write
// begins after the message that takes the current one past 4095 bytes, so every write holds whole
// messages and all but the last hold at least 4096 bytes.
std::vector<size_t> appendObjectInitialSends(const std::vector<WorldObject*>& objects, uint32_t protocol_version,
                                             SocketBufferOutStream& out);

// Writes bytes in the given segments, each with its own write followed by a flush (on a WebSocket every
// segment is a frame, so the client can start on the first objects early).
void writeInSegments(SocketInterface& socket, const std::vector<uint8_t>& bytes, const std::vector<size_t>& starts);
