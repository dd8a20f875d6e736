#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One voxel of a voxel group: integer coordinates and an index into the object's materials.
struct Voxel
{
	int32_t x, y, z;
	int32_t mat_index;

	bool operator==(const Voxel& o) const { return x == o.x && y == o.y && z == o.z && mat_index == o.mat_index; }
};
static_assert(sizeof(Voxel) == 16);

// Most voxels compressed voxel data may hold.
inline constexpr int64_t MAX_NUM_VOXELS = 64000000;
// Most materials the content size below allows for.
inline constexpr int64_t MAX_NUM_VOXEL_MATERIALS = 65536;
// Largest decompressed content accepted: a material count, one voxel count per material and
// 12 bytes per voxel. The size comes from a client, so it is checked before anything is allocated.
inline constexpr uint64_t MAX_DECOMPRESSED_VOXEL_DATA_SIZE = 4 + 4 * MAX_NUM_VOXEL_MATERIALS + 12 * MAX_NUM_VOXELS;

// Decodes compressed voxel data (one zstd frame that records its content size: uint32 material
// count, then per material a uint32 voxel count and that many int32 (dx, dy, dz) deltas, with one
// running position across all materials). Replaces the contents of voxels_out.
// Throws quelm::Exception on bad data.
void decompressVoxels(const uint8_t* data, size_t size, std::vector<Voxel>& voxels_out);
