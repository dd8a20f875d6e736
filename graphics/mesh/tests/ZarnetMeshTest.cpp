/*
 * Tests the mesh container and the storage types under it: a string with inline space, a growing
 * array, and a hash map that keeps entries in insertion order. The mesh tests add faces, UVs,
 * normals and materials, then compare error texts and stored values, ending with finalise, which
 * checks sizes and computes the bounds. The map tests use a hash that returns the key itself, so
 * that bucket collisions and the moment of growth can be worked out by hand. An allocator that
 * counts blocks shows that the map returns its storage.
 */
#include "graphics/mesh/ZarnetMesh.h"
#include "graphics/mesh/ProbingHashMap.h"
#include "graphics/mesh/tests/ZarnetTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <string>

using namespace zarnet_test;
using Zarnet::InlineString;
using Zarnet::MallocArray;
using Zarnet::Mesh;

namespace
{

// Four positions: a unit right triangle at 0, 1, 2 and a copy of corner 0 at 3.
void addSquareCorners(Mesh& m)
{
	m.addVertex(Vec3f(0, 0, 0));
	m.addVertex(Vec3f(1, 0, 0));
	m.addVertex(Vec3f(0, 1, 0));
	m.addVertex(Vec3f(0, 0, 0));
}

} // namespace

TEST(InlineStringTest, ShortTextsStayInlineLongOnesGetExactBlocks)
{
	// 16 bytes is the inline capacity, and one byte more moves the text to a block of its own
	// size.
	const InlineString short_s("sixteen bytes!!!");
	EXPECT_TRUE(short_s.isInline());
	EXPECT_EQ(short_s.capacity(), 16u);
	const InlineString long_s("seventeen bytes!!");
	EXPECT_FALSE(long_s.isInline());
	EXPECT_EQ(long_s.capacity(), 17u);
	EXPECT_EQ(long_s.toString(), "seventeen bytes!!");

	InlineString copy(long_s);
	// A copy owns its own block, so destroying one string leaves the other intact.
	EXPECT_NE(copy.data(), long_s.data());
	EXPECT_EQ(copy, long_s);
	// Assigning a short text to a string that held a block brings it back inline.
	copy = short_s;
	EXPECT_TRUE(copy.isInline());
	EXPECT_EQ(copy.toString(), "sixteen bytes!!!");
	// The explicit length keeps the zero byte inside the text; joining must go by length and give
	// all 6 bytes.
	EXPECT_EQ((InlineString("ab") + InlineString(std::string("cd\0e", 4))).toString(), std::string("abcd\0e", 6));
	EXPECT_EQ(InlineString("ab", 1).toString(), "a");
}

TEST(MallocArrayTest, GrowthAndZeroFill)
{
	MallocArray<uint32_t> a;
	a.push_back(7);
	EXPECT_EQ(a.capacity(), 1u);
	a.push_back(8);
	a.push_back(9);
	// Pushing doubles the capacity: 1, 2, 4.
	EXPECT_EQ(a.capacity(), 4u);
	a.resize(5);
	// resize takes the larger of double the old capacity and the size asked for: 5 gives 8, while
	// 20 is more than 16 and gives exactly 20.
	EXPECT_EQ(a.capacity(), 8u);
	EXPECT_EQ(a[3], 0u);
	EXPECT_EQ(a[4], 0u);
	a.resize(20);
	EXPECT_EQ(a.capacity(), 20u);
	a.reserve(21);
	// reserve gives the exact amount, without doubling.
	EXPECT_EQ(a.capacity(), 21u);
	EXPECT_EQ(a[0] + a[1] + a[2], 24u);
}

TEST(MallocArrayTest, StringsSurviveReallocation)
{
	MallocArray<InlineString> a;
	// Alternates inline and separately stored strings, so a growing array has to carry both kinds
	// over.
	for(int i = 0; i < 40; ++i)
		a.push_back(
		    InlineString(std::string(i % 2 ? "short" : "a name longer than sixteen bytes") + std::to_string(i)));
	a.push_back(a[0]); // an element of the array itself, while the block moves
	ASSERT_EQ(a.size(), 41u);
	for(int i = 0; i < 40; ++i)
		EXPECT_EQ(a[i].toString(),
		          std::string(i % 2 ? "short" : "a name longer than sixteen bytes") + std::to_string(i));
	EXPECT_EQ(a[40], a[0]);
}

