// The indexed polygon mesh of the Zarnet format: positions, optional normals, UV pairs addressed by
// their own indices, and triangles and quads with a material index each. The OBJ loader fills one
// through the builder operations, the STL and znmesh readers fill its arrays directly; every path
// ends in finalise, and buildBatchedMeshFromZarnetMesh turns the result into a BatchedMesh.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "foundation/Vec2.h"
#include "foundation/Vec3.h"
#include "graphics/mesh/InlineString.h"
#include "graphics/mesh/MallocArray.h"
#include "graphics/mesh/ZarnetException.h"

#include <cstdint>

namespace Zarnet
{

// Also the triangle record of the znmesh file.
struct MeshTriangle
{
	uint32_t vertex_indices[3];
	uint32_t uv_indices[3];
	uint32_t mat_index;
};
static_assert(sizeof(MeshTriangle) == 28);

// Corners in order around the quad. Also the quad record of the znmesh file.
struct MeshQuad
{
	uint32_t vertex_indices[4];
	uint32_t uv_indices[4];
	uint32_t mat_index;
};
static_assert(sizeof(MeshQuad) == 36);

struct MeshBox
{
	Vec3f min;
	Vec3f max;
};

inline constexpr uint32_t MAX_MAT_INDEX = 100000000;

// Built by one owner, then shared read-only; only the reference count is thread-safe. The builder
// operations throw ZarnetException; a mesh whose building failed is partly filled and is dropped.
class Mesh : public ThreadSafeRefCounted
{
public:
	Mesh();
	~Mesh() override = default;

	// Appends name unless an equal one is already there.
	void addMaterialUsed(const InlineString& name);
	void addVertex(const Vec3f& pos);
	// Throws "Invalid normal" for a non-finite component; stores the normal at unit length (a zero
	// normal stays zero rather than becoming NaN).
	void addVertex(const Vec3f& pos, const Vec3f& normal);
	// Appends exactly num_uv_mappings pairs: the given ones, then (0, 0) for each missing one.
	void addUVs(const Vec2f* uvs, uint64_t num_uvs);
	// Checks every vertex index, then (with UV sets) every UV index; drops a triangle of area below
	// 1e-20 (or NaN) without error.
	void addTriangle(const uint32_t* vertex_indices, const uint32_t* uv_indices, uint32_t mat_index);
	// The same checks, no area test.
	void addQuad(const uint32_t* vertex_indices, const uint32_t* uv_indices, uint32_t mat_index);
	void raiseUVMappingCount(uint32_t n);
	// Checks the array sizes and the material indices, computes aabb_os and
	// num_materials_referenced.
	// Every polygon's UV indices against the UV pairs as they are now: a polygon added before the
	// UV mapping count rose was checked against no mapping. Throws ZarnetException.
	void checkAllUVIndices() const;

	void finalise();

	uint32_t num_uv_mappings;
	MallocArray<InlineString> used_materials; // in order of first use
	MallocArray<Vec3f> vert_positions;
	MallocArray<Vec3f> vert_normals; // empty, or one per position
	MallocArray<Vec3f> vert_colours; // empty, or one per position
	uint32_t uv_layout;              // 0 or 1 as read from a znmesh file
	// UV index u owns the pairs u * num_uv_mappings .. u * num_uv_mappings + num_uv_mappings - 1.
	MallocArray<Vec2f> uv_pairs;
	MallocArray<MeshTriangle> triangles;
	MallocArray<MeshQuad> quads;
	MeshBox aabb_os;                   // of the positions; +inf / -inf when there are none
	uint32_t num_materials_referenced; // largest mat_index + 1
	bool finalised;
};

} // namespace Zarnet
