// The per-object steps of combining a chunk's meshes: each object's mesh is posed, transformed to
// world space, reduced to the chunk layout and its triangles sorted into an opaque and a
// transparent index list. buildCombinedChunkMesh drives it; the fuzz target feeds it directly.
#pragma once

#include "content/ChunkBuild.h"
#include "foundation/AABBox.h"
#include "foundation/Matrix4f.h"
#include "foundation/RefCountedPtr.h"
#include "graphics/mesh/BatchedMesh.h"

#include <cstdint>
#include <vector>

// The combined vertex layout: position (3 floats), packed normal, UV_0 (2 halves), material index.
inline constexpr uint32_t CHUNK_MESH_VERTEX_SIZE = 24;

// Colour (0.7, 0.7, 0.7), roughness 0.5, no texture, opacity 0, identity texture matrix: what an
// object's material list is padded with up to the materials its mesh names.
ChunkObjectMaterial defaultChunkObjectMaterial();

// x, y and z at bits 0, 10 and 20: component times 511, truncated, low 10 bits; a non-finite
// component gives 0.
uint32_t packChunkNormal(const Vec4f& n);
// The reverse: each field sign-extended and times 1/511, w = 0.
Vec4f unpackChunkNormal(uint32_t packed);

// How a combined chunk mesh is written: meshopt under zstd level 19, 14 position and 8 UV
// mantissa bits.
BatchedMesh::WriteOptions chunkMeshWriteOptions();

class ChunkMeshCombiner
{
public:
	explicit ChunkMeshCombiner(size_t num_objects);

	// Adds object slot's mesh, posed with its nodes' default transforms when skinned, transformed
	// by info.ob_to_world * pre_transform. Every count, index, joint and node read from the mesh is
	// range-checked. On a failure nothing of the object remains but the materials it appended, the
	// slot is unfilled again, and the quelm::Exception is passed on.
	void addObject(size_t slot, const ChunkObjectInfo& info, const BatchedMesh& mesh, const Matrix4f& pre_transform);

	// The opaque list followed by the transparent one as a mesh with one or two batches (moving
	// the transparent ranges after the opaque list); null when no object added a triangle.
	RefCountedPtr<BatchedMesh> finishMesh();

	std::vector<ChunkObjectRanges> object_ranges;   // one per object slot
	std::vector<ChunkObjectMaterial> raw_materials; // every object's list, appended in order
	uint64_t num_obs_combined = 0;
	uint64_t num_batches_combined = 0;

private:
	RefCountedPtr<BatchedMesh> combined;
	AABBox aabb;
	std::vector<uint32_t> opaque_indices;
	std::vector<uint32_t> transparent_indices;
};
