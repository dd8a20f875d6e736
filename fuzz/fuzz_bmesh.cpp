// The bmesh reader over a whole file, with a budgeted allocator so that sizes a file merely claims
// end in a clean refusal. An accepted mesh is validated; a valid raw or zstd one is written in its
// own encoding and must read back equal (meshopt is lossy, so it is only read).
#include "foundation/Exception.h"
#include "fuzz/FuzzCheck.h"
#include "graphics/mesh/BatchedMesh.h"
#include "graphics/mesh/tests/BudgetAllocator.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace
{

bool sameBytes(const AllocatorBackedArray<uint8_t>& a, const AllocatorBackedArray<uint8_t>& b)
{
	return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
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
