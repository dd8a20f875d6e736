#include "graphics/mesh/ZarnetMeshConversion.h"

#include "foundation/AllocatorBackedArray.h"
#include "foundation/Exception.h"
#include "graphics/mesh/PageMemory.h"
#include "graphics/mesh/ProbingHashMap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

void countingSortByKeyWithCounters(const KeyIndexPair* pairs, KeyIndexPair* out, uint64_t count,
                                   const RefCountedPtr<quelm::Allocator>& allocator)
{
	if(count == 0) return;
	uint32_t max_key = 0;
	for(uint64_t i = 0; i < count; ++i)
		max_key = std::max(max_key, pairs[i].key);

	AllocatorBackedArray<uint64_t> counters;
	counters.setAllocator(allocator);
	counters.resize((uint64_t)max_key + 1);
	std::memset(counters.data(), 0, counters.dataSizeBytes());
	for(uint64_t i = 0; i < count; ++i)
		++counters[pairs[i].key];
	uint64_t sum = 0;
	for(uint64_t k = 0; k <= max_key; ++k)
	{
		const uint64_t c = counters[k];
		counters[k] = sum;
		sum += c;
	}
	for(uint64_t i = 0; i < count; ++i)
		out[counters[pairs[i].key]++] = pairs[i];
}

void countingSortByKey(const KeyIndexPair* pairs, KeyIndexPair* out, uint64_t count,
                       const RefCountedPtr<quelm::Allocator>& allocator)
{
	uint32_t max_key = 0;
	for(uint64_t i = 0; i < count; ++i)
		max_key = std::max(max_key, pairs[i].key);
	if(max_key > std::max<uint64_t>(2 * count, 65536))
	{
		std::copy(pairs, pairs + count, out);
		std::stable_sort(out, out + count, [](const KeyIndexPair& a, const KeyIndexPair& b) { return a.key < b.key; });
	}
	else
		countingSortByKeyWithCounters(pairs, out, count, allocator);
}

namespace
{

struct VertexKey
{
	float v[10]; // position, normal, first UV pair, second UV pair

	// Float equality per component (-0 equals 0, NaN equals nothing), four at a time.
	bool operator==(const VertexKey& b) const
	{
#if defined(__SSE2__)
		const __m128 e0 = _mm_cmpeq_ps(_mm_loadu_ps(v), _mm_loadu_ps(b.v));
		const __m128 e1 = _mm_cmpeq_ps(_mm_loadu_ps(v + 4), _mm_loadu_ps(b.v + 4));
		// The last two components, with two zeros that compare equal.
		const __m128 e2 = _mm_cmpeq_ps(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + 8))),
		                               _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b.v + 8))));
		return _mm_movemask_ps(_mm_and_ps(_mm_and_ps(e0, e1), e2)) == 0xF;
#else
		for(int i = 0; i < 10; ++i)
			if(v[i] != b.v[i]) return false;
		return true;
#endif
	}
};

// The key from three floats of position and normal and two of each UV pair. Built and stored in
// the same 16, 16 and 8-byte pieces that the comparison loads, so that the loads of a key just
// built take their data straight from the stores (pieces of other sizes stall the load).
VertexKey makeKey(const float* position, const float* normal, const float* uv0, const float* uv1)
{
	VertexKey key;
#if defined(__SSE2__)
	auto load2 = [](const float* f) { return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(f))); };
	const __m128 pos_xy = load2(position);
	const __m128 pos_z_normal_x = _mm_unpacklo_ps(_mm_load_ss(position + 2), _mm_load_ss(normal));
	_mm_storeu_ps(key.v, _mm_movelh_ps(pos_xy, pos_z_normal_x));
	_mm_storeu_ps(key.v + 4, _mm_movelh_ps(load2(normal + 1), load2(uv0)));
	_mm_storel_epi64(reinterpret_cast<__m128i*>(key.v + 8), _mm_castps_si128(load2(uv1)));
#else
	std::memcpy(key.v, position, 12);
	std::memcpy(key.v + 3, normal, 12);
	std::memcpy(key.v + 6, uv0, 8);
	std::memcpy(key.v + 8, uv1, 8);
#endif
	return key;
}

uint64_t positionHash(const Vec3f& p)
{
	return fnv1aHash64(&p, 12);
}

