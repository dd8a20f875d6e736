/*
 * Collects positions, normals, UVs, triangles and quads, checking indices as faces are added, and
 * then validates and summarises the whole in finalise. Positions and UVs must be added before the
 * faces that name them. The UV pairs are interleaved by mapping, so num_uv_mappings decides what
 * each UV index means; after raising it, checkAllUVIndices tests the faces already stored.
 */
#include "graphics/mesh/ZarnetMesh.h"

#include <algorithm>
#include <limits>
#include <string>

namespace Zarnet
{

namespace
{

// Inverted, so the first point replaces both corners. A mesh without positions keeps this box.
MeshBox emptyBox()
{
	const float inf = std::numeric_limits<float>::infinity();
	return MeshBox{Vec3f(inf, inf, inf), Vec3f(-inf, -inf, -inf)};
}

} // namespace

Mesh::Mesh() : num_uv_mappings(0), uv_layout(0), aabb_os(emptyBox()), num_materials_referenced(0), finalised(false) {}

// Keeps names unique and in order of first use, by a linear search.
void Mesh::addMaterialUsed(const InlineString& name)
{
	for(const InlineString& s : used_materials)
		if(s == name) return;
	used_materials.push_back(name);
}

void Mesh::addVertex(const Vec3f& pos)
{
	vert_positions.push_back(pos);
}

// The normal is checked before either array grows, so a throw leaves them equal in length. It is
// stored at unit length, (0,3,4) as (0,0.6,0.8), while a zero normal stays zero to avoid dividing
// by 0.
void Mesh::addVertex(const Vec3f& pos, const Vec3f& normal)
{
	if(!normal.isFinite()) throw ZarnetException("Invalid normal");
	const float len = normal.length();
	vert_positions.push_back(pos);
	vert_normals.push_back(len == 0 ? normal : normal / len);
}

// Adds exactly one pair per mapping, which keeps the array a multiple of the count. With 2
// mappings and 1 UV given, the second pair is (0, 0); surplus UVs are dropped.
void Mesh::addUVs(const Vec2f* uvs, uint64_t num_uvs)
{
	for(uint32_t i = 0; i < num_uv_mappings; ++i)
		uv_pairs.push_back(i < num_uvs ? uvs[i] : Vec2f(0, 0));
}

namespace
{

// The UV test in 64 bits: a uint32 index times the set count can wrap in 32 bits to a small value
// that passes while the pairs it names lie past the array.
template <int N> void checkUVIndices(const Mesh& mesh, const uint32_t* uv_indices, const char* kind)
{
	// Without mappings the UV indices are not looked at and may hold anything.
	if(mesh.num_uv_mappings != 0)
		for(int i = 0; i < N; ++i)
			if((uint64_t)uv_indices[i] * mesh.num_uv_mappings >= mesh.uv_pairs.size())
				throw ZarnetException(std::string(kind) +
				                      " uv index is out of bounds. (uv index=" + std::to_string(uv_indices[i]) + ")");
}

template <int N>
void checkIndices(const Mesh& mesh, const uint32_t* vertex_indices, const uint32_t* uv_indices, const char* kind)
{
	for(int i = 0; i < N; ++i)
		if(vertex_indices[i] >= mesh.vert_positions.size())
			throw ZarnetException(std::string(kind) + " vertex index is out of bounds. (vertex index=" +
			                      std::to_string(vertex_indices[i]) + ")");
	checkUVIndices<N>(mesh, uv_indices, kind);
}

} // namespace

// A triangle with almost no area is dropped silently, so there can be fewer triangles than calls:
// the points (0,0,0), (1,0,0) and (2,0,0) add nothing. Indices are checked first because the area
// test reads the positions.
void Mesh::addTriangle(const uint32_t* vertex_indices, const uint32_t* uv_indices, uint32_t mat_index)
{
	checkIndices<3>(*this, vertex_indices, uv_indices, "Triangle");
	const Vec3f& v0 = vert_positions[vertex_indices[0]];
	const float area =
	    (vert_positions[vertex_indices[1]] - v0).cross(vert_positions[vertex_indices[2]] - v0).length() * 0.5f;
	if(!(area >= 1.0e-20f)) return; // also drops NaN

	MeshTriangle t;
	for(int i = 0; i < 3; ++i)
	{
		t.vertex_indices[i] = vertex_indices[i];
		t.uv_indices[i] = uv_indices[i];
	}
	t.mat_index = mat_index;
	triangles.push_back(t);
}

// Quads get the same index checks but no area test, so flat ones are kept.
void Mesh::addQuad(const uint32_t* vertex_indices, const uint32_t* uv_indices, uint32_t mat_index)
{
	checkIndices<4>(*this, vertex_indices, uv_indices, "Quad");
	MeshQuad q;
	for(int i = 0; i < 4; ++i)
	{
		q.vertex_indices[i] = vertex_indices[i];
		q.uv_indices[i] = uv_indices[i];
	}
	q.mat_index = mat_index;
	quads.push_back(q);
}

// The count never goes down. Raising it adds no pairs: with 4 pairs, UV index 3 is valid for one
// mapping, but for two it would need pair 6 and checkAllUVIndices throws.
void Mesh::raiseUVMappingCount(uint32_t n)
{
	num_uv_mappings = std::max(num_uv_mappings, n);
}

void Mesh::checkAllUVIndices() const
{
	for(const MeshTriangle& t : triangles)
		checkUVIndices<3>(*this, t.uv_indices, "Triangle");
	for(const MeshQuad& q : quads)
		checkUVIndices<4>(*this, q.uv_indices, "Quad");
}

// Can run again after changes, since the box and count are computed afresh. Vertex indices are not
// checked here, so code that fills the face arrays directly must keep them in range.
void Mesh::finalise()
{
	if(num_uv_mappings != 0 && uv_pairs.size() % num_uv_mappings != 0)
		throw ZarnetException("Mesh uv_pairs.size() must be a multiple of num_uv_mappings.  uv_pairs.size(): " +
		                      std::to_string(uv_pairs.size()) +
		                      ", num_uv_mappings: " + std::to_string(num_uv_mappings));
	if(!vert_normals.empty() && vert_normals.size() != vert_positions.size())
		throw ZarnetException("vert_normals must be empty, or have equal size to vert_positions");

	aabb_os = emptyBox();
	for(const Vec3f& p : vert_positions)
		for(int c = 0; c < 3; ++c)
		{
			// The argument order matters: with the running value first, a NaN coordinate loses the
			// comparison and is skipped.
			aabb_os.min[c] = std::min(aabb_os.min[c], p[c]);
			aabb_os.max[c] = std::max(aabb_os.max[c], p[c]);
		}

	uint32_t max_mat = 0;
	for(const MeshTriangle& t : triangles)
		max_mat = std::max(max_mat, t.mat_index);
	for(const MeshQuad& q : quads)
		max_mat = std::max(max_mat, q.mat_index);
	if(max_mat > MAX_MAT_INDEX)
		throw ZarnetException("Invalid max mat index: " + std::to_string(max_mat) + " (too large)");

	// Counts up to the highest index, gaps included: materials 0 and 7 give 8. A mesh without
	// faces gives 1.
	num_materials_referenced = max_mat + 1;
	finalised = true;
}

} // namespace Zarnet
