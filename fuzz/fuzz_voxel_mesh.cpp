// Compressed voxel data from a client through decompression and greedy meshing, at subsample
// factor 1 or 2 (the first byte's low bit). Every triangle's indices must lie below the vertex
// count, with one normal and one UV pair per vertex.
#include "content/VoxelMeshing.h"
#include "foundation/Exception.h"
#include "fuzz/FuzzCheck.h"
#include "world/Voxel.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if(size < 1) return 0;
	const int factor = (data[0] & 1) ? 2 : 1;
	std::vector<Voxel> voxels;
	try
	{
		decompressVoxels(data + 1, size - 1, voxels);
		// The work grows with the boxes' volume; keep each input quick (the limit itself is tested).
		if(countVoxelBoxCells(voxels, factor) > (1u << 20)) return 0;
		const RefCountedPtr<Zarnet::Mesh> mesh = buildMeshForVoxelGroup(voxels, factor);
		const uint64_t n = mesh->vert_positions.size();
		FUZZ_CHECK(mesh->vert_normals.size() == n && mesh->uv_pairs.size() == n);
		for(const Zarnet::MeshTriangle& t : mesh->triangles)
			for(int i = 0; i < 3; ++i)
				FUZZ_CHECK(t.vertex_indices[i] < n && t.uv_indices[i] == t.vertex_indices[i]);
		// Every cell shows at least one face, except the one the cell map cannot hold.
		if(!voxels.empty() && countVoxelBoxCells(voxels, factor) > 0) FUZZ_CHECK(!mesh->triangles.empty());
	}
	catch(quelm::Exception&)
	{
	}
	return 0;
}
