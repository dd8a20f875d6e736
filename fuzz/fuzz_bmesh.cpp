// The bmesh reader over a whole file, with a budgeted allocator so that sizes a file merely claims
// end in a clean refusal. An accepted mesh is validated; a valid raw or zstd one is written in its
// own encoding and must read back equal (meshopt is lossy, so it is only read). A valid mesh of up
// to 5,000 triangles also goes through both simplifiers, small-piece removal and a ray mesh.
#include "foundation/Exception.h"
#include "fuzz/FuzzCheck.h"
#include "graphics/mesh/BatchedMesh.h"
#include "graphics/mesh/MeshCulling.h"
#include "graphics/mesh/MeshSimplification.h"
#include "graphics/mesh/RayMesh.h"
#include "graphics/mesh/tests/BudgetAllocator.h"
#include "graphics/mesh/tests/RayTestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace
{

bool sameBytes(const AllocatorBackedArray<uint8_t>& a, const AllocatorBackedArray<uint8_t>& b)
{
	return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Both simplifiers give a mesh that passes the checks, with the input's batches none of them
// grown, or refuse it for what the checks leave open (positions, whole triangles).
void checkSimplification(const BatchedMesh& mesh, uint8_t choice)
{
	uint64_t batch_indices = 0;
	for(const BatchedMesh::MaterialBatch& b : mesh.batches)
		batch_indices += b.num_indices;
	// Sloppy visits every vertex for each batch.
	if(batch_indices > 15000 || mesh.numVerts() > 15000) return;
	const float ratios[] = {0.5f, 4.f, 1000.f};
	const float ratio = ratios[choice % 3];
	for(bool sloppy : {false, true})
	{
		RefCountedPtr<BatchedMesh> out;
		try
		{
			out = MeshSimplification::simplify(mesh, ratio, sloppy ? 0.08f : 0.02f, sloppy);
		}
		catch(quelm::Exception& e)
		{
			const std::string m = e.what();
			FUZZ_CHECK(m == "Could not find attribute." || m == "Mesh simplification needs float position type." ||
			           m == "Mesh simplification requires batch num indices to be a multiple of 3.");
			return;
		}
		FUZZ_CHECK(out->vert_attributes == mesh.vert_attributes);
		FUZZ_CHECK(out->batches.size() == mesh.batches.size());
		for(size_t i = 0; i < out->batches.size(); ++i)
		{
			FUZZ_CHECK(out->batches[i].num_indices <= mesh.batches[i].num_indices);
			FUZZ_CHECK(out->batches[i].num_indices % 3 == 0);
			FUZZ_CHECK(out->batches[i].material_index == mesh.batches[i].material_index);
		}
		FUZZ_CHECK(out->numVerts() <= mesh.numVerts());
		try
		{
			out->validateAndSanitise();
		}
		catch(quelm::Exception&)
		{
			FUZZ_CHECK(false);
		}
	}
}

// Small-piece removal and a ray mesh over a valid mesh of at most 5,000 triangles: pieces give a
// valid mesh of no more indices, and a few rays through the mesh's box find what testing every
// triangle finds.
void checkPiecesAndRays(const RefCountedPtr<BatchedMesh>& mesh, const uint8_t* data, size_t size)
{
	if(mesh->numIndices() / 3 > 5000) return;
	const BatchedMesh::VertAttribute* pos = mesh->lookupAttribute(BatchedMesh::VertAttribute_Position);
	if(pos == nullptr || pos->component_type != BatchedMesh::ComponentType_Float) return;
	try
	{
		const float extent =
		    std::max({mesh->aabb_os.max_.x - mesh->aabb_os.min_.x, mesh->aabb_os.max_.y - mesh->aabb_os.min_.y,
		              mesh->aabb_os.max_.z - mesh->aabb_os.min_.z});
		const RefCountedPtr<BatchedMesh> kept = MeshSimplification::dropSmallPieces(mesh, 0.08f * extent);
		FUZZ_CHECK(kept->numIndices() <= mesh->numIndices());
		if(kept.ptr() != mesh.ptr())
		{
			FUZZ_CHECK(kept->numVerts() <= mesh->numVerts());
			kept->validateAndSanitise();
		}
	}
	catch(quelm::Exception&)
	{
		// Batches not covering the index data in order are refused.
	}

	// Rays are checked only over finite positions of moderate size: the hierarchy is built with
	// denormals read as zero, so a box may miss a triangle's denormal coordinates.
	const uint64_t vert_size = mesh->vertexSize();
	for(uint64_t v = 0; v < mesh->numVerts(); ++v)
	{
		float p[3];
		std::memcpy(p, mesh->vertex_data.data() + v * vert_size + pos->offset_B, 12);
		for(float c : p)
			if(!(std::fabs(c) < 1e6f) || (c != 0 && std::fabs(c) < 1e-30f)) return;
	}
	RayMesh rm("fuzz", false);
	try
	{
		rm.fromBatchedMesh(*mesh);
		quelm::TaskManager tm(0);
		DummyShouldCancelCallback cancel;
		StandardPrintOutput print;
		const uint8_t options[2] = {0, 0};
		rm.build(options, cancel, print, false, tm);
	}
	catch(quelm::Exception&)
	{
		return; // no triangles
	}
	const AABBox box = rm.getAABBoxOS();
	const double diagonal = (box.max_ - box.min_).length();
	uint32_t seed = 0;
	for(size_t i = 0; i < size; ++i)
		seed = seed * 31 + data[i];
	const auto next = [&seed]
	{
		seed = seed * 1664525u + 1013904223u;
		return (float)(seed >> 8) / 16777216.f;
	};
	for(int r = 0; r < 8; ++r)
	{
		const Vec4f o(box.min_.x + (box.max_.x - box.min_.x) * (next() * 1.4f - 0.2f),
		              box.min_.y + (box.max_.y - box.min_.y) * (next() * 1.4f - 0.2f),
		              box.min_.z + (box.max_.z - box.min_.z) * (next() * 1.4f - 0.2f), 1);
		Vec4f d(next() - 0.5f, next() - 0.5f, next() - 0.5f, 0);
		if(r == 0) d = Vec4f(0, 0, -1, 0); // zero components
		if(!(d.length() > 1e-3f)) continue;
		d = d / d.length();
		const Ray ray = mesh_test::makeRay(o, d);
		HitInfo hit{};
		uint32_t expected_tri = 0;
		const double t = rm.traceRay(ray, hit);
		HitInfo expected_hit{};
		const double expected = mesh_test::bruteForce(rm, ray, expected_tri, -1, &expected_hit);
		// A reported hit is a real one, and never nearer than the nearest.
		uint32_t same = 0;
		if(t >= 0) FUZZ_CHECK(mesh_test::bruteForce(rm, ray, same, hit.tri_index) == t && t >= expected);
		// The box tests have no tolerance, so a hit within rounding of a triangle's edge, at the
		// origin or at the distance of another hit may be lost; any other must be found.
		const float w0 = 1 - expected_hit.u - expected_hit.v;
		if(expected > 1e-4 * diagonal && expected_hit.u > 1e-3f && expected_hit.v > 1e-3f && w0 > 1e-3f)
			FUZZ_CHECK(t >= 0 && t <= expected * (1 + 1e-5));
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	RefCountedPtr<mesh_test::BudgetAllocator> allocator = new mesh_test::BudgetAllocator(64 << 20);
	RefCountedPtr<BatchedMesh> mesh;
	try
	{
		mesh = readBatchedMeshFromBuffer(data, size, allocator);
	}
	catch(quelm::Exception&)
	{
		FUZZ_CHECK(allocator->used == 0); // nothing of a refused file survives
		return 0;
	}
	FUZZ_CHECK(mesh.nonNull());
	FUZZ_CHECK(mesh->index_type == BatchedMesh::ComponentType_UInt16 ||
	           mesh->index_type == BatchedMesh::ComponentType_UInt32);
	try
	{
		mesh->validateAndSanitise();
	}
	catch(quelm::Exception&)
	{
		return 0;
	}
	checkSimplification(*mesh, data[size - 1]);
	checkPiecesAndRays(mesh, data, size);

	uint32_t flags;
	std::memcpy(&flags, data + 12, 4);
	const bool compressed = (flags & 1) != 0;
	if((compressed && (flags & 2) != 0) || mesh->numVerts() == 0) return 0;

	BatchedMesh::WriteOptions options;
	options.use_compression = compressed;
	const std::vector<uint8_t> written = mesh->writeToBytes(options);
	RefCountedPtr<BatchedMesh> again = readBatchedMeshFromBuffer(written.data(), written.size());
	FUZZ_CHECK(again->vert_attributes == mesh->vert_attributes);
	FUZZ_CHECK(again->batches == mesh->batches);
	FUZZ_CHECK(again->index_type == mesh->index_type);
	FUZZ_CHECK(sameBytes(again->index_data, mesh->index_data));
	FUZZ_CHECK(sameBytes(again->vertex_data, mesh->vertex_data));
	FUZZ_CHECK(std::memcmp(&again->aabb_os, &mesh->aabb_os, sizeof(AABBox)) == 0);
	// Once written, the file is the writer's own: it must reproduce itself.
	FUZZ_CHECK(again->writeToBytes(options) == written);
	return 0;
}
