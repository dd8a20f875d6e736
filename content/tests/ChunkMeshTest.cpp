/*
 * Checks how the objects of one chunk are merged into a single batched mesh, from the packing of
 * one normal up to the mesh and texture files on disk. The first tests drive ChunkMeshCombiner
 * directly: addObject once per slot, then finishMesh, with the result read back from its vertex
 * bytes and index ranges. The later ones put objects into a FixtureWorld, gather them under the
 * store's lock and hand the list to buildCombinedChunkMesh. Expected values are recomputed from
 * the source box or written out by hand, so a change to the vertex layout, slot order or material
 * numbering shows up here as a mismatch.
 */
#include "content/ChunkMesh.h"
#include "content/ChunkBuild.h"
#include "content/tests/ChunkTestSupport.h"
#include "content/tests/ContentTestSupport.h"
#include "foundation/Exception.h"
#include "foundation/FileChecksum.h"
#include "foundation/TaskManager.h"
#include "foundation/tests/TempDir.h"
#include "graphics/image/BasisDecoder.h"
#include "graphics/image/BasisTool.h"
#include "graphics/image/PNGDecoder.h"
#include "graphics/mesh/HalfFloat.h"
#include "server/tests/support/ConsoleCapture.h"
#include "world/PerWorldState.h"
#include "world/ResourceManager.h"
#include "world/WorldMaterial.h"
#include "world/WorldObject.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace chunk_test;

namespace
{
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

// Sets just the fields these tests vary. The mesh and its pre-transform go to addObject as
// separate arguments, so no model path is needed here.
ChunkObjectInfo objectWith(UID uid, std::vector<ChunkObjectMaterial> materials,
                           const Matrix4f& ob_to_world = Matrix4f::identity())
{
	ChunkObjectInfo info;
	info.ob_to_world = ob_to_world;
	info.uid = uid;
	info.materials = std::move(materials);
	return info;
}

// Gives the text of a quelm::Exception, or an empty string when f returns normally, so a case can
// expect success by expecting "". Exceptions of other types are not caught here.
std::string errorOf(const std::function<void()>& f)
{
	try
	{
		f();
	}
	catch(quelm::Exception& e)
	{
		return e.what();
	}
	return "";
}

// Copies bytes rather than casting the pointer, as stride and offset need not leave the value
// aligned for a float. The attribute has to be stored as three floats (12 bytes) and i has to be
// below numVerts().
Vec3f readVec3(const BatchedMesh& m, uint64_t i, BatchedMesh::VertAttributeType type)
{
	Vec3f v;
	std::memcpy(&v, m.vertex_data.data() + i * m.vertexSize() + m.getAttribute(type).offset_B, 12);
	return v;
}

// For attributes that fill exactly four bytes, here the packed normal and the material index.
uint32_t readU32(const BatchedMesh& m, uint64_t i, BatchedMesh::VertAttributeType type)
{
	uint32_t v;
	std::memcpy(&v, m.vertex_data.data() + i * m.vertexSize() + m.getAttribute(type).offset_B, 4);
	return v;
}

// A box whose vertices all follow joint 0 (weight 1) or, with two_joints, joints 0 and 1 half each.
RefCountedPtr<BatchedMesh> skinnedBox(bool two_joints)
{
	RefCountedPtr<BatchedMesh> box = makeBoxMesh();
	RefCountedPtr<BatchedMesh> mesh = new BatchedMesh();
	// Twelve bytes of position, eight of joints and four of weights make 24 bytes a vertex. The
	// writer below has to emit the fields in this order and width.
	mesh_test::setAttributes(*mesh, {{BatchedMesh::VertAttribute_Position, BatchedMesh::ComponentType_Float},
	                                 {BatchedMesh::VertAttribute_Joints, BatchedMesh::ComponentType_UInt16},
	                                 {BatchedMesh::VertAttribute_Weights, BatchedMesh::ComponentType_UInt8}});
	mesh_test::ByteWriter v;
	for(uint64_t i = 0; i < 8; ++i)
	{
		const Vec3f p = readVec3(*box, i, BatchedMesh::VertAttribute_Position);
		v.f32(p.x).f32(p.y).f32(p.z);
		v.u16(0).u16(two_joints ? 1 : 0).u16(0).u16(0);
		// Weights are bytes read as fractions of 255. Both variants add up to 255, that is to 1,
		// so the blend moves a vertex without scaling it. The last two joints have weight 0 and
		// add nothing.
		v.u8(two_joints ? 128 : 255).u8(two_joints ? 127 : 0).u8(0).u8(0);
	}
	mesh_test::setVertexBytes(*mesh, v.bytes);
	mesh->index_type = box->index_type;
	mesh->index_data = box->index_data;
	mesh->batches = box->batches;
	// The bounds stay those of the box before posing.
	mesh->aabb_os = box->aabb_os;
	AnimationData& anim = mesh->animation_data;
	AnimationNode root, child;
	root.trans = Vec4f(10, 0, 0, 0);
	root.parent_index = -1;
	child.trans = Vec4f(0, 4, 0, 0);
	child.parent_index = 0;
	// The child stands 4 up from the root but is bound 1 up, so joint 1 moves a vertex by 10 in x
	// and by 4 - 1 = 3 in y.
	child.inverse_bind_matrix = Matrix4f::translationMatrix(0, -1, 0);
	anim.nodes = {root, child};
	// Parents come before their children, because a child's matrix is built on its parent's.
	anim.sorted_nodes = {0, 1};
	anim.joint_nodes = {0, 1};
	return mesh;
}
} // namespace

