// Greedy meshing of voxel groups: one quad (two triangles) per maximal rectangle of visible cube
// faces, with normals and texture coordinates, in cell units.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "graphics/mesh/ZarnetMesh.h"
#include "world/Voxel.h"

#include <cstdint>
#include <vector>

using VoxelGroup = std::vector<Voxel>;

// A cell coordinate (after subsampling) must lie within +-this; beyond it floats stop being whole.
inline constexpr int64_t MAX_VOXEL_CELL_COORD = int64_t(1) << 24;
// Most cells the boxes of all materials may cover together; each costs a byte of mask per axis.
inline constexpr uint64_t MAX_VOXEL_BOX_CELLS = uint64_t(1) << 28;

// Merges each subsample_factor^3 block of cells into one cell (division truncating toward zero;
// the last voxel of a cell decides its material) and meshes the result. The voxel in the cell
// (1000000, 1000000, 1000000), the cell map's empty key, is skipped. Throws quelm::Exception for
// a factor below 1, a negative material index, a cell coordinate beyond MAX_VOXEL_CELL_COORD and
// boxes covering more than MAX_VOXEL_BOX_CELLS, each before any mask is allocated; and for what
// Zarnet::Mesh::finalise refuses.
RefCountedPtr<Zarnet::Mesh> buildMeshForVoxelGroup(const VoxelGroup& voxels, int subsample_factor);

// The cells the material boxes of the group cover together, after the same checks as
// buildMeshForVoxelGroup (which throws where this throws).
uint64_t countVoxelBoxCells(const VoxelGroup& voxels, int subsample_factor);
