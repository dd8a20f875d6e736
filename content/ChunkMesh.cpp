/*
 * Turns the objects of one chunk into a single mesh in world space, with an array texture and a
 * material table. gatherChunkObjects picks the objects out of the world and copies what the build
 * needs into ChunkObjectInfo records; buildCombinedChunkMesh then works from those records. It
 * loads the mesh of an object, appends it through ChunkMeshCombiner::addObject and, after the last
 * object, calls finishMesh to join the opaque and transparent index lists. The joined mesh is
 * culled, its materials are renumbered, and it is written to the work directory. Index ranges per
 * object are carried through these steps, so they have to be adjusted whenever indices move.
 */
#include "content/ChunkMesh.h"

#include "content/ChunkMeshCache.h"
#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/FileChecksum.h"
#include "foundation/FileUtils.h"
#include "foundation/StringUtils.h"
#include "foundation/TaskManager.h"
#include "graphics/mesh/HalfFloat.h"
#include "graphics/mesh/MeshCulling.h"
#include "world/PerWorldState.h"
#include "world/ResourceManager.h"
#include "world/WorldMaterial.h"
#include "world/WorldStateStore.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace
{
// Byte offsets inside one combined vertex: three floats of position, a 4-byte packed normal, two
// half-float UVs and a 32-bit material number, which ends at byte 24. addObject steps by
// CHUNK_MESH_VERTEX_SIZE, and the attribute list in the constructor is built from these same
// offsets, so the layout must change in both places together.
constexpr uint32_t pos_offset = 0;
constexpr uint32_t normal_offset = 12;
constexpr uint32_t uv_offset = 16;
constexpr uint32_t mat_index_offset = 20;

// A vertex's joint numbers and weights as read from its skin attributes.
struct Skin
{
	// Positions in the list of joint matrices, not node numbers; addObject checks them against the
	// list's size while reading, and skinned() indexes without a further check.
	uint32_t joints[4];
	float weights[4];
};

// Copies through memcpy because attribute data can start at an address that is not aligned for T,
// where a pointer cast would be undefined behaviour.
template <class T> T readAt(const uint8_t* p)
{
	T v;
	std::memcpy(&v, p, sizeof(T));
	return v;
}

template <class T> void writeAt(uint8_t* p, const T& v)
{
	std::memcpy(p, &v, sizeof(T));
}

// Translation * rotation * scale, so scale acts first. The rotation terms hold for a unit
// quaternion; rot is not normalised here. The vectors given to the matrix are its columns: for a
// quarter turn about z (z = w = 0.7071) the first is (0, 1, 0), so the x axis lands on y.
Matrix4f nodeLocalMatrix(const AnimationNode& node)
{
	const float x = node.rot.x, y = node.rot.y, z = node.rot.z, w = node.rot.w;
	const Matrix4f rot(Vec4f(1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w), 0),
	                   Vec4f(2 * (x * y - z * w), 1 - 2 * (x * x + z * z), 2 * (y * z + x * w), 0),
	                   Vec4f(2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y), 0), Vec4f(0, 0, 0, 1));
	return Matrix4f::translationMatrix(node.trans.x, node.trans.y, node.trans.z) * rot *
	       Matrix4f::scaleMatrix(node.scale.x, node.scale.y, node.scale.z);
}

// The joint matrices of the mesh's default pose; empty when the mesh is not skinned.
std::vector<Matrix4f> defaultPoseJointMatrices(const BatchedMesh& mesh)
{
	const AnimationData& anim_data = mesh.animation_data;
	if(mesh.lookupAttribute(BatchedMesh::VertAttribute_Joints) == nullptr ||
	   mesh.lookupAttribute(BatchedMesh::VertAttribute_Weights) == nullptr || anim_data.joint_nodes.empty())
		return {};

	// One entry per node, so that every node index is a valid position; nodes that sorted_nodes
	// misses keep the identity.
	std::vector<Matrix4f> node_matrices(anim_data.nodes.size(), Matrix4f::identity());
	// sorted_nodes has to list a parent before its children: the child multiplies by the parent's
	// entry as it stands at that moment, which is still the identity if the parent has not been
	// reached.
	for(const int32_t node_i : anim_data.sorted_nodes)
	{
		checkOrThrow(node_i >= 0 && node_i < (int)anim_data.nodes.size(),
		             "node_i >= 0 && node_i < (int)anim_data.nodes.size()");
		const AnimationNode& node_data = anim_data.nodes[node_i];
		checkOrThrow(node_data.parent_index >= -1 && node_data.parent_index < (int)node_matrices.size(),
		             "node_data.parent_index >= -1 && node_data.parent_index < (int)node_matrices.size()");
		const Matrix4f local = nodeLocalMatrix(node_data);
		node_matrices[node_i] = node_data.parent_index == -1 ? local : node_matrices[node_data.parent_index] * local;
	}

	std::vector<Matrix4f> joint_matrices;
	joint_matrices.reserve(anim_data.joint_nodes.size());
	for(const int32_t node_i : anim_data.joint_nodes)
	{
		checkOrThrow(node_i >= 0 && node_i < (int)node_matrices.size() && node_i >= 0 &&
		                 node_i < (int)anim_data.nodes.size(),
		             "node_i >= 0 && node_i < (int)node_matrices.size() && node_i >= 0 && node_i < "
		             "(int)anim_data.nodes.size()");
		// The inverse bind matrix takes a vertex from the bind pose into the joint's own space,
		// and the node matrix takes it from there to the default pose. The order of joint_nodes is
		// kept, because the joint numbers in the vertices refer to it.
		joint_matrices.push_back(node_matrices[node_i] * anim_data.nodes[node_i].inverse_bind_matrix);
	}
	return joint_matrices;
}

