/*
 * Turns a list of voxels into a triangle mesh. A first pass over the voxels checks them and finds
 * one bounding box per material; a second fills a hash map from cell to material. Each box is then
 * swept slice by slice along the three axes: a byte mask marks the cube faces to draw,
 * mergeAndEmit covers the mask with rectangles, and QuadEmitter writes each rectangle as two
 * triangles over shared vertices. The boxes must be checked before the sweep, since they set the
 * mask sizes and the number of map lookups.
 */
#include "content/VoxelMeshing.h"

#include "foundation/Exception.h"
#include "graphics/mesh/ProbingHashMap.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace
{
struct CellKey
{
	int32_t c[3];
	bool operator==(const CellKey& o) const { return c[0] == o.c[0] && c[1] == o.c[1] && c[2] == o.c[2]; }
};
// The hash reads the raw bytes of a key, so there must be no padding: its undefined content could
// make equal keys hash differently.
static_assert(sizeof(CellKey) == 12);

struct CellKeyHash
{
	uint64_t operator()(const CellKey& k) const { return fnv1aHash64(&k, sizeof(k)); }
};

struct VertKey
{
	float v[6]; // position, normal
	// Compares as floats while the hash reads bytes, so 0.f and -0.f would be equal here yet hash
	// apart. The keys made in emit hold converted integers and normal parts of 0, 1 and -1, so a
	// negative zero does not occur.
	bool operator==(const VertKey& o) const
	{
		for(int i = 0; i < 6; ++i)
			if(!(v[i] == o.v[i])) return false;
		return true;
	}
};
static_assert(sizeof(VertKey) == 24);

struct VertKeyHash
{
	uint64_t operator()(const VertKey& k) const { return fnv1aHash64(&k, sizeof(k)); }
};

using CellMap = ProbingHashMap<CellKey, int32_t, CellKeyHash>;
using VertMap = ProbingHashMap<VertKey, uint32_t, VertKeyHash>;

// Lies inside the accepted range of 2^24 = 16,777,216, so a real cell can have these coordinates.
// A clash needs all three to be equal to it; (1000000, 0, 0) is an ordinary cell.
constexpr int32_t EMPTY_CELL = 1000000;
// Beyond every accepted coordinate, so the first cell of a material replaces both ends of its box.
// A min[0] that still has this value marks a material without cells.
constexpr int32_t BOX_START = 1000000000;

struct Box
{
	int32_t min[3] = {BOX_START, BOX_START, BOX_START};
	int32_t max[3] = {-BOX_START, -BOX_START, -BOX_START};
};

// Memory from the aligned form of new has to be returned through the aligned delete with the same
// alignment; the default deleter of unique_ptr would call the plain one.
struct AlignedDelete
{
	void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t(64)); }
};
using Mask = std::unique_ptr<uint8_t[], AlignedDelete>;

// The bytes start uninitialised. The sweep must write all n of them for a slice before
// mergeAndEmit reads the mask.
Mask allocateMask(size_t n)
{
	return Mask(new(std::align_val_t(64)) uint8_t[n]);
}

// The range is checked after the division: x = 20,000,000 throws with f = 1 but passes with f = 2
// as cell 10,000,000. Truncation puts -1, 0 and 1 all in cell 0 when f = 2.
CellKey cellOf(const Voxel& v, int f)
{
	const int32_t c[3] = {v.x / f, v.y / f, v.z / f};
	for(int32_t x : c)
		if(x < -MAX_VOXEL_CELL_COORD || x > MAX_VOXEL_CELL_COORD)
			throw quelm::Exception("Voxel cell coordinate out of range: " + std::to_string(x));
	return CellKey{{c[0], c[1], c[2]}};
}

bool isEmptyKey(const CellKey& k)
{
	return k.c[0] == EMPTY_CELL && k.c[1] == EMPTY_CELL && k.c[2] == EMPTY_CELL;
}

class QuadEmitter
{
public:
	QuadEmitter(Zarnet::Mesh& mesh_, VertMap& vert_map_) : mesh(mesh_), vert_map(vert_map_) {}