TEST(ZarnetMeshTest, AddTriangleDropsZeroAreaAddQuadKeepsIt)
{
	Mesh m;
	addSquareCorners(m);
	const uint32_t uv[4] = {0, 0, 0, 0};
	// Positions 0 and 3 coincide, so the triangle read from the first three entries has no area.
	const uint32_t same[4] = {0, 3, 0, 3};
	m.addTriangle(same, uv, 0);
	EXPECT_EQ(m.triangles.size(), 0u);
	m.addQuad(same, uv, 0);
	EXPECT_EQ(m.quads.size(), 1u);
	const uint32_t good[3] = {0, 1, 2};
	m.addTriangle(good, uv, 5);
	ASSERT_EQ(m.triangles.size(), 1u);
	EXPECT_EQ(m.triangles[0].vertex_indices[2], 2u);
	EXPECT_EQ(m.triangles[0].mat_index, 5u);

	// Area below 1e-20 is dropped; a NaN corner too.
	Mesh tiny;
	tiny.addVertex(Vec3f(0, 0, 0));
	tiny.addVertex(Vec3f(1e-10f, 0, 0));
	tiny.addVertex(Vec3f(0, 1e-10f, 0));
	tiny.addVertex(Vec3f(0, 3e-10f, 0));
	tiny.addVertex(Vec3f(std::nanf(""), 0, 0));
	const uint32_t t1[3] = {0, 1, 2}; // area 5e-21
	const uint32_t t2[3] = {0, 1, 3}; // area 1.5e-20
	// A NaN corner makes the area NaN, for which every ordering comparison is false; a plain "area
	// below limit" test would let it in.
	const uint32_t t3[3] = {4, 1, 3};
	tiny.addTriangle(t1, uv, 0);
	tiny.addTriangle(t2, uv, 0);
	tiny.addTriangle(t3, uv, 0);
	ASSERT_EQ(tiny.triangles.size(), 1u);
	// Corner 3 shows that the survivor is the second triangle.
	EXPECT_EQ(tiny.triangles[0].vertex_indices[2], 3u);
}

TEST(ZarnetMeshTest, IndexChecks)
{
	struct Case
	{
		uint32_t num_uv_mappings;
		uint32_t num_uv_indices; // UV indices added (each num_uv_mappings pairs)
		bool is_quad;
		uint32_t v[4];
		uint32_t t[4];
		const char* expected;
	};
	// Without UV sets the UV indices are ignored, whatever their value. With sets, an index stands
	// for a whole group of pairs: two groups of two pairs allow 0 and 1, and index 2 would start
	// at pair 4, past the end.
	const Case cases[] = {
	    {0, 0, false, {0, 1, 2}, {99, 1000000, 7}, "<no exception>"},
	    {0, 0, true, {0, 1, 2, 3}, {99, 1000000, 7, 8}, "<no exception>"},
	    {0, 0, false, {0, 1, 4}, {0, 0, 0}, "Triangle vertex index is out of bounds. (vertex index=4)"},
	    {0, 0, true, {0, 1, 2, 17}, {0, 0, 0, 0}, "Quad vertex index is out of bounds. (vertex index=17)"},
	    // Vertex indices are tested before UV indices.
	    {1, 1, false, {0, 1, 9}, {5, 0, 0}, "Triangle vertex index is out of bounds. (vertex index=9)"},
	    {1, 2, false, {0, 1, 2}, {0, 1, 2}, "Triangle uv index is out of bounds. (uv index=2)"},
	    {1, 2, false, {0, 1, 2}, {0, 1, 1}, "<no exception>"},
	    {2, 2, false, {0, 1, 2}, {1, 1, 2}, "Triangle uv index is out of bounds. (uv index=2)"},
	    {2, 2, true, {0, 1, 2, 3}, {0, 1, 1, 2}, "Quad uv index is out of bounds. (uv index=2)"},
	    {2, 2, true, {0, 1, 2, 3}, {0, 1, 1, 0}, "<no exception>"},
	    // 1431655766 * 3 wraps to 2 in 32 bits, which would pass against 3 pairs.
	    {3, 1, false, {0, 1, 2}, {0, 1431655766, 0}, "Triangle uv index is out of bounds. (uv index=1431655766)"},
	    {3, 1, true, {0, 1, 2, 3}, {0, 0, 0, 1431655766}, "Quad uv index is out of bounds. (uv index=1431655766)"},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.expected);
		Mesh m;
		addSquareCorners(m);
		// Must come before the UVs are added, since addUVs appends as many pairs as there are sets
		// at that time.
		m.raiseUVMappingCount(c.num_uv_mappings);
		// No input pairs are given, so the group is filled with zeros.
		for(uint32_t i = 0; i < c.num_uv_indices; ++i)
			m.addUVs(nullptr, 0);
		EXPECT_EQ(zarnetMessageOf(
		              [&]
		              {
			              if(c.is_quad)
				              m.addQuad(c.v, c.t, 0);
			              else
				              m.addTriangle(c.v, c.t, 0);
		              }),
		          c.expected);
	}
}

