/*
 * Describes and checks a mesh held as raw bytes: interleaved vertices laid out by vert_attributes,
 * and indices whose width is given by index_type. Sizes and counts are derived from those
 * descriptions on each call rather than stored, so a change to the attributes or the index type
 * reinterprets the same bytes. Data of unknown origin should go through validateAndSanitise before
 * readIndex or other code that trusts its indices. New meshes are made by compacting the vertices
 * that an index list uses and then choosing the index width from the number left.
 */
#include "graphics/mesh/BatchedMesh.h"

#include "foundation/Exception.h"
#include "foundation/StringUtils.h"

#include <cstring>

namespace
{

uint32_t numComponents(BatchedMesh::VertAttributeType type)
{
	switch(type)
	{
	case BatchedMesh::VertAttribute_Position:
	case BatchedMesh::VertAttribute_Normal:
	case BatchedMesh::VertAttribute_Colour:
		return 3;
	case BatchedMesh::VertAttribute_UV_0:
	case BatchedMesh::VertAttribute_UV_1:
		return 2;
	case BatchedMesh::VertAttribute_Joints:
	case BatchedMesh::VertAttribute_Weights:
	case BatchedMesh::VertAttribute_Tangent:
		return 4;
	default:
		return 1; // VertAttribute_MatIndex and unknown types
	}
}

// Copies bytes instead of casting the pointer, because an attribute's offset and the vertex stride
// need not be multiples of T's alignment.
template <class T> T load(const uint8_t* p)
{
	T v;
	std::memcpy(&v, p, sizeof(T));
	return v;
}

template <class T> void store(uint8_t* p, T v)
{
	std::memcpy(p, &v, sizeof(T));
}

template <class T> void checkIndices(const uint8_t* data, uint64_t count, uint32_t num_verts)
{
	// Covers the whole index array, including indices that no batch uses. In a mesh without
	// vertices any index fails.
	for(uint64_t i = 0; i < count; ++i)
	{
		const T index = load<T>(data + i * sizeof(T));
		if(index >= num_verts)
			throw quelm::Exception("Triangle vertex index is out of bounds.  (vertex index=" + uint64ToString(index) +
			                       ", num verts: " + uint64ToString(num_verts) + ")");
	}
}

// Looks at the four joints of each vertex whatever their weights, so an unused slot must hold a
// valid index too.
template <class T> void checkJoints(const uint8_t* data, uint64_t vert_size, uint32_t num_verts, size_t num_joints)
{
	for(uint32_t v = 0; v < num_verts; ++v)
		for(int k = 0; k < 4; ++k)
			if(load<T>(data + (uint64_t)v * vert_size + k * sizeof(T)) >= num_joints)
				throw quelm::Exception("Joint index is out of bounds");
}

// A vertex whose four weights are zero would follow no joint at all, so its first joint gets full
// weight: bytes 0, 0, 0, 0 become 255, 0, 0, 0. Other vertices are left as they are, and their
// sums are not normalised.
template <class T> void repairWeights(uint8_t* data, uint64_t vert_size, uint32_t num_verts, T full)
{
	for(uint32_t v = 0; v < num_verts; ++v)
	{
		uint8_t* p = data + (uint64_t)v * vert_size;
		bool all_zero = true;
		for(int k = 0; k < 4; ++k)
			all_zero = all_zero && load<T>(p + k * sizeof(T)) == T(0);
		if(all_zero) store<T>(p, full);
	}
}

} // namespace

BatchedMesh::BatchedMesh() = default;

BatchedMesh::~BatchedMesh() = default;

uint64_t BatchedMesh::bytesPerComponent(ComponentType t)
{
	switch(t)
	{
	case ComponentType_Float:
		return 4;
	case ComponentType_Half:
		return 2;
	case ComponentType_UInt8:
		return 1;
	case ComponentType_UInt16:
		return 2;
	case ComponentType_UInt32:
		return 4;
	case ComponentType_PackedNormal:
		return 4;
	}
	// An unknown type counts as one byte, which keeps the divisions by this size from dividing by
	// zero; validateAndSanitise then refuses it as an index type.
	return 1;
}

uint64_t BatchedMesh::vertAttributeSize(const VertAttribute& a)
{
	// A packed normal keeps its components in one 4-byte word, so multiplying by the component
	// count would give 12.
	if(a.component_type == ComponentType_PackedNormal) return 4;
	return numComponents(a.type) * bytesPerComponent(a.component_type);
}

// The stride is the plain sum of the attribute sizes, so vertices have no padding: float position,
// normal and UV_0 make 12 + 12 + 8 = 32 bytes. The attributes' offsets play no part.
uint64_t BatchedMesh::vertexSize() const
{
	uint64_t size = 0;
	for(const VertAttribute& a : vert_attributes)
		size += vertAttributeSize(a);
	return size;
}