	// Corners given as (u, v) in the plane at coordinate `plane` along axis j.
	void emit(int j, bool upper, int32_t plane, int32_t u0, int32_t v0, int32_t u1, int32_t v1, uint32_t mat)
	{
		// The two orders run opposite ways round the rectangle so that the winding agrees with the
		// normal. The axes j, ua and va are in cyclic order, so (u0, v0), (u1, v0), (u1, v1) is
		// counter-clockwise seen from the positive side of j.
		const int32_t corners_lower[4][2] = {{u0, v0}, {u0, v1}, {u1, v1}, {u1, v0}};
		const int32_t corners_upper[4][2] = {{u0, v0}, {u1, v0}, {u1, v1}, {u0, v1}};
		const int32_t(*corners)[2] = upper ? corners_upper : corners_lower;
		const int ua = (j + 1) % 3, va = (j + 2) % 3;
		const float sign = upper ? 1.f : -1.f;

		uint32_t idx[4];
		for(int i = 0; i < 4; ++i)
		{
			float p[3];
			p[j] = (float)plane;
			p[ua] = (float)corners[i][0];
			p[va] = (float)corners[i][1];
			float n[3] = {0, 0, 0};
			n[j] = sign;
			const VertKey key{{p[0], p[1], p[2], n[0], n[1], n[2]}};
			// The index a new vertex would get. The three arrays grow together and only for a new
			// key, so one index serves position, normal and UV. Faces with different normals do
			// not share vertices: a lone cube has 24, three at each corner.
			const uint32_t next = (uint32_t)mesh.vert_positions.size();
			const std::pair<uint32_t*, bool> res = vert_map.insert(key, next);
			idx[i] = *res.first;
			if(res.second)
			{
				mesh.vert_positions.push_back(Vec3f(p[0], p[1], p[2]));
				mesh.vert_normals.push_back(Vec3f(n[0], n[1], n[2]));
				mesh.uv_pairs.push_back(uvFor(j, upper, p));
			}
		}
		addTriangle(idx[0], idx[1], idx[2], mat);
		addTriangle(idx[0], idx[2], idx[3], mat);
	}

private:
	// Depends only on the position and the face direction, both part of the vertex key, so quads
	// sharing a vertex agree on its UV. The negated coordinate keeps u, v and the outward normal
	// right-handed on all six faces, so no face shows a mirrored texture.
	static Vec2f uvFor(int j, bool upper, const float* p)
	{
		const float x = p[0], y = p[1], z = p[2];
		switch(j)
		{
		case 0:
			return upper ? Vec2f(y, z) : Vec2f(-y, z);
		case 1:
			return upper ? Vec2f(-x, z) : Vec2f(x, z);
		default:
			return upper ? Vec2f(x, y) : Vec2f(-x, y);
		}
	}

	void addTriangle(uint32_t a, uint32_t b, uint32_t c, uint32_t mat)
	{
		Zarnet::MeshTriangle t;
		t.vertex_indices[0] = t.uv_indices[0] = a;
		t.vertex_indices[1] = t.uv_indices[1] = b;
		t.vertex_indices[2] = t.uv_indices[2] = c;
		t.mat_index = mat;
		mesh.triangles.push_back(t);
	}

	Zarnet::Mesh& mesh;
	VertMap& vert_map;
};

