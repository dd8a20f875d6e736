// Reduced copies of batched meshes through meshoptimizer's simplifiers, and the sRGB-to-linear
// colour conversion that content generation uses beside them.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "foundation/Vec3.h"
#include "graphics/mesh/BatchedMesh.h"

#include <cstdint>

namespace MeshSimplification
{

// A new mesh with each batch simplified towards targetIndexCount of its indices: by edge collapses
// that keep the topology and stop at target_error, a distance in the mesh's own units, looking only
// at the vertices the batch uses; or, when sloppy, by merging vertices on a grid, target_error then
// being relative to the extent of all the mesh's vertices. The result keeps the vertex layout, the
// materials, aabb_os and the animation data, and only the vertices its triangles use.
// Throws quelm::Exception for a ratio that is not a positive finite number, a mesh without float
// positions, a batch that is not whole triangles or reaches past the index data, and a vertex index
// not below the vertex count; the input is only read.
RefCountedPtr<BatchedMesh> simplify(const BatchedMesh& mesh, float target_reduction_ratio, float target_error,
                                    bool sloppy);

// The index count a batch of num_indices is simplified towards: num_indices / ratio, truncated, at
// most num_indices. REQUIRES: ratio positive and finite.
uint64_t targetIndexCount(uint32_t num_indices, float target_reduction_ratio);

} // namespace MeshSimplification

// Each component from the sRGB transfer curve to linear; NaN stays NaN.
Vec3f sRGBColourToLinear(const Vec3f& colour);
