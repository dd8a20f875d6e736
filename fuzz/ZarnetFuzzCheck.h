// The check shared by the Zarnet mesh fuzz targets: an accepted mesh is finalised, converts into a
// batched mesh of the expected size (a loader's mesh always converts), and is validated.
#pragma once

#include "foundation/Exception.h"
#include "fuzz/FuzzCheck.h"
#include "graphics/mesh/ZarnetMeshConversion.h"

inline void checkAcceptedZarnetMesh(const Zarnet::Mesh& mesh, bool indices_checked_by_loader)
{
	FUZZ_CHECK(mesh.finalised);
	RefCountedPtr<BatchedMesh> batched;
	try
	{
		batched = buildBatchedMeshFromZarnetMesh(mesh);
	}
	catch(quelm::Exception&)
	{
		FUZZ_CHECK(!indices_checked_by_loader);
		return;
	}
	FUZZ_CHECK(batched->numIndices() == 3 * mesh.triangles.size() + 6 * mesh.quads.size());
	FUZZ_CHECK(batched->numVerts() <= 3 * mesh.triangles.size() + 4 * mesh.quads.size());
	try
	{
		batched->validateAndSanitise();
	}
	catch(quelm::Exception&)
	{
		// An empty mesh's batch, or material indices past the batched mesh's limit.
		FUZZ_CHECK(batched->numIndices() == 0 || mesh.num_materials_referenced > BATCHED_MESH_MAX_MATERIAL_INDEX);
	}
}