TEST(ZarnetMeshTest, AddUVsPadsAndTruncatesToTheSetCount)
{
	Mesh m;
	m.raiseUVMappingCount(2);
	m.raiseUVMappingCount(1); // only raises
	EXPECT_EQ(m.num_uv_mappings, 2u);
	const Vec2f uvs[3] = {Vec2f(0.5f, 0.25f), Vec2f(3, 4), Vec2f(9, 9)};
	// One pair for two sets leaves the second as (0, 0). The next call passes three, and the third
	// is dropped.
	m.addUVs(uvs, 1);
	m.addUVs(uvs, 3);
	ASSERT_EQ(m.uv_pairs.size(), 4u);
	EXPECT_EQ(m.uv_pairs[0], Vec2f(0.5f, 0.25f));
	EXPECT_EQ(m.uv_pairs[1], Vec2f(0, 0));
	EXPECT_EQ(m.uv_pairs[2], Vec2f(0.5f, 0.25f));
	EXPECT_EQ(m.uv_pairs[3], Vec2f(3, 4));
}

TEST(ZarnetMeshTest, AddVertexNormalisesAndRefusesNonFiniteNormals)
{
	Mesh m;
	// The length of (0, 3, 4) is 5, which gives 0.6 and 0.8.
	m.addVertex(Vec3f(1, 2, 3), Vec3f(0, 3, 4));
	ASSERT_EQ(m.vert_normals.size(), 1u);
	EXPECT_FLOAT_EQ(m.vert_normals[0].y, 0.6f);
	EXPECT_FLOAT_EQ(m.vert_normals[0].z, 0.8f);
	// A zero normal has no direction; it is kept as zero instead of becoming NaN through a
	// division by its length.
	m.addVertex(Vec3f(1, 2, 3), Vec3f(0, 0, 0));
	EXPECT_EQ(m.vert_normals[1], Vec3f(0, 0, 0));
	const float inf = std::numeric_limits<float>::infinity();
	for(const Vec3f& n : {Vec3f(inf, 0, 0), Vec3f(0, -inf, 0), Vec3f(0, 0, std::nanf(""))})
		EXPECT_EQ(zarnetMessageOf([&] { m.addVertex(Vec3f(0, 0, 0), n); }), "Invalid normal");
	// The three refused calls added no position, so positions and normals stay equal in number.
	EXPECT_EQ(m.vert_positions.size(), 2u);
}

TEST(ZarnetMeshTest, AddMaterialUsedKeepsFirstUseOrder)
{
	Mesh m;
	// Repeats are dropped for inline and longer names alike, and the order is that of first use,
	// not of the alphabet.
	for(const char* n : {"b", "a", "b", "a long material name, more than 16", "a"})
		m.addMaterialUsed(InlineString(n));
	ASSERT_EQ(m.used_materials.size(), 3u);
	EXPECT_EQ(m.used_materials[0].toString(), "b");
	EXPECT_EQ(m.used_materials[1].toString(), "a");
	EXPECT_EQ(m.used_materials[2].toString(), "a long material name, more than 16");
}