uint64_t BatchedMesh::numVerts() const
{
	const uint64_t vert_size = vertexSize();
	// No attributes means no stride to divide by, hence the zero. A trailing partial vertex is not
	// counted.
	return vert_size == 0 ? 0 : vertex_data.size() / vert_size;
}

uint64_t BatchedMesh::numIndices() const
{
	return index_data.size() / bytesPerComponent(index_type);
}

// Returns the first match, or null if there is none. The pointer goes into vert_attributes and is
// invalid once that vector is changed.
const BatchedMesh::VertAttribute* BatchedMesh::lookupAttribute(VertAttributeType type) const
{
	for(const VertAttribute& a : vert_attributes)
		if(a.type == type) return &a;
	return nullptr;
}

const BatchedMesh::VertAttribute& BatchedMesh::getAttribute(VertAttributeType type) const
{
	const VertAttribute* a = lookupAttribute(type);
	if(a == nullptr) throw quelm::Exception("Could not find attribute.");
	return *a;
}

uint64_t BatchedMesh::allocatedDataBytes() const
{
	return vertex_data.capacity() + index_data.capacity();
}

// Gives the highest index plus one, not the number of distinct materials: batches using 0 and 4
// give 5. A mesh without batches gives 1.
uint64_t BatchedMesh::countReferencedMaterials() const
{
	uint64_t max_index = 0;
	for(const MaterialBatch& b : batches)
		max_index = std::max<uint64_t>(max_index, b.material_index);
	return max_index + 1;
}

// Requires indices below num_verts, since the 16-bit branch narrows them unchecked. Up to 32767
// vertices the largest index is 32766, which would fit even a signed 16-bit value.
void BatchedMesh::assignIndexData(const std::vector<uint32_t>& indices, uint64_t num_verts)
{
	if(num_verts > 0x7FFF)
	{
		index_type = ComponentType_UInt32;
		index_data.resizeNoCopy(indices.size() * 4);
		// An empty vector may return a null pointer, which memcpy must not be given even for zero
		// bytes.
		if(!indices.empty()) std::memcpy(index_data.data(), indices.data(), indices.size() * 4);
	}
	else
	{
		index_type = ComponentType_UInt16;
		index_data.resizeNoCopy(indices.size() * 2);
		for(size_t i = 0; i < indices.size(); ++i)
			store<uint16_t>(index_data.data() + i * 2, (uint16_t)indices[i]);
	}
}

// Rewrites the caller's indices to the new numbering. new_batches is taken unchecked, and the
// bounding box is copied from this mesh, so it can be larger than the vertices kept. The joints
// stay valid because the animation data is copied whole.
RefCountedPtr<BatchedMesh> BatchedMesh::buildMeshWithIndices(std::vector<uint32_t>& indices,
                                                             std::vector<MaterialBatch> new_batches) const
{
	RefCountedPtr<BatchedMesh> result = new BatchedMesh();
	result->vert_attributes = vert_attributes;
	result->aabb_os = aabb_os;
	const uint64_t stride = vertexSize();
	AllocatorBackedArray<uint8_t> compacted;
	// Must come before assignIndexData, which needs both the renumbered indices and the reduced
	// vertex count. The array is moved only after its size has been read.
	buildCompactVertexData(indices, compacted);
	result->assignIndexData(indices, stride == 0 ? 0 : compacted.size() / stride);
	result->vertex_data = std::move(compacted);
	result->batches = std::move(new_batches);
	result->animation_data = animation_data;
	return result;
}

// Does no range check: i must be below numIndices(). Any type other than the two small ones is
// read as 32 bits.
uint32_t BatchedMesh::readIndex(uint64_t i) const
{
	const uint8_t* data = index_data.data();
	switch(index_type)
	{
	case ComponentType_UInt8:
		return data[i];
	case ComponentType_UInt16:
	{
		uint16_t v;
		std::memcpy(&v, data + i * 2, 2);
		return v;
	}
	default:
	{
		uint32_t v;
		std::memcpy(&v, data + i * 4, 4);
		return v;
	}
	}
}

// Numbers vertices in order of first use and drops the unused ones: indices 7, 2, 7, 5 copy
// vertices 7, 2, 5 and become 0, 1, 0, 2.
void BatchedMesh::buildCompactVertexData(std::vector<uint32_t>& indices, AllocatorBackedArray<uint8_t>& out) const
{
	const uint64_t vert_size = vertexSize();
	const uint64_t num_verts = numVerts();
	// Sized for the case that no vertex is dropped, then cut to the used part at the end.
	out.resize(vertex_data.size());
	std::vector<uint32_t> new_index(num_verts, 0xFFFFFFFFu);
	uint32_t next = 0;
	for(uint32_t& index : indices)
	{
		// On this throw the indices before the bad one have already been renumbered.
		if(index >= num_verts)
			throw quelm::Exception("Triangle vertex index is out of bounds.  (vertex index=" + uint64ToString(index) +
			                       ", num verts: " + uint64ToString(num_verts) + ")");
		if(new_index[index] == 0xFFFFFFFFu)
		{
			std::memcpy(out.data() + (uint64_t)next * vert_size, vertex_data.data() + (uint64_t)index * vert_size,
			            vert_size);
			new_index[index] = next++;
		}
		index = new_index[index];
	}
	out.resize((uint64_t)next * vert_size);
}