// Greedy merge of the face mask (ue x ve cells, row-major over v) into quads, clearing it.
void mergeAndEmit(uint8_t* face, int32_t ue, int32_t ve, const Box& box, int j, bool upper, int32_t plane, uint32_t mat,
                  QuadEmitter& emitter)
{
	const int ua = (j + 1) % 3, va = (j + 2) % 3;
	for(int32_t vs = 0; vs < ve; ++vs)
		for(int32_t us = 0; us < ue; ++us)
		{
			if(!face[(size_t)vs * ue + us]) continue;
			int32_t w = 1, h = 1;
			bool can_widen = true, can_heighten = true;
			// Grows by a column and a row in turn. A direction that failed once stays closed,
			// because the larger rectangle would meet the same gap. The mask rows 111, 100, 100
			// give a 3 x 1 quad and then a 1 x 2 quad.
			while(can_widen || can_heighten)
			{
				if(can_widen)
				{
					const int32_t col = us + w;
					bool ok = col < ue;
					for(int32_t r = vs; ok && r < vs + h; ++r)
						ok = face[(size_t)r * ue + col] != 0;
					if(ok)
						++w;
					else
						can_widen = false;
				}
				if(can_heighten)
				{
					const int32_t row = vs + h;
					bool ok = row < ve;
					for(int32_t c = us; ok && c < us + w; ++c)
						ok = face[(size_t)row * ue + c] != 0;
					if(ok)
						++h;
					else
						can_heighten = false;
				}
			}
			for(int32_t r = vs; r < vs + h; ++r)
				std::memset(face + (size_t)r * ue + us, 0, (size_t)w);
			// The far corner is the outer edge of the last cell, so cells 2 to 4 give a quad from
			// 2 to 5.
			const int32_t u0 = box.min[ua] + us, v0 = box.min[va] + vs;
			emitter.emit(j, upper, plane, u0, v0, u0 + w, v0 + h, mat);
		}
}
} // namespace

namespace
{
// The box of each material from 0 to the largest index, after the checks of the cells.
std::vector<Box> materialBoxes(const VoxelGroup& voxels, int f)
{
	// Starting at 0 gives an empty group one box without cells, so the callers need no special
	// case for it.
	int32_t max_mat = 0;
	for(const Voxel& v : voxels)
	{
		if(v.mat_index < 0) throw quelm::Exception("Invalid voxel material index: " + std::to_string(v.mat_index));
		max_mat = std::max(max_mat, v.mat_index);
	}
	std::vector<Box> boxes((size_t)max_mat + 1);
	for(const Voxel& v : voxels)
	{
		const CellKey key = cellOf(v, f);
		if(isEmptyKey(key)) continue; // the map's empty key cannot hold a cell
		Box& b = boxes[(size_t)v.mat_index];
		for(int a = 0; a < 3; ++a)
		{
			b.min[a] = std::min(b.min[a], key.c[a]);
			b.max[a] = std::max(b.max[a], key.c[a]);
		}
	}
	return boxes;
}

uint64_t checkedBoxCells(const std::vector<Box>& boxes)
{
	uint64_t total_cells = 0;
	for(const Box& b : boxes)
	{
		if(b.min[0] == BOX_START) continue;
		// Each extent is at most 2^25 + 1, so stopping once past the limit keeps the product in 64 bits.
		uint64_t vol = 1;
		for(int a = 0; a < 3 && vol <= MAX_VOXEL_BOX_CELLS; ++a)
			vol *= (uint64_t)((int64_t)b.max[a] - b.min[a] + 1);
		// After an early stop vol covers only some of the axes, which is why the message says "at
		// least".
		total_cells += vol;
		if(vol > MAX_VOXEL_BOX_CELLS || total_cells > MAX_VOXEL_BOX_CELLS)
			throw quelm::Exception("Voxel material boxes cover too many cells: more than " +
			                       std::to_string(MAX_VOXEL_BOX_CELLS) + " (at least " + std::to_string(total_cells) +
			                       ")");
	}
	return total_cells;
}

void checkSubsampleFactor(int f)
{
	if(f < 1) throw quelm::Exception("Invalid subsample factor: " + std::to_string(f));
}
} // namespace

uint64_t countVoxelBoxCells(const VoxelGroup& voxels, int subsample_factor)
{
	checkSubsampleFactor(subsample_factor);
	return checkedBoxCells(materialBoxes(voxels, subsample_factor));
}