TEST(ZarnetMeshTest, Finalise)
{
	Mesh empty;
	empty.finalise();
	EXPECT_TRUE(empty.finalised);
	// The highest material index starts at 0 and the count is one more, so a mesh without faces
	// still reports 1.
	EXPECT_EQ(empty.num_materials_referenced, 1u);
	const float inf = std::numeric_limits<float>::infinity();
	// An inside-out box is the neutral start: the first point added would replace both limits.
	EXPECT_EQ(empty.aabb_os.min, Vec3f(inf, inf, inf));
	EXPECT_EQ(empty.aabb_os.max, Vec3f(-inf, -inf, -inf));

	struct Case
	{
		uint32_t tri_mat;
		uint32_t quad_mat;
		uint32_t uv_mappings;
		uint32_t uv_pairs;
		uint32_t normals;
		std::string expected;
	};
	// 100000000 is the last index accepted. 4294967295 must be refused before one is added, or the
	// count would wrap to 0. With no UV sets any number of pairs passes, so there is no division
	// by zero.
	const Case cases[] = {
	    {3, 100000000, 0, 0, 0, "<no exception>"},
	    {3, 100000001, 0, 0, 0, "Invalid max mat index: 100000001 (too large)"},
	    {4294967295u, 0, 0, 0, 0, "Invalid max mat index: 4294967295 (too large)"},
	    {0, 0, 2, 3, 0,
	     "Mesh uv_pairs.size() must be a multiple of num_uv_mappings.  uv_pairs.size(): 3, num_uv_mappings: 2"},
	    {0, 0, 2, 4, 0, "<no exception>"},
	    {0, 0, 0, 3, 0, "<no exception>"},
	    {0, 0, 0, 0, 1, "vert_normals must be empty, or have equal size to vert_positions"},
	    {0, 0, 0, 0, 3, "<no exception>"},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.expected);
		Mesh m;
		m.addVertex(Vec3f(1, -2, 3));
		m.addVertex(Vec3f(-1, 5, 0.5f));
		m.addVertex(Vec3f(0, 0, 7));
		// Pushed directly, past the checks of addTriangle and addQuad, so that finalise alone
		// decides.
		m.triangles.push_back(tri(0, 1, 2, c.tri_mat));
		m.quads.push_back(quad(0, 1, 2, 0, c.quad_mat));
		m.num_uv_mappings = c.uv_mappings;
		m.uv_pairs.resize(c.uv_pairs);
		m.vert_normals.resize(c.normals);
		EXPECT_EQ(zarnetMessageOf([&] { m.finalise(); }), c.expected);
		// A refused mesh must not be marked as finalised.
		EXPECT_EQ(m.finalised, c.expected == "<no exception>");
		if(m.finalised)
		{
			EXPECT_EQ(m.num_materials_referenced, std::max(c.tri_mat, c.quad_mat) + 1);
			EXPECT_EQ(m.aabb_os.min, Vec3f(-1, -2, 0.5f));
			EXPECT_EQ(m.aabb_os.max, Vec3f(1, 5, 7));
		}
	}
}

namespace
{

// Puts a key in the bucket given by its low bits, so tests choose their collisions: with 32
// buckets, keys 0 and 64 both start at bucket 0.
struct IdentityHash
{
	uint64_t operator()(uint64_t k) const { return k; }
};

// Spreads keys over the whole table, for the large test where identity hashing is not wanted.
struct FnvHash
{
	uint64_t operator()(uint64_t k) const { return fnv1aHash64(&k, 8); }
};

// Counts live blocks and bytes; alignments up to 64.
class CountingAllocator : public quelm::Allocator
{
public:
	// The alignment is fixed at 64 because free has to name the same one. The counters are plain
	// integers, so one thread must do all the allocating.
	void* alloc(size_t size, size_t alignment) override
	{
		if(alignment > 64) throw std::bad_alloc();
		++live_blocks;
		++total_blocks;
		return ::operator new(size, std::align_val_t(64));
	}
	void free(void* p) override
	{
		--live_blocks;
		::operator delete(p, std::align_val_t(64));
	}
	// Falls back to 0 once every block is returned, whereas total_blocks only rises and shows how
	// often storage was requested.
	int64_t live_blocks = 0;
	int64_t total_blocks = 0;
};

} // namespace