void BatchedMesh::validateAndSanitise()
{
	const uint64_t vert_size = vertexSize();
	// Comes first because the stride is a divisor in the next checks.
	if(vert_size == 0) throw quelm::Exception("Invalid vertexSize(): was zero.");
	if(vertex_data.size() % vert_size != 0)
		throw quelm::Exception("Invalid vertex_data size, is not a multiple of vertexSize().");
	const uint32_t num_verts = (uint32_t)(vertex_data.size() / vert_size);

	const uint64_t index_size = bytesPerComponent(index_type);
	if(index_data.size() % index_size != 0)
		throw quelm::Exception("Invalid index_data size, is not a multiple of index type size.");
	const uint64_t num_indices = index_data.size() / index_size;

	for(const MaterialBatch& b : batches)
	{
		// A sum that wraps ends below its start, as 0xFFFFFFF0 + 0x20 = 0x10 does, and would
		// otherwise pass the range check. The end is exclusive, so it may equal num_indices.
		const uint32_t end = b.indices_start + b.num_indices;
		if(end < b.indices_start) throw quelm::Exception("Unsigned integer addition overflow");
		if(end > num_indices) throw quelm::Exception("Invalid batch index range");
		// Also bounds countReferencedMaterials, and so whatever is sized by its result.
		if(b.material_index >= BATCHED_MESH_MAX_MATERIAL_INDEX)
			throw quelm::Exception("Too many materials referenced.");
	}

	switch(index_type)
	{
	case ComponentType_UInt8:
		checkIndices<uint8_t>(index_data.data(), num_indices, num_verts);
		break;
	case ComponentType_UInt16:
		checkIndices<uint16_t>(index_data.data(), num_indices, num_verts);
		break;
	case ComponentType_UInt32:
		checkIndices<uint32_t>(index_data.data(), num_indices, num_verts);
		break;
	default:
		throw quelm::Exception("Invalid index_type.");
	}

	for(const VertAttribute& a : vert_attributes)
	{
		const uint64_t size = vertAttributeSize(a);
		if(a.offset_B + size < a.offset_B) throw quelm::Exception("Unsigned integer addition overflow");
		if(a.offset_B + size > vert_size) throw quelm::Exception("vertex attribute is invalid");
		// Checks the attribute's last byte in the last vertex. The test for vertices comes first
		// because num_verts - 1 would wrap at zero.
		if(num_verts > 0 && vert_size * (num_verts - 1) + size + a.offset_B > vertex_data.size())
			throw quelm::Exception("vertex attribute is out of bounds");
	}

	// Without vertices there is nothing to check or repair (and no data pointer to offset).
	const VertAttribute* joints = num_verts > 0 ? lookupAttribute(VertAttribute_Joints) : nullptr;
	if(joints)
	{
		const uint8_t* base = vertex_data.data() + joints->offset_B;
		// joint_nodes has to be filled before this call; with vertices and a joints attribute but
		// no joint nodes, the check fails.
		const size_t num_joints = animation_data.joint_nodes.size();
		if(joints->component_type == ComponentType_UInt8)
			checkJoints<uint8_t>(base, vert_size, num_verts, num_joints);
		else if(joints->component_type == ComponentType_UInt16)
			checkJoints<uint16_t>(base, vert_size, num_verts, num_joints);
		else
			throw quelm::Exception("Invalid joint index component type: " +
			                       uint32ToString((uint32_t)joints->component_type));
	}

	// Every check has passed: only now is anything changed.
	const VertAttribute* weights = num_verts > 0 ? lookupAttribute(VertAttribute_Weights) : nullptr;
	// Full weight is the largest value of an integer type and 1.0 for floats. Other component
	// types are neither repaired nor refused, unlike those of the joints.
	if(weights)
	{
		uint8_t* base = vertex_data.data() + weights->offset_B;
		if(weights->component_type == ComponentType_UInt8)
			repairWeights<uint8_t>(base, vert_size, num_verts, 255);
		else if(weights->component_type == ComponentType_UInt16)
			repairWeights<uint16_t>(base, vert_size, num_verts, 65535);
		else if(weights->component_type == ComponentType_Float)
			repairWeights<float>(base, vert_size, num_verts, 1.0f);
	}
}