// The weighted sum of the joint matrices applied to v.
Vec4f skinned(const std::vector<Matrix4f>& joint_matrices, const Skin& skin, const Vec4f& v)
{
	// The sum is not divided by the total weight, so weights are expected to add up to 1, which
	// leaves a position's w at 1. Normals come in with w = 0, so the translation in the joint
	// matrices does not move them.
	Vec4f sum(0, 0, 0, 0);
	for(int k = 0; k < 4; ++k)
		sum += (joint_matrices[skin.joints[k]] * v) * skin.weights[k];
	return sum;
}
} // namespace

// Fills the gaps where an object has fewer materials than its mesh refers to, or has a null
// material in its list.
ChunkObjectMaterial defaultChunkObjectMaterial()
{
	ChunkObjectMaterial m;
	m.tex_matrix[0] = 1;
	m.tex_matrix[1] = 0;
	m.tex_matrix[2] = 0;
	m.tex_matrix[3] = 1;
	m.emission_lum_flux_or_lum = 0;
	m.roughness = 0.5f;
	m.metallic_fraction = 0;
	m.colour_rgb[0] = m.colour_rgb[1] = m.colour_rgb[2] = 0.7f;
	m.opacity = 0;
	return m;
}

// Stores x, y and z as signed 10-bit fields from the low bits up, leaving the top two bits zero.
// Scaling by 511 and cutting off the fraction gives -1 → -511 → 0x201 and 0.5 → 255.
uint32_t packChunkNormal(const Vec4f& n)
{
	const auto field = [](float c) -> uint32_t
	{
		const float scaled = c * 511.0f;
		// Beyond the int range (or NaN) the conversion would be undefined; unit normals never get there.
		if(!(std::fabs(scaled) < 2147483520.0f)) return 0;
		return (uint32_t)(int32_t)scaled & 0x3FF;
	};
	return field(n.x) | (field(n.y) << 10) | (field(n.z) << 20);
}

Vec4f unpackChunkNormal(uint32_t packed)
{
	const auto field = [](uint32_t bits) -> float
	{
		// Bit 9 is the sign of the 10-bit field, so it is copied into the upper bits before the
		// conversion: 0x201 becomes 0xFFFFFE01, which is -511 and gives back -1.
		const int32_t v = (bits & 0x200) ? (int32_t)(bits | 0xFFFFFC00u) : (int32_t)bits;
		return (float)v * (1.0f / 511.0f);
	};
	return Vec4f(field(packed & 0x3FF), field((packed >> 10) & 0x3FF), field((packed >> 20) & 0x3FF), 0);
}

// The reduced mantissas are lossy: 14 bits for positions against a float's 23, and 8 for UVs
// against a half's 10. The mesh read back from the file can therefore differ slightly from the one
// in memory.
BatchedMesh::WriteOptions chunkMeshWriteOptions()
{
	BatchedMesh::WriteOptions options;
	options.use_compression = true;
	options.use_meshopt = true;
	options.compression_level = 19;
	options.pos_mantissa_bits = 14;
	options.uv_mantissa_bits = 8;
	return options;
}

// Makes one range slot per object up front, so that slot i keeps belonging to object i even when
// other objects are skipped. The box starts empty so that the first vertex defines it.
ChunkMeshCombiner::ChunkMeshCombiner(size_t num_objects) : combined(new BatchedMesh()), aabb(AABBox::emptyAABBox())
{
	object_ranges.resize(num_objects);
	combined->vert_attributes = {
	    BatchedMesh::VertAttribute(BatchedMesh::VertAttribute_Position, BatchedMesh::ComponentType_Float, pos_offset),
	    BatchedMesh::VertAttribute(BatchedMesh::VertAttribute_Normal, BatchedMesh::ComponentType_PackedNormal,
	                               normal_offset),
	    BatchedMesh::VertAttribute(BatchedMesh::VertAttribute_UV_0, BatchedMesh::ComponentType_Half, uv_offset),
	    BatchedMesh::VertAttribute(BatchedMesh::VertAttribute_MatIndex, BatchedMesh::ComponentType_UInt32,
	                               mat_index_offset)};
	combined->index_type = BatchedMesh::ComponentType_UInt32;
}

