/*
 * Copies a BatchedMesh into flat vertex and triangle arrays, builds a BVH over them and turns ray
 * hits into positions, normals, UVs and materials. The calls go in order: fromBatchedMesh fills
 * the arrays, build makes the hierarchy, and the const queries then read both. A hit is a triangle
 * index and two weights: u belongs to the triangle's second vertex, v to its third, and the first
 * gets the remaining 1 - u - v. The queries index the arrays directly, so tri_index must be below
 * the triangle count.
 */
#include "graphics/mesh/RayMesh.h"

#include "foundation/Clock.h"
#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "graphics/mesh/BatchedMesh.h"
#include "graphics/mesh/PaddingAllocator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace
{

// Reads index i, widened to 32 bits. The wider types go through memcpy because the byte buffer
// need not be aligned for them.
uint32_t readIndex(const uint8_t* data, BatchedMesh::ComponentType type, uint64_t i)
{
	switch(type)
	{
	case BatchedMesh::ComponentType_UInt8:
		return data[i];
	case BatchedMesh::ComponentType_UInt16:
	{
		uint16_t v;
		std::memcpy(&v, data + i * 2, 2);
		return v;
	}
	case BatchedMesh::ComponentType_UInt32:
	{
		uint32_t v;
		std::memcpy(&v, data + i * 4, 4);
		return v;
	}
	default:
		throw quelm::Exception("Invalid index type.");
	}
}

float l1(const Vec4f& p)
{
	return std::fabs(p.x) + std::fabs(p.y) + std::fabs(p.z);
}

// Clears w, so the result counts as a direction and a matrix's translation does not move it.
Vec4f dir(const Vec4f& v)
{
	return Vec4f(v.x, v.y, v.z, 0);
}

// A zero vector divides 0 by 0 and comes out as NaN, which the common-normal test in build relies
// on to reject degenerate triangles.
Vec4f normalise(const Vec4f& v)
{
	return dir(v) / std::sqrt(v.dot3(v));
}

} // namespace

RayMesh::RayMesh(const std::string& name_, bool use_shading_normals_)
    : name(name_), use_shading_normals(use_shading_normals_)
{
	// Set before anything is stored, so the first resize already draws on these allocators.
	vertices.setAllocator(new PaddingAllocator());
	uvs.setAllocator(new PaddingAllocator());
}

RayMesh::~RayMesh() = default;