TEST(ChunkMeshTest, NormalsArePackedAsTruncatedTenBitFields)
{
	struct Case
	{
		Vec4f n;
		uint32_t packed;
	};
	// Each axis takes ten bits, x lowest, holding the value times 511 in two's complement: -1
	// becomes 1024 - 511 = 513. Truncation goes toward zero, so -0.5 gives -255.5, then -255,
	// stored as 1024 - 255 = 769. A NaN component is stored as 0 and leaves the other axes alone.
	const std::vector<Case> cases = {
	    {Vec4f(1, 0, 0, 0), 511},
	    {Vec4f(-1, 0, 0, 0), 513},
	    {Vec4f(0, 1, 0, 0), 511u << 10},
	    {Vec4f(0, 0, -1, 0), 513u << 20},
	    {Vec4f(0.5f, -0.5f, 0.7071f, 0), 255u | (769u << 10) | (361u << 20)}, // 255.5, -255.5, 361.3 truncated
	    {Vec4f(nan_f, 1, 0, 0), 511u << 10},
	};
	for(const Case& c : cases)
	{
		EXPECT_EQ(packChunkNormal(c.n), c.packed) << c.n.toString(4);
		// The NaN row has no value to come back to, and a comparison with NaN would fail.
		if(std::isfinite(c.n.x))
		{
			// Truncation loses less than one step of 1 / 511. For example 0.5 comes back as 255 /
			// 511, about 0.499.
			const Vec4f back = unpackChunkNormal(c.packed);
			for(int a = 0; a < 3; ++a)
				EXPECT_NEAR(back[a], c.n[a], 1.0f / 511) << a;
			EXPECT_EQ(back.w, 0.0f);
		}
	}
}

// One box per case through the per-object steps; every vertex is worked out from the source.
TEST(ChunkMeshTest, AnObjectsVerticesAreTransformedAndReducedToTheChunkLayout)
{
	// Scales first, then rotates, then moves. The scale differs per axis on purpose: normals sent
	// through this matrix itself would tilt, so a combiner that skipped the inverse transpose
	// would fail here.
	const Matrix4f rotate_and_move = Matrix4f::translationMatrix(5, 6, 7) *
	                                 Matrix4f::rotationAroundAxis(Vec4f(0, 0, 1, 0), 0.5f) *
	                                 Matrix4f::scaleMatrix(2, 3, 4);
	struct Case
	{
		const char* name;
		// Each batch is given as a triangle count and a material index, so {{4, 0}, {8, 1}} is 12
		// indices of material 0 followed by 24 of material 1.
		BoxOptions options;
		Matrix4f ob_to_world;
		Matrix4f pre_transform;
	};
	const std::vector<Case> cases = {
	    {"no normals, no UVs", BoxOptions{false, UVKind::None, {{12, 0}}}, Matrix4f::identity(), Matrix4f::identity()},
	    {"no normals, float UVs, moved", BoxOptions{false, UVKind::Float, {{12, 0}}}, rotate_and_move,
	     Matrix4f::identity()},
	    {"normals, half UVs, moved", BoxOptions{true, UVKind::Half, {{12, 0}}}, rotate_and_move, Matrix4f::identity()},
	    {"normals, pre-scaled", BoxOptions{true, UVKind::Float, {{4, 0}, {8, 1}}}, rotate_and_move,
	     Matrix4f::uniformScaleMatrix(2)},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const RefCountedPtr<BatchedMesh> box = makeBoxMesh(c.options);
		ChunkMeshCombiner combiner(2);
		// A first object, so that this one's vertices and materials start after others.
		combiner.addObject(0, objectWith(1, {chunkMaterial(1)}), *makeBoxMesh(), Matrix4f::identity());
		// Two materials are passed even when the box has one batch, so the material count checked
		// below is the same for all cases.
		combiner.addObject(1, objectWith(2, {chunkMaterial(1), chunkMaterial(1)}, c.ob_to_world), *box,
		                   c.pre_transform);
		const RefCountedPtr<BatchedMesh> mesh = combiner.finishMesh();
		ASSERT_TRUE(mesh.nonNull());
		// Two boxes of eight corners: vertices are not split, even where the faces meeting at a
		// corner have different normals.
		ASSERT_EQ(mesh->numVerts(), 16u);
		// Twelve bytes of position, four of packed normal, two half floats of UV and four of
		// material index. Meshes without normals or UVs get the same layout.
		EXPECT_EQ(mesh->vertexSize(), 24u);

		// The pre-transform acts on the mesh's own coordinates, so it stands on the right and is
		// applied first.
		const Matrix4f M = c.ob_to_world * c.pre_transform;
		Matrix4f N;
		// Normals need the inverse transpose of the 3x3 part. It does not exist for a singular
		// matrix, hence the assertion before N is used.
		ASSERT_TRUE(M.getUpperLeftInverseTransposed(N));
		// Without normals, each vertex carries the face normal of the last triangle using it.
		std::vector<Vec4f> flat(8);
		// Triangles are walked in index order, since a later one overwrites the normals left by an
		// earlier one at shared corners.
		for(uint64_t t = 0; t < 36; t += 3)
		{
			Vec4f p[3];
			for(int k = 0; k < 3; ++k)
			{
				const Vec3f q = readVec3(*box, box->readIndex(t + k), BatchedMesh::VertAttribute_Position);
				p[k] = M * Vec4f(q.x, q.y, q.z, 1);
			}
			// The corners are already transformed, so scale and rotation are in this cross product
			// and N must not be applied on top. The sign follows the winding of the indices.
			Vec4f n = (p[1] - p[0]).cross3(p[2] - p[0]);
			n = n / n.length();
			for(int k = 0; k < 3; ++k)
				flat[box->readIndex(t + k)] = n;
		}
		for(uint64_t i = 0; i < 8; ++i)
		{
			SCOPED_TRACE(i);
			// The first object owns vertices 0 to 7, so this box's vertex i is found at 8 + i.
			const ChunkVertex v = chunkVertex(*mesh, 8 + i);
			const Vec3f q = readVec3(*box, i, BatchedMesh::VertAttribute_Position);
			const Vec4f p = M * Vec4f(q.x, q.y, q.z, 1);
			// Compared for exact equality, which relies on the combiner forming the product in the
			// same order as M. Multiplying by the two matrices one after the other could round
			// differently.
			EXPECT_EQ(v.pos.x, p.x);
			EXPECT_EQ(v.pos.y, p.y);
			EXPECT_EQ(v.pos.z, p.z);
			if(c.options.normals)
			{
				Vec4f n = N * unpackChunkNormal(readU32(*box, i, BatchedMesh::VertAttribute_Normal));
				// w is cleared so that it cannot enter the length used to normalise.
				n.w = 0;
				EXPECT_EQ(v.normal, packChunkNormal(n / n.length()));
			}
			else
				EXPECT_EQ(v.normal, packChunkNormal(flat[i]));
			// Vertex i of the box has UV (i / 8, 1 - i / 8), so vertex 3 has (0.375, 0.625).
			// Eighths are exact in half precision, so float and half sources must give the same
			// bits. Without UVs both values are 0.
			const float u = (float)i / 8, w = 1 - (float)i / 8;
			const bool has_uv = c.options.uvs != UVKind::None;
			EXPECT_EQ(v.uv[0], has_uv ? floatToHalf(u) : 0);
			EXPECT_EQ(v.uv[1], has_uv ? floatToHalf(w) : 0);
		}
		// Material indices are raw: the first object's one material is 0, this one's follow.
		for(uint64_t i = 0; i < 8; ++i)
			EXPECT_EQ(chunkVertex(*mesh, i).mat_index, 0u);
		// A raw index is the number of materials before this object plus the batch's own index: 1
		// + 0 for the first batch and 1 + 1 for the second, which starts at index 12 after four
		// triangles.
		std::vector<uint32_t> expected_mats(8, 1);
		if(c.options.batches.size() == 2)
			for(uint64_t k = 12; k < 36; ++k)
				expected_mats[box->readIndex(k)] = 2; // the last batch to use a vertex decides
		for(uint64_t i = 0; i < 8; ++i)
			EXPECT_EQ(chunkVertex(*mesh, 8 + i).mat_index, expected_mats[i]) << i;
		// One from the first object and two from this one, whether or not a batch uses the second.
		EXPECT_EQ(combiner.raw_materials.size(), 3u);
		// The mesh's box holds exactly the transformed vertices.
		AABBox expected_box = AABBox::emptyAABBox();
		for(uint64_t i = 0; i < 16; ++i)
		{
			const Vec3f p = chunkVertex(*mesh, i).pos;
			expected_box.enlargeToHoldPoint(Vec4f(p.x, p.y, p.z, 1));
		}
		EXPECT_EQ(mesh->aabb_os, expected_box);
	}
}