// Appends one object, or leaves the vertices, index lists, box and slot as they were and rethrows.
// Opaque and transparent triangles go to separate lists, and ranges.batch1_* count from the start
// of the transparent list until finishMesh shifts them.
void ChunkMeshCombiner::addObject(size_t slot, const ChunkObjectInfo& info, const BatchedMesh& mesh,
                                  const Matrix4f& pre_transform)
{
	checkOrThrow(slot < object_ranges.size(), "slot < object_ranges.size()");
	const size_t old_vertex_bytes = combined->vertex_data.size();
	const size_t old_opaque = opaque_indices.size();
	const size_t old_transparent = transparent_indices.size();
	const AABBox old_aabb = aabb;
	try
	{
		// Materials.
		const uint64_t num_referenced = mesh.countReferencedMaterials();
		// Checked before the padding loop below, which would otherwise add as many entries as the
		// mesh's material numbers call for.
		checkOrThrow(num_referenced <= (uint64_t)BATCHED_MESH_MAX_MATERIAL_INDEX + 1, "Too many materials referenced.");
		std::vector<ChunkObjectMaterial> materials = info.materials;
		while(materials.size() < num_referenced)
			materials.push_back(defaultChunkObjectMaterial());
		// Object materials are appended without looking for duplicates, and a mesh's material
		// number m becomes base + m. With base 5, three referenced materials and one supplied,
		// entry 5 is the object's own and entries 6 and 7 are defaults.
		const size_t base = raw_materials.size();
		raw_materials.insert(raw_materials.end(), materials.begin(), materials.end());

		const uint64_t vert_stride_B = mesh.vertexSize();
		checkOrThrow(vert_stride_B > 0, "vert_stride_B > 0");
		const uint64_t num_verts = mesh.numVerts();
		const uint64_t num_indices = mesh.numIndices();

		// Skinning.
		const std::vector<Matrix4f> joint_matrices = defaultPoseJointMatrices(mesh);
		const bool is_skinned = !joint_matrices.empty();
		std::vector<Skin> skins;
		if(is_skinned)
		{
			const BatchedMesh::VertAttribute& joints_attr = mesh.getAttribute(BatchedMesh::VertAttribute_Joints);
			const BatchedMesh::VertAttribute& weights_attr = mesh.getAttribute(BatchedMesh::VertAttribute_Weights);
			const BatchedMesh::ComponentType joints_component_type = joints_attr.component_type;
			const BatchedMesh::ComponentType weights_component_type = weights_attr.component_type;
			const uint64_t joint_offset_B = joints_attr.offset_B;
			const uint64_t weights_offset_B = weights_attr.offset_B;
			checkOrThrow(joints_component_type == BatchedMesh::ComponentType_UInt8 ||
			                 joints_component_type == BatchedMesh::ComponentType_UInt16,
			             "joints_component_type == BatchedMesh::ComponentType_UInt8 || joints_component_type == "
			             "BatchedMesh::ComponentType_UInt16");
			// Checking the end of the last vertex's attribute covers the earlier vertices too.
			// With 10 vertices of 32 bytes and 4 joint bytes at offset 24, the end is 9 * 32 + 24
			// + 4 = 316, which fits in 320 bytes.
			checkOrThrow(
			    (num_verts - 1) * vert_stride_B + joint_offset_B + BatchedMesh::vertAttributeSize(joints_attr) <=
			        mesh.vertex_data.size(),
			    "(num_verts - 1) * vert_stride_B + joint_offset_B + BatchedMesh::vertAttributeSize(joints_attr) "
			    "<= mesh->vertex_data.size()");
			checkOrThrow(weights_component_type == BatchedMesh::ComponentType_UInt8 ||
			                 weights_component_type == BatchedMesh::ComponentType_UInt16 ||
			                 weights_component_type == BatchedMesh::ComponentType_Float,
			             "weights_component_type == BatchedMesh::ComponentType_UInt8 || weights_component_type == "
			             "BatchedMesh::ComponentType_UInt16 || weights_component_type == "
			             "BatchedMesh::ComponentType_Float");
			checkOrThrow((num_verts - 1) * vert_stride_B + weights_offset_B +
			                     BatchedMesh::vertAttributeSize(weights_attr) <=
			                 mesh.vertex_data.size(),
			             "(num_verts - 1) * vert_stride_B + weights_offset_B + "
			             "BatchedMesh::vertAttributeSize(weights_attr) <= mesh->vertex_data.size()");

			skins.resize(num_verts);
			for(uint64_t i = 0; i < num_verts; ++i)
			{
				const uint8_t* j = mesh.vertex_data.data() + i * vert_stride_B + joint_offset_B;
				const uint8_t* w = mesh.vertex_data.data() + i * vert_stride_B + weights_offset_B;
				for(int k = 0; k < 4; ++k)
				{
					const uint32_t joint =
					    joints_component_type == BatchedMesh::ComponentType_UInt8 ? j[k] : readAt<uint16_t>(j + 2 * k);
					// A joint beyond the list would read past it.
					checkOrThrow(joint < joint_matrices.size(), "joint < joint_matrices.size()");
					skins[i].joints[k] = joint;
					// Integer weights are fractions of the type's largest value: a byte of 51
					// gives 0.2 and 255 gives 1. Float weights are taken unchanged.
					if(weights_component_type == BatchedMesh::ComponentType_UInt8)
						skins[i].weights[k] = (float)w[k] / 255.0f;
					else if(weights_component_type == BatchedMesh::ComponentType_UInt16)
						skins[i].weights[k] = (float)readAt<uint16_t>(w + 2 * k) / 65535.0f;
					else
						skins[i].weights[k] = readAt<float>(w + 4 * k);
				}
			}
		}

		// Transforms.
		const Matrix4f M = info.ob_to_world * pre_transform;
		// Normals need the inverse transpose to stay perpendicular under uneven scaling. With x
		// scaled by 2, the surface direction (1, -1, 0) becomes (2, -1, 0); the normal (1, 1, 0)
		// has to become (0.5, 1, 0), while M would give (2, 1, 0). A matrix without an inverse,
		// such as one with a zero scale, falls back to M.
		Matrix4f N;
		if(!M.getUpperLeftInverseTransposed(N))
		{
			conPrint("Warning: ob_to_world not invertible.");
			N = M;
		}

		// Number of the object's first vertex in the combined mesh. It is added to the mesh's own
		// indices, so the check below keeps the results within 32 bits.
		const uint64_t vbase = combined->vertex_data.size() / CHUNK_MESH_VERTEX_SIZE;
		checkOrThrow(vbase + num_verts <= std::numeric_limits<uint32_t>::max(), "too many combined vertices");
		combined->vertex_data.resize(old_vertex_bytes + num_verts * CHUNK_MESH_VERTEX_SIZE);
		// Stays valid to the end of the function because the vertex data is not resized again,
		// apart from the rollback in the catch block.
		uint8_t* const out = combined->vertex_data.data() + old_vertex_bytes;
		// Vertices no triangle uses get no normal below; keep their bytes defined.
		if(num_verts > 0) std::memset(out, 0, num_verts * CHUNK_MESH_VERTEX_SIZE);

		const BatchedMesh::VertAttribute& pos = mesh.getAttribute(BatchedMesh::VertAttribute_Position);
		if(pos.component_type != BatchedMesh::ComponentType_Float)
			throw quelm::Exception("unhandled pos component type");

		ChunkObjectRanges& ranges = object_ranges[slot];
		ranges.uid = info.uid;
		ranges.batch0_start = (uint32_t)opaque_indices.size();
		ranges.batch1_start = (uint32_t)transparent_indices.size();

		// Triangles.
		if(mesh.index_type != BatchedMesh::ComponentType_UInt8 &&
		   mesh.index_type != BatchedMesh::ComponentType_UInt16 && mesh.index_type != BatchedMesh::ComponentType_UInt32)
			throw quelm::Exception("unhandled index_type");
		// The material is stored per vertex, so a vertex used by two batches takes the material of
		// the later one. Vertices without a triangle keep 0.
		std::vector<uint32_t> material_of_vertex(num_verts, 0);
		// The object's triangles from both lists in mesh order, kept for computing normals when
		// the mesh has none.
		std::vector<uint32_t> own_indices;
		for(const BatchedMesh::MaterialBatch& batch : mesh.batches)
		{
			// Added in 64 bits, because a 32-bit sum could wrap round and pass the test.
			checkOrThrow((uint64_t)batch.indices_start + batch.num_indices <= num_indices,
			             "batch.indices_start + batch.num_indices <= num_indices");
			// Indexing raw_materials with g relies on countReferencedMaterials covering the
			// highest material_index among the batches, which the padding above then provides for.
			const uint32_t g = (uint32_t)(base + batch.material_index);
			const float opacity = raw_materials[g].opacity;
			// An opacity of exactly 1 or NaN counts as opaque; 0.999 already puts the batch in the
			// transparent list.
			const bool opaque = opacity == 1 || std::isnan(opacity);
			std::vector<uint32_t>& target = opaque ? opaque_indices : transparent_indices;
			for(uint64_t k = batch.indices_start; k < (uint64_t)batch.indices_start + batch.num_indices; ++k)
			{
				const uint32_t v = mesh.readIndex(k);
				checkOrThrow(v < num_verts, "v < num_verts");
				material_of_vertex[v] = g;
				target.push_back((uint32_t)vbase + v);
				own_indices.push_back((uint32_t)vbase + v);
			}
		}
		ranges.batch0_end = (uint32_t)opaque_indices.size();
		ranges.batch1_end = (uint32_t)transparent_indices.size();

		for(uint64_t i = 0; i < num_verts; ++i)
			writeAt<uint32_t>(out + i * CHUNK_MESH_VERTEX_SIZE + mat_index_offset, material_of_vertex[i]);

		// Positions.
		for(uint64_t i = 0; i < num_verts; ++i)
		{
			checkOrThrow(vert_stride_B * i + pos.offset_B + sizeof(Vec3f) <= mesh.vertex_data.size(),
			             "vert_stride_B * i + pos.offset_B + sizeof(Vec3f) <= mesh->vertex_data.size()");
			const Vec3f p3 = readAt<Vec3f>(mesh.vertex_data.data() + vert_stride_B * i + pos.offset_B);
			Vec4f p(p3.x, p3.y, p3.z, 1);
			if(is_skinned) p = skinned(joint_matrices, skins[i], p);
			const Vec4f p_ws = M * p;
			writeAt(out + i * CHUNK_MESH_VERTEX_SIZE + pos_offset, Vec3f(p_ws.x, p_ws.y, p_ws.z));
			// Takes in vertices that no triangle uses as well as the others.
			aabb.enlargeToHoldPoint(p_ws);
		}

		// Normals.
		if(const BatchedMesh::VertAttribute* normal_attr = mesh.lookupAttribute(BatchedMesh::VertAttribute_Normal))
		{
			if(normal_attr->component_type != BatchedMesh::ComponentType_PackedNormal)
				throw quelm::Exception("unhandled normal component type");
			for(uint64_t i = 0; i < num_verts; ++i)
			{
				checkOrThrow(vert_stride_B * i + normal_attr->offset_B + sizeof(uint32_t) <= mesh.vertex_data.size(),
				             "vert_stride_B * i + normal_attr->offset_B + sizeof(uint32) <= mesh->vertex_data.size()");
				Vec4f n = unpackChunkNormal(
				    readAt<uint32_t>(mesh.vertex_data.data() + vert_stride_B * i + normal_attr->offset_B));
				if(is_skinned) n = skinned(joint_matrices, skins[i], n);
				Vec4f n_ws = N * n;
				// w is cleared so that it cannot add to the length used for normalising on the
				// next line.
				n_ws.w = 0;
				n_ws = n_ws / n_ws.length();
				writeAt<uint32_t>(out + i * CHUNK_MESH_VERTEX_SIZE + normal_offset, packChunkNormal(n_ws));
			}
		}
		else
		{
			// Flat normals from positions that are already in world space, so neither N nor
			// skinning is applied again. A vertex shared by several triangles ends up with the
			// normal of the last one.
			const uint64_t new_combined_indices_size = own_indices.size();
			checkOrThrow(new_combined_indices_size % 3 == 0, "new_combined_indices_size % 3 == 0");
			const uint64_t combined_mesh_vert_size = CHUNK_MESH_VERTEX_SIZE;
			const uint64_t combined_mesh_normal_offset_B = normal_offset;
			uint8_t* const data = combined->vertex_data.data();
			const uint64_t size = combined->vertex_data.size();
			for(uint64_t t = 0; t < new_combined_indices_size; t += 3)
			{
				// These numbers count from the start of the combined mesh, not of this object,
				// which is why they are used with data rather than out.
				const uint64_t v0 = own_indices[t], v1 = own_indices[t + 1], v2 = own_indices[t + 2];
				checkOrThrow(combined_mesh_vert_size * v0 + sizeof(Vec3f) <= size,
				             "combined_mesh_vert_size * v0 + sizeof(Vec3f) <= combined_mesh->vertex_data.size()");
				checkOrThrow(combined_mesh_vert_size * v1 + sizeof(Vec3f) <= size,
				             "combined_mesh_vert_size * v1 + sizeof(Vec3f) <= combined_mesh->vertex_data.size()");
				checkOrThrow(combined_mesh_vert_size * v2 + sizeof(Vec3f) <= size,
				             "combined_mesh_vert_size * v2 + sizeof(Vec3f) <= combined_mesh->vertex_data.size()");
				const Vec3f a = readAt<Vec3f>(data + combined_mesh_vert_size * v0);
				const Vec3f b = readAt<Vec3f>(data + combined_mesh_vert_size * v1);
				const Vec3f c = readAt<Vec3f>(data + combined_mesh_vert_size * v2);
				const Vec4f pa(a.x, a.y, a.z, 0), pb(b.x, b.y, b.z, 0), pc(c.x, c.y, c.z, 0);
				// The direction follows the winding: (0,0,0), (1,0,0), (0,1,0) gives (0, 0, 1),
				// packed as 511 << 20 = 0x1FF00000. A triangle without area has length 0 and
				// divides to NaN, which packChunkNormal stores as 0.
				Vec4f n = (pb - pa).cross3(pc - pa);
				n = n / n.length();
				const uint32_t packed = packChunkNormal(n);
				checkOrThrow(combined_mesh_vert_size * v0 + combined_mesh_normal_offset_B + sizeof(uint32_t) <= size,
				             "combined_mesh_vert_size * v0 + combined_mesh_normal_offset_B + sizeof(uint32) <= "
				             "combined_mesh->vertex_data.size()");
				checkOrThrow(combined_mesh_vert_size * v1 + combined_mesh_normal_offset_B + sizeof(uint32_t) <= size,
				             "combined_mesh_vert_size * v1 + combined_mesh_normal_offset_B + sizeof(uint32) <= "
				             "combined_mesh->vertex_data.size()");
				checkOrThrow(combined_mesh_vert_size * v2 + combined_mesh_normal_offset_B + sizeof(uint32_t) <= size,
				             "combined_mesh_vert_size * v2 + combined_mesh_normal_offset_B + sizeof(uint32) <= "
				             "combined_mesh->vertex_data.size()");
				writeAt(data + combined_mesh_vert_size * v0 + combined_mesh_normal_offset_B, packed);
				writeAt(data + combined_mesh_vert_size * v1 + combined_mesh_normal_offset_B, packed);
				writeAt(data + combined_mesh_vert_size * v2 + combined_mesh_normal_offset_B, packed);
			}
		}

		// UVs.
		const BatchedMesh::VertAttribute* uv0_attr = mesh.lookupAttribute(BatchedMesh::VertAttribute_UV_0);
		if(uv0_attr != nullptr && uv0_attr->component_type != BatchedMesh::ComponentType_Half &&
		   uv0_attr->component_type != BatchedMesh::ComponentType_Float)
			throw quelm::Exception("unhandled uv0 component type");
		for(uint64_t i = 0; i < num_verts; ++i)
		{
			// A mesh without UVs gets (0, 0). Half values are copied bit for bit, and floats are
			// converted to halves, losing precision.
			uint16_t uv[2] = {0, 0};
			if(uv0_attr != nullptr && uv0_attr->component_type == BatchedMesh::ComponentType_Half)
			{
				checkOrThrow(vert_stride_B * i + uv0_attr->offset_B + sizeof(uint16_t) * 2 <= mesh.vertex_data.size(),
				             "vert_stride_B * i + uv0_attr->offset_B + sizeof(half) * 2 <= mesh->vertex_data.size()");
				std::memcpy(uv, mesh.vertex_data.data() + vert_stride_B * i + uv0_attr->offset_B, 4);
			}
			else if(uv0_attr != nullptr)
			{
				checkOrThrow(vert_stride_B * i + uv0_attr->offset_B + sizeof(Vec2f) <= mesh.vertex_data.size(),
				             "vert_stride_B * i + uv0_attr->offset_B + sizeof(Vec2f) <= mesh->vertex_data.size()");
				const uint8_t* p = mesh.vertex_data.data() + vert_stride_B * i + uv0_attr->offset_B;
				uv[0] = floatToHalf(readAt<float>(p));
				uv[1] = floatToHalf(readAt<float>(p + 4));
			}
			std::memcpy(out + i * CHUNK_MESH_VERTEX_SIZE + uv_offset, uv, 4);
		}

		// Counted last, after the steps that can throw, so a rolled-back object is not included.
		num_obs_combined += 1;
		num_batches_combined += mesh.batches.size();
	}
	catch(...)
	{
		// raw_materials is not cut back. The entries left behind belong to no remaining vertex,
		// and later objects take their base from the current size, so their numbering still holds;
		// the renumbering in buildCombinedChunkMesh leaves unused entries out.
		combined->vertex_data.resize(old_vertex_bytes);
		opaque_indices.resize(old_opaque);
		transparent_indices.resize(old_transparent);
		aabb = old_aabb;
		object_ranges[slot] = ChunkObjectRanges();
		throw;
	}
}

