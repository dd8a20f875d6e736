// Turns a finalised Zarnet::Mesh into a BatchedMesh: corners are merged into unique vertices keyed
// by position, normal and the first two UV pairs, polygons are ordered by material so that each
// material forms one batch, and quads are split into two triangles.
#pragma once

#include "foundation/Allocator.h"
#include "foundation/RefCountedPtr.h"
#include "graphics/mesh/BatchedMesh.h"
#include "graphics/mesh/ZarnetMesh.h"

#include <cstdint>

struct KeyIndexPair
{
	uint32_t key;
	uint32_t index;
};

// Stable sort of pairs by key, ascending, into out (count entries each). A counting sort with one
// counter per key value up to the largest key; when that key is far above the pair count (a
// material index a file can set to 100,000,000 for one triangle) a comparison sort gives the same
// order without counters sized by the key. Scratch memory comes from the allocator when given.
void countingSortByKey(const KeyIndexPair* pairs, KeyIndexPair* out, uint64_t count,
                       const RefCountedPtr<quelm::Allocator>& allocator = nullptr);
// The counting sort alone, whatever the keys (for tests and small keys).
void countingSortByKeyWithCounters(const KeyIndexPair* pairs, KeyIndexPair* out, uint64_t count,
                                   const RefCountedPtr<quelm::Allocator>& allocator = nullptr);

// REQUIRES: mesh.finalise() succeeded. Throws quelm::Exception "vert index out of bounds" or "UV
// index out of bounds" for a bad corner, returning nothing. The result's vertex and index arrays,
// the merging map and the sort's scratch come from the allocator when one is given. The caller
// runs validateAndSanitise on the result.
RefCountedPtr<BatchedMesh> buildBatchedMeshFromZarnetMesh(const Zarnet::Mesh& mesh,
                                                          const RefCountedPtr<quelm::Allocator>& allocator = nullptr);
