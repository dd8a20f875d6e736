// What building one level-of-detail chunk passes between its steps: the objects gathered under the
// world-state lock, the combined mesh's per-object index ranges and material table, and the files
// written. Gathering and the mesh, texture and table steps are in ChunkMesh.cpp and
// ChunkTexture.cpp; the thread that drives them is ChunkGenThread.
#pragma once

#include "foundation/AABBox.h"
#include "foundation/Matrix4f.h"
#include "foundation/RefCountedPtr.h"
#include "world/UID.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class BasisTool;
class BatchedMesh;
class PerWorldState;
class WorldStateStore;
namespace quelm { class TaskManager; }

// Where one object's triangles lie in a built chunk mesh: absolute index positions of the final
// (culled) mesh; start == end when the object has none in that batch.
struct ChunkObjectRanges
{
	UID uid = ~UID(0); // all ones: slot never filled
	uint32_t batch0_start = 0;
	uint32_t batch0_end = 0;
	uint32_t batch1_start = 0;
	uint32_t batch1_end = 0;
};

// One entry of a chunk's material table, exactly as stored and sent (48 bytes, little-endian).
struct ChunkMatInfo
{
	float tex_matrix[4]; // elements 0, 2, 1, 3 of the material's stored texture matrix
	float emission_lum_flux_or_lum;
	float roughness;
	float metallic_fraction;
	float colour_linear[3]; // clamped to [0, 1] (NaN -> 0), then sRGB to linear
	uint32_t flags;         // HAS_LAYER when the colour texture has a layer
	float layer;            // that layer as a float; 0 without one

	static constexpr uint32_t HAS_LAYER = 0x40000000;
};
static_assert(sizeof(ChunkMatInfo) == 48, "ChunkMatInfo is a 48-byte wire record");

struct ChunkBuildResult
{
	std::vector<ChunkObjectRanges> object_ranges; // one slot per gathered object, in gathering order
	std::vector<ChunkMatInfo> mat_info;            // in material-index order
	std::string mesh_path;                         // empty when no mesh was written
	uint64_t mesh_checksum = 0;
	std::string texture_path;                      // empty when no texture was written
	uint64_t texture_checksum = 0;
};

// The parts of a WorldMaterial that chunk building uses.
struct ChunkObjectMaterial
{
	std::string colour_tex_path; // local path of colour_texture_url; empty when that is empty
	float tex_matrix[4];         // stored element order
	float emission_lum_flux_or_lum;
	float roughness;
	float metallic_fraction;
	float colour_rgb[3];
	float opacity; // 1: opaque
};

// One object taken into a chunk build: a copy, so the slow steps run without the lock.
struct ChunkObjectInfo
{
	Matrix4f ob_to_world;
	AABBox aabb_ws;
	std::string model_path;         // empty for voxel groups
	std::vector<uint8_t> voxel_data; // compressed; empty for models
	int32_t object_type = 0;        // 0 model, 2 voxel group
	std::vector<ChunkObjectMaterial> materials;
	float max_scale = 1;
	UID uid = 0;
};

// The world-space box of an object: per axis the sums of the smaller, respectively larger, products
// of each matrix column with the box's minimum and maximum, plus the translation; w = 1.
AABBox transformAABBToWorldSpace(const Matrix4f& ob_to_world, const AABBox& aabb_os);

// The box of chunk (x, y): x and y from 128 x to 128 (x + 1), z from -100 to 500, w = 1.
AABBox chunkBox(int32_t x, int32_t y);

// REQUIRES: the caller holds the world-state lock; store.resource_manager is set. The objects of
// the world whose centre lies in chunk_box (bounds included) and that may be part of a chunk, in
// UID order: not excluded, models whose file exists, voxel groups with data, and a finite rotation
// axis. A non-finite rotation angle of an object is set to 0 on the object itself.
std::vector<ChunkObjectInfo> gatherChunkObjects(WorldStateStore& store, PerWorldState& world, const AABBox& chunk_box);

// The wall-clock limit of one basisu run: 200 layers take about 2 s, so this only stops a hung tool.
inline constexpr double CHUNK_BASISU_DEADLINE_S = 600;

// Where a build writes its files and with what: work_dir is a private folder the caller made and
// removes; the texture step runs basisu through the tool (made with CHUNK_BASISU_DEADLINE_S), and
// the cache of model meshes holds at most mesh_cache_limit_bytes of mesh data.
struct ChunkBuildContext
{
	quelm::TaskManager* task_manager = nullptr;
	const BasisTool* basis_tool = nullptr;
	std::string work_dir;
	uint64_t mesh_cache_limit_bytes = 268435456; // 256 MiB
};

// Without the lock: combines the gathered objects' meshes, culls, renumbers the materials and
// builds the array texture and material table; writes chunk_128_<x>_<y>.bmesh and
// chunk_array_texture_<x>_<y>.basis into ctx.work_dir. Per-object failures are logged and leave
// that object out; others throw quelm::Exception.
ChunkBuildResult buildCombinedChunkMesh(const std::vector<ChunkObjectInfo>& obs, int32_t x, int32_t y, const ChunkBuildContext& ctx);

// Without the lock: one 64 x 64 RGBA layer per loadable texture in paths (in order), compressed to
// a 2D-array .basis file in ctx.work_dir; path_to_layer gets one entry per layer; texture_path_out
// and checksum_out are set when a file was written.
void buildChunkArrayTexture(const std::vector<std::string>& paths, int32_t x, int32_t y, const ChunkBuildContext& ctx,
                            std::map<std::string, int32_t>& path_to_layer, std::string& texture_path_out, uint64_t& checksum_out);

// The table entry of one used material, its layer looked up in path_to_layer.
ChunkMatInfo makeChunkMatInfo(const ChunkObjectMaterial& mat, const std::map<std::string, int32_t>& path_to_layer);