// Opacity decides the batch: 1 (or NaN) opaque, anything else transparent; missing materials are
// defaults with opacity 0.
TEST(ChunkMeshTest, TrianglesGoToTheOpaqueOrTransparentBatchByTheirMaterial)
{
	struct Case
	{
		const char* name;
		std::vector<std::pair<uint32_t, uint32_t>> batches;
		std::vector<float> opacities;
		uint32_t opaque_indices, transparent_indices;
		// The size of the material list after gaps are filled with defaults.
		size_t raw_materials;
	};
	// Twelve triangles give 36 indices, split here as 4 * 3 = 12 and 8 * 3 = 24. The material
	// count is the larger of the number given and the highest index used plus one: two given with
	// index 3 used makes 4, while three given with just index 1 used stays 3.
	const std::vector<Case> cases = {
	    {"opaque", {{12, 0}}, {1}, 36, 0, 1},
	    {"NaN opacity counts as opaque", {{12, 0}}, {nan_f}, 36, 0, 1},
	    {"two batches, opacity 1 and 0.5", {{4, 0}, {8, 1}}, {1, 0.5f}, 12, 24, 2},
	    {"material 3 of two gets defaults", {{4, 0}, {8, 3}}, {1, 1}, 12, 24, 4},
	    {"a material without a batch", {{12, 1}}, {0.5f, 1, 0.2f}, 36, 0, 3},
	    {"nearly opaque is transparent", {{12, 0}}, {0.999f}, 0, 36, 1},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::vector<ChunkObjectMaterial> materials;
		for(float o : c.opacities)
			materials.push_back(chunkMaterial(o));
		// Three slots with only the middle one filled, so that the slots on both sides can be
		// checked for the empty mark.
		ChunkMeshCombiner combiner(3);
		combiner.addObject(1, objectWith(9, materials), *makeBoxMesh(BoxOptions{false, UVKind::None, c.batches}),
		                   Matrix4f::identity());
		ASSERT_EQ(combiner.raw_materials.size(), c.raw_materials);
		// Runs only where defaults were filled in, for entries 2 and 3 of the case that uses
		// material 3 of two.
		for(size_t k = c.opacities.size(); k < c.raw_materials; ++k)
		{
			const ChunkObjectMaterial& d = combiner.raw_materials[k];
			EXPECT_EQ(d.opacity, 0.0f);
			EXPECT_EQ(d.roughness, 0.5f);
			EXPECT_EQ(d.colour_rgb[0], 0.7f);
			EXPECT_EQ(d.colour_tex_path, "");
		}
		const RefCountedPtr<BatchedMesh> mesh = combiner.finishMesh();
		ASSERT_TRUE(mesh.nonNull());
		// A batch without triangles is left out rather than listed as empty. When everything is
		// transparent the single batch starts at 0 but still carries number 1. These numbers name
		// the opaque and transparent batch, not an entry of raw_materials.
		std::vector<BatchedMesh::MaterialBatch> expected;
		if(c.opaque_indices > 0) expected.push_back({0, c.opaque_indices, 0});
		if(c.transparent_indices > 0) expected.push_back({c.opaque_indices, c.transparent_indices, 1});
		EXPECT_EQ(mesh->batches, expected);
		// The unfilled slots and the object's slot; transparent ranges come after the opaque list.
		const ChunkObjectRanges& r = combiner.object_ranges[1];
		EXPECT_EQ(r.uid, 9u);
		EXPECT_EQ(r.batch0_start, 0u);
		EXPECT_EQ(r.batch0_end, c.opaque_indices);
		EXPECT_EQ(r.batch1_start, c.opaque_indices);
		EXPECT_EQ(r.batch1_end, c.opaque_indices + c.transparent_indices);
		// An all-ones UID marks a slot that holds no object.
		EXPECT_EQ(combiner.object_ranges[0].uid, ~UID(0));
		EXPECT_EQ(combiner.object_ranges[2].uid, ~UID(0));
		EXPECT_EQ(combiner.num_obs_combined, 1u);
		// Counts the batches of the source meshes, not the one or two that come out.
		EXPECT_EQ(combiner.num_batches_combined, c.batches.size());
	}
}