TEST(ProbingHashMapTest, Fnv1aKnownValues)
{
	// With no bytes to mix in, the hash is its starting value.
	EXPECT_EQ(fnv1aHash64("", 0), 0xCBF29CE484222325ull);
	EXPECT_EQ(fnv1aHash64("a", 1), 0xAF63DC4C8601EC8Cull);
	EXPECT_EQ(fnv1aHash64("foobar", 6), 0x85944171F73967E8ull);
}

TEST(ProbingHashMapTest, ExpandKeepsEveryEntryAndCollisionsProbeOn)
{
	// Keys that all hash to bucket 0 at first, so every insert probes past the earlier ones.
	ProbingHashMap<uint64_t, uint32_t, IdentityHash> map(UINT64_MAX, 32);
	std::map<uint64_t, uint32_t> expected;
	for(uint32_t i = 0; i < 1000; ++i)
	{
		const uint64_t key = (uint64_t)i * 64;
		EXPECT_TRUE(map.insert(key, i).second);
		expected[key] = i;
		// In integers this means size * 2 <= bucketCount: exactly half full would still pass here.
		EXPECT_LT(map.size() * 2, map.bucketCount() + 1) << "load must stay below one half";
	}
	// Key 64 went in at i = 1, so this insert is refused and the size stays at 1000.
	EXPECT_FALSE(map.insert(64, 99).second);
	EXPECT_EQ(map.size(), 1000u);
	// The table doubles when the count reaches half: 512 entries turn 1024 buckets into 2048, and
	// 1000 stays below the next step at 1024.
	EXPECT_EQ(map.bucketCount(), 2048u);
	for(const auto& [k, v] : expected)
	{
		const uint32_t* found = map.find(k);
		ASSERT_NE(found, nullptr) << k;
		EXPECT_EQ(*found, v);
	}
	EXPECT_EQ(map.find(65), nullptr);

	// expand on its own, too.
	map.expand();
	EXPECT_EQ(map.bucketCount(), 4096u);
	for(const auto& [k, v] : expected)
		ASSERT_EQ(*map.find(k), v);
	// Counting used buckets shows that rehashing neither lost an entry nor placed one twice, which
	// lookups alone would not reveal.
	uint64_t occupied = 0;
	for(uint64_t i = 0; i < map.bucketCount(); ++i)
		occupied += map.bucketData()[i].key != UINT64_MAX;
	EXPECT_EQ(occupied, 1000u);
}

TEST(ProbingHashMapTest, DoublesWhenCountReachesHalf)
{
	ProbingHashMap<uint64_t, uint32_t, IdentityHash> map(UINT64_MAX, 32);
	map.insert(31, 131); // the last bucket
	for(uint32_t i = 0; i < 14; ++i)
		map.insert(i, i + 100);
	// 15 entries are still below half of 32; the next insert makes 16 and doubles the table.
	EXPECT_EQ(map.bucketCount(), 32u);
	map.insert(14, 114);
	EXPECT_EQ(map.bucketCount(), 64u);
	EXPECT_EQ(map.size(), 16u);
	for(uint64_t k : {0u, 7u, 14u, 31u})
	{
		ASSERT_NE(map.find(k), nullptr) << k;
		EXPECT_EQ(*map.find(k), k + 100);
	}
}

TEST(ProbingHashMapTest, EntriesStayInInsertionOrderThroughGrowth)
{
	ProbingHashMap<uint64_t, uint32_t, IdentityHash> map(UINT64_MAX, 32);
	// Keys in falling order that collide in pairs: bucket order differs from insertion order.
	for(uint32_t i = 0; i < 100; ++i)
		map.insert(100000 - (i / 2) * 32 - (i % 2) * 4096, i);
	// Growth comes at 16, 32 and 64 entries, giving 64, 128 and then 256 buckets.
	EXPECT_EQ(map.bucketCount(), 256u);
	for(uint32_t i = 0; i < 100; ++i)
	{
		// The keys of a pair lie 4096 apart, a multiple of every bucket count reached here, so
		// they keep colliding after each growth.
		EXPECT_EQ(map.keyAt(i), 100000 - (i / 2) * 32 - (i % 2) * 4096) << i;
		EXPECT_EQ(map.valueAt(i), i) << i;
	}
	// A value changed through find is the value of its entry.
	*map.find(100000) = 7;
	// find returns a pointer into the same storage that valueAt reads.
	EXPECT_EQ(map.valueAt(0), 7u);
}

