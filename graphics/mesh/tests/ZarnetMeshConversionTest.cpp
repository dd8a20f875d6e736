/*
 * Converts small hand-built meshes to batched meshes and checks the vertices, indices, material
 * batches and vertex layout that come out. A test fills a mesh, finalises it, converts it, and
 * then reads the raw byte buffers back through helpers that know the index type and the attribute
 * offsets. Several tests also run the result through validation, which must accept ordinary meshes
 * and refuse those with too high a material index. The last test compares the two sorting routines
 * with each other directly.
 */
#include "graphics/mesh/ZarnetMeshConversion.h"
#include "foundation/PCG32.h"
#include "foundation/tests/TempDir.h"
#include "graphics/mesh/tests/ZarnetTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

using namespace zarnet_test;
using foundation_test::messageOf;
using Zarnet::Mesh;

namespace
{

// Records the largest single request; alignments up to 64.
class LargestRequestAllocator : public quelm::Allocator
{
public:
	void* alloc(size_t size, size_t alignment) override
	{
		// Recorded before the alignment check, so a refused request counts too.
		largest = std::max<uint64_t>(largest, size);
		if(alignment > 64) throw std::bad_alloc();
		// Each block gets 64-byte alignment whatever was asked for, because free is not told the
		// alignment and must pass the same value to delete.
		return ::operator new(size, std::align_val_t(64));
	}
	void free(void* p) override { ::operator delete(p, std::align_val_t(64)); }
	std::atomic<uint64_t> largest{0};
};

std::vector<uint32_t> indicesOf(const BatchedMesh& b)
{
	// Widens 16-bit indices to 32 bits so that tests can compare one vector type. The buffer holds
	// bytes, hence the memcpy instead of a cast pointer.
	std::vector<uint32_t> out;
	for(uint64_t i = 0; i < b.numIndices(); ++i)
	{
		if(b.index_type == BatchedMesh::ComponentType_UInt16)
		{
			uint16_t v;
			std::memcpy(&v, b.index_data.data() + 2 * i, 2);
			out.push_back(v);
		}
		else
		{
			uint32_t v;
			std::memcpy(&v, b.index_data.data() + 4 * i, 4);
			out.push_back(v);
		}
	}
	return out;
}

template <class T> T vertexValue(const BatchedMesh& b, uint64_t vert, BatchedMesh::VertAttributeType type)
{
	// The value lies at vertex * stride + attribute offset: with 20-byte vertices and a UV at
	// offset 12, vertex 4 has its UV at byte 92. T must match the stored type, since nothing here
	// checks it.
	T v;
	std::memcpy(&v, b.vertex_data.data() + vert * b.vertexSize() + b.getAttribute(type).offset_B, sizeof(T));
	return v;
}

using Batch = BatchedMesh::MaterialBatch;

// Positions on a line of distinct points, enough for the indices used.
void addPositions(Mesh& m, uint32_t n)
{
	// x is the index itself, so no two positions are equal and merging can come only from using
	// the same index again.
	for(uint32_t i = 0; i < n; ++i)
		m.vert_positions.push_back(Vec3f((float)i, (float)(i * i % 7), 0.5f));
}

} // namespace