TEST(ChunkMeshTest, SkinnedMeshesArePosedInTheirDefaultPose)
{
	struct Case
	{
		bool two_joints;
		Vec4f offset; // of every vertex
	};
	// Joint 0 is the root at (10, 0, 0); joint 1 its child 4 up, bound 1 up: (10, 3, 0). Half
	// weights are 128 / 255 and 127 / 255.
	for(const Case& c : std::vector<Case>{{false, Vec4f(10, 0, 0, 0)}, {true, Vec4f(10, 3 * 127.0f / 255, 0, 0)}})
	{
		SCOPED_TRACE(c.two_joints);
		const RefCountedPtr<BatchedMesh> mesh = skinnedBox(c.two_joints);
		ChunkMeshCombiner combiner(1);
		// The object's transform is the identity, so any movement found below comes from the pose
		// alone.
		combiner.addObject(0, objectWith(1, {chunkMaterial(1)}), *mesh, Matrix4f::identity());
		const RefCountedPtr<BatchedMesh> out = combiner.finishMesh();
		for(uint64_t i = 0; i < 8; ++i)
		{
			// Both joint matrices are pure translations and the weights add up to 1, so a vertex
			// ends at its source position plus the weighted offsets. With two joints y moves by 3
			// * 127 / 255, about 1.494, and x by the full 10.
			const Vec3f src = readVec3(*mesh, i, BatchedMesh::VertAttribute_Position);
			const Vec3f p = chunkVertex(*out, i).pos;
			EXPECT_NEAR(p.x, src.x + c.offset.x, 1e-5f) << i;
			EXPECT_NEAR(p.y, src.y + c.offset.y, 1e-5f) << i;
			EXPECT_NEAR(p.z, src.z + c.offset.z, 1e-5f) << i;
		}
	}
}

