// The meshes of one chunk build's objects: models loaded once per build through a small
// least-recently-used cache, voxel groups meshed at reduced resolution, both reduced drastically.
#pragma once

#include "content/ChunkBuild.h"
#include "foundation/Matrix4f.h"
#include "foundation/RefCountedPtr.h"
#include "graphics/mesh/BatchedMesh.h"

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Loaded model meshes by local path, most recently used first, with the reductions made from each
// (objects of one model and size share one). Belongs to one build on one thread.
class ChunkMeshCache
{
public:
	// The cached mesh of path, moved to the most recently used end; null when absent.
	RefCountedPtr<BatchedMesh> lookup(const std::string& path);
	// Adds the entry at the most recently used end unless path is present already.
	void insert(const std::string& path, const RefCountedPtr<BatchedMesh>& mesh);
	// Takes out the least recently used entry, with its reductions; false when the cache is empty.
	bool removeLeastRecentlyUsed(std::string& path_out, RefCountedPtr<BatchedMesh>& mesh_out);

	// The reduction of path's mesh at min_size made earlier; null when none. Does not change the
	// recency order.
	RefCountedPtr<BatchedMesh> lookupReduced(const std::string& path, float min_size) const;
	// Keeps a reduction while path's mesh is cached; ignored when it is not.
	void insertReduced(const std::string& path, float min_size, const RefCountedPtr<BatchedMesh>& reduced);

	size_t size() const { return recency.size(); }
	bool empty() const { return recency.empty(); }

private:
	struct Entry
	{
		RefCountedPtr<BatchedMesh> mesh;
		std::list<std::string>::iterator pos;
		std::vector<std::pair<float, RefCountedPtr<BatchedMesh>>> reduced; // by min_size
	};
	std::unordered_map<std::string, Entry> entries;
	std::list<std::string> recency; // most recently used first
};

struct ChunkObjectMesh
{
	RefCountedPtr<BatchedMesh> mesh;               // null when the object has none
	Matrix4f pre_transform = Matrix4f::identity(); // applied before ob_to_world
};

// The simplified mesh of one object. A model missing from the cache is loaded (logging "Loading '"
// + path + "'..."), inserted and its allocatedDataBytes added to cache_bytes; while cache_bytes is
// at least cache_limit_bytes, least recently used entries are removed and subtracted. The cached
// mesh is never changed. Throws quelm::Exception for failed decompression, meshing, loading and
// simplification.
ChunkObjectMesh loadChunkObjectMesh(const ChunkObjectInfo& info, ChunkMeshCache& cache, uint64_t& cache_bytes,
                                    uint64_t cache_limit_bytes);

// The size below which pieces are dropped and the edge-collapse error bound of the reduction: the
// larger of 8 % of the longest side of the mesh's box and 0.4 / max_scale.
float chunkReductionMinSize(const BatchedMesh& mesh, float max_scale);

// The reduction applied to every object mesh: small pieces dropped, then simplified about 1000
// times, with a second, sloppy pass when the first leaves more than 1024 vertices and more than a
// quarter of the original count.
RefCountedPtr<BatchedMesh> reduceChunkObjectMesh(const RefCountedPtr<BatchedMesh>& mesh, float max_scale);