TEST(ProbingHashMapTest, EmptyKeyIsCountedButNeverFound)
{
	ProbingHashMap<uint64_t, uint32_t, IdentityHash> map(UINT64_MAX, 32);
	map.insert(5, 50);
	for(uint32_t i = 0; i < 2; ++i)
	{
		// This key marks an empty bucket, so a lookup cannot tell its entry from a free place.
		// Inserting it twice therefore reports a new entry both times.
		const auto [value, inserted] = map.insert(UINT64_MAX, 60 + i);
		EXPECT_TRUE(inserted);
		EXPECT_EQ(*value, 60 + i);
	}
	// Key 5 and the two entries under the empty key.
	EXPECT_EQ(map.size(), 3u);
	EXPECT_EQ(map.find(UINT64_MAX), nullptr);
	EXPECT_EQ(map.keyAt(2), UINT64_MAX);
	uint64_t occupied = 0;
	for(uint64_t i = 0; i < map.bucketCount(); ++i)
		occupied += map.bucketData()[i].key != UINT64_MAX;
	// Only key 5 shows in the buckets; the other two entries can be reached by position alone.
	EXPECT_EQ(occupied, 1u);
	// It still counts toward growth, as every entry does.
	for(uint64_t k = 0; k < 13; ++k)
		map.insertNew(100 + k, 0);
	// 3 + 13 = 16 entries, half of 32, even though just 14 of them can be found by key.
	EXPECT_EQ(map.bucketCount(), 64u);
	ASSERT_NE(map.find(5), nullptr);
	EXPECT_EQ(*map.find(5), 50u);
}

TEST(ProbingHashMapTest, LargeTablesFromThePagesKeepEveryEntry)
{
	// 600,000 keys: buckets, keys and values all pass the size where they come from the kernel,
	// and the key and value arrays grow there several times.
	ProbingHashMap<uint64_t, uint32_t, FnvHash> map(UINT64_MAX, 32);
	constexpr uint32_t n = 600000;
	// The product is taken in 64 bits and stays below 1.6e15, so it does not wrap and all keys
	// differ.
	for(uint32_t i = 0; i < n; ++i)
		ASSERT_TRUE(map.insert((uint64_t)i * 2654435761u, i).second);
	// Reaching 524288 entries, half of 1048576, doubles the table to 2097152 buckets; 600000 is
	// below the next step.
	EXPECT_EQ(map.bucketCount(), 2097152u);
	for(uint32_t i = 0; i < n; ++i)
	{
		const uint32_t* v = map.find((uint64_t)i * 2654435761u);
		ASSERT_NE(v, nullptr) << i;
		ASSERT_EQ(*v, i);
		ASSERT_EQ(map.keyAt(i), (uint64_t)i * 2654435761u);
	}
	EXPECT_EQ(map.find(1), nullptr);
}

TEST(ProbingHashMapTest, ReserveKeepsValuesInPlace)
{
	ProbingHashMap<uint64_t, uint32_t, IdentityHash> map(UINT64_MAX, 32);
	// Room for all 1000 values up front means the value array need not move while they are
	// inserted.
	map.reserve(1000);
	map.insert(0, 1);
	const uint32_t* first = &map.valueAt(0);
	for(uint32_t i = 1; i < 1000; ++i)
		map.insert(i, i + 1);
	// ASSERT stops the test if the values moved, before the next line reads through the old
	// pointer.
	ASSERT_EQ(&map.valueAt(0), first);
	EXPECT_EQ(*first, 1u);
}

TEST(ProbingHashMapTest, StorageComesFromTheAllocatorAndGoesBack)
{
	// Held outside the inner block, so the counters can still be read after the map is destroyed.
	RefCountedPtr<CountingAllocator> allocator = new CountingAllocator();
	{
		ProbingHashMap<uint64_t, uint32_t, IdentityHash> map(UINT64_MAX, 32, allocator);
		for(uint32_t i = 0; i < 300000; ++i)
			map.insert(i, i);
		map.bucketData();
		// More blocks than one each for buckets, keys and values, so growth used this allocator as
		// well.
		EXPECT_GT(allocator->total_blocks, 3);
		EXPECT_EQ(*map.find(299999), 299999u);
	}
	EXPECT_EQ(allocator->live_blocks, 0);
}