// Replaces the vertices and triangles and drops any UV sets. The position attribute is checked
// before a member changes, but a bad batch or index throws with the arrays already partly
// rewritten. Run it before build, which keeps a hierarchy that already exists.
void RayMesh::fromBatchedMesh(const BatchedMesh& mesh)
{
	const uint64_t vert_size = mesh.vertexSize();
	const uint64_t num_verts = vert_size == 0 ? 0 : mesh.vertex_data.size() / vert_size;
	const BatchedMesh::VertAttribute* pos_attr = mesh.lookupAttribute(BatchedMesh::VertAttribute_Position);
	if(pos_attr == nullptr) throw quelm::Exception("Pos attribute not present.");
	if(pos_attr->component_type != BatchedMesh::ComponentType_Float)
		throw quelm::Exception("Pos attribute must have float type.");
	// The three floats must lie inside one vertex: with a 16-byte vertex, offset 4 is the largest
	// accepted.
	if(num_verts > 0 && pos_attr->offset_B + 12 > vert_size) throw quelm::Exception("vertex attribute is invalid");

	vertices.resize(num_verts);
	for(uint64_t v = 0; v < num_verts; ++v)
	{
		std::memcpy(vertices[v].pos, mesh.vertex_data.data() + v * vert_size + pos_attr->offset_B, 12);
		vertices[v].normal[0] = vertices[v].normal[1] = vertices[v].normal[2] = 0;
	}
	num_uv_sets = 0;
	uvs.resize(0);

	const uint64_t index_size = BatchedMesh::bytesPerComponent(mesh.index_type);
	const uint64_t num_indices = index_size == 0 ? 0 : mesh.index_data.size() / index_size;
	const uint64_t max_tris = num_indices / 3;
	// Sized for the whole index buffer first, so the loop can write in place; the count is cut to
	// the triangles really written at the end.
	triangles.resize(max_tris);
	uint64_t num_written = 0;
	for(const BatchedMesh::MaterialBatch& b : mesh.batches)
	{
		// Added in 64 bits, so a start near the 32-bit limit cannot wrap to a small end that
		// passes the test.
		const uint64_t end = (uint64_t)b.indices_start + b.num_indices;
		if(end > num_indices) throw quelm::Exception("Invalid batch index range");
		const uint64_t first_tri = b.indices_start / 3, batch_tris = b.num_indices / 3;
		// Batches may overlap, so each can be in range while their total is too large. With 6
		// indices and two batches that both cover 0 to 5, the second would need triangles 2 and 3
		// of an array of 2, and this throws.
		if(num_written + batch_tris > max_tris) throw quelm::Exception("Invalid batch index range");
		for(uint64_t t = first_tri; t < first_tri + batch_tris; ++t)
		{
			Triangle& tri = triangles[num_written++];
			for(int k = 0; k < 3; ++k)
			{
				const uint32_t index = readIndex(mesh.index_data.data(), mesh.index_type, t * 3 + k);
				if(index >= num_verts)
					throw quelm::Exception("Triangle vertex index is out of bounds.  (vertex index=" +
					                       uint64ToString(index) + ", num verts: " + uint64ToString(num_verts) + ")");
				tri.vertex_indices[k] = index;
				tri.uv_indices[k] = 0;
			}
			const Vec4f p0 = pos(tri.vertex_indices[0]);
			const Vec4f e1 = pos(tri.vertex_indices[1]) - p0, e2 = pos(tri.vertex_indices[2]) - p0;
			// Stored once here so that getPosAndGeomNormal can scale its cross product to unit
			// length without a square root per hit.
			tri.inv_cross_magnitude = 1.f / crossProduct(e1, e2).length();
			// Packs the material above the shading bit: material 5 with shading normals gives 11,
			// and 11 >> 1 gives 5 back.
			tri.flags = b.material_index * 2 + (use_shading_normals ? 1 : 0);
		}
	}
	triangles.resize(num_written);
}

// Runs the optional common-normal test, then builds the hierarchy. Failures are rethrown with the
// mesh name in the text, while cancellation keeps its own type so that callers can tell the two
// apart.
void RayMesh::build(const uint8_t options[2], ShouldCancelCallback& cancel, PrintOutput& print_output, bool verbose,
                    quelm::TaskManager& task_manager)
{
	const StopWatch timer;
	if(triangles.size() == 0) throw quelm::Exception("No triangles in mesh.");
	if(bvh) return;

	all_triangles_share_normal = false;
	if(options[1])
	{
		auto unitNormal = [&](const Triangle& t)
		{
			const Vec4f p0 = pos(t.vertex_indices[0]);
			return normalise(crossProduct(pos(t.vertex_indices[1]) - p0, pos(t.vertex_indices[2]) - p0));
		};
		// Every triangle is compared with the first one, not with its neighbour, so small
		// differences cannot add up along a curved surface. Winding matters: normals with z of 1
		// and -1 differ by 2 and end the test.
		common_normal = unitNormal(triangles[0]);
		common_normal.w = 0;
		bool share = true;
		for(size_t i = 1; i < triangles.size() && share; ++i)
		{
			const Vec4f n = unitNormal(triangles[i]);
			for(int c = 0; c < 3; ++c)
				if(!(std::fabs(n[c] - common_normal[c]) <= 1e-5f)) share = false; // NaN counts as different
		}
		all_triangles_share_normal = share;
	}

	bvh = std::make_unique<kq::BVH>(this);
	if(verbose)
	{
		// The byte sizes are written out by hand: 24 for the six floats of a Vertex and 32 for an
		// aligned Triangle. Change them together with the structs.
		print_output.printLine("Building Mesh '" + name + "'...");
		print_output.printLine("\t" + uint64ToString(vertices.size()) + " vertices (" +
		                       StringUtils::formatByteSize(vertices.size() * 24) + ")");
		print_output.printLine("\t" + uint64ToString(triangles.size()) + " triangles (" +
		                       StringUtils::formatByteSize(triangles.size() * 32) + ")");
		print_output.printLine("\t" + uint64ToString(uvs.size()) + " UVs (" + StringUtils::formatByteSize(uvs.size() * 8) + ")");
	}
	try
	{
		bvh->build(print_output, cancel, task_manager);
	}
	catch(quelm::CancelledException&)
	{
		throw quelm::CancelledException();
	}
	catch(quelm::Exception& e)
	{
		throw quelm::Exception("Exception while building mesh '" + name + "': " + e.what());
	}
	catch(std::bad_alloc&)
	{
		throw quelm::Exception("Memory allocation failure while building mesh '" + name + "'.");
	}
	if(verbose) print_output.printLine("Done Building Mesh. (Time taken: " + timer.elapsedStringFixed(3) + ")");
}

