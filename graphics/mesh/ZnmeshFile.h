// The znmesh file: a Zarnet::Mesh as stored by the Zarnet renderer, versions 1 to 4, version 4
// optionally with its geometry in one zstd frame and its polygon indices delta-coded.
// Layout (little-endian): magic 5456751, version; (version 4) compression flag, reserved; UV set
// count; used material names (uint32 count, then uint32 length and bytes each); UV set names
// (count, then a name and a uint32 each; not kept); then positions, normals, (version 3 and 4)
// uv_layout, UV pairs, triangles and (version 2 on) quads, each array a uint32 count and its
// records. Compressed, the geometry is a uint64 frame size and the frame, whose contents hold the
// same arrays (uv_layout always) with each polygon's first vertex and first UV index a running
// sum over the array and its other corners offsets from it.
#pragma once

#include "graphics/mesh/ZarnetMesh.h"

#include <cstdint>
#include <string>

inline constexpr uint32_t ZNMESH_MAGIC_NUMBER = 5456751;
inline constexpr uint32_t ZNMESH_MAX_NUM_NAMES = 10000;
inline constexpr uint32_t ZNMESH_MAX_STRING_LENGTH = 1024;
inline constexpr uint64_t ZNMESH_MAX_DECOMPRESSED_SIZE = 1073741824;

// Reads the file into mesh and finalises it. Every failure, the file's open errors included, is a
// Zarnet::ZarnetException; the mesh is then partly filled and must be dropped.
void readZnmeshFile(const std::string& path, Zarnet::Mesh& mesh);
void readZnmeshFromBuffer(const uint8_t* data, uint64_t size, Zarnet::Mesh& mesh);
