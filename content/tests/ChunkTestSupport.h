// Helpers of the chunk-building tests: small meshes laid out by hand, voxel data compressed the
// way clients send it, and reading a chunk mesh's vertices back.
#pragma once

#include "content/ChunkMesh.h"
#include "foundation/Vec3.h"
#include "graphics/mesh/BatchedMesh.h"
#include "graphics/mesh/HalfFloat.h"
#include "graphics/mesh/tests/MeshTestSupport.h"
#include "world/Voxel.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace chunk_test
{

enum class UVKind
{
	None,
	Float,
	Half,
	UInt16 // a type the chunk layout does not take
};

struct BoxOptions
{
	bool normals = false; // packed corner normals (the corner's direction)
	UVKind uvs = UVKind::None;
	// (triangle count, material index) per batch, in order; 12 triangles in all.
	std::vector<std::pair<uint32_t, uint32_t>> batches = {{12, 0}};
};

// The 12 outward triangles of the box from -0.5 to 0.5 over 8 corner vertices: vertex i is at
// (i & 1, i & 2, i & 4) of the corners. UV of vertex i: (i / 8, 1 - i / 8).
inline RefCountedPtr<BatchedMesh> makeBoxMesh(const BoxOptions& o = BoxOptions())
{
	using BM = BatchedMesh;
	RefCountedPtr<BM> mesh = new BM();
	mesh->vert_attributes.emplace_back(BM::VertAttribute_Position, BM::ComponentType_Float, 0);
	uint64_t offset = 12;
	if(o.normals)
	{
		mesh->vert_attributes.emplace_back(BM::VertAttribute_Normal, BM::ComponentType_PackedNormal, offset);
		offset += 4;
	}
	if(o.uvs != UVKind::None)
	{
		const BM::ComponentType t = o.uvs == UVKind::Float  ? BM::ComponentType_Float
		                            : o.uvs == UVKind::Half ? BM::ComponentType_Half
		                                                    : BM::ComponentType_UInt16;
		mesh->vert_attributes.emplace_back(BM::VertAttribute_UV_0, t, offset);
	}
	mesh_test::ByteWriter v;
	for(int i = 0; i < 8; ++i)
	{
		const float x = (i & 1) ? 0.5f : -0.5f, y = (i & 2) ? 0.5f : -0.5f, z = (i & 4) ? 0.5f : -0.5f;
		v.f32(x).f32(y).f32(z);
		if(o.normals) v.u32(packChunkNormal(Vec4f(x, y, z, 0) * 1.1547005f));
		const float u = (float)i / 8, w = 1 - (float)i / 8;
		if(o.uvs == UVKind::Float) v.f32(u).f32(w);
		if(o.uvs == UVKind::Half) v.u16(floatToHalf(u)).u16(floatToHalf(w));
		if(o.uvs == UVKind::UInt16) v.u16((uint16_t)i).u16((uint16_t)(8 - i));
	}
	mesh_test::setVertexBytes(*mesh, v.bytes);
	const uint32_t faces[6][4] = {{0, 2, 6, 4}, {1, 5, 7, 3}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 1, 3, 2}, {4, 6, 7, 5}};
	std::vector<uint32_t> indices;
	for(const auto& f : faces)
		for(uint32_t k : {f[0], f[1], f[2], f[0], f[2], f[3]})
			indices.push_back(k);
	mesh->assignIndexData(indices, 8);
	uint32_t start = 0;
	for(const auto& [num_tris, mat] : o.batches)
	{
		mesh->batches.push_back({start, num_tris * 3, mat});
		start += num_tris * 3;
	}
	mesh->aabb_os = AABBox(Vec4f(-0.5f, -0.5f, -0.5f, 1), Vec4f(0.5f, 0.5f, 0.5f, 1));
	return mesh;
}

// Compressed voxel data as clients send it: one material, the voxels as running deltas.
inline std::vector<uint8_t> compressVoxelsForTest(const std::vector<Voxel>& voxels)
{
	mesh_test::ByteWriter w;
	w.u32(1).u32((uint32_t)voxels.size());
	int32_t x = 0, y = 0, z = 0;
	for(const Voxel& v : voxels)
	{
		w.i32(v.x - x).i32(v.y - y).i32(v.z - z);
		x = v.x;
		y = v.y;
		z = v.z;
	}
	std::vector<uint8_t> out(ZSTD_compressBound(w.bytes.size()));
	const size_t n = ZSTD_compress(out.data(), out.size(), w.bytes.data(), w.bytes.size(), 3);
	EXPECT_FALSE(ZSTD_isError(n));
	out.resize(n);
	return out;
}

// A row of n voxels along x from the origin.
inline std::vector<Voxel> voxelRow(int n)
{
	std::vector<Voxel> out;
	for(int i = 0; i < n; ++i)
		out.push_back(Voxel{i, 0, 0, 0});
	return out;
}

// One vertex of a combined chunk mesh (the 24-byte layout).
struct ChunkVertex
{
	Vec3f pos;
	uint32_t normal;
	uint16_t uv[2];
	uint32_t mat_index;
};
inline ChunkVertex chunkVertex(const BatchedMesh& m, uint64_t i)
{
	ChunkVertex v;
	const uint8_t* p = m.vertex_data.data() + i * CHUNK_MESH_VERTEX_SIZE;
	std::memcpy(&v.pos, p, 12);
	std::memcpy(&v.normal, p + 12, 4);
	std::memcpy(v.uv, p + 16, 4);
	std::memcpy(&v.mat_index, p + 20, 4);
	return v;
}

inline ChunkObjectMaterial chunkMaterial(float opacity, const std::string& tex_path = "")
{
	ChunkObjectMaterial m = defaultChunkObjectMaterial();
	m.opacity = opacity;
	m.colour_tex_path = tex_path;
	return m;
}

} // namespace chunk_test