// To be called once, after the last addObject. Returns null when no triangles were added. The
// returned mesh is the combiner's own object rather than a copy, so adding to the combiner
// afterwards would change it.
RefCountedPtr<BatchedMesh> ChunkMeshCombiner::finishMesh()
{
	const uint32_t opaque_len = (uint32_t)opaque_indices.size();
	for(ChunkObjectRanges& r : object_ranges)
	{
		// Transparent indices follow the opaque ones in the joined list. With 12 opaque indices, a
		// transparent range of 0 to 6 becomes 12 to 18. Slots of skipped objects are shifted too
		// and stay empty.
		r.batch1_start += opaque_len;
		r.batch1_end += opaque_len;
	}
	if(opaque_indices.empty() && transparent_indices.empty()) return nullptr;

	std::vector<uint32_t> indices = std::move(opaque_indices);
	indices.insert(indices.end(), transparent_indices.begin(), transparent_indices.end());
	combined->assignIndexData(indices, combined->numVerts());
	combined->batches.clear();
	// The batch's material number just separates opaque (0) from transparent (1); the real
	// material is found through the number stored in the vertices. A list without indices gets no
	// batch.
	if(opaque_len > 0) combined->batches.push_back(BatchedMesh::MaterialBatch{0, opaque_len, 0});
	if(indices.size() > opaque_len)
		combined->batches.push_back(BatchedMesh::MaterialBatch{opaque_len, (uint32_t)(indices.size() - opaque_len), 1});
	// The vertices are already in world space, so this box is too. It is taken before culling and
	// can be larger than what remains visible.
	combined->aabb_os = aabb;
	opaque_indices.clear();
	transparent_indices.clear();
	return combined;
}