// The position's 12 bytes only: equality compares the whole key.
struct PositionHash
{
	uint64_t operator()(const VertexKey& k) const { return fnv1aHash64(k.v, 12); }
};
static_assert(sizeof(Vec3f) == 12);

VertexKey emptyVertexKey()
{
	const float inf = std::numeric_limits<float>::infinity();
	return VertexKey{{inf, inf, inf, inf, inf, inf, 0, 0, 0, 0}};
}

// x, y, z times 511 truncated, as 10-bit two's complement at bits 0, 10 and 20. Out-of-range and
// non-finite components (a znmesh file's normals are not checked) are clamped or zeroed first.
uint32_t packNormal(const Vec3f& n)
{
	uint32_t packed = 0;
	for(int c = 0; c < 3; ++c)
	{
		float f = n[c];
		if(!std::isfinite(f)) f = 0;
		f = std::clamp(f, -1.0f, 1.0f);
		packed |= ((uint32_t)(int32_t)(f * 511.0f) & 0x3FFu) << (10 * c);
	}
	return packed;
}

uint64_t nextPowerOfTwoAtLeast(uint64_t n)
{
	uint64_t p = 1;
	while(p < n)
		p *= 2;
	return p;
}

class VertexMerger
{
public:
	VertexMerger(const Zarnet::Mesh& mesh_, BatchedMesh& out_, const RefCountedPtr<quelm::Allocator>& allocator)
	    : mesh(mesh_), out(out_),
	      map(emptyVertexKey(), std::max<uint64_t>(32, nextPowerOfTwoAtLeast(2 * mesh_.vert_positions.size())),
	          allocator)
	{
		map.reserve(mesh.vert_positions.size());
		has_normals = !mesh.vert_normals.empty();
		has_colours = !mesh.vert_colours.empty();
		num_uv_sets = std::min<uint32_t>(mesh.num_uv_mappings, 2);
		vertex_size = 12 + (has_normals ? 4 : 0) + 8 * num_uv_sets + (has_colours ? 12 : 0);
	}

	// The hash of corner position v, and the lookup for it started. Hashes a bad index as 0:
	// resolve refuses it.
	uint64_t startLookup(uint32_t v) const
	{
		if(v >= mesh.vert_positions.size()) return 0;
		const uint64_t h = positionHash(mesh.vert_positions[v]);
		map.prefetchHashed(h);
		return h;
	}

	// REQUIRES: h is startLookup(v).
	uint32_t resolve(uint32_t v, uint32_t t, uint64_t h)
	{
		if(v >= mesh.vert_positions.size()) throw quelm::Exception("vert index out of bounds");
		const float zero_pairs[4] = {0, 0, 0, 0};
		const float* uv0 = zero_pairs;
		const float* uv1 = zero_pairs;
		if(num_uv_sets >= 1)
		{
			// 64 bits: the product of two uint32 values wraps in 32.
			const uint64_t u = (uint64_t)t * mesh.num_uv_mappings;
			if(u + num_uv_sets - 1 >= mesh.uv_pairs.size()) throw quelm::Exception("UV index out of bounds");
			uv0 = &mesh.uv_pairs[u].x;
			if(num_uv_sets >= 2) uv1 = &mesh.uv_pairs[u + 1].x;
		}
		const VertexKey key =
		    makeKey(&mesh.vert_positions[v].x, has_normals ? &mesh.vert_normals[v].x : zero_pairs, uv0, uv1);

		const auto [stored, inserted] = map.insertHashed(key, h, num_verts);
		if(!inserted) return *stored;
		const uint32_t index = num_verts++;
		const uint64_t offset = out.vertex_data.size();
		out.vertex_data.resize(offset + vertex_size);
		uint8_t* dst = out.vertex_data.data() + offset;
		std::memcpy(dst, &key.v[0], 12);
		dst += 12;
		if(has_normals)
		{
			const uint32_t packed = packNormal(mesh.vert_normals[v]);
			std::memcpy(dst, &packed, 4);
			dst += 4;
		}
		std::memcpy(dst, &key.v[6], 8 * num_uv_sets);
		dst += 8 * num_uv_sets;
		if(has_colours) std::memcpy(dst, &mesh.vert_colours[v], 12);
		return index;
	}

	const Zarnet::Mesh& mesh;
	BatchedMesh& out;
	ProbingHashMap<VertexKey, uint32_t, PositionHash> map;
	bool has_normals;
	bool has_colours;
	uint32_t num_uv_sets;
	uint64_t vertex_size;
	uint32_t num_verts = 0;
};

