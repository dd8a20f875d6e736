// The two clean-ups content generation runs on meshes before simplifying them: removing the
// triangles no outside ray reaches, and removing small pieces connected through shared edges.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "foundation/Task.h"
#include "foundation/TaskManager.h"
#include "foundation/Vec4f.h"
#include "graphics/mesh/BatchedMesh.h"

#include <atomic>
#include <cstdint>
#include <vector>

class RayMesh;

namespace MeshSimplification
{

// A new mesh holding only the triangles that are the closest hit of at least one ray of a
// 1024 x 1024 grid of parallel rays, shot over aabb_os from each of 32 directions spread over the
// sphere. index_map_out gets numIndices() + 1 entries: entry k is the output index position input
// position k went to (culled triangles map to the running output length), the last the output's
// index count. Throws quelm::Exception when the batches do not cover the index data in order, and
// what RayMesh::fromBatchedMesh and RayMesh::build throw. The input is only read.
// REQUIRES: not called from a task of task_manager.
RefCountedPtr<BatchedMesh> cullHiddenTriangles(RefCountedPtr<BatchedMesh> mesh, std::vector<uint32_t>& index_map_out,
                                               quelm::TaskManager& task_manager);

// Splits the mesh into pieces of triangles connected through edges with equal end positions and
// drops the pieces whose box is smaller than min_size in every direction. Returns the input itself
// when nothing is dropped, else a new mesh. Throws quelm::Exception for a mesh without float
// positions, batches not covering the index data in order, and a vertex index not below the
// vertex count. The input is only read.
RefCountedPtr<BatchedMesh> dropSmallPieces(RefCountedPtr<BatchedMesh> mesh, float min_size);

// Throws "Mesh batches must cover the index data in order." unless the batches run from index 0
// without gaps to the end of the index data, each a whole number of triangles, so that triangle t
// is made of index positions 3t, 3t + 1 and 3t + 2.
void checkBatchesCoverIndexData(const BatchedMesh& mesh);

// One thread's share of the culling rays of one direction. The counter and the hit counts are
// shared by all tasks of the direction and only ever incremented atomically.
class ShootRaysTask : public quelm::Task
{
public:
	void run(size_t thread_index) override;

	Vec4f dir;
	const BatchedMesh* mesh = nullptr;
	const RayMesh* ray_mesh = nullptr;
	int32_t resolution = 1024; // rays per side of the grid
	std::atomic<int64_t>* ray_counter = nullptr;
	uint64_t* hit_counts = nullptr; // one per triangle
};

} // namespace MeshSimplification
