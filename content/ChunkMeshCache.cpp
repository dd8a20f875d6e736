/*
 * Turns one object's model file or voxel data into a heavily simplified mesh, keeping loaded
 * models and their reductions for later objects. loadChunkObjectMesh asks the cache first and on a
 * miss loads, inserts and evicts; a second lookup, keyed by the minimum size, then saves repeating
 * a reduction. A path's map entry and its node in the recency list are added and removed together,
 * and the entry holds the iterator to that node. Voxel meshes bypass the cache.
 */
#include "content/ChunkMeshCache.h"

#include "content/LODGeneration.h"
#include "content/VoxelMeshing.h"
#include "foundation/ConsoleOutput.h"
#include "graphics/mesh/MeshCulling.h"
#include "graphics/mesh/MeshSimplification.h"
#include "graphics/mesh/ZarnetMeshConversion.h"
#include "world/Voxel.h"
#include "world/WorldObject.h"

#include <algorithm>
#include <vector>

RefCountedPtr<BatchedMesh> ChunkMeshCache::lookup(const std::string& path)
{
	auto it = entries.find(path);
	if(it == entries.end()) return nullptr;
	// splice relinks the node without copying it, so the iterator stored in the entry stays valid.
	recency.splice(recency.begin(), recency, it->second.pos);
	return it->second.mesh;
}

void ChunkMeshCache::insert(const std::string& path, const RefCountedPtr<BatchedMesh>& mesh)
{
	if(entries.count(path) != 0) return;
	recency.push_front(path);
	entries.emplace(path, Entry{mesh, recency.begin(), {}});
}

bool ChunkMeshCache::removeLeastRecentlyUsed(std::string& path_out, RefCountedPtr<BatchedMesh>& mesh_out)
{
	if(recency.empty()) return false;
	path_out = recency.back();
	auto it = entries.find(path_out);
	mesh_out = it->second.mesh;
	entries.erase(it);
	recency.pop_back();
	return true;
}

RefCountedPtr<BatchedMesh> ChunkMeshCache::lookupReduced(const std::string& path, float min_size) const
{
	auto it = entries.find(path);
	if(it == entries.end()) return nullptr;
	// Exact comparison is enough, since loadChunkObjectMesh computes min_size the same way for the
	// same mesh and scale.
	for(const auto& [size, mesh] : it->second.reduced)
		if(size == min_size) return mesh;
	return nullptr;
}

void ChunkMeshCache::insertReduced(const std::string& path, float min_size, const RefCountedPtr<BatchedMesh>& reduced)
{
	auto it = entries.find(path);
	if(it != entries.end()) it->second.reduced.emplace_back(min_size, reduced);
}

float chunkReductionMinSize(const BatchedMesh& mesh, float max_scale)
{
	const Vec4f extent = mesh.aabb_os.max_ - mesh.aabb_os.min_;
	const float longest = std::max(extent.x, std::max(extent.y, extent.z));
	// A 10 x 2 x 1 box at max_scale 1 gives max(0.8, 0.4) = 0.8; at max_scale 0.25 the second term
	// wins with 1.6.
	return std::max(0.08f * longest, 0.4f / max_scale);
}

RefCountedPtr<BatchedMesh> reduceChunkObjectMesh(const RefCountedPtr<BatchedMesh>& mesh, float max_scale)
{
	const uint64_t original_num_verts = mesh->numVerts();
	const float min_size = chunkReductionMinSize(*mesh, max_scale);

	RefCountedPtr<BatchedMesh> reduced = MeshSimplification::dropSmallPieces(mesh, min_size);
	// Dropping pieces can leave nothing; the empty mesh is then returned as it is, not as null.
	if(reduced->numIndices() > 0)
	{
		reduced = MeshSimplification::simplify(*reduced, 1000, min_size, /*sloppy=*/false);
		// From 10000 original vertices, 2501 left start the second pass and 2500 do not.
		if(reduced->numVerts() > 1024 && (double)reduced->numVerts() > 0.25 * (double)original_num_verts)
			reduced = MeshSimplification::simplify(*reduced, 1000, 0.08f, /*sloppy=*/true);
	}
	return reduced;
}

ChunkObjectMesh loadChunkObjectMesh(const ChunkObjectInfo& info, ChunkMeshCache& cache, uint64_t& cache_bytes,
                                    uint64_t cache_limit_bytes)
{
	ChunkObjectMesh result;
	RefCountedPtr<BatchedMesh> mesh;
	if(info.object_type == WorldObject::ObjectType_VoxelGroup && !info.voxel_data.empty())
	{
		VoxelGroup voxels;
		decompressVoxels(info.voxel_data.data(), info.voxel_data.size(), voxels);
		// Voxels meshed at factor 2 are scaled back up by the pre_transform set below.
		const int factor = voxels.size() > 64 ? 2 : 1;
		const RefCountedPtr<Zarnet::Mesh> voxel_mesh = buildMeshForVoxelGroup(voxels, factor);
		mesh = buildBatchedMeshFromZarnetMesh(*voxel_mesh);
		mesh->validateAndSanitise();
		result.pre_transform = Matrix4f::uniformScaleMatrix((float)factor);
	}
	else if(info.object_type == 0 && !info.model_path.empty())
	{
		mesh = cache.lookup(info.model_path);
		if(mesh.isNull())
		{
			conPrint("Loading '" + info.model_path + "'...");
			mesh = loadModelForLOD(info.model_path);
			cache.insert(info.model_path, mesh);
			cache_bytes += mesh->allocatedDataBytes();
			std::string evicted_path;
			RefCountedPtr<BatchedMesh> evicted;
			// The mesh just loaded may go too; this object keeps its reference.
			while(cache_bytes >= cache_limit_bytes && cache.removeLeastRecentlyUsed(evicted_path, evicted))
				cache_bytes -= std::min(cache_bytes, evicted->allocatedDataBytes());
		}
	}
	if(mesh.isNull()) return result;
	if(info.object_type != 0)
	{
		result.mesh = reduceChunkObjectMesh(mesh, info.max_scale);
		return result;
	}
	// The reduction depends only on the mesh and min_size: objects of one model and size share it.
	const float min_size = chunkReductionMinSize(*mesh, info.max_scale);
	// If the eviction above took this very model out, this finds nothing and insertReduced keeps
	// nothing, so the next object of the model loads and reduces it again.
	result.mesh = cache.lookupReduced(info.model_path, min_size);
	if(result.mesh.isNull())
	{
		result.mesh = reduceChunkObjectMesh(mesh, info.max_scale);
		cache.insertReduced(info.model_path, min_size, result.mesh);
	}
	return result;
}