// Values read from an object's mesh that would reach outside its arrays fail that object only.
TEST(ChunkMeshTest, OutOfRangeValuesInAMeshFailTheObject)
{
	using BM = BatchedMesh;
	struct Case
	{
		const char* name;
		// A function rather than a mesh, so each case damages a copy built for it alone.
		std::function<RefCountedPtr<BM>()> mesh;
		// The exact text of the exception. Many checks report their own condition as the message,
		// so rewording such a condition means changing it here too. An empty text means that the
		// object has to be accepted.
		std::string error;
	};
	const auto box = [] { return makeBoxMesh(); };
	// Rebuilds the index list with entry k replaced by v. The box's vertices are numbered 0 to 7,
	// which makes 8 the first value past the end.
	const auto withIndex = [](uint32_t k, uint32_t v)
	{
		RefCountedPtr<BM> m = makeBoxMesh();
		std::vector<uint32_t> indices;
		for(uint64_t i = 0; i < m->numIndices(); ++i)
			indices.push_back(i == k ? v : m->readIndex(i));
		m->assignIndexData(indices, 8);
		return m;
	};
	const std::vector<Case> cases = {
	    {"a vertex index past the vertices", [&] { return withIndex(5, 8); }, "v < num_verts"},
	    {"a batch past the index data",
	     [&]
	     {
		     RefCountedPtr<BM> m = box();
		     // Thirteen whole triangles where the data holds twelve. The count is still a multiple
		     // of three, so the range is what fails.
		     m->batches[0].num_indices = 39;
		     return m;
	     },
	     "batch.indices_start + batch.num_indices <= num_indices"},
	    {"an unknown index type",
	     [&]
	     {
		     RefCountedPtr<BM> m = box();
		     m->index_type = BM::ComponentType_Float;
		     return m;
	     },
	     "unhandled index_type"},
	    {"half positions",
	     [&]
	     {
		     RefCountedPtr<BM> m = box();
		     // Only the declared type changes; the bytes are still floats.
		     m->vert_attributes[0].component_type = BM::ComponentType_Half;
		     return m;
	     },
	     "unhandled pos component type"},
	    {"float normals",
	     [&]
	     {
		     RefCountedPtr<BM> m = box();
		     mesh_test::ByteWriter v;
		     // Puts a float normal after each 12-byte position and then declares it at offset 12.
		     // Data and declaration agree, so the component type is the one thing left to refuse.
		     for(uint64_t i = 0; i < 8; ++i)
			     v.raw(m->vertex_data.data() + i * 12, 12).f32(0).f32(0).f32(1);
		     mesh_test::setVertexBytes(*m, v.bytes);
		     m->vert_attributes.emplace_back(BM::VertAttribute_Normal, BM::ComponentType_Float, 12);
		     return m;
	     },
	     "unhandled normal component type"},
	    {"UInt16 UVs",
	     [] {
		     return makeBoxMesh(BoxOptions{false, UVKind::UInt16, {{12, 0}}});
	     },
	     "unhandled uv0 component type"},
	    {"a material index beyond the limit",
	     [&]
	     {
		     RefCountedPtr<BM> m = box();
		     // Missing materials are filled in up to the highest index used, so this index would
		     // ask for four billion entries. A limit refuses it instead.
		     m->batches[0].material_index = 4000000000u;
		     return m;
	     },
	     "Too many materials referenced."},
	    {"a joint number past the joint list",
	     []
	     {
		     // The skeleton has two joints, so 2 is the first joint number past the list.
		     RefCountedPtr<BM> m = skinnedBox(false);
		     m->vertex_data.data()[3 * 40 + 12] = 2; // vertex 3's first joint
		     return m;
	     },
	     "joint < joint_matrices.size()"},
	    {"a joint node past the nodes",
	     []
	     {
		     RefCountedPtr<BM> m = skinnedBox(false);
		     // The box's vertices use joint 0 alone, yet the object fails: the joint list is
		     // checked as a whole, not just the joints in use.
		     m->animation_data.joint_nodes[1] = 2;
		     return m;
	     },
	     "node_i >= 0 && node_i < (int)node_matrices.size() && node_i >= 0 && node_i < (int)anim_data.nodes.size()"},
	    {"a negative joint node",
	     []
	     {
		     RefCountedPtr<BM> m = skinnedBox(false);
		     m->animation_data.joint_nodes[0] = -1;
		     return m;
	     },
	     "node_i >= 0 && node_i < (int)node_matrices.size() && node_i >= 0 && node_i < (int)anim_data.nodes.size()"},
	    {"a sorted node past the nodes",
	     []
	     {
		     RefCountedPtr<BM> m = skinnedBox(false);
		     m->animation_data.sorted_nodes[1] = 7;
		     return m;
	     },
	     "node_i >= 0 && node_i < (int)anim_data.nodes.size()"},
	    {"a parent past the nodes",
	     []
	     {
		     RefCountedPtr<BM> m = skinnedBox(false);
		     // -1 stands for a root, so with two nodes the accepted parents are -1, 0 and 1.
		     m->animation_data.nodes[1].parent_index = 2;
		     return m;
	     },
	     "node_data.parent_index >= -1 && node_data.parent_index < (int)node_matrices.size()"},
	    {"float joints",
	     []
	     {
		     RefCountedPtr<BM> m = skinnedBox(false);
		     // A half is as wide as a UInt16, so the layout still fits and the type check is the
		     // one that answers.
		     m->vert_attributes[1].component_type = BM::ComponentType_Half;
		     return m;
	     },
	     "joints_component_type == BatchedMesh::ComponentType_UInt8 || joints_component_type == "
	     "BatchedMesh::ComponentType_UInt16"},
	    {"weights past the vertex data",
	     []
	     {
		     RefCountedPtr<BM> m = skinnedBox(false);
		     // The last vertex starts at 7 * 24 = 168. Weights at offset 38 would end at 168 + 38
		     // + 4 = 210, past the 192 bytes of vertex data.
		     m->vert_attributes[2].offset_B = 38;
		     return m;
	     },
	     "(num_verts - 1) * vert_stride_B + weights_offset_B + BatchedMesh::vertAttributeSize(weights_attr) <= "
	     "mesh->vertex_data.size()"},
	    {"a sorted list missing nodes poses them with the identity",
	     []
	     {
		     RefCountedPtr<BM> m = skinnedBox(false);
		     // Node 0, the parent of node 1, is not in the list. This case is accepted rather than
		     // refused, and all it asks is that addObject does not throw.
		     m->animation_data.sorted_nodes = {1};
		     return m;
	     },
	     ""},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const RefCountedPtr<BM> bad = c.mesh();
		ChunkMeshCombiner combiner(3);
		// Intact objects before and after the bad one show that earlier data survives the failure
		// and that later data is not shifted by it.
		combiner.addObject(0, objectWith(1, {chunkMaterial(1)}), *makeBoxMesh(), Matrix4f::identity());
		EXPECT_EQ(
		    errorOf([&] { combiner.addObject(1, objectWith(2, {chunkMaterial(0.5f)}), *bad, Matrix4f::identity()); }),
		    c.error);
		combiner.addObject(2, objectWith(3, {chunkMaterial(1)}), *makeBoxMesh(), Matrix4f::identity());
		if(!c.error.empty())
		{
			// Nothing of the failed object remains but its materials; the next starts where it would have.
			EXPECT_EQ(combiner.object_ranges[1].uid, ~UID(0));
			// Directly after the 36 indices of slot 0: the failed object takes no room in the
			// index list.
			EXPECT_EQ(combiner.object_ranges[2].batch0_start, 36u);
			const RefCountedPtr<BM> mesh = combiner.finishMesh();
			ASSERT_EQ(mesh->numVerts(), 16u);
			EXPECT_EQ(mesh->numIndices(), 72u);
			// The second intact box is numbered from vertex 8, so no vertices of the failed object
			// are left between the two.
			for(uint64_t i = 36; i < 72; ++i)
				EXPECT_EQ(mesh->readIndex(i), 8 + makeBoxMesh()->readIndex(i - 36));
			// The failed object's material has opacity 0.5, so leftover triangles of it would
			// appear as a second batch.
			EXPECT_EQ(mesh->batches, (std::vector<BM::MaterialBatch>{{0, 72, 0}}));
			EXPECT_EQ(combiner.num_obs_combined, 2u);
		}
	}
}

