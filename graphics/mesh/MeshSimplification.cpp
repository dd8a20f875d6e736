#include "graphics/mesh/MeshSimplification.h"

#include "foundation/Exception.h"
#include "foundation/StringUtils.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace
{

constexpr uint32_t no_vertex = 0xFFFFFFFFu;

uint64_t indexElementSize(BatchedMesh::ComponentType type)
{
	if(type == BatchedMesh::ComponentType_UInt8) return 1;
	if(type == BatchedMesh::ComponentType_UInt16) return 2;
	return 4;
}

// Checks every index against the vertex count (meshoptimizer aborts on one out of range instead
// of reporting it), widening narrower ones into widened.
template <class T> void checkIndices(const uint8_t* src, uint32_t count, uint64_t num_verts, uint32_t* widened)
{
	for(uint32_t i = 0; i < count; ++i)
	{
		T index;
		std::memcpy(&index, src + (uint64_t)i * sizeof(T), sizeof(T));
		if(index >= num_verts)
			throw quelm::Exception("Triangle vertex index is out of bounds.  (vertex index=" + uint64ToString(index) +
			                       ", num verts: " + uint64ToString(num_verts) + ")");
		if constexpr(sizeof(T) < 4) widened[i] = index;
	}
}

// The batch's indices as uint32: 32-bit ones in place, narrower ones widened into buffer.
const uint32_t* readBatchIndices(const BatchedMesh& mesh, const BatchedMesh::MaterialBatch& batch, uint64_t num_verts,
                                 std::vector<uint32_t>& buffer)
{
	const uint64_t elem_size = indexElementSize(mesh.index_type);
	const uint64_t num_elems = mesh.index_data.size() / elem_size;
	if((uint64_t)batch.indices_start + batch.num_indices > num_elems)
		throw quelm::Exception("Invalid batch index range");
	const uint8_t* src = mesh.index_data.data() + (uint64_t)batch.indices_start * elem_size;
	if(elem_size == 4)
	{
		checkIndices<uint32_t>(src, batch.num_indices, num_verts, nullptr);
		return reinterpret_cast<const uint32_t*>(src); // the index data is 16-byte aligned
	}
	buffer.resize(batch.num_indices);
	if(elem_size == 2)
		checkIndices<uint16_t>(src, batch.num_indices, num_verts, buffer.data());
	else
		checkIndices<uint8_t>(src, batch.num_indices, num_verts, buffer.data());
	return buffer.data();
}

// Positions packed at a 12-byte stride: meshoptimizer refuses (aborts on) strides above 256.
class PositionReader
{
public:
	PositionReader(const BatchedMesh& mesh, uint64_t pos_offset, uint64_t stride)
	    : data(mesh.vertex_data.data()), pos_offset(pos_offset), stride(stride)
	{
	}
	// REQUIRES: vertex below the mesh's vertex count.
	void copy(uint32_t vertex, float* dest) const
	{
		std::memcpy(dest, data + (uint64_t)vertex * stride + pos_offset, 12);
	}

private:
	const uint8_t* data;
	uint64_t pos_offset;
	uint64_t stride;
};

// Edge-collapse simplification of one batch with an absolute error. Meshoptimizer 0.18 has no
// absolute-error or sparse option, so the batch's own vertices are gathered under local indices
// (what sparse mode does) and the error is made relative to their extent.
class BatchSimplifier
{
public:
	BatchSimplifier(const PositionReader& positions, uint64_t num_verts)
	    : positions(positions), local_of(num_verts, no_vertex)
	{
	}

	void simplify(const uint32_t* indices, uint32_t count, uint64_t target, float target_error,
	              std::vector<uint32_t>& out)
	{
		used.clear();
		local_positions.resize(std::min<size_t>(count, local_of.size()) * 3); // room for every used vertex
		local_indices.resize(count);
		for(uint32_t i = 0; i < count; ++i)
		{
			uint32_t& local = local_of[indices[i]];
			if(local == no_vertex)
			{
				local = (uint32_t)used.size();
				positions.copy(indices[i], local_positions.data() + used.size() * 3);
				used.push_back(indices[i]);
			}
			local_indices[i] = local;
		}
		for(uint32_t v : used)
			local_of[v] = no_vertex; // ready for the next batch without clearing the whole table

		const float scale = meshopt_simplifyScale(local_positions.data(), used.size(), 12);
		// A batch of coincident vertices has extent 0, where every collapse costs nothing.
		const float relative_error = scale > 0 ? target_error / scale : target_error;
		dest.resize(count);
		const size_t n = meshopt_simplify(dest.data(), local_indices.data(), count, local_positions.data(), used.size(),
		                                  12, target, relative_error,
		                                  /*options=*/0, /*result_error=*/nullptr);
		for(size_t i = 0; i < n; ++i)
			out.push_back(used[dest[i]]);
	}

private:
	const PositionReader& positions;
	std::vector<uint32_t> local_of; // per mesh vertex: its local index in the current batch
	std::vector<uint32_t> used;     // per local index: the mesh vertex
	std::vector<float> local_positions;
	std::vector<uint32_t> local_indices;
	std::vector<uint32_t> dest;
};

} // namespace

