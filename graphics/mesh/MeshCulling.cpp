/*
 * Two passes thin out a mesh by choosing the triangles that stay and handing their indices and
 * batches to buildMeshWithIndices. The visibility pass shoots grids of parallel rays: tasks draw
 * blocks of rays from one atomic counter and add to one hit count per triangle, and triangles
 * without hits go. The size pass numbers edges by their end positions, walks from triangle to
 * triangle over them and measures each piece. Both rely on checkBatchesCoverIndexData, because
 * they find a triangle's record by dividing an index position by 3.
 */
#include "graphics/mesh/MeshCulling.h"

#include "foundation/AABBox.h"
#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "graphics/mesh/ProbingHashMap.h"
#include "graphics/mesh/RayMesh.h"
#include "graphics/mesh/ShouldCancelCallback.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace MeshSimplification
{

namespace
{

Vec4f normalise3(const Vec4f& v)
{
	return Vec4f(v.x, v.y, v.z, 0) / std::sqrt(v.dot3(v));
}

// 1/c, with the infinities of a zero component replaced by the largest float (positive either way).
float safeRecip(float c)
{
	const float r = 1.f / c;
	return std::isinf(r) ? std::numeric_limits<float>::max() : r;
}

} // namespace

void checkBatchesCoverIndexData(const BatchedMesh& mesh)
{
	// Where the next batch has to start, which refuses overlaps as well as gaps: batches 0 + 6 and
	// 6 + 3 pass only for a mesh of 9 indices.
	uint64_t next = 0;
	for(const BatchedMesh::MaterialBatch& b : mesh.batches)
	{
		if(b.indices_start != next || b.num_indices % 3 != 0)
			throw quelm::Exception("Mesh batches must cover the index data in order.");
		next += b.num_indices;
	}
	if(next != mesh.numIndices()) throw quelm::Exception("Mesh batches must cover the index data in order.");
}

void ShootRaysTask::run(size_t /*thread_index*/)
{
	// a and b are unit axes across dir that span the ray grid. Keeping the larger of x and y gives
	// a a nonzero length for any nonzero dir: (0.6, 0, 0.8) gives (-0.8, 0, 0.6), and (0, 0, 1)
	// gives (0, 1, 0).
	const Vec4f a = std::fabs(dir.x) > std::fabs(dir.y) ? normalise3(Vec4f(-dir.z, 0, dir.x, 0))
	                                                    : normalise3(Vec4f(0, dir.z, -dir.y, 0));
	const Vec4f b = crossProduct(dir, a);

	const float inf = std::numeric_limits<float>::infinity();
	float min_a = inf, max_a = -inf, min_b = inf, max_b = -inf, min_d = inf;
	const AABBox& box = mesh->aabb_os;
	for(int i = 0; i < 8; ++i)
	{
		const Vec4f corner((i & 1) ? box.max_.x : box.min_.x, (i & 2) ? box.max_.y : box.min_.y,
		                   (i & 4) ? box.max_.z : box.min_.z, 0);
		const float pa = corner.dot3(a), pb = corner.dot3(b), pd = corner.dot3(dir);
		min_a = std::min(min_a, pa);
		max_a = std::max(max_a, pa);
		min_b = std::min(min_b, pb);
		max_b = std::max(max_b, pb);
		min_d = std::min(min_d, pd);
	}

	Ray ray;
	ray.dir = Vec4f(dir.x, dir.y, dir.z, 0);
	ray.recip_dir = Vec4f(safeRecip(dir.x), safeRecip(dir.y), safeRecip(dir.z), 0);
	ray.min_t = 0;
	ray.max_t = 1e30f;
	const int64_t num_rays = (int64_t)resolution * resolution;
	const float last = (float)(resolution - 1);
	// The grid lies 10 units before the box's nearest corner along dir, so rays start outside the
	// box and meet the outermost triangle first.
	const Vec4f start_d = dir * (min_d - 10);
	for(;;)
	{
		// Each call claims 16 rays, so no ray is traced twice in a direction and faster threads
		// take more. Calls after the last block still raise the counter, and the value past
		// num_rays ends the loop.
		const int64_t begin = ray_counter->fetch_add(16);
		if(begin >= num_rays) break;
		const int64_t end = std::min(begin + 16, num_rays);
		for(int64_t i = begin; i < end; ++i)
		{
			const float column = (float)(i % resolution), row = (float)(i / resolution);
			// column / last and row / last run from 0 to 1 inclusive, so the outer rays lie on the
			// border of the box's projection. resolution must be above 1, or 0 / 0 gives NaN.
			const Vec4f o =
			    a * (min_a + column / last * (max_a - min_a)) + b * (min_b + row / last * (max_b - min_b)) + start_d;
			ray.origin = Vec4f(o.x, o.y, o.z, 1);
			HitInfo hit;
			if(ray_mesh->traceRay(ray, hit) > 0)
				std::atomic_ref<uint64_t>(hit_counts[hit.tri_index]).fetch_add(1, std::memory_order_relaxed);
		}
	}
}

RefCountedPtr<BatchedMesh> cullHiddenTriangles(RefCountedPtr<BatchedMesh> mesh_ptr, std::vector<uint32_t>& index_map,
                                               quelm::TaskManager& task_manager)
{
	const BatchedMesh& mesh = *mesh_ptr;
	checkBatchesCoverIndexData(mesh);

	RayMesh ray_mesh("raymesh", false);
	ray_mesh.fromBatchedMesh(mesh);
	{
		const uint8_t options[2] = {0, 0};
		DummyShouldCancelCallback cancel;
		StandardPrintOutput print_output;
		ray_mesh.build(options, cancel, print_output, false, task_manager);
	}

	const uint64_t num_indices = mesh.numIndices();
	std::vector<uint64_t> hit_counts(num_indices / 3, 0);
	std::atomic<int64_t> ray_counter(0);
	RefCountedPtr<TaskGroup> group = new TaskGroup();
	std::vector<RefCountedPtr<ShootRaysTask>> tasks;
	for(size_t i = 0; i < task_manager.getNumThreads() + 1; ++i)
	{
		tasks.push_back(new ShootRaysTask());
		group->tasks.push_back(tasks.back());
	}
	for(int j = 0; j < 32; ++j)
	{
		// A spiral from near +z down to near -z, stepping by 2 pi minus the golden angle.
		const float z = 0.96875f - 0.0625f * (float)j;
		// z runs through the middles of 32 bands of height 1/16, from 0.96875 at j = 0 to -0.96875
		// at j = 31. Bands of equal height cover equal areas of the sphere, and r gives d unit
		// length.
		const float r = std::sqrt(1 - z * z);
		const float phi = (float)j * 3.8832223f;
		const Vec4f d(r * std::cos(phi), r * std::sin(phi), z, 0);
		// The counter and the tasks are reused for every direction, so this loop depends on
		// executeTaskGroup returning only once the whole group has run.
		ray_counter.store(0);
		for(const RefCountedPtr<ShootRaysTask>& t : tasks)
		{
			t->dir = d;
			t->mesh = &mesh;
			t->ray_mesh = &ray_mesh;
			t->resolution = 1024;
			t->ray_counter = &ray_counter;
			t->hit_counts = hit_counts.data();
		}
		task_manager.executeTaskGroup(group);
	}

	// With the first and third of three triangles hit, the map becomes 0 1 2 3 3 3 3 4 5 and ends
	// in 6. A range of whole triangles [a, b) of the input is thus [map[a], map[b]) in the output,
	// and the extra entry makes this hold at the end too.
	index_map.assign(num_indices + 1, 0);
	std::vector<uint32_t> indices;
	std::vector<BatchedMesh::MaterialBatch> batches;
	uint32_t m = 0;
	for(const BatchedMesh::MaterialBatch& batch : mesh.batches)
	{
		const uint32_t batch_start = m;
		for(uint32_t k = batch.indices_start; k < batch.indices_start + batch.num_indices; k += 3)
		{
			if(hit_counts[k / 3] == 0)
			{
				index_map[k] = index_map[k + 1] = index_map[k + 2] = m;
				continue;
			}
			for(uint32_t c = 0; c < 3; ++c)
			{
				indices.push_back(mesh.readIndex(k + c));
				index_map[k + c] = m + c;
			}
			m += 3;
		}
		// A batch that lost all its triangles is left out, so later batches move down in the list.
		if(m > batch_start) batches.push_back({batch_start, m - batch_start, batch.material_index});
	}
	index_map[num_indices] = m;
	return mesh.buildMeshWithIndices(indices, std::move(batches));
}

namespace
{

// The two end positions of an edge, the lexicographically smaller first.
struct EdgeKey
{
	float v[6];

	// Bitwise, so that equality agrees with the byte hash (NaN keys match themselves).
	bool operator==(const EdgeKey& b) const { return std::memcmp(v, b.v, sizeof(v)) == 0; }
};
static_assert(sizeof(EdgeKey) == 24);

struct EdgeKeyHash
{
	uint64_t operator()(const EdgeKey& k) const { return fnv1aHash64(k.v, sizeof(k.v)); }
};

bool lexLess(const float* a, const float* b)
{
	if(a[0] != b[0]) return a[0] < b[0];
	if(a[1] != b[1]) return a[1] < b[1];
	return a[2] < b[2];
}

struct Edge
{
	uint32_t tris[2]; // the first two triangles using the edge
	uint32_t num_tris = 0;
	bool visited = false;
	std::vector<uint32_t> more_tris;

	void add(uint32_t t)
	{
		if(num_tris < 2)
			tris[num_tris] = t;
		else
			more_tris.push_back(t);
		++num_tris;
	}
	uint32_t tri(uint32_t i) const { return i < 2 ? tris[i] : more_tris[i - 2]; }
};

struct PieceTriangle
{
	uint32_t edges[3];
	bool keep = false;
	bool visited = false;
};

} // namespace

// Connection goes by position rather than vertex index, so triangles on two sides of a seam, where
// vertices are duplicated for other normals or UVs, still form one piece. Touching at a single
// corner does not connect.
RefCountedPtr<BatchedMesh> dropSmallPieces(RefCountedPtr<BatchedMesh> mesh_ptr, float min_size)
{
	const BatchedMesh& mesh = *mesh_ptr;
	const BatchedMesh::VertAttribute& pos_attr = mesh.getAttribute(BatchedMesh::VertAttribute_Position);
	if(pos_attr.component_type != BatchedMesh::ComponentType_Float)
		throw quelm::Exception("Mesh simplification needs float position type.");
	checkBatchesCoverIndexData(mesh);
	const uint64_t vert_size = mesh.vertexSize();
	const uint64_t num_verts = mesh.numVerts();
	if(num_verts > 0 && pos_attr.offset_B + 12 > vert_size) throw quelm::Exception("vertex attribute is invalid");
	if(mesh.index_type != BatchedMesh::ComponentType_UInt8 && mesh.index_type != BatchedMesh::ComponentType_UInt16 &&
	   mesh.index_type != BatchedMesh::ComponentType_UInt32 && mesh.numIndices() > 0)
		throw quelm::Exception("Invalid index type.");

	const uint64_t num_tris = mesh.numIndices() / 3;
	auto position = [&](uint64_t index_pos, float out[3])
	{
		const uint32_t v = mesh.readIndex(index_pos);
		if(v >= num_verts)
			throw quelm::Exception("Triangle vertex index is out of bounds.  (vertex index=" + uint64ToString(v) +
			                       ", num verts: " + uint64ToString(num_verts) + ")");
		std::memcpy(out, mesh.vertex_data.data() + v * vert_size + pos_attr.offset_B, 12);
	};

	EdgeKey empty_key;
	std::fill(empty_key.v, empty_key.v + 6, std::numeric_limits<float>::infinity());
	ProbingHashMap<EdgeKey, uint32_t, EdgeKeyHash> edge_numbers(empty_key, std::max<uint64_t>(32, 4 * num_tris));
	std::vector<Edge> edges;
	std::vector<PieceTriangle> tris(num_tris);
	for(uint64_t t = 0; t < num_tris; ++t)
	{
		float p[3][3];
		for(int i = 0; i < 3; ++i)
			position(t * 3 + i, p[i]);
		for(int i = 0; i < 3; ++i)
		{
			// Neighbouring triangles usually run along their shared edge in opposite directions;
			// ordering the ends gives both the same key.
			const float* a = p[i];
			const float* b = p[(i + 1) % 3];
			if(lexLess(b, a)) std::swap(a, b);
			EdgeKey key;
			std::memcpy(key.v, a, 12);
			std::memcpy(key.v + 3, b, 12);
			uint32_t number;
			// An edge between two (+inf, +inf, +inf) corners is the map's empty key: never shared.
			if(key == empty_key)
				number = (uint32_t)edges.size();
			else
				number = *edge_numbers.insert(key, (uint32_t)edges.size()).first;
			// insert hands back the number already stored for a known key, so a number equal to
			// edges.size() marks a new edge.
			if(number == edges.size()) edges.emplace_back();
			edges[number].add((uint32_t)t);
			tris[t].edges[i] = number;
		}
	}

	bool dropped = false;
	std::vector<uint32_t> stack, piece;
	for(uint64_t t = 0; t < num_tris; ++t)
	{
		if(tris[t].visited) continue;
		// Marked when pushed rather than when popped, so no triangle enters the stack twice.
		tris[t].visited = true;
		stack.assign(1, (uint32_t)t);
		piece.clear();
		AABBox box = AABBox::emptyAABBox();
		while(!stack.empty())
		{
			const uint32_t s = stack.back();
			stack.pop_back();
			piece.push_back(s);
			for(int i = 0; i < 3; ++i)
			{
				float p[3];
				position((uint64_t)s * 3 + i, p);
				box.enlargeToHoldPoint(Vec4f(p[0], p[1], p[2], 1));
			}
			for(uint32_t edge_number : tris[s].edges)
			{
				Edge& e = edges[edge_number];
				// An edge's triangles are all reached the first time it is met; without this test
				// an edge shared by n triangles would be scanned n times.
				if(e.visited) continue;
				for(uint32_t k = 0; k < e.num_tris; ++k)
				{
					const uint32_t other = e.tri(k);
					if(other != s && !tris[other].visited)
					{
						tris[other].visited = true;
						stack.push_back(other);
					}
				}
				e.visited = true;
			}
		}
		const Vec4f extent = box.max_ - box.min_;
		// NaN-propagating maximum: a piece of unusable positions is dropped.
		const float size = std::isnan(extent.x) || std::isnan(extent.y) || std::isnan(extent.z)
		                       ? std::numeric_limits<float>::quiet_NaN()
		                       : std::max(extent.x, std::max(extent.y, extent.z));
		// A size equal to min_size keeps the piece, and a NaN size fails the comparison.
		if(size >= min_size)
			for(uint32_t s : piece)
				tris[s].keep = true;
		else
			dropped = true;
	}
	if(!dropped) return mesh_ptr;

	std::vector<uint32_t> indices;
	std::vector<BatchedMesh::MaterialBatch> batches;
	for(const BatchedMesh::MaterialBatch& batch : mesh.batches)
	{
		const uint32_t start = (uint32_t)indices.size();
		for(uint32_t k = batch.indices_start; k < batch.indices_start + batch.num_indices; k += 3)
			if(tris[k / 3].keep)
				for(uint32_t c = 0; c < 3; ++c)
					indices.push_back(mesh.readIndex(k + c));
		if(indices.size() > start) batches.push_back({start, (uint32_t)indices.size() - start, batch.material_index});
	}
	return mesh.buildMeshWithIndices(indices, std::move(batches));
}

} // namespace MeshSimplification