namespace
{
// Writes a 16 x 16 image of one colour at 8 bits a channel. colour must hold at least num_channels
// values, as that many are read from it for each pixel.
void writeSolidPng(const std::string& path, size_t num_channels, std::vector<uint8_t> colour)
{
	std::vector<uint8_t> px;
	for(size_t i = 0; i < 16 * 16; ++i)
		px.insert(px.end(), colour.begin(), colour.begin() + (long)num_channels);
	PNGDecoder::write(px.data(), 16, 16, num_channels, 8, path);
}

// Built at the first call and then shared by the fixture builds, which keep a pointer to it in
// their context.
quelm::TaskManager& taskManager()
{
	static quelm::TaskManager manager("ChunkMeshTest task manager", 2);
	return manager;
}

// Runs the actual encoder, so a build with textures yields a file that BasisDecoder can check.
const BasisTool& realTool()
{
	static const BasisTool tool(BasisTool::defaultPath(), CHUNK_BASISU_DEADLINE_S);
	return tool;
}

// A world in a store in memory, its models and textures in a resource folder of its own.
struct FixtureWorld
{
	FixtureWorld() : store(new WorldStateStore()), world(store->getRootWorldState())
	{
		store->resource_manager = new ResourceManager(resources.path);
	}

	std::string localPath(const std::string& URL) { return store->resource_manager->localPathForURL(URL); }

	// The object goes straight into the world's map, and a UID used twice replaces the earlier
	// object. os_min and os_max have to fit the model: the default suits the unit box, while the
	// bunny passes its own.
	WorldObjectRef add(UID uid, const std::string& model_url, const Vec3d& pos, float scale,
	                   std::vector<RefCountedPtr<WorldMaterial>> materials,
	                   const Vec3f& os_min = Vec3f(-0.5f, -0.5f, -0.5f), const Vec3f& os_max = Vec3f(0.5f, 0.5f, 0.5f))
	{
		WorldObjectRef ob = new WorldObject();
		ob->uid = uid;
		ob->object_type = 0;
		ob->model_url = model_url;
		ob->pos = pos;
		ob->axis = Vec3f(0, 0, 1);
		ob->angle = 0;
		ob->scale = Vec3f(scale, scale, scale);
		ob->materials = std::move(materials);
		// Comes after position, rotation and scale, as world-space values such as the centre
		// follow from them.
		setAABBOSAndDerivedValues(*ob, os_min, os_max);
		world->objects[uid] = ob;
		return ob;
	}

	// The lock covers the gathering alone. The build then works from the gathered list and does
	// not get the world.
	ChunkBuildResult build(int32_t x, int32_t y)
	{
		std::vector<ChunkObjectInfo> obs;
		{
			WorldStateLock lock(store->mutex);
			obs = gatherChunkObjects(*store, *world, chunkBox(x, y));
		}
		ChunkBuildContext ctx;
		ctx.task_manager = &taskManager();
		ctx.basis_tool = &realTool();
		ctx.work_dir = work.path;
		return buildCombinedChunkMesh(obs, x, y, ctx);
	}

	// The order of these members matters. The folders are created before the constructor's body
	// uses their path, and store before world, which is taken from it. Destruction runs the other
	// way, so the folders outlast the store.
	foundation_test::TempDir resources, work;
	WorldStateStoreRef store;
	RefCountedPtr<PerWorldState> world;
};

// Roughness doubles as a label: objects of the large test each get their own values, which lets a
// row of the final material table be traced back to its source.
RefCountedPtr<WorldMaterial> worldMaterial(float roughness, float opacity, const std::string& colour_url = "")
{
	RefCountedPtr<WorldMaterial> m = new WorldMaterial();
	m->roughness.val = roughness;
	m->opacity.val = opacity;
	m->colour_texture_url = colour_url;
	return m;
}

std::vector<uint32_t> matIndices(const BatchedMesh& m)
{
	std::vector<uint32_t> out;
	for(uint64_t i = 0; i < m.numVerts(); ++i)
		out.push_back(readU32(m, i, BatchedMesh::VertAttribute_MatIndex));
	return out;
}
} // namespace