// Polygons ahead whose buckets are loaded while the current one is resolved: the buckets are
// far apart, and a lookup mostly waits for memory.
constexpr uint64_t prefetch_distance = 8;

struct BatchBuilder
{
	void close(std::vector<BatchedMesh::MaterialBatch>& batches, uint64_t num_indices) const
	{
		batches.push_back(BatchedMesh::MaterialBatch{start, (uint32_t)(num_indices - start), material});
	}

	uint32_t start = 0;
	uint32_t material = 0xFFFFFFFF;
};

// The polygons in ascending material order, stable. Empty when they are in that order already
// (as every loader of a single material leaves them), which spares the sort and its arrays.
template <class Poly>
void sortedOrder(const Zarnet::MallocArray<Poly>& polys, AllocatorBackedArray<KeyIndexPair>& sorted,
                 const RefCountedPtr<quelm::Allocator>& allocator)
{
	sorted.setAllocator(allocator);
	bool in_order = true;
	for(uint64_t i = 1; i < polys.size() && in_order; ++i)
		in_order = polys[i - 1].mat_index <= polys[i].mat_index;
	if(in_order) return;

	AllocatorBackedArray<KeyIndexPair> pairs;
	pairs.setAllocator(allocator);
	pairs.resize(polys.size());
	for(uint64_t i = 0; i < polys.size(); ++i)
		pairs[i] = KeyIndexPair{polys[i].mat_index, (uint32_t)i};
	sorted.resize(polys.size());
	countingSortByKey(pairs.data(), sorted.data(), polys.size(), allocator);
}

// Walks polygons in sorted order and hands each to visit with the position hashes of its
// corners, computed prefetch_distance polygons earlier while their buckets were fetched.
template <class Poly, class Visit>
void visitInOrder(const Zarnet::MallocArray<Poly>& polys, const RefCountedPtr<quelm::Allocator>& allocator,
                  const VertexMerger& merger, Visit visit)
{
	constexpr int N = sizeof(Poly::vertex_indices) / sizeof(uint32_t);
	AllocatorBackedArray<KeyIndexPair> order;
	sortedOrder(polys, order, allocator);
	const uint64_t n = polys.size();
	auto polygon = [&](uint64_t i) -> const Poly& { return polys[order.empty() ? i : order[i].index]; };

	uint64_t ring[prefetch_distance][N];
	auto start = [&](uint64_t i)
	{
		const Poly& p = polygon(i);
		for(int c = 0; c < N; ++c)
			ring[i % prefetch_distance][c] = merger.startLookup(p.vertex_indices[c]);
	};
	for(uint64_t i = 0; i < std::min(n, prefetch_distance); ++i)
		start(i);
	for(uint64_t i = 0; i < n; ++i)
	{
		uint64_t hashes[N];
		std::memcpy(hashes, ring[i % prefetch_distance], sizeof(hashes));
		if(i + prefetch_distance < n) start(i + prefetch_distance);
		visit(i, polygon(i), hashes);
	}
}

// Large result arrays are written all over while they are new: huge pages spare most faults.
void adviseHugePages(AllocatorBackedArray<uint8_t>& a)
{
	if(a.getAllocator().isNull() && a.capacity() != 0) PageMemory::adviseHugePages(a.data(), a.capacity());
}

} // namespace

