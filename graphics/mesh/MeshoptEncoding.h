// The meshopt data section of a bmesh file: indices and a fixed set of vertex attributes as
// separate meshoptimizer-coded, zstd-compressed sections. Internal to the bmesh reader and writer.
#pragma once

#include "graphics/mesh/BatchedMesh.h"

#include <cstdint>

class BufferOutStream;

namespace MeshoptEncoding
{

// Throws, with the texts the reader uses where it has one, for every mesh the encoding cannot
// hold or the library would abort on.
void checkWritable(const BatchedMesh& mesh, const BatchedMesh::WriteOptions& options);

// Appends the data section. Requires checkWritable to have passed.
void write(const BatchedMesh& mesh, const BatchedMesh::WriteOptions& options, BufferOutStream& out);

// Reads the data section into mesh, whose attributes are set and whose index_data and vertex_data
// are sized; buffers come from allocator when it is set.
void read(BufferViewInStream& in, BatchedMesh& mesh, const RefCountedPtr<quelm::Allocator>& allocator);

// The exponential filter with one exponent per component shared by all vertices: count vectors of
// stride / 4 floats to one 32-bit word each (8-bit exponent, 24-bit mantissa), which
// meshopt_decodeFilterExp decodes.
void encodeFilterExpSharedComponent(uint32_t* dst, const float* src, uint64_t count, uint64_t stride, int bits);

} // namespace MeshoptEncoding