RefCountedPtr<Zarnet::Mesh> buildMeshForVoxelGroup(const VoxelGroup& voxels, int subsample_factor)
{
	checkSubsampleFactor(subsample_factor);
	// Boxes are checked first, so that nothing large is allocated for bad input.
	const std::vector<Box> boxes = materialBoxes(voxels, subsample_factor);
	checkedBoxCells(boxes);
	const int32_t max_mat = (int32_t)boxes.size() - 1;

	CellMap cells(CellKey{{EMPTY_CELL, EMPTY_CELL, EMPTY_CELL}}, 32);
	for(const Voxel& v : voxels)
	{
		const CellKey key = cellOf(v, subsample_factor);
		if(isEmptyKey(key)) continue;
		*cells.insert(key, v.mat_index).first = v.mat_index; // the last voxel of a cell decides
	}

	RefCountedPtr<Zarnet::Mesh> mesh = new Zarnet::Mesh();
	// Doubles from 32 to a power of two of at least twice the voxel count: 100 voxels give 256.
	uint64_t vert_buckets = 32;
	while(vert_buckets < 2 * (uint64_t)voxels.size())
		vert_buckets *= 2;
	VertMap vert_map(VertKey{{FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX}}, vert_buckets);
	mesh->vert_positions.reserve(voxels.size());
	mesh->vert_normals.reserve(voxels.size());
	mesh->uv_pairs.reserve(voxels.size());
	mesh->triangles.reserve(voxels.size());
	mesh->raiseUVMappingCount(1);

	QuadEmitter emitter(*mesh, vert_map);
	auto holds = [&](const int32_t* c, int32_t m)
	{
		const int32_t* mat = cells.find(CellKey{{c[0], c[1], c[2]}});
		return mat != nullptr && *mat == m;
	};

	for(int32_t m = 0; m <= max_mat; ++m)
	{
		const Box& box = boxes[(size_t)m];
		if(box.min[0] == BOX_START) continue;
		for(int j = 0; j < 3; ++j)
		{
			const int ua = (j + 1) % 3, va = (j + 2) % 3;
			const int32_t ue = box.max[ua] - box.min[ua] + 1;
			const int32_t ve = box.max[va] - box.min[va] + 1;
			const size_t n = (size_t)ue * (size_t)ve;
			Mask present = allocateMask(n);
			Mask face = allocateMask(n);
			for(int32_t k = box.min[j]; k <= box.max[j]; ++k)
			{
				int32_t c[3];
				c[j] = k;
				for(int32_t vi = 0; vi < ve; ++vi)
					for(int32_t ui = 0; ui < ue; ++ui)
					{
						c[ua] = box.min[ua] + ui;
						c[va] = box.min[va] + vi;
						const bool p = holds(c, m);
						int32_t below[3] = {c[0], c[1], c[2]};
						below[j] = k - 1;
						present[(size_t)vi * ue + ui] = p;
						// Only a neighbour of the same material hides a face. Where materials 0
						// and 1 touch, both cells keep their faces.
						face[(size_t)vi * ue + ui] = p && !holds(below, m);
					}
				mergeAndEmit(face.get(), ue, ve, box, j, /*upper=*/false, k, (uint32_t)m, emitter);

				for(int32_t vi = 0; vi < ve; ++vi)
					for(int32_t ui = 0; ui < ue; ++ui)
					{
						const size_t i = (size_t)vi * ue + ui;
						// The merge above has cleared face, so the second mask is built from
						// present, which saves looking the cell itself up again.
						if(!present[i])
						{
							face[i] = 0;
							continue;
						}
						int32_t above[3];
						above[j] = k + 1;
						above[ua] = box.min[ua] + ui;
						above[va] = box.min[va] + vi;
						face[i] = !holds(above, m);
					}
				// Cell k reaches from k to k + 1, so its upper face lies in the plane k + 1.
				mergeAndEmit(face.get(), ue, ve, box, j, /*upper=*/true, k + 1, (uint32_t)m, emitter);
			}
		}
	}

	try
	{
		mesh->finalise();
	}
	catch(const Zarnet::ZarnetException& e)
	{
		throw quelm::Exception(e.what());
	}
	return mesh;
}