RefCountedPtr<BatchedMesh> buildBatchedMeshFromZarnetMesh(const Zarnet::Mesh& mesh,
                                                          const RefCountedPtr<quelm::Allocator>& allocator)
{
	// finalise guarantees these; a mesh that skipped it must not read past its arrays.
	if(!mesh.vert_normals.empty() && mesh.vert_normals.size() != mesh.vert_positions.size())
		throw quelm::Exception("vert_normals must be empty, or have equal size to vert_positions");
	if(!mesh.vert_colours.empty() && mesh.vert_colours.size() != mesh.vert_positions.size())
		throw quelm::Exception("vert_colours must be empty, or have equal size to vert_positions");
	if(mesh.triangles.size() > UINT32_MAX / 3 || mesh.quads.size() > UINT32_MAX / 6 ||
	   mesh.triangles.size() * 3 + mesh.quads.size() * 6 > UINT32_MAX)
		throw quelm::Exception("Too many triangles");

	RefCountedPtr<BatchedMesh> result = new BatchedMesh();
	BatchedMesh& out = *result;
	out.vertex_data.setAllocator(allocator);
	out.index_data.setAllocator(allocator);

	VertexMerger merger(mesh, out, allocator);
	out.vertex_data.reserve(merger.vertex_size * mesh.vert_positions.size());
	adviseHugePages(out.vertex_data);

	// The indices go straight into index_data as uint32, narrowed at the end when 16 bits do.
	const uint64_t num_indices = mesh.triangles.size() * 3 + mesh.quads.size() * 6;
	out.index_data.resizeNoCopy(num_indices * 4);
	adviseHugePages(out.index_data);
	uint8_t* const index_bytes = out.index_data.data();
	uint64_t index_count = 0;
	auto append = [&](uint32_t index)
	{
		std::memcpy(index_bytes + 4 * index_count, &index, 4);
		++index_count;
	};

	std::vector<BatchedMesh::MaterialBatch> batches;
	BatchBuilder batch;

	visitInOrder(mesh.triangles, allocator, merger,
	             [&](uint64_t i, const Zarnet::MeshTriangle& t, const uint64_t* hashes)
	             {
		             if(t.mat_index != batch.material && i != 0)
		             {
			             batch.close(batches, index_count);
			             batch.start = (uint32_t)index_count;
		             }
		             batch.material = t.mat_index;
		             for(int c = 0; c < 3; ++c)
			             append(merger.resolve(t.vertex_indices[c], t.uv_indices[c], hashes[c]));
	             });
	visitInOrder(mesh.quads, allocator, merger,
	             [&](uint64_t, const Zarnet::MeshQuad& q, const uint64_t* hashes)
	             {
		             if(q.mat_index != batch.material)
		             {
			             // The last triangle batch goes on into quads of its material.
			             if(index_count > batch.start) batch.close(batches, index_count);
			             batch.start = (uint32_t)index_count;
			             batch.material = q.mat_index;
		             }
		             uint32_t v[4];
		             for(int c = 0; c < 4; ++c)
			             v[c] = merger.resolve(q.vertex_indices[c], q.uv_indices[c], hashes[c]);
		             for(int c : {0, 1, 2, 0, 2, 3})
			             append(v[c]);
	             });
	batch.close(batches, index_count);
	out.batches = std::move(batches);

	// As assignIndexData: 16-bit indices up to 32767 vertices.
	if(merger.num_verts > 0x7FFF)
		out.index_type = BatchedMesh::ComponentType_UInt32;
	else
	{
		out.index_type = BatchedMesh::ComponentType_UInt16;
		AllocatorBackedArray<uint8_t> narrow;
		narrow.setAllocator(allocator);
		narrow.resizeNoCopy(num_indices * 2);
		for(uint64_t i = 0; i < num_indices; ++i)
		{
			uint32_t index;
			std::memcpy(&index, index_bytes + 4 * i, 4);
			const uint16_t index16 = (uint16_t)index;
			std::memcpy(narrow.data() + 2 * i, &index16, 2);
		}
		out.index_data = std::move(narrow);
	}

	uint64_t offset = 0;
	out.vert_attributes.emplace_back(BatchedMesh::VertAttribute_Position, BatchedMesh::ComponentType_Float, offset);
	offset += 12;
	if(merger.has_normals)
	{
		out.vert_attributes.emplace_back(BatchedMesh::VertAttribute_Normal, BatchedMesh::ComponentType_PackedNormal,
		                                 offset);
		offset += 4;
	}
	if(merger.num_uv_sets >= 1)
	{
		out.vert_attributes.emplace_back(BatchedMesh::VertAttribute_UV_0, BatchedMesh::ComponentType_Float, offset);
		offset += 8;
	}
	if(merger.num_uv_sets >= 2)
	{
		out.vert_attributes.emplace_back(BatchedMesh::VertAttribute_UV_1, BatchedMesh::ComponentType_Float, offset);
		offset += 8;
	}
	if(merger.has_colours)
		out.vert_attributes.emplace_back(BatchedMesh::VertAttribute_Colour, BatchedMesh::ComponentType_Float, offset);

	out.aabb_os = AABBox(Vec4f(mesh.aabb_os.min.x, mesh.aabb_os.min.y, mesh.aabb_os.min.z, 1),
	                     Vec4f(mesh.aabb_os.max.x, mesh.aabb_os.max.y, mesh.aabb_os.max.z, 1));
	return result;
}