TEST(ZarnetMeshConversionTest, EqualCornersShareAVertexDifferentUVsDoNot)
{
	Mesh m;
	addPositions(m, 4);
	m.num_uv_mappings = 1;
	for(const Vec2f& uv : {Vec2f(0, 0), Vec2f(0.5f, 1), Vec2f(0.25f, 0.25f)})
		m.uv_pairs.push_back(uv);
	// The arguments are three position indices, the material, then three UV indices, so corner 2
	// here uses UV 0.
	m.triangles.push_back(tri(0, 1, 2, 0, 0, 1, 0));
	m.triangles.push_back(tri(2, 1, 3, 0, 0, 1, 2)); // corner 2 with UV 0 again, 1 with UV 1 again
	m.triangles.push_back(tri(0, 1, 3, 0, 2, 1, 2)); // position 0 with another UV
	m.finalise();
	RefCountedPtr<BatchedMesh> b = buildBatchedMeshFromZarnetMesh(m);
	// Vertices are numbered in the order their corner is first met. Position 0 with UV 2 is new
	// after four others, so it becomes vertex 4; nine corners give five vertices.
	EXPECT_EQ(indicesOf(*b), (std::vector<uint32_t>{0, 1, 2, 2, 1, 3, 4, 1, 3}));
	EXPECT_EQ(b->numVerts(), 5u);
	// 12 bytes of position and 8 of UV.
	EXPECT_EQ(b->vertexSize(), 20u);
	EXPECT_EQ(vertexValue<Vec2f>(*b, 4, BatchedMesh::VertAttribute_UV_0), Vec2f(0.25f, 0.25f));
	EXPECT_EQ(vertexValue<Vec3f>(*b, 4, BatchedMesh::VertAttribute_Position), m.vert_positions[0]);
	b->validateAndSanitise();
}

TEST(ZarnetMeshConversionTest, EveryKeyComponentSplitsAVertexWithFloatEquality)
{
	// Positions 0 and 1 are the same corner unless a case changes one component of position 1,
	// its normal, or the UV pairs 2 and 3 (UV index 1, two sets) that its corner uses.
	const float nan = std::numeric_limits<float>::quiet_NaN();
	// One case changes at most one component, so a wrong vertex count points at that component.
	struct Case
	{
		const char* name;
		int component; // 0-2 position, 3-5 normal, 6-7 first UV pair, 8-9 second, 10 colour, -1 none
		float a, b;    // the component's value for positions 0 and 1
		bool merged;
	};
	std::vector<Case> cases = {{"all equal", -1, 0, 0, true}};
	const char* names[] = {"position x", "position y", "position z", "normal x", "normal y", "normal z",
	                       "UV 0 u",     "UV 0 v",     "UV 1 u",     "UV 1 v",   "colour"};
	// Component 10, the colour, is not part of the key: corners with red 0.25 and 0.5 still merge.
	for(int c = 0; c <= 10; ++c)
		cases.push_back({names[c], c, 0.25f, 0.5f, c == 10});
	// Equality is float equality (outside the position, whose bytes are hashed).
	for(int c : {3, 5, 6, 9})
		cases.push_back({names[c], c, 0.f, -0.f, true});
	// NaN is unequal to itself, so these corners stay apart even though their bytes are the same.
	for(int c : {0, 4, 7, 8})
		cases.push_back({names[c], c, nan, nan, false});

	for(const Case& tc : cases)
	{
		SCOPED_TRACE(std::string(tc.name) + " " + std::to_string(tc.a) + " " + std::to_string(tc.b));
		Mesh m;
		Vec3f pos[4] = {Vec3f(1, 2, 3), Vec3f(1, 2, 3), Vec3f(4, 0, 0), Vec3f(0, 5, 0)};
		Vec3f normal[4] = {Vec3f(0, 0, 1), Vec3f(0, 0, 1), Vec3f(0, 1, 0), Vec3f(1, 0, 0)};
		Vec3f colour[4] = {Vec3f(0.5f, 0.5f, 0.5f), Vec3f(0.5f, 0.5f, 0.5f), Vec3f(0, 0, 0), Vec3f(0, 0, 0)};
		// UV index 0 for position 0, 1 for position 1, 2 for the others.
		Vec2f uv[6] = {Vec2f(0.1f, 0.2f), Vec2f(0.3f, 0.4f), Vec2f(0.1f, 0.2f),
		               Vec2f(0.3f, 0.4f), Vec2f(0.7f, 0.7f), Vec2f(0.8f, 0.8f)};
		// Writes the tested component for position 0 or 1. Component 9 of position 1 goes to pair
		// 2 * 1 + (9 - 6) / 2 = 3, element (9 - 6) % 2 = 1, the v of its second UV set.
		auto set = [&](int which, float value)
		{
			const int c = tc.component;
			if(c < 3)
				pos[which][c] = value;
			else if(c < 6)
				normal[which][c - 3] = value;
			else if(c < 10)
				uv[2 * which + (c - 6) / 2][(c - 6) % 2] = value;
			else
				colour[which][0] = value;
		};
		if(tc.component >= 0)
		{
			set(0, tc.a);
			set(1, tc.b);
		}
		for(int i = 0; i < 4; ++i)
		{
			m.vert_positions.push_back(pos[i]);
			m.vert_normals.push_back(normal[i]);
			m.vert_colours.push_back(colour[i]);
		}
		for(const Vec2f& pair : uv)
			m.uv_pairs.push_back(pair);
		m.num_uv_mappings = 2;
		// Both triangles use positions 2 and 3 with UV index 2, so these corners merge in every
		// case and only the first corner decides between 3 and 4 vertices.
		m.triangles.push_back(tri(0, 2, 3, 0, 0, 2, 2));
		m.triangles.push_back(tri(1, 2, 3, 0, 1, 2, 2));
		m.finalise();
		RefCountedPtr<BatchedMesh> b = buildBatchedMeshFromZarnetMesh(m);
		EXPECT_EQ(b->numVerts(), tc.merged ? 3u : 4u);
		EXPECT_EQ(indicesOf(*b), (std::vector<uint32_t>{0, 1, 2, tc.merged ? 0u : 3u, 1, 2}));
	}
}

