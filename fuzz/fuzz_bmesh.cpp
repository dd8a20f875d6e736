// The bmesh reader over a whole file, with a budgeted allocator so that sizes a file merely claims
// end in a clean refusal. An accepted mesh is validated; a valid raw or zstd one is written in its
// own encoding and must read back equal (meshopt is lossy, so it is only read). A valid mesh of up
// to 5,000 triangles also goes through both simplifiers.
#include "foundation/Exception.h"
#include "fuzz/FuzzCheck.h"
#include "graphics/mesh/BatchedMesh.h"
#include "graphics/mesh/MeshSimplification.h"
#include "graphics/mesh/tests/BudgetAllocator.h"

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
