// An object as a client sends it (network form) and a mesh file, through the chunk membership
// pass, chunk gathering and the per-object combining steps (culling and file writing are left out:
// they take no outside input). Input: a flags byte (bit 0: validate and reduce the mesh as loading
// does, else combine the reader's mesh unchecked), a uint32 length, the object's bytes after its
// UID, then the mesh file. The combined mesh's indices, material indices and ranges must stay
// inside their arrays; the pass must give an included object its chunk, gather no excluded one, and
// change nothing when repeated.
#include "content/ChunkBuild.h"
#include "content/ChunkMesh.h"
#include "content/ChunkMeshCache.h"
#include "content/LODChunkMembership.h"
#include "content/VoxelMeshing.h"
#include "foundation/BufferViewInStream.h"
#include "foundation/Exception.h"
#include "fuzz/FuzzCheck.h"
#include "graphics/mesh/BatchedMesh.h"
#include "world/LODChunkCoords.h"
#include "world/PerWorldState.h"
#include "world/ResourceManager.h"
#include "world/Voxel.h"
#include "world/WorldObject.h"
#include "world/WorldStateStore.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace
{
// A store whose resource folder holds the one model file objects name; its contents are never
// read here (the mesh comes from the input).
WorldStateStore& store()
{
	static WorldStateStore* s = []
	{
		const char* tmp = std::getenv("TMPDIR");
		std::string dir = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/fuzz_chunk_objects_XXXXXX";
		if(::mkdtemp(dir.data()) == nullptr) std::abort();
		WorldStateStore* st = new WorldStateStore();
		st->resource_manager = new ResourceManager(dir);
		std::ofstream(st->resource_manager->localPathForURL("m.bmesh")) << "x";
		return st;
	}();
	return *s;
}

void checkCombined(ChunkMeshCombiner& combiner)
{
	const RefCountedPtr<BatchedMesh> mesh = combiner.finishMesh();
	if(mesh.isNull()) return;
	const uint64_t num_verts = mesh->numVerts();
	const uint64_t num_indices = mesh->numIndices();
	for(uint64_t i = 0; i < num_indices; ++i)
		FUZZ_CHECK(mesh->readIndex(i) < num_verts);
	for(uint64_t v = 0; v < num_verts; ++v)
	{
		uint32_t mat;
		std::memcpy(&mat, mesh->vertex_data.data() + v * CHUNK_MESH_VERTEX_SIZE + 20, 4);
		FUZZ_CHECK(mat < combiner.raw_materials.size());
	}
	const uint32_t opaque = mesh->batches[0].material_index == 0 ? mesh->batches[0].num_indices : 0;
	for(const ChunkObjectRanges& r : combiner.object_ranges)
	{
		FUZZ_CHECK(r.batch0_start <= r.batch0_end && r.batch0_end <= opaque);
		FUZZ_CHECK(opaque <= r.batch1_start && r.batch1_start <= r.batch1_end && r.batch1_end <= num_indices);
	}
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if(size < 5) return 0;
	const bool reduce = (data[0] & 1) != 0;
	uint32_t ob_len;
	std::memcpy(&ob_len, data + 1, 4);
	if(ob_len > size - 5) ob_len = (uint32_t)(size - 5);
	const uint8_t* mesh_data = data + 5 + ob_len;
	const size_t mesh_size = size - 5 - ob_len;

	WorldStateStore& st = store();
	WorldStateLock lock(st.mutex);
	RefCountedPtr<PerWorldState> world = st.getRootWorldState();
	world->objects.clear();
	world->lod_chunks.clear();
	world->db_dirty_lod_chunks.clear();
	world->db_dirty_world_objects.clear();
	WorldObjectRef ob = new WorldObject();
	ob->uid = 1;
	try
	{
		BufferViewInStream in(data + 5, ob_len);
		readWorldObjectFromNetworkStream(in, *ob);
	}
	catch(quelm::Exception&)
	{
		return 0;
	}
	// As the server does with an object it receives.
	setAABBOSAndDerivedValues(*ob, Vec3f(ob->aabb_os.min_.x, ob->aabb_os.min_.y, ob->aabb_os.min_.z),
	                          Vec3f(ob->aabb_os.max_.x, ob->aabb_os.max_.y, ob->aabb_os.max_.z));
	if(!ob->model_url.empty()) ob->model_url = "m.bmesh";
	world->objects[ob->uid] = ob;

	const std::optional<Vec3i> coords = lodChunkCoordsForPoint(ob->centre_ws.x, ob->centre_ws.y);
	const uint32_t flags_before = ob->flags;
	updateWorldLODChunks(st, "", *world, lock);
	const bool excluded = (ob->flags & WorldObject::EXCLUDE_FROM_LOD_CHUNK_MESH) != 0;
	FUZZ_CHECK((ob->flags & ~WorldObject::EXCLUDE_FROM_LOD_CHUNK_MESH) ==
	           (flags_before & ~WorldObject::EXCLUDE_FROM_LOD_CHUNK_MESH));
	if(!coords)
		FUZZ_CHECK(world->lod_chunks.empty() && ob->flags == flags_before);
	else
		FUZZ_CHECK(world->lod_chunks.size() == (excluded ? 0u : 1u) &&
		           (excluded || world->lod_chunks.count(*coords) == 1));
	{
		const uint32_t flags_after = ob->flags;
		const size_t num_chunks = world->lod_chunks.size();
		updateWorldLODChunks(st, "", *world, lock);
		FUZZ_CHECK(ob->flags == flags_after && world->lod_chunks.size() == num_chunks);
	}

	const Vec3i c = coords ? *coords : Vec3i(0, 0, 0);
	const std::vector<ChunkObjectInfo> obs = gatherChunkObjects(st, *world, chunkBox(c.x, c.y));
	FUZZ_CHECK(obs.size() <= 1);
	FUZZ_CHECK(!excluded || obs.empty());

	ChunkMeshCombiner combiner(obs.size());
	for(size_t i = 0; i < obs.size(); ++i)
	{
		try
		{
			ChunkObjectMesh m;
			if(obs[i].object_type == WorldObject::ObjectType_VoxelGroup)
			{
				// The work grows with the boxes' volume; keep each input quick (fuzz_voxel_mesh covers the limit).
				VoxelGroup voxels;
				decompressVoxels(obs[i].voxel_data.data(), obs[i].voxel_data.size(), voxels);
				if(countVoxelBoxCells(voxels, voxels.size() > 64 ? 2 : 1) > (1u << 20)) continue;
				ChunkMeshCache cache;
				uint64_t bytes = 0;
				m = loadChunkObjectMesh(obs[i], cache, bytes, 1u << 28);
			}
			else
			{
				m.mesh = readBatchedMeshFromBuffer(mesh_data, mesh_size);
				if(reduce)
				{
					m.mesh->validateAndSanitise();
					if(m.mesh->numIndices() > (1u << 16)) continue;
					m.mesh = reduceChunkObjectMesh(m.mesh, obs[i].max_scale);
				}
			}
			if(m.mesh.isNull() || m.mesh->numIndices() == 0) continue;
			combiner.addObject(i, obs[i], *m.mesh, m.pre_transform);
		}
		catch(quelm::Exception&)
		{
		}
	}
	checkCombined(combiner);
	return 0;
}