// Uses the hierarchy's box once there is one. Before that it scans all vertices, including those
// no triangle uses, and a mesh without vertices gives a zero-size box at the origin.
AABBox RayMesh::getAABBoxOS() const
{
	if(bvh) return bvh->getAABB();
	if(vertices.size() == 0) return AABBox(Vec4f(0, 0, 0, 1), Vec4f(0, 0, 0, 1));
	AABBox box = AABBox::emptyAABBox();
	for(size_t v = 0; v < vertices.size(); ++v)
		box.enlargeToHoldPoint(pos((uint32_t)v));
	return box;
}

AABBox RayMesh::getTightAABBoxWS(const Matrix4f& /*to_world*/) const
{
	printLineToConsole("ERROR: RayMesh::getTightAABBoxWS() not enabled.");
	return AABBox::emptyAABBox();
}

// UVs are interleaved by set: with 2 sets, UV index 3 in set 1 is element 3 * 2 + 1 = 7. A set the
// mesh lacks gives (0, 0), which is the case for each set after fromBatchedMesh.
UVCoordsType RayMesh::getUVCoords(const HitInfo& hit, unsigned int uv_set) const
{
	if(uv_set >= num_uv_sets) return UVCoordsType(0, 0);
	const Triangle& t = triangles[hit.tri_index];
	const float w0 = 1 - hit.u - hit.v;
	const UVCoordsType& a = uvs[t.uv_indices[0] * num_uv_sets + uv_set];
	const UVCoordsType& b = uvs[t.uv_indices[1] * num_uv_sets + uv_set];
	const UVCoordsType& c = uvs[t.uv_indices[2] * num_uv_sets + uv_set];
	return a * w0 + b * hit.u + c * hit.v;
}

// The partials are constant over a triangle, being plain UV edge differences, in the order dx/du,
// dx/dv, dy/du, dy/dv. A missing set gives the identity matrix, so the derivatives stay
// invertible.
UVCoordsType RayMesh::getUVCoordsAndPartialDerivs(const HitInfo& hit, unsigned int uv_set, float partials_out[4]) const
{
	if(uv_set >= num_uv_sets)
	{
		partials_out[0] = 1;
		partials_out[1] = 0;
		partials_out[2] = 0;
		partials_out[3] = 1;
		return UVCoordsType(0, 0);
	}
	const Triangle& t = triangles[hit.tri_index];
	const UVCoordsType& a = uvs[t.uv_indices[0] * num_uv_sets + uv_set];
	const UVCoordsType& b = uvs[t.uv_indices[1] * num_uv_sets + uv_set];
	const UVCoordsType& c = uvs[t.uv_indices[2] * num_uv_sets + uv_set];
	partials_out[0] = b.x - a.x;
	partials_out[1] = c.x - a.x;
	partials_out[2] = b.y - a.y;
	partials_out[3] = c.y - a.y;
	return getUVCoords(hit, uv_set);
}