// Chunks are squares of 128 units with a fixed height range of -100 to 500. Chunk x = -1 spans
// -128 to 0 and chunk 0 spans 0 to 128.
AABBox chunkBox(int32_t x, int32_t y)
{
	return AABBox(Vec4f((float)x * 128.0f, (float)y * 128.0f, -100.0f, 1.0f),
	              Vec4f((float)(x + 1) * 128.0f, (float)(y + 1) * 128.0f, 500.0f, 1.0f));
}

AABBox transformAABBToWorldSpace(const Matrix4f& ob_to_world, const AABBox& aabb_os)
{
	// Starts from the translation and adds, for each matrix term, the smaller product to the
	// minimum and the larger to the maximum, which avoids transforming eight corners. For a
	// quarter turn about z, a box of x 0..2 and y 0..1 becomes x -1..0 and y 0..2.
	Vec4f min_ws = ob_to_world.cols[3], max_ws = ob_to_world.cols[3];
	for(int axis = 0; axis < 3; ++axis)
		for(int col = 0; col < 3; ++col)
		{
			const float a = ob_to_world.cols[col][axis] * aabb_os.min_[col];
			const float b = ob_to_world.cols[col][axis] * aabb_os.max_[col];
			min_ws[axis] += std::min(a, b);
			max_ws[axis] += std::max(a, b);
		}
	min_ws.w = max_ws.w = 1;
	return AABBox(min_ws, max_ws);
}

