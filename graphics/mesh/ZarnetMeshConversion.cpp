#include "graphics/mesh/ZarnetMeshConversion.h"

#include "foundation/AllocatorBackedArray.h"
#include "foundation/Exception.h"
#include "graphics/mesh/ProbingHashMap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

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

	bool operator==(const VertexKey& b) const
	{
		for(int i = 0; i < 10; ++i)
			if(v[i] != b.v[i]) return false;
		return true;
	}
};

// The position's 12 bytes only: equality compares the whole key.
struct PositionHash
{
	uint64_t operator()(const VertexKey& k) const { return fnv1aHash64(k.v, 12); }
};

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

	void prefetch(uint32_t v) const
	{
		if(v < mesh.vert_positions.size())
		{
			VertexKey key{};
			std::memcpy(&key.v[0], &mesh.vert_positions[v], 12);
			map.prefetch(key);
		}
	}

	uint32_t resolve(uint32_t v, uint32_t t)
	{
		if(v >= mesh.vert_positions.size()) throw quelm::Exception("vert index out of bounds");
		VertexKey key{};
		std::memcpy(&key.v[0], &mesh.vert_positions[v], 12);
		if(has_normals) std::memcpy(&key.v[3], &mesh.vert_normals[v], 12);
		if(num_uv_sets >= 1)
		{
			// 64 bits: the product of two uint32 values wraps in 32.
			const uint64_t u = (uint64_t)t * mesh.num_uv_mappings;
			if(u + num_uv_sets - 1 >= mesh.uv_pairs.size()) throw quelm::Exception("UV index out of bounds");
			std::memcpy(&key.v[6], &mesh.uv_pairs[u], 8);
			if(num_uv_sets >= 2) std::memcpy(&key.v[8], &mesh.uv_pairs[u + 1], 8);
		}

		const auto [stored, inserted] = map.insert(key, num_verts);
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

template <class Poly>
void sortedOrder(const Zarnet::MallocArray<Poly>& polys, AllocatorBackedArray<KeyIndexPair>& sorted,
                 const RefCountedPtr<quelm::Allocator>& allocator)
{
	AllocatorBackedArray<KeyIndexPair> pairs;
	pairs.setAllocator(allocator);
	pairs.resize(polys.size());
	for(uint64_t i = 0; i < polys.size(); ++i)
		pairs[i] = KeyIndexPair{polys[i].mat_index, (uint32_t)i};
	sorted.setAllocator(allocator);
	sorted.resize(polys.size());
	countingSortByKey(pairs.data(), sorted.data(), polys.size(), allocator);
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

	std::vector<uint32_t> indices;
	indices.reserve(mesh.triangles.size() * 3 + mesh.quads.size() * 6);
	std::vector<BatchedMesh::MaterialBatch> batches;
	BatchBuilder batch;

	{
		AllocatorBackedArray<KeyIndexPair> order;
		sortedOrder(mesh.triangles, order, allocator);
		for(uint64_t i = 0; i < order.size(); ++i)
		{
			if(i + prefetch_distance < order.size())
				for(uint32_t v : mesh.triangles[order[i + prefetch_distance].index].vertex_indices)
					merger.prefetch(v);
			const Zarnet::MeshTriangle& t = mesh.triangles[order[i].index];
			if(t.mat_index != batch.material && i != 0)
			{
				batch.close(batches, indices.size());
				batch.start = (uint32_t)indices.size();
			}
			batch.material = t.mat_index;
			for(int c = 0; c < 3; ++c)
				indices.push_back(merger.resolve(t.vertex_indices[c], t.uv_indices[c]));
		}
	}
	{
		AllocatorBackedArray<KeyIndexPair> order;
		sortedOrder(mesh.quads, order, allocator);
		for(uint64_t i = 0; i < order.size(); ++i)
		{
			if(i + prefetch_distance < order.size())
				for(uint32_t v : mesh.quads[order[i + prefetch_distance].index].vertex_indices)
					merger.prefetch(v);
			const Zarnet::MeshQuad& q = mesh.quads[order[i].index];
			if(q.mat_index != batch.material)
			{
				// The last triangle batch goes on into quads of its material.
				if(indices.size() > batch.start) batch.close(batches, indices.size());
				batch.start = (uint32_t)indices.size();
				batch.material = q.mat_index;
			}
			uint32_t v[4];
			for(int c = 0; c < 4; ++c)
				v[c] = merger.resolve(q.vertex_indices[c], q.uv_indices[c]);
			indices.insert(indices.end(), {v[0], v[1], v[2], v[0], v[2], v[3]});
		}
	}
	batch.close(batches, indices.size());

	out.batches = std::move(batches);
	out.assignIndexData(indices, merger.num_verts);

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