void RayMesh::getPosAndGeomNormal(const HitInfo& hit, Vec4f& pos_out, float& pos_error_out, Vec4f& N_g_out) const
{
	const Triangle& t = triangles[hit.tri_index];
	const Vec4f p0 = pos(t.vertex_indices[0]), p1 = pos(t.vertex_indices[1]), p2 = pos(t.vertex_indices[2]);
	const float a = hit.u, b = hit.v, w0 = 1 - a - b;
	// The weighted w values may miss 1 by rounding, so w is cleared and then set exactly.
	pos_out = dir(p0 * w0 + p1 * a + p2 * b);
	pos_out.w = 1;
	N_g_out = crossProduct(p1 - p0, p2 - p0) * t.inv_cross_magnitude;
	N_g_out.w = 0;
	// The error estimate grows with the size of the coordinates, weighted as the position is. At u
	// = v = 0 only the first vertex counts, through the last constant.
	pos_error_out = (l1(p1) * a + l1(p2) * b) * 2.3841858e-7f + l1(p0) * ((a + b) * 2.9802322e-7f + 1.7881393e-7f);
}

// The normal returned is not unit length: half the cross product has the triangle's area as its
// length. Edges (2,0,0) and (0,3,0) give (0,0,3), for an area of 3.
Vec4f RayMesh::getGeometricNormalAndMatIndex(const HitInfo& hit, unsigned int& mat_index_out) const
{
	const Triangle& t = triangles[hit.tri_index];
	const Vec4f p0 = pos(t.vertex_indices[0]);
	mat_index_out = t.flags >> 1;
	return crossProduct(pos(t.vertex_indices[1]) - p0, pos(t.vertex_indices[2]) - p0) * 0.5f;
}

void RayMesh::getAllHitInfo(const HitInfo& hit, Vec4f& N_g_out, Vec4f& N_s_out, unsigned int& mat_index_out,
                            Vec4f& pos_out, float& pos_error_out, UVCoordsType& uv0_out) const
{
	getPosAndGeomNormal(hit, pos_out, pos_error_out, N_g_out);
	const Triangle& t = triangles[hit.tri_index];
	mat_index_out = t.flags >> 1;
	if(t.flags & 1)
	{
		const float w0 = 1 - hit.u - hit.v;
		const float w[3] = {w0, hit.u, hit.v};
		N_s_out = Vec4f(0, 0, 0, 0);
		for(int k = 0; k < 3; ++k)
		{
			const Vertex& v = vertices[t.vertex_indices[k]];
			// The weighted sum is not normalised again, so its length can differ from 1.
			N_s_out = N_s_out + Vec4f(v.normal[0], v.normal[1], v.normal[2], 0) * w[k];
		}
	}
	else
		N_s_out = N_g_out;
	uv0_out = num_uv_sets > 0 ? getUVCoords(hit, 0) : UVCoordsType(0, 0);
}

void RayMesh::getPositionPartialDerivs(const HitInfo& hit, Vec4f& dp_dalpha_out, Vec4f& dp_dbeta_out) const
{
	const Triangle& t = triangles[hit.tri_index];
	const Vec4f p0 = pos(t.vertex_indices[0]);
	dp_dalpha_out = dir(pos(t.vertex_indices[1]) - p0);
	dp_dbeta_out = dir(pos(t.vertex_indices[2]) - p0);
}