namespace
{
bool allFinite(const Vec3f& v)
{
	return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Copies the values and the local texture path, so the result does not refer back to the
// WorldMaterial. The path stays empty without a texture URL, and whether the file exists is not
// checked here.
ChunkObjectMaterial chunkMaterialOf(const WorldMaterial& mat, ResourceManager& resources)
{
	ChunkObjectMaterial m;
	if(!mat.colour_texture_url.empty()) m.colour_tex_path = resources.localPathForURL(mat.colour_texture_url);
	for(int i = 0; i < 4; ++i)
		m.tex_matrix[i] = mat.tex_matrix.e[i];
	m.emission_lum_flux_or_lum = mat.emission_lum_flux_or_lum;
	m.roughness = mat.roughness.val;
	m.metallic_fraction = mat.metallic_fraction.val;
	m.colour_rgb[0] = mat.colour_rgb.r;
	m.colour_rgb[1] = mat.colour_rgb.g;
	m.colour_rgb[2] = mat.colour_rgb.b;
	m.opacity = mat.opacity.val;
	return m;
}
} // namespace

// Reads world.objects and can write to an object's angle, so the caller must hold the world-state
// lock. An object belongs to the chunk by its centre alone; its geometry may reach beyond the box.
std::vector<ChunkObjectInfo> gatherChunkObjects(WorldStateStore& store, PerWorldState& world, const AABBox& chunk_box)
{
	ResourceManager& resources = *store.resource_manager;
	std::vector<ChunkObjectInfo> obs;
	for(const auto& [uid, ob] : world.objects)
	{
		const Vec4f& c = ob->centre_ws;
		// Both bounds count as inside. Written as a negated test so that a centre with a NaN
		// coordinate is skipped as well.
		if(!(c.x >= chunk_box.min_.x && c.y >= chunk_box.min_.y && c.z >= chunk_box.min_.z && c.w >= chunk_box.min_.w &&
		     c.x <= chunk_box.max_.x && c.y <= chunk_box.max_.y && c.z <= chunk_box.max_.z && c.w <= chunk_box.max_.w))
			continue;
		if((ob->flags & WorldObject::EXCLUDE_FROM_LOD_CHUNK_MESH) != 0) continue;

		std::string model_path;
		if(ob->object_type == 0)
		{
			// A model object without its file on disk is left out, since there is nothing to load.
			// Voxel groups carry their data in the object and need no file.
			if(ob->model_url.empty()) continue;
			model_path = resources.localPathForURL(ob->model_url);
			if(!FileUtils::fileExists(model_path)) continue;
		}
		else if(ob->object_type == WorldObject::ObjectType_VoxelGroup)
		{
			if(ob->compressed_voxels.empty()) continue;
		}
		else
			continue;

		// A bad angle can be replaced by no rotation, but a bad axis has no such substitute and
		// would put non-finite values in the matrix, so that object is skipped.
		if(!std::isfinite(ob->angle)) ob->angle = 0; // not saved: the next change of the object stores it
		if(!allFinite(ob->axis)) continue;

		ChunkObjectInfo info;
		info.ob_to_world = computeObjectToWorldMatrix(*ob);
		info.aabb_ws = transformAABBToWorldSpace(info.ob_to_world, ob->aabb_os);
		info.model_path = model_path;
		// Voxel groups reach this point with an empty path; one that also has a model URL gets its
		// path here, without the check that the file exists.
		if(info.model_path.empty() && !ob->model_url.empty())
			info.model_path = resources.localPathForURL(ob->model_url);
		info.voxel_data = ob->compressed_voxels;
		info.object_type = (int32_t)ob->object_type;
		info.max_scale = std::max(ob->scale.x, std::max(ob->scale.y, ob->scale.z));
		info.uid = uid;
		// Null materials get a default entry instead of being dropped, because the mesh refers to
		// materials by their position in this list.
		for(const RefCountedPtr<WorldMaterial>& mat : ob->materials)
			info.materials.push_back(mat.nonNull() ? chunkMaterialOf(*mat, resources) : defaultChunkObjectMaterial());
		obs.push_back(std::move(info));
	}
	return obs;
}

// Works from the gathered records without touching the world. A failing object is logged and left
// out, while an exception from the later steps ends the build and reaches the caller. When no
// triangles remain, the result returned holds the ranges but no mesh, texture or table.
ChunkBuildResult buildCombinedChunkMesh(const std::vector<ChunkObjectInfo>& obs, int32_t x, int32_t y,
                                        const ChunkBuildContext& ctx)
{
	checkOrThrow(ctx.task_manager != nullptr, "ctx.task_manager != nullptr");
	ChunkBuildResult result;
	ChunkMeshCombiner combiner(obs.size());
	{
		// Dropped with the object loop: nothing is cached from one chunk to the next.
		ChunkMeshCache cache;
		uint64_t cache_bytes = 0;
		for(size_t i = 0; i < obs.size(); ++i)
		{
			try
			{
				const ChunkObjectMesh ob_mesh =
				    loadChunkObjectMesh(obs[i], cache, cache_bytes, ctx.mesh_cache_limit_bytes);
				// The slot of an object without triangles keeps its initial range, so
				// result.object_ranges still has one entry per object.
				if(ob_mesh.mesh.isNull() || ob_mesh.mesh->numIndices() == 0) continue;
				combiner.addObject(i, obs[i], *ob_mesh.mesh, ob_mesh.pre_transform);
			}
			catch(quelm::Exception& e)
			{
				conPrint("ChunkGenThread error while processing ob: " + std::string(e.what()));
			}
			catch(std::exception& e)
			{
				conPrint("ChunkGenThread error while processing ob: " + std::string(e.what()));
			}
		}
	}

	RefCountedPtr<BatchedMesh> combined_mesh = combiner.finishMesh();
	// Copied after finishMesh, which shifts the transparent ranges to their place in the joined
	// index list.
	result.object_ranges = combiner.object_ranges;
	if(combined_mesh.isNull()) return result;

	std::vector<uint32_t> index_map;
	// Culling removes triangles, so index positions change; index_map gives the new position for
	// an old one. A range can end one past the last index, so the map needs an entry for that too:
	// 37 entries for 36 indices.
	combined_mesh = MeshSimplification::cullHiddenTriangles(combined_mesh, index_map, *ctx.task_manager);
	for(ChunkObjectRanges& ob_ranges : result.object_ranges)
	{
		checkOrThrow(ob_ranges.batch0_start < index_map.size(), "ob_ranges.batch0_start < index_map.size()");
		checkOrThrow(ob_ranges.batch0_end < index_map.size(), "ob_ranges.batch0_end < index_map.size()");
		checkOrThrow(ob_ranges.batch1_start < index_map.size(), "ob_ranges.batch1_start < index_map.size()");
		checkOrThrow(ob_ranges.batch1_end < index_map.size(), "ob_ranges.batch1_end < index_map.size()");
		ob_ranges.batch0_start = index_map[ob_ranges.batch0_start];
		ob_ranges.batch0_end = index_map[ob_ranges.batch0_end];
		ob_ranges.batch1_start = index_map[ob_ranges.batch1_start];
		ob_ranges.batch1_end = index_map[ob_ranges.batch1_end];
	}
	if(combined_mesh->numVerts() == 0) return result;

	conPrint("Raw combined mesh num materials: " + uint64ToString(combiner.raw_materials.size()));
	checkOrThrow(combined_mesh->getAttribute(BatchedMesh::VertAttribute_MatIndex).component_type ==
	                 BatchedMesh::ComponentType_UInt32,
	             "combined_mesh->getAttribute(BatchedMesh::VertAttribute_MatIndex).component_type == "
	             "BatchedMesh::ComponentType_UInt32");

	// Dense renumbering of the materials the culled mesh still uses, in order of first use.
	const uint64_t stride = combined_mesh->vertexSize();
	const uint64_t mat_offset = combined_mesh->getAttribute(BatchedMesh::VertAttribute_MatIndex).offset_B;
	// The largest uint32 marks a material not met yet. Vertices with raw numbers 7, 7, 2, 7 are
	// rewritten to 0, 0, 1, 0, and used then holds raw materials 7 and 2 in that order.
	std::vector<uint32_t> remap(combiner.raw_materials.size(), std::numeric_limits<uint32_t>::max());
	// Points into combiner.raw_materials, which must not grow or be destroyed while these pointers
	// are in use.
	std::vector<const ChunkObjectMaterial*> used;
	for(uint64_t i = 0; i < combined_mesh->numVerts(); ++i)
	{
		uint8_t* p = combined_mesh->vertex_data.data() + i * stride + mat_offset;
		const uint32_t r = readAt<uint32_t>(p);
		checkOrThrow(r < remap.size(), "r < remap.size()");
		if(remap[r] == std::numeric_limits<uint32_t>::max())
		{
			remap[r] = (uint32_t)used.size();
			used.push_back(&combiner.raw_materials[r]);
		}
		writeAt<uint32_t>(p, remap[r]);
	}
	conPrint("Used combined mesh num materials: " + uint64ToString(used.size()));

	// Each path is listed once, in order of first use, so materials that share a texture share its
	// layer.
	std::vector<std::string> texture_paths;
	for(const ChunkObjectMaterial* m : used)
		if(!m->colour_tex_path.empty() &&
		   std::find(texture_paths.begin(), texture_paths.end(), m->colour_tex_path) == texture_paths.end())
			texture_paths.push_back(m->colour_tex_path);
	std::map<std::string, int32_t> path_to_layer;
	// Has to run before the table is made: it fills path_to_layer, from which makeChunkMatInfo
	// looks up a material's layer.
	buildChunkArrayTexture(texture_paths, x, y, ctx, path_to_layer, result.texture_path, result.texture_checksum);
	std::vector<ChunkMatInfo> mat_info;
	mat_info.reserve(used.size());
	// Keeps the order of used, so that entry i of the table is the material that vertices numbered
	// i refer to.
	for(const ChunkObjectMaterial* m : used)
		mat_info.push_back(makeChunkMatInfo(*m, path_to_layer));

	checkOrThrow(combined_mesh->numIndices() > 0, "combined_mesh->numIndices() > 0");
	checkOrThrow(combined_mesh->numVerts() > 0, "combined_mesh->numVerts() > 0");
	conPrint("Writing combined mesh to disk...");
	// The name holds just the coordinates, for example chunk_128_-1_2.bmesh. Another build with
	// the same x and y in the same work_dir writes to the same path, even for a different world.
	const std::string path = ctx.work_dir + "/chunk_128_" + int32ToString(x) + "_" + int32ToString(y) + ".bmesh";
	combined_mesh->writeToFile(path, chunkMeshWriteOptions());

	conPrint("num_obs_combined: " + uint64ToString(combiner.num_obs_combined));
	conPrint("num_batches_combined: " + uint64ToString(combiner.num_batches_combined));
	conPrint("Wrote chunk mesh to '" + path + "'.");
	// Computed from the written file, so it covers the compressed and rounded bytes and must come
	// after writeToFile.
	result.mesh_checksum = computeFileChecksum(path);
	result.mat_info = std::move(mat_info);
	result.mesh_path = path;
	return result;
}