// The area of every kind of object: ranges worked out by hand for the boxes (36 indices each, the
// two-batch box 12 opaque and 24 transparent), the inner box hidden, the bad one left out.
TEST(ChunkMeshTest, AFixtureAreaIsCombinedCulledAndWritten)
{
	const std::string bunny = content_test::glmarkFile("models/bunny.obj");
	if(bunny.empty()) GTEST_SKIP() << "glmark2-data is not installed";
	FixtureWorld w;
	makeBoxMesh()->writeToFile(w.localPath("box.bmesh"));
	makeBoxMesh(BoxOptions{false, UVKind::None, {{4, 0}, {8, 1}}})->writeToFile(w.localPath("two_batches.bmesh"));
	makeBoxMesh(BoxOptions{false, UVKind::None, {{4, 0}, {8, 3}}})->writeToFile(w.localPath("material_3.bmesh"));
	makeBoxMesh(BoxOptions{true, UVKind::Float, {{12, 0}}})->writeToFile(w.localPath("float_uvs.bmesh"));
	// Its UInt16 UVs are a type the combiner refuses, so object 15 is gathered but leaves its slot
	// empty.
	makeBoxMesh(BoxOptions{false, UVKind::UInt16, {{12, 0}}})->writeToFile(w.localPath("byte_uvs.bmesh"));
	std::filesystem::copy_file(bunny, w.localPath("bunny.obj"));
	writeSolidPng(w.localPath("tex_a.png"), 3, {200, 20, 20});
	writeSolidPng(w.localPath("tex_b.png"), 3, {20, 20, 200});

	// Spans 20 to 40 in x and y and 40 to 60 in z. Object 11 spans 28 to 32 and 48 to 52, well
	// inside, so none of its triangles can be seen.
	w.add(10, "box.bmesh", Vec3d(30, 30, 50), 20, {worldMaterial(0.01f, 1, "tex_a.png")});
	w.add(11, "box.bmesh", Vec3d(30, 30, 50), 4, {worldMaterial(0.02f, 1)}); // inside 10
	w.add(12, "two_batches.bmesh", Vec3d(80, 30, 50), 10,
	      {worldMaterial(0.03f, 1, "tex_a.png"), worldMaterial(0.04f, 0.5f, "tex_b.png")});
	w.add(13, "material_3.bmesh", Vec3d(30, 80, 50), 10, {worldMaterial(0.05f, 1), worldMaterial(0.06f, 1)});
	w.add(14, "float_uvs.bmesh", Vec3d(80, 80, 50), 10, {worldMaterial(0.07f, 1, "tex_a.png")});
	w.add(15, "byte_uvs.bmesh", Vec3d(55, 55, 50), 10, {worldMaterial(0.08f, 1)});
	w.add(16, "bunny.obj", Vec3d(110, 110, 50), 5, {worldMaterial(0.09f, 1)}, Vec3f(-1, -1, -0.8f), Vec3f(1, 1, 0.8f));
	WorldObjectRef voxels = w.add(17, "", Vec3d(110, 20, 50), 2, {worldMaterial(0.10f, 1)});
	// The type and the voxels are set after add, which makes plain models.
	voxels->object_type = WorldObject::ObjectType_VoxelGroup;
	voxels->compressed_voxels = compressVoxelsForTest(voxelRow(5));
	w.add(18, "box.bmesh", Vec3d(200, 30, 50), 10, {worldMaterial(0.11f, 1)}); // chunk (1, 0)

	ChunkBuildResult result;
	std::vector<std::string> lines;
	{
		ConsoleCapture console;
		// Runs while the console is captured, because the bad object is reported there and does
		// not stop the build. The lines are fetched before the capture ends.
		result = w.build(0, 0);
		lines = console.lines();
	}
	const auto logged = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
	EXPECT_EQ(logged("ChunkGenThread error while processing ob: unhandled uv0 component type"), 1);
	EXPECT_EQ(logged("Loading '" + w.localPath("box.bmesh") + "'..."), 1); // two objects, one read
	// One each from objects 10, 11, 14, 15, 16 and 17, two from 12, and four from 13, whose index
	// 3 needs two defaults: 6 + 2 + 4 = 12. The refused object's material is counted too.
	EXPECT_EQ(logged("Raw combined mesh num materials: 12"), 1);
	// Six drop out: one of the hidden object 11, the first of object 12, three of object 13 and
	// the one of object 15.
	EXPECT_EQ(logged("Used combined mesh num materials: 6"), 1);
	EXPECT_EQ(logged("Writing combined mesh to disk..."), 1);
	// Eight objects are gathered and one is refused. The hidden box still counts, as culling comes
	// after combining.
	EXPECT_EQ(logged("num_obs_combined: 7"), 1);
	EXPECT_EQ(logged("Wrote chunk mesh to '" + w.work.file("chunk_128_0_0.bmesh") + "'."), 1);

	// The file read back.
	ASSERT_EQ(result.mesh_path, w.work.file("chunk_128_0_0.bmesh"));
	EXPECT_EQ(result.mesh_checksum, computeFileChecksum(result.mesh_path));
	// Read from disk rather than taken from memory, so the writer is tested as well.
	const RefCountedPtr<BatchedMesh> mesh = readBatchedMeshFromFile(result.mesh_path);
	mesh->validateAndSanitise();
	using BM = BatchedMesh;
	EXPECT_EQ(mesh->vert_attributes,
	          (std::vector<BM::VertAttribute>{{BM::VertAttribute_Position, BM::ComponentType_Float, 0},
	                                          {BM::VertAttribute_Normal, BM::ComponentType_PackedNormal, 12},
	                                          {BM::VertAttribute_UV_0, BM::ComponentType_Half, 16},
	                                          {BM::VertAttribute_MatIndex, BM::ComponentType_UInt32, 20}}));
	ASSERT_EQ(mesh->batches.size(), 2u);
	// The bunny's reduced size is not worked out by hand, so the number of opaque indices is taken
	// from the mesh and the other ranges are stated relative to it. The 48 transparent indices are
	// 24 from each of the two-batch boxes.
	const uint32_t O = mesh->batches[0].num_indices;
	EXPECT_EQ(mesh->batches[0], (BM::MaterialBatch{0, O, 0}));
	EXPECT_EQ(mesh->batches[1], (BM::MaterialBatch{O, 48, 1}));
	EXPECT_EQ(mesh->numIndices(), O + 48);

	// Slots in gathering order (UIDs 10 to 17), the boxes' ranges by hand.
	const std::vector<ChunkObjectRanges>& r = result.object_ranges;
	ASSERT_EQ(r.size(), 8u);
	const std::vector<UID> uids = {10, 11, 12, 13, 14, ~UID(0), 16, 17};
	for(size_t i = 0; i < r.size(); ++i)
		EXPECT_EQ(r[i].uid, uids[i]) << i;
	const auto expectRanges = [&](size_t i, uint32_t b0s, uint32_t b0e, uint32_t b1s, uint32_t b1e)
	{
		SCOPED_TRACE(i);
		EXPECT_EQ(r[i].batch0_start, b0s);
		EXPECT_EQ(r[i].batch0_end, b0e);
		EXPECT_EQ(r[i].batch1_start, b1s);
		EXPECT_EQ(r[i].batch1_end, b1e);
	};
	// Objects follow each other in slot order within each batch. One without transparent triangles
	// gets an empty range where the next would begin: O for slots 0 and 1, O + 48 after slot 3.
	expectRanges(0, 0, 36, O, O);
	expectRanges(1, 36, 36, O, O); // hidden: empty after culling
	expectRanges(2, 36, 48, O, O + 24);
	expectRanges(3, 48, 60, O + 24, O + 48);
	expectRanges(4, 60, 96, O + 48, O + 48);
	// The bunny and the voxel group tile the rest of the opaque batch.
	EXPECT_EQ(r[6].batch0_start, 96u);
	EXPECT_GT(r[6].batch0_end, 96u);
	EXPECT_EQ(r[7].batch0_start, r[6].batch0_end);
	EXPECT_GT(r[7].batch0_end, r[7].batch0_start);
	EXPECT_EQ(r[7].batch0_end, O);
	EXPECT_EQ(r[6].batch1_start, O + 48);
	EXPECT_EQ(r[7].batch1_end, O + 48);

	// The material table in order of first use after culling. A vertex takes the material of the
	// last batch that uses it, so the two boxes whose batches share all eight corners show only
	// their second batch's material (0.04, and 0.5 of the default material 3); a texture two used
	// materials share has one layer.
	std::vector<float> roughness, layers;
	std::vector<uint32_t> flags;
	for(const ChunkMatInfo& m : result.mat_info)
	{
		roughness.push_back(m.roughness);
		layers.push_back(m.layer);
		flags.push_back(m.flags);
	}
	EXPECT_EQ(roughness, (std::vector<float>{0.01f, 0.04f, 0.5f, 0.07f, 0.09f, 0.10f}));
	// An untextured material has layer 0 as well, so the layer says nothing without the flag. The
	// flag is set on exactly the three rows with a texture: 0.01 and 0.07 share tex_a as layer 0,
	// and 0.04 has tex_b as layer 1.
	EXPECT_EQ(layers, (std::vector<float>{0, 1, 0, 0, 0, 0}));
	EXPECT_EQ(flags, (std::vector<uint32_t>{0x40000000, 0x40000000, 0, 0x40000000, 0, 0}));
	for(uint32_t m : matIndices(*mesh))
		EXPECT_LT(m, result.mat_info.size());
	ASSERT_EQ(result.texture_path, w.work.file("chunk_array_texture_0_0.basis"));
	EXPECT_EQ(result.texture_checksum, computeFileChecksum(result.texture_path));
	const std::string basis = foundation_test::readRawFile(result.texture_path);
	EXPECT_EQ(BasisDecoder::validateHeader(basis.data(), basis.size()).levels.size(), 2u); // tex_a, tex_b

	// The inner box is gone: no vertex lies strictly inside the outer one.
	for(uint64_t i = 0; i < mesh->numVerts(); ++i)
	{
		const Vec3f p = readVec3(*mesh, i, BatchedMesh::VertAttribute_Position);
		// The limits are the outer box drawn in by 1 on each side. They leave out its own corners
		// and would catch the inner box's, such as (28, 28, 48).
		EXPECT_FALSE(p.x > 21 && p.x < 39 && p.y > 21 && p.y < 39 && p.z > 41 && p.z < 59) << i;
	}
}