// Edges are transformed before the cross product, so uneven scaling is measured correctly, and
// their w of 0 keeps translation out.
void RayMesh::computeTriangleAreas(const Matrix4f& to_world, std::vector<float>& areas_out) const
{
	areas_out.resize(triangles.size(), 0.f);
	for(size_t i = 0; i < triangles.size(); ++i)
	{
		const Triangle& t = triangles[i];
		const Vec4f p0 = pos(t.vertex_indices[0]);
		const Vec4f e1 = to_world * dir(pos(t.vertex_indices[1]) - p0);
		const Vec4f e2 = to_world * dir(pos(t.vertex_indices[2]) - p0);
		areas_out[i] = 0.5f * crossProduct(e1, e2).length();
	}
}

void RayMesh::samplePointOnTriangle(unsigned int tri_index, float r1, float r2, Vec4f& pos_out, Vec4f& N_g_out,
                                    HitInfo& hit_out, unsigned int& mat_index_out, UVCoordsType& uv_out) const
{
	const Triangle& t = triangles[tri_index];
	const Vec4f p0 = pos(t.vertex_indices[0]), p1 = pos(t.vertex_indices[1]), p2 = pos(t.vertex_indices[2]);
	// The square root spreads uniform r1 and r2 evenly over the area; without it points would
	// crowd around the first vertex. For r1 = 0.25 and r2 = 0.5, s is 0.5 and the three weights
	// are 0.5, 0.25 and 0.25.
	const float s = std::sqrt(r1), a = (1 - r2) * s, b = r2 * s;
	pos_out = dir(p0 * (1 - s) + p1 * a + p2 * b);
	pos_out.w = 1;
	N_g_out = crossProduct(p1 - p0, p2 - p0) * 0.5f;
	hit_out = HitInfo{a, b, tri_index};
	mat_index_out = t.flags >> 1;
	uv_out = num_uv_sets > 0 ? getUVCoords(hit_out, 0) : UVCoordsType(0, 0);
}

// Picks a triangle by index, each equally likely whatever its area, and leaves out untouched when
// the mesh has no triangles.
void RayMesh::samplePointOnMesh(float r1, float r2, SampleResults& out) const
{
	const size_t count = triangles.size();
	if(count == 0) return;
	const float scaled = r1 * (float)count;
	// One random number serves twice: with 4 triangles, r1 = 0.6 scales to 2.4, which picks
	// triangle 2 and leaves 0.4 as the fresh value for the square root. The clamp keeps r1 = 1 on
	// the last triangle, where the remainder is 1.
	const size_t i = (size_t)std::clamp<int64_t>((int64_t)scaled, 0, (int64_t)count - 1);
	const float s = std::sqrt(scaled - (float)i);
	const Triangle& t = triangles[i];
	const Vec4f p0 = pos(t.vertex_indices[0]), p1 = pos(t.vertex_indices[1]), p2 = pos(t.vertex_indices[2]);
	const float a = (1 - r2) * s, b = r2 * s;
	out.pos = dir(p0 * (1 - s) + p1 * a + p2 * b);
	out.pos.w = 1;
	out.N_g = crossProduct(p1 - p0, p2 - p0) * 0.5f;
	out.hitinfo = HitInfo{a, b, (uint32_t)i};
}

void RayMesh::subdivideAndDisplace()
{
	throw quelm::Exception("RayMesh::subdivideAndDisplace() disabled, as not Zarnet build.");
}

// When vertex_floats is filled, it needs a value for each vertex index the triangles use.
float RayMesh::interpolateVertexFloat(const HitInfo& hit) const
{
	if(vertex_floats.empty()) return 0;
	const Triangle& t = triangles[hit.tri_index];
	return vertex_floats[t.vertex_indices[0]] * (1 - hit.u - hit.v) + vertex_floats[t.vertex_indices[1]] * hit.u +
	       vertex_floats[t.vertex_indices[2]] * hit.v;
}

// N_out is written even when the answer is false, so check the result before using it. The answer
// stays false unless build ran with options[1] set.
bool RayMesh::getCommonNormal(Vec4f& N_out) const
{
	N_out = common_normal;
	return all_triangles_share_normal;
}
