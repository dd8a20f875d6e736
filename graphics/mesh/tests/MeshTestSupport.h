// Helpers of the mesh tests: little-endian byte building for hand-laid files, small meshes, an
// allocator with a budget, and mesh comparison.
#pragma once

#include "foundation/Allocator.h"
#include "graphics/mesh/BatchedMesh.h"
#include "graphics/mesh/tests/BudgetAllocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

namespace mesh_test
{

using Bytes = std::vector<uint8_t>;

// Appends little-endian values.
struct ByteWriter
{
	// Each writer returns the object itself, so a record can be written as one chain in field
	// order.
	ByteWriter& u8(uint8_t v)
	{
		bytes.push_back(v);
		return *this;
	}
	// This and the wider writers copy the value's memory as it stands, so the little-endian result
	// relies on a little-endian host.
	ByteWriter& u16(uint16_t v) { return raw(&v, 2); }
	ByteWriter& u32(uint32_t v) { return raw(&v, 4); }
	ByteWriter& i32(int32_t v) { return raw(&v, 4); }
	ByteWriter& u64(uint64_t v) { return raw(&v, 8); }
	ByteWriter& f32(float v) { return raw(&v, 4); }
	// Writes a 32-bit byte count and then the characters without a terminator: "root" becomes 4 0
	// 0 0 r o o t.
	ByteWriter& str(const std::string& s)
	{
		u32((uint32_t)s.size());
		return raw(s.data(), s.size());
	}
	// The source must not lie inside bytes itself, since growing the vector may move its storage
	// during the insert.
	ByteWriter& raw(const void* p, size_t n)
	{
		const uint8_t* b = static_cast<const uint8_t*>(p);
		bytes.insert(bytes.end(), b, b + n);
		return *this;
	}
	ByteWriter& append(const Bytes& b) { return raw(b.data(), b.size()); }