TEST(ChunkMeshTest, AnAllOpaqueAreaHasOneBatch)
{
	FixtureWorld w;
	makeBoxMesh()->writeToFile(w.localPath("box.bmesh"));
	w.add(1, "box.bmesh", Vec3d(20, 20, 0), 5, {worldMaterial(0.3f, 1)});
	w.add(2, "box.bmesh", Vec3d(60, 20, 0), 5, {worldMaterial(0.3f, 1)});
	const ChunkBuildResult result = w.build(0, 0);
	const RefCountedPtr<BatchedMesh> mesh = readBatchedMeshFromFile(result.mesh_path);
	EXPECT_EQ(mesh->batches, (std::vector<BatchedMesh::MaterialBatch>{{0, 72, 0}}));
	// Both objects keep a slot with an empty transparent range, even though no transparent batch
	// is written.
	ASSERT_EQ(result.object_ranges.size(), 2u);
	for(const ChunkObjectRanges& r : result.object_ranges)
		EXPECT_EQ(r.batch1_start, r.batch1_end);
	// Equal material values are still two materials.
	EXPECT_EQ(result.mat_info.size(), 2u);
	// No texture: no array file.
	EXPECT_EQ(result.texture_path, "");
}

TEST(ChunkMeshTest, AnAreaWithoutTrianglesGivesNoFiles)
{
	FixtureWorld w;
	makeBoxMesh(BoxOptions{false, UVKind::UInt16, {{12, 0}}})->writeToFile(w.localPath("byte_uvs.bmesh"));
	// tex.png is never written to the resource folder. The build has to finish without it, as no
	// triangle is left to use the material.
	w.add(1, "byte_uvs.bmesh", Vec3d(20, 20, 0), 5, {worldMaterial(0.3f, 1, "tex.png")});
	// Chunk 0 gathers the object and then refuses its mesh, which leaves one empty slot. Chunk 5
	// gathers nothing and has no slots. Both must end without output.
	for(int32_t x : {0, 5})
	{
		SCOPED_TRACE(x);
		const ChunkBuildResult result = w.build(x, 0);
		EXPECT_EQ(result.mesh_path, "");
		EXPECT_EQ(result.texture_path, "");
		EXPECT_TRUE(result.mat_info.empty());
		EXPECT_EQ(result.object_ranges.size(), x == 0 ? 1u : 0u);
		// Nothing partly written may stay behind in the work folder either.
		EXPECT_TRUE(std::filesystem::is_empty(w.work.path));
	}
}