TEST(ZarnetMeshConversionTest, BatchesByAscendingMaterialKeepingMeshOrder)
{
	Mesh m;
	addPositions(m, 9);
	m.triangles.push_back(tri(0, 1, 2, 1));
	m.triangles.push_back(tri(3, 4, 5, 0));
	m.triangles.push_back(tri(6, 7, 8, 1));
	m.finalise();
	RefCountedPtr<BatchedMesh> b = buildBatchedMeshFromZarnetMesh(m);
	// A batch is its first index, its index count and its material. The two triangles of material
	// 1 are not adjacent in the mesh but share one batch of 6 indices.
	EXPECT_EQ(b->batches, (std::vector<Batch>{{0, 3, 0}, {3, 6, 1}}));
	EXPECT_EQ(indicesOf(*b), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
	// Numbering follows the sorted order: material 0 comes first, so its corner at mesh position 3
	// becomes vertex 0.
	EXPECT_EQ(vertexValue<Vec3f>(*b, 0, BatchedMesh::VertAttribute_Position), m.vert_positions[3]);
}

TEST(ZarnetMeshConversionTest, QuadsSplitAndJoinTheLastTriangleBatch)
{
	Mesh m;
	addPositions(m, 8);
	m.quads.push_back(quad(0, 1, 2, 3, 0));
	m.finalise();
	RefCountedPtr<BatchedMesh> b = buildBatchedMeshFromZarnetMesh(m);
	// The quad is cut along its diagonal from corner 0 to corner 2, and both halves keep the
	// winding.
	EXPECT_EQ(indicesOf(*b), (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
	EXPECT_EQ(b->batches, (std::vector<Batch>{{0, 6, 0}}));

	Mesh m2;
	addPositions(m2, 8);
	m2.triangles.push_back(tri(0, 1, 2, 2));
	m2.triangles.push_back(tri(0, 1, 2, 1));
	m2.quads.push_back(quad(4, 5, 6, 7, 3));
	m2.quads.push_back(quad(4, 5, 6, 7, 2));
	m2.finalise();
	b = buildBatchedMeshFromZarnetMesh(m2);
	// Material 2 has one triangle and one quad, 3 + 6 = 9 indices in one batch from index 3.
	// Material 3 follows at 3 + 9 = 12, although its quad was added first.
	EXPECT_EQ(b->batches, (std::vector<Batch>{{0, 3, 1}, {3, 9, 2}, {12, 6, 3}}));
	b->validateAndSanitise();
}

TEST(ZarnetMeshConversionTest, EmptyMeshGivesOneEmptyBatchThatValidationRefuses)
{
	Mesh m;
	m.finalise();
	RefCountedPtr<BatchedMesh> b = buildBatchedMeshFromZarnetMesh(m);
	EXPECT_EQ(b->numVerts(), 0u);
	// With no faces there is no material to name, and the single batch carries the largest 32-bit
	// value instead.
	EXPECT_EQ(b->batches, (std::vector<Batch>{{0, 0, 4294967295u}}));
	EXPECT_EQ(messageOf([&] { b->validateAndSanitise(); }), "Too many materials referenced.");
}

TEST(ZarnetMeshConversionTest, ManyVerticesGet32BitIndices)
{
	for(uint32_t n : {32767u, 32768u})
	{
		Mesh m;
		// The two extra positions leave room for the last triangle, which starts at 32766 and
		// needs position 32768.
		addPositions(m, n + 2);
		for(uint32_t i = 0; i < n; i += 3)
			m.triangles.push_back(tri(i, i + 1, i + 2, 0));
		m.finalise();
		RefCountedPtr<BatchedMesh> b = buildBatchedMeshFromZarnetMesh(m);
		const uint32_t used = ((n + 2) / 3) * 3;
		EXPECT_EQ(b->numVerts(), used);
		EXPECT_EQ(b->index_type, used > 32767 ? BatchedMesh::ComponentType_UInt32 : BatchedMesh::ComponentType_UInt16);
		b->validateAndSanitise();
	}
}

TEST(ZarnetMeshConversionTest, TwoUVSetsTakeConsecutivePairsAndLayoutFollowsTheMesh)
{
	Mesh m;
	addPositions(m, 3);
	for(uint32_t i = 0; i < 3; ++i)
		m.vert_normals.push_back(Vec3f(0, 0, i == 0 ? -1.f : 1.f));
	for(uint32_t i = 0; i < 3; ++i)
		m.vert_colours.push_back(Vec3f(0.1f * i, 0.2f, 0.3f));
	m.num_uv_mappings = 2;
	for(uint32_t i = 0; i < 8; ++i)
		m.uv_pairs.push_back(Vec2f((float)i, -(float)i));
	// With two UV sets, UV index k takes pairs 2k and 2k + 1. Corner 0 has index 3 and reads pairs
	// 6 and 7; corner 2 has index 1 and reads pairs 2 and 3.
	m.triangles.push_back(tri(0, 1, 2, 0, 3, 0, 1));
	m.finalise();
	RefCountedPtr<BatchedMesh> b = buildBatchedMeshFromZarnetMesh(m);
	using VA = BatchedMesh::VertAttribute;
	// The offsets add up the sizes before them: 12 for the position, 4 for the packed normal and 8
	// for each UV set, which puts the colour at 32.
	EXPECT_EQ(b->vert_attributes,
	          (std::vector<VA>{VA(BatchedMesh::VertAttribute_Position, BatchedMesh::ComponentType_Float, 0),
	                           VA(BatchedMesh::VertAttribute_Normal, BatchedMesh::ComponentType_PackedNormal, 12),
	                           VA(BatchedMesh::VertAttribute_UV_0, BatchedMesh::ComponentType_Float, 16),
	                           VA(BatchedMesh::VertAttribute_UV_1, BatchedMesh::ComponentType_Float, 24),
	                           VA(BatchedMesh::VertAttribute_Colour, BatchedMesh::ComponentType_Float, 32)}));
	EXPECT_EQ(vertexValue<Vec2f>(*b, 0, BatchedMesh::VertAttribute_UV_0), Vec2f(6, -6));
	EXPECT_EQ(vertexValue<Vec2f>(*b, 0, BatchedMesh::VertAttribute_UV_1), Vec2f(7, -7));
	EXPECT_EQ(vertexValue<Vec2f>(*b, 2, BatchedMesh::VertAttribute_UV_1), Vec2f(3, -3));
	// (0, 0, -1): z = -511 as 10 bits; (0, 0, 1): 511.
	EXPECT_EQ(vertexValue<uint32_t>(*b, 0, BatchedMesh::VertAttribute_Normal), (uint32_t)(0x3FFu & -511) << 20);
	// z takes the ten bits from bit 20 upwards, and the zero x and y leave the other bits clear.
	EXPECT_EQ(vertexValue<uint32_t>(*b, 1, BatchedMesh::VertAttribute_Normal), 511u << 20);
	EXPECT_EQ(vertexValue<Vec3f>(*b, 1, BatchedMesh::VertAttribute_Colour), Vec3f(0.1f, 0.2f, 0.3f));
	EXPECT_EQ(b->aabb_os.min_.x, 0.f);
	EXPECT_EQ(b->aabb_os.max_.x, 2.f);
	// The bounds are stored as points, so w is 1.
	EXPECT_EQ(b->aabb_os.max_.w, 1.f);
	b->validateAndSanitise();
}

TEST(ZarnetMeshConversionTest, BadCornersThrow)
{
	Mesh m;
	addPositions(m, 3);
	m.num_uv_mappings = 3;
	m.uv_pairs.resize(3);
	m.triangles.push_back(tri(0, 1, 2, 0));
	// Finalised while the indices are still good and broken afterwards, so the refusal has to come
	// from the conversion.
	m.finalise();
	m.triangles[0].uv_indices[1] = 1431655766; // 3 * this wraps to 2 in 32 bits
	EXPECT_EQ(messageOf([&] { buildBatchedMeshFromZarnetMesh(m); }), "UV index out of bounds");
	// Repaired first, so that the bad vertex index below is the sole cause of the second message.
	m.triangles[0].uv_indices[1] = 0;
	// The first index past the three positions.
	m.triangles[0].vertex_indices[2] = 3;
	EXPECT_EQ(messageOf([&] { buildBatchedMeshFromZarnetMesh(m); }), "vert index out of bounds");
}

TEST(ZarnetMeshConversionTest, HugeMaterialIndexNeedsNoLargeAllocation)
{
	Mesh m;
	addPositions(m, 3);
	// This is the highest material index finalise accepts. A table with even one byte per material
	// would need about 100 MB.
	m.triangles.push_back(tri(0, 1, 2, 100000000));
	m.finalise();
	RefCountedPtr<LargestRequestAllocator> allocator = new LargestRequestAllocator();
	RefCountedPtr<BatchedMesh> b = buildBatchedMeshFromZarnetMesh(m, allocator);
	// The limit of 64 KiB is far above what one triangle needs and far below any table sized by
	// the material index.
	EXPECT_LT(allocator->largest.load(), 65536u);
	EXPECT_EQ(b->batches, (std::vector<Batch>{{0, 3, 100000000}}));
	EXPECT_EQ(messageOf([&] { b->validateAndSanitise(); }), "Too many materials referenced.");
}

TEST(ZarnetMeshConversionTest, BothSortPathsGiveTheSameStableOrder)
{
	PCG32 rng = PCG32::fromSeed(17, 3);
	// A range of 1 makes all keys equal, so only stability decides the order. The two largest
	// ranges give keys that do not fit in 16 bits.
	for(uint32_t key_range : {1u, 5u, 1000u, 70000u, 2000000u})
	{
		SCOPED_TRACE(key_range);
		std::vector<KeyIndexPair> pairs(3000);
		// The index records the input place, which lets the check below see whether equal keys
		// kept their order.
		for(uint32_t i = 0; i < pairs.size(); ++i)
			pairs[i] = KeyIndexPair{rng.next() % key_range, i};
		std::vector<KeyIndexPair> a(pairs.size()), b(pairs.size());
		countingSortByKey(pairs.data(), a.data(), pairs.size());
		countingSortByKeyWithCounters(pairs.data(), b.data(), pairs.size());
		for(size_t i = 0; i < pairs.size(); ++i)
		{
			ASSERT_EQ(a[i].key, b[i].key) << i;
			ASSERT_EQ(a[i].index, b[i].index) << i;
			if(i > 0)
			{
				// Strictly rising by key and then by index is exactly a stable sort. Comparing the
				// two outputs alone would miss an error they share.
				ASSERT_TRUE(a[i - 1].key < a[i].key || (a[i - 1].key == a[i].key && a[i - 1].index < a[i].index));
			}
		}
	}
}