	Bytes bytes;
};

// Replaces the vertex data only; layout, indices and box are the caller's to keep in step.
inline void setVertexBytes(BatchedMesh& mesh, const Bytes& b)
{
	mesh.vertex_data.resize(b.size());
	// The pointers of empty arrays may be null, which memcpy does not allow even for a size of 0.
	if(!b.empty()) std::memcpy(mesh.vertex_data.data(), b.data(), b.size());
}

// Sets type and bytes together without converting, so b must already be laid out in the given
// width.
inline void setIndexBytes(BatchedMesh& mesh, BatchedMesh::ComponentType type, const Bytes& b)
{
	mesh.index_type = type;
	mesh.index_data.resize(b.size());
	if(!b.empty()) std::memcpy(mesh.index_data.data(), b.data(), b.size());
}

// Copies into a std::vector, which can be compared with == and printed by the test library on a
// mismatch.
inline Bytes arrayBytes(const AllocatorBackedArray<uint8_t>& a)
{
	return Bytes(a.data(), a.data() + a.size());
}

// Attributes of the given types and component types, consecutive from offset 0.
inline void
setAttributes(BatchedMesh& mesh,
              std::initializer_list<std::pair<BatchedMesh::VertAttributeType, BatchedMesh::ComponentType>> list)
{
	mesh.vert_attributes.clear();
	uint64_t offset = 0;
	for(const auto& [type, ctype] : list)
	{
		mesh.vert_attributes.emplace_back(type, ctype, offset);
		// The size is asked of the attribute just added, so the next one starts where it ends: a
		// UV after a float position lands at 12.
		offset += BatchedMesh::vertAttributeSize(mesh.vert_attributes.back());
	}
}

// A mesh of num_verts vertices with float positions (and, with with_uv, float UVs) of varied
// values, a triangle list over them in 16- or 32-bit indices and two batches.
inline RefCountedPtr<BatchedMesh> makeGridMesh(uint32_t num_verts, bool with_uv = true)
{
	RefCountedPtr<BatchedMesh> mesh = new BatchedMesh();
	if(with_uv)
		setAttributes(*mesh, {{BatchedMesh::VertAttribute_Position, BatchedMesh::ComponentType_Float},
		                      {BatchedMesh::VertAttribute_UV_0, BatchedMesh::ComponentType_Float}});
	else
		setAttributes(*mesh, {{BatchedMesh::VertAttribute_Position, BatchedMesh::ComponentType_Float}});
	ByteWriter v;
	for(uint32_t i = 0; i < num_verts; ++i)
	{
		// Lays 17 vertices to a row by integer division. Vertex 18 gets x = 0.25, y = -1.5 and z =
		// 126 % 5 = 1.
		v.f32((float)(i % 17) * 0.25f).f32((float)(i / 17) * -1.5f).f32((float)((i * 7) % 5));
		if(with_uv) v.f32((float)(i % 3) * 0.5f).f32((float)(i % 11) / 10.f);
	}
	setVertexBytes(*mesh, v.bytes);
	std::vector<uint32_t> indices;
	// Written as i + 2 < num_verts because num_verts - 2 would wrap for fewer than two vertices.
	// Below three vertices no triangle is made; otherwise there are num_verts - 2.
	for(uint32_t i = 0; i + 2 < num_verts; ++i)
	{
		indices.push_back(i);
		indices.push_back(i + 2);
		indices.push_back(i + 1);
	}
	mesh->assignIndexData(indices, num_verts);
	// Rounds down to whole triangles: 5 vertices give 9 indices, split 3 and 6. With a single
	// triangle the first batch is empty.
	const uint32_t half = (uint32_t)(indices.size() / 6) * 3;
	mesh->batches.push_back({0, half, 0});
	mesh->batches.push_back({half, (uint32_t)indices.size() - half, 3});
	// Fixed, not computed. It encloses the positions up to 1,139 vertices, whose last row lies at
	// y = -99.
	mesh->aabb_os = AABBox(Vec4f(0, -100, 0, 1), Vec4f(4, 0, 4, 1));
	return mesh;
}

// A mesh of float positions only, one batch over all indices unless batches are given.
inline RefCountedPtr<BatchedMesh> makeMesh(const std::vector<Vec4f>& positions, const std::vector<uint32_t>& indices,
                                           std::vector<BatchedMesh::MaterialBatch> batches = {},
                                           BatchedMesh::ComponentType index_type = BatchedMesh::ComponentType_UInt32)
{
	RefCountedPtr<BatchedMesh> mesh = new BatchedMesh();
	setAttributes(*mesh, {{BatchedMesh::VertAttribute_Position, BatchedMesh::ComponentType_Float}});
	ByteWriter v;
	// The fourth component of each position is dropped, giving 12 bytes per vertex.
	for(const Vec4f& p : positions)
		v.f32(p.x).f32(p.y).f32(p.z);
	setVertexBytes(*mesh, v.bytes);
	ByteWriter w;
	for(uint32_t i : indices)
		w.u32(i);
	setIndexBytes(*mesh, index_type, w.bytes);
	// An empty list means the default batch, so a mesh without batches has to be cleared by the
	// caller afterwards.
	if(batches.empty()) batches.push_back({0, (uint32_t)indices.size(), 0});
	mesh->batches = batches;
	return mesh;
}

// Skeleton and one clip, enough for the file's animation tail.
inline void addSkeleton(BatchedMesh& mesh)
{
	// Nodes and node lists are replaced, but times, outputs and the clip are appended, so a second
	// call on the same mesh would add a second clip.
	AnimationData& anim = mesh.animation_data;
	AnimationNode root;
	root.name = "root";
	root.trans = Vec4f(1, 2, 3, 0);
	AnimationNode child;
	child.name = "child";
	child.parent_index = 0;
	anim.nodes = {root, child};
	anim.sorted_nodes = {0, 1};
	anim.joint_nodes = {0, 1};
	KeyframeTimeInfo t;
	t.times = {0, 0.5f, 1};
	anim.keyframe_times.push_back(t);
	// One output value for each of the three key times.
	AlignedArray<Vec4f> out(3);
	for(size_t i = 0; i < 3; ++i)
		out[i] = Vec4f((float)i, 0, 0, 0);
	anim.output_data.push_back(out);
	RefCountedPtr<AnimationClip> clip = new AnimationClip();
	clip->name = "walk";
	// Channel 0 keeps its default indices; channel 1 takes its translation from time array 0 and
	// output array 0, the ones added above.
	clip->channels.resize(2);
	clip->channels[1].translation_input = 0;
	clip->channels[1].translation_output = 0;
	anim.animations.push_back(clip);
	anim.build();
}

inline ByteWriter& identityMatrix(ByteWriter& w)
{
	// The identity is symmetric, so the result is the same whether a reader takes the 16 floats by
	// rows or by columns.
	for(int c = 0; c < 4; ++c)
		for(int r = 0; r < 4; ++r)
			w.f32(c == r ? 1.f : 0.f);
	return w;
}

inline ByteWriter& vec4(ByteWriter& w, float x, float y, float z, float wc)
{
	return w.f32(x).f32(y).f32(z).f32(wc);
}

// The version 3 stream of addSkeleton's data, laid out field by field.
inline Bytes handLaidSkeletonStream()
{
	// Written without the mesh's own stream code, so an error made alike in writing and reading
	// still shows. Any change to addSkeleton must be repeated here.
	ByteWriter w;
	w.u32(3);
	identityMatrix(w);
	w.u32(2);
	identityMatrix(w);
	// Translation, rotation and scale of the root, followed by its name and parent, where -1
	// stands for none.
	vec4(w, 1, 2, 3, 0);
	vec4(w, 0, 0, 0, 1);
	vec4(w, 1, 1, 1, 0);
	w.str("root").i32(-1);
	identityMatrix(w);
	// The child keeps the default translation, whose last component is 1, unlike the 0 that
	// addSkeleton gives the root.
	vec4(w, 0, 0, 0, 1);
	vec4(w, 0, 0, 0, 1);
	vec4(w, 1, 1, 1, 0);
	w.str("child").i32(0);
	w.u32(2).i32(0).i32(1);                  // sorted nodes
	w.u32(2).i32(0).i32(1);                  // joint nodes
	w.u32(1).u32(3).f32(0).f32(0.5f).f32(1); // time arrays
	w.u32(1).u32(3);                         // output arrays
	vec4(w, 0, 0, 0, 0);
	vec4(w, 1, 0, 0, 0);
	vec4(w, 2, 0, 0, 0);
	w.u32(1).str("walk").u32(2); // one clip, two channels
	// The six unset indices of channel 0; the next line is channel 1 with its translation input
	// and output at 0.
	for(int i = 0; i < 6; ++i)
		w.i32(-1);
	w.i32(0).i32(0).i32(-1).i32(-1).i32(-1).i32(-1);
	w.u32(0); // no bone-name map
	return w.bytes;
}

// Sizes are asserted before each loop, because a mismatch would index past the shorter list. Such
// a failure ends this helper but not the calling test.
inline void expectSameAnimation(const AnimationData& a, const AnimationData& b)
{
	ASSERT_EQ(a.nodes.size(), b.nodes.size());
	for(size_t i = 0; i < a.nodes.size(); ++i)
	{
		EXPECT_EQ(a.nodes[i].name, b.nodes[i].name);
		EXPECT_TRUE(a.nodes[i].inverse_bind_matrix == b.nodes[i].inverse_bind_matrix);
		// The two sides are not treated alike here: b must hold the identity, and a's value is not
		// looked at.
		EXPECT_TRUE(b.nodes[i].extra_transform == Matrix4f::identity());
		EXPECT_EQ(a.nodes[i].trans, b.nodes[i].trans);
		EXPECT_EQ(a.nodes[i].rot, b.nodes[i].rot);
		EXPECT_EQ(a.nodes[i].scale, b.nodes[i].scale);
		EXPECT_EQ(a.nodes[i].parent_index, b.nodes[i].parent_index);
	}
	EXPECT_EQ(a.sorted_nodes, b.sorted_nodes);
	EXPECT_EQ(a.joint_nodes, b.joint_nodes);
	ASSERT_EQ(a.keyframe_times.size(), b.keyframe_times.size());
	for(size_t i = 0; i < a.keyframe_times.size(); ++i)
		EXPECT_EQ(a.keyframe_times[i].times, b.keyframe_times[i].times);
	ASSERT_EQ(a.output_data.size(), b.output_data.size());
	for(size_t i = 0; i < a.output_data.size(); ++i)
	{
		ASSERT_EQ(a.output_data[i].size(), b.output_data[i].size());
		for(size_t k = 0; k < a.output_data[i].size(); ++k)
			EXPECT_EQ(a.output_data[i][k], b.output_data[i][k]);
	}
	ASSERT_EQ(a.animations.size(), b.animations.size());
	for(size_t i = 0; i < a.animations.size(); ++i)
	{
		// Clips are compared by content, since the two sides may hold different objects.
		EXPECT_EQ(a.animations[i]->name, b.animations[i]->name);
		ASSERT_EQ(a.animations[i]->channels.size(), b.animations[i]->channels.size());
		for(size_t c = 0; c < a.animations[i]->channels.size(); ++c)
			EXPECT_EQ(0, std::memcmp(&a.animations[i]->channels[c], &b.animations[i]->channels[c],
			                         sizeof(AnimationChannelIndices)));
	}
	// Once both sides are known to agree on null, testing a alone is enough before following
	// either pointer.
	ASSERT_EQ(a.vrm_data.isNull(), b.vrm_data.isNull());
	if(a.vrm_data.nonNull())
	{
		EXPECT_EQ(a.vrm_data->human_bones, b.vrm_data->human_bones);
	}
}

// Compares raw bytes and the index type, so the same triangles stored in another index width count
// as different.
inline void expectSameMesh(const BatchedMesh& a, const BatchedMesh& b)
{
	EXPECT_EQ(a.vert_attributes, b.vert_attributes);
	EXPECT_EQ(a.batches, b.batches);
	EXPECT_EQ(a.index_type, b.index_type);
	EXPECT_EQ(arrayBytes(a.index_data), arrayBytes(b.index_data));
	EXPECT_EQ(arrayBytes(a.vertex_data), arrayBytes(b.vertex_data));
	EXPECT_EQ(a.aabb_os, b.aabb_os);
	expectSameAnimation(a.animation_data, b.animation_data);
}

} // namespace mesh_test