namespace MeshSimplification
{

uint64_t targetIndexCount(uint32_t num_indices, float target_reduction_ratio)
{
	const float target = (float)num_indices / target_reduction_ratio;
	// Compared as floats first: a small ratio gives quotients past what uint64 holds.
	if(target >= (float)num_indices) return num_indices;
	return std::min<uint64_t>((uint64_t)target, num_indices);
}

RefCountedPtr<BatchedMesh> simplify(const BatchedMesh& mesh, float target_reduction_ratio, float target_error,
                                    bool sloppy)
{
	if(!(std::isfinite(target_reduction_ratio) && target_reduction_ratio > 0))
		throw quelm::Exception("Invalid target reduction ratio.");

	const BatchedMesh::VertAttribute& pos_attr = mesh.getAttribute(BatchedMesh::VertAttribute_Position);
	if(pos_attr.component_type != BatchedMesh::ComponentType_Float)
		throw quelm::Exception("Mesh simplification needs float position type.");
	const uint64_t stride = mesh.vertexSize();
	const uint64_t num_verts = stride == 0 ? 0 : mesh.vertex_data.size() / stride;
	if(num_verts > 0 && (pos_attr.offset_B > stride || stride - pos_attr.offset_B < 12))
		throw quelm::Exception("vertex attribute is invalid");
	const PositionReader positions(mesh, pos_attr.offset_B, stride);

	// Sloppy takes its error relative to the whole mesh, so it sees every vertex.
	std::vector<float> all_positions;
	if(sloppy && !mesh.batches.empty())
	{
		all_positions.resize(num_verts * 3);
		for(uint64_t v = 0; v < num_verts; ++v)
			positions.copy((uint32_t)v, all_positions.data() + v * 3);
	}
	BatchSimplifier batch_simplifier(positions, sloppy || mesh.batches.empty() ? 0 : num_verts);

	std::vector<uint32_t> out_indices;
	std::vector<uint32_t> widened;
	std::vector<uint32_t> dest;
	std::vector<BatchedMesh::MaterialBatch> out_batches;
	out_batches.reserve(mesh.batches.size());
	for(const BatchedMesh::MaterialBatch& batch : mesh.batches)
	{
		if(batch.num_indices % 3 != 0)
			throw quelm::Exception("Mesh simplification requires batch num indices to be a multiple of 3.");
		const uint32_t* batch_indices = readBatchIndices(mesh, batch, num_verts, widened);
		const uint64_t target = targetIndexCount(batch.num_indices, target_reduction_ratio);
		const size_t start = out_indices.size();
		if(batch.num_indices > 0 && sloppy)
		{
			dest.resize(batch.num_indices);
			const size_t n = meshopt_simplifySloppy(dest.data(), batch_indices, batch.num_indices, all_positions.data(),
			                                        num_verts, 12, target, target_error,
			                                        /*result_error=*/nullptr);
			out_indices.insert(out_indices.end(), dest.begin(), dest.begin() + n);
		}
		else if(batch.num_indices > 0)
			batch_simplifier.simplify(batch_indices, batch.num_indices, target, target_error, out_indices);
		out_batches.push_back({(uint32_t)start, (uint32_t)(out_indices.size() - start), batch.material_index});
	}

	return mesh.buildMeshWithIndices(out_indices, std::move(out_batches));
}

} // namespace MeshSimplification

Vec3f sRGBColourToLinear(const Vec3f& colour)
{
	const auto toLinear = [](float c)
	{ return c > 0.04045f ? std::pow(c * 0.9478673f + 0.0521327f, 2.4f) : c * 0.0773994f; };
	return Vec3f(toLinear(colour.x), toLinear(colour.y), toLinear(colour.z));
}
