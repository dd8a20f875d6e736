// Geometry of the chosen scene: the capacity pass, the vertex layout, the node traversal with its
// accessor checks and conversions, the index data and the bounding box.
#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "graphics/mesh/GLTFData.h"

#include <cmath>
#include <cstring>
#include <limits>

// Turns the nodes of the chosen scene into one vertex buffer, one index list, material batches and
// a bounding box. buildGeometry fixes the vertex layout, then walks the scene twice:
// computeNodeMeshCapacity counts and enforces the size limits, then processNode and
// processPrimitive fill the buffer sized from those counts. Both walks must visit the same nodes
// and skip the same primitives. Accessor reads share one path: locate computes offset and stride,
// a bounds check tests them, and setDataPointer then forms the pointer. vert_write_i, carried
// through the second walk, is the number of vertices finished so far.
uint64_t componentTypeSize(uint64_t component_type)
{
	switch(component_type)
	{
	case GLTF::SHORT:
	case GLTF::UNSIGNED_SHORT:
		return 2;
	case GLTF::UNSIGNED_INT:
	case GLTF::FLOAT:
		return 4;
	// BYTE, UNSIGNED_BYTE and unknown codes all end here. An unknown code is not rejected at this
	// point; processPrimitive compares the component type itself before it converts any data.
	default:
		return 1;
	}
}

// Names are matched by exact spelling, case included, and any other string throws, so a caller
// that gets a result has a count from 1 to 16 and never zero.
uint64_t numComponentsForType(const std::string& type)
{
	if(type == "SCALAR") return 1;
	if(type == "VEC2") return 2;
	if(type == "VEC3") return 3;
	if(type == "VEC4") return 4;
	if(type == "MAT2") return 4;
	if(type == "MAT3") return 9;
	if(type == "MAT4") return 16;
	throw quelm::Exception("Unknown type '" + type + "'");
}

// Never throws, so it can be called while an error message is being built; a code outside the six
// known ones gives "Unknown".
const char* componentTypeName(uint64_t component_type)
{
	switch(component_type)
	{
	case GLTF::BYTE:
		return "BYTE";
	case GLTF::UNSIGNED_BYTE:
		return "UNSIGNED_BYTE";
	case GLTF::SHORT:
		return "SHORT";
	case GLTF::UNSIGNED_SHORT:
		return "UNSIGNED_SHORT";
	case GLTF::UNSIGNED_INT:
		return "UNSIGNED_INT";
	case GLTF::FLOAT:
		return "FLOAT";
	default:
		return "Unknown";
	}
}

// Checks that the last element ends inside the buffer when elements start stride bytes apart. With
// offset 0, stride and element_size 12 and count 3, a 36-byte buffer leaves a room of 24, and 2 <=
// 24 / 12 passes. With 35 bytes the room is 23, 23 / 12 is 1, and it throws.
void checkAccessorBounds(uint64_t stride, uint64_t offset, uint64_t element_size, const GLTFAccessor& accessor,
                         const GLTFBuffer& buffer)
{
	if(accessor.count > GLTF::MAX_ACCESSOR_COUNT)
		throw quelm::Exception("accessor_count is too large: " + uint64ToString(accessor.count));
	// Elements may not overlap. This comes before the return for an empty accessor, so a bad
	// stride is refused even when there is nothing to read.
	if(stride < element_size)
		throw quelm::Exception("Invalid stride for buffer view: " + uint64ToString(stride) + " B");
	// An empty accessor reads nothing, so its offset may lie anywhere; setDataPointer leaves its
	// pointer null to match.
	if(accessor.count == 0) return;
	// offset + stride * (count - 1) + element_size <= data_size, without wrapping.
	const uint64_t size = buffer.data_size;
	// The left test guards the subtraction on the right: with offset 40 and size 36, size - offset
	// would wrap to a huge number and the element would seem to fit.
	bool ok = offset <= size && element_size <= size - offset;
	if(ok)
	{
		const uint64_t room = size - offset - element_size;
		// Dividing the room, rather than multiplying count by stride, keeps huge values from
		// wrapping. The zero test is there for the division.
		ok = stride == 0 || (accessor.count - 1) <= room / stride;
	}
	checkOrThrow(ok, "accessor tried to read out of bounds.");
}

// For accessors that must have one exact shape, such as 3 components for POSITION. The bounds are
// tested first, so an accessor that fails both tests is reported as a bounds error.
void checkAccessorBoundsAndType(uint64_t stride, uint64_t offset, uint64_t element_size, const GLTFAccessor& accessor,
                                const GLTFBuffer& buffer, uint64_t expected_components)
{
	checkAccessorBounds(stride, offset, element_size, accessor, buffer);
	checkOrThrow(numComponentsForType(accessor.type) == expected_components,
	             "Invalid num components (type) for accessor.");
}

namespace
{

// Copies the bytes instead of casting the pointer, because accessor data need not be aligned for T
// and reading through a cast pointer would be undefined behaviour.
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

// Confirms that the attribute fits in one vertex and that count vertices from vert_write_i on fit
// in vertex_data. Both numbers are compared with size before they are added, so the sum cannot
// wrap. With 240 bytes and a stride of 24 there is room for 10 vertices: 7 written plus 3 passes,
// 7 plus 4 throws.
void checkDestination(const BatchedMesh& mesh, uint64_t count, uint64_t vert_write_i, uint64_t dest_vert_stride_B,
                      uint64_t dest_attr_offset_B, uint64_t attr_size_B)
{
	const uint64_t size = mesh.vertex_data.size();
	const bool ok = dest_vert_stride_B >= dest_attr_offset_B + attr_size_B && vert_write_i <= size && count <= size &&
	                (dest_vert_stride_B == 0 || vert_write_i + count <= size / dest_vert_stride_B);
	checkOrThrow(ok, "Internal error: destination buffer overflow");
}

// The attribute's place in vertex vert_write_i; null when the primitive has no vertices (the
// vertex data may then be empty).
uint8_t* vertexPtr(BatchedMesh& mesh, uint64_t n, uint64_t vert_write_i, uint64_t vert_size, uint64_t offset)
{
	return n == 0 ? nullptr : mesh.vertex_data.data() + vert_write_i * vert_size + offset;
}

// Single-precision 1/255 and 1/65535.
constexpr float UINT8_SCALE = 1.0f / 255.0f;
// Multiplying by these factors maps the full unsigned range onto 0 to 1; a byte of 128 becomes
// about 0.502.
constexpr float UINT16_SCALE = 1.0f / 65535.0f;

// Components times 511, truncated, each in ten bits; w's low two bits on top.
uint32_t packNormal(float x, float y, float z, int w_bits)
{
	// Going through int32_t keeps negative values defined: -1 gives -511, whose low ten bits are
	// 513, its two's complement form in ten bits. The components are expected to be within -1 to
	// 1, as larger ones would lose their high bits in the mask.
	const uint32_t px = (uint32_t)(int32_t)(x * 511.0f) & 1023u;
	const uint32_t py = (uint32_t)(int32_t)(y * 511.0f) & 1023u;
	const uint32_t pz = (uint32_t)(int32_t)(z * 511.0f) & 1023u;
	return px | (py << 10) | (pz << 20) | (((uint32_t)w_bits & 3u) << 30);
}

// Values outside int's range truncate to the clamped end (a bad file, not a crash).
int32_t truncateToInt(float f)
{
	// NaN is the one value that differs from itself. It arises in packNormalClamped when a zero
	// vector is divided by its length, and it packs as 0.
	if(!(f == f)) return 0;
	// As a float this literal rounds to 2147483648, so the largest float that gets past the test
	// is 2147483520, which int32_t can hold.
	if(f >= 2147483647.0f) return INT32_MAX;
	if(f <= -2147483648.0f) return INT32_MIN;
	return (int32_t)f;
}

// Normalises before packing, so the input's length does not matter: (0, 0, 2) gives z = 511 and
// the same bits as DEFAULT_NORMAL. A zero vector, as from a triangle without area, packs with all
// three components 0. w is not scaled: 1 is stored as 1, and -1 as the two bits 3.
uint32_t packNormalClamped(const Vec4f& v, float w)
{
	const float len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
	const uint32_t px = (uint32_t)truncateToInt(v.x / len * 511.0f) & 1023u;
	const uint32_t py = (uint32_t)truncateToInt(v.y / len * 511.0f) & 1023u;
	const uint32_t pz = (uint32_t)truncateToInt(v.z / len * 511.0f) & 1023u;
	return px | (py << 10) | (pz << 20) | (((uint32_t)truncateToInt(w) & 3u) << 30);
}

const uint32_t DEFAULT_NORMAL = packNormal(0, 0, 1, 0);  // 0x1FF00000
const uint32_t DEFAULT_TANGENT = packNormal(0, 0, 1, 1); // 0x5FF00000

// Element k starts at data + k * stride. The struct points at the accessor and into the buffer
// without owning either, so it must not outlive them.
struct AccessorSource
{
	const GLTFAccessor* accessor;
	const uint8_t* data; // null when count is 0
	uint64_t offset;     // into the buffer
	uint64_t stride;
	uint64_t element_size;
	uint64_t address; // of the first byte, for the alignment checks
};

// Follows the accessor to its view and on to its buffer, and throws if either index is out of
// range. default_components sets the element size: index data passes 1, attributes pass the
// component count of their type.
AccessorSource locate(GLTFData& data, const GLTFAccessor& accessor, uint64_t default_components)
{
	const GLTFBufferView& view = data.getBufferView(accessor.buffer_view);
	const GLTFBuffer& buffer = data.getBuffer(view.buffer);
	AccessorSource s;
	s.accessor = &accessor;
	s.element_size = default_components * componentTypeSize(accessor.component_type);
	// A stride of zero means tightly packed elements, so a VEC3 of floats then steps 3 * 4 = 12
	// bytes.
	s.stride = view.byte_stride != 0 ? view.byte_stride : s.element_size;
	s.offset = view.byte_offset + accessor.byte_offset;
	// An unsigned sum that wrapped is smaller than either of its terms. Without this test a huge
	// accessor offset could wrap round to a small one that passes the bounds check.
	checkOrThrow(s.offset >= view.byte_offset, "accessor tried to read out of bounds.");
	s.data = nullptr;
	// Computed as an integer because the offset is still unchecked here, and forming a pointer
	// beyond the buffer's end would be undefined.
	s.address = (uint64_t)(uintptr_t)buffer.data + s.offset;
	return s;
}

// After the bounds check the data pointer is safe to form.
void setDataPointer(GLTFData& data, AccessorSource& s)
{
	const GLTFBuffer& buffer = data.getBuffer(data.getBufferView(s.accessor->buffer_view).buffer);
	// For a count of 0 the bounds check never looked at the offset, so the pointer stays null and
	// the loops over the elements do not run.
	if(s.accessor->count > 0) s.data = buffer.data + s.offset;
}

const GLTFBuffer& bufferOf(GLTFData& data, const GLTFAccessor& accessor)
{
	return data.getBuffer(data.getBufferView(accessor.buffer_view).buffer);
}

// Tests the real memory address and not just the offset, so the result also depends on where the
// buffer's bytes were placed. The stride is tested too, because later elements are aligned like
// the first only if it is a multiple of 4.
void checkAligned(const AccessorSource& s)
{
	checkOrThrow(s.address % 4 == 0, "source offset_base not multiple of 4");
	checkOrThrow(s.stride % 4 == 0, "source byte stride not multiple of 4");
}

// The bounds check covers accessor.count elements while the attribute loops run over the POSITION
// count, so the two must be equal before any element is read.
void checkCount(const GLTFAccessor& accessor, uint64_t n)
{
	checkOrThrow(accessor.count == n, "invalid accessor.count");
}

} // namespace

// Converts each component to float, multiplies it by scale and writes N floats per vertex. The
// caller must have checked the source range; the destination is checked here.
template <class T, int N>
void copyAccessorToVertexAttribute(uint64_t count, const uint8_t* src, uint64_t src_stride, BatchedMesh& mesh,
                                   uint64_t vert_write_i, uint64_t dest_vert_stride_B, uint64_t dest_attr_offset_B,
                                   float scale)
{
	runtimeCheck(dest_vert_stride_B % 4 == 0);
	runtimeCheck(dest_attr_offset_B % 4 == 0);
	checkDestination(mesh, count, vert_write_i, dest_vert_stride_B, dest_attr_offset_B, 4 * N);
	// Returns before any pointer is formed, as src may be null and the vertex data empty when
	// there are no elements.
	if(count == 0) return;
	uint8_t* dest = mesh.vertex_data.data() + vert_write_i * dest_vert_stride_B + dest_attr_offset_B;
	for(uint64_t k = 0; k < count; ++k)
	{
		const uint8_t* s = src + k * src_stride;
		for(int c = 0; c < N; ++c)
			store<float>(dest + 4 * c, (float)load<T>(s + sizeof(T) * c) * scale);
		dest += dest_vert_stride_B;
	}
}

// The template's body is in this .cpp file, so these explicit instantiations are what other
// translation units can link against. A new component type or N needs its own line here before
// they can use it.
template void copyAccessorToVertexAttribute<uint8_t, 2>(uint64_t, const uint8_t*, uint64_t, BatchedMesh&, uint64_t,
                                                        uint64_t, uint64_t, float);
template void copyAccessorToVertexAttribute<uint8_t, 3>(uint64_t, const uint8_t*, uint64_t, BatchedMesh&, uint64_t,
                                                        uint64_t, uint64_t, float);
template void copyAccessorToVertexAttribute<uint8_t, 4>(uint64_t, const uint8_t*, uint64_t, BatchedMesh&, uint64_t,
                                                        uint64_t, uint64_t, float);
template void copyAccessorToVertexAttribute<uint16_t, 2>(uint64_t, const uint8_t*, uint64_t, BatchedMesh&, uint64_t,
                                                         uint64_t, uint64_t, float);
template void copyAccessorToVertexAttribute<uint16_t, 3>(uint64_t, const uint8_t*, uint64_t, BatchedMesh&, uint64_t,
                                                         uint64_t, uint64_t, float);
template void copyAccessorToVertexAttribute<uint16_t, 4>(uint64_t, const uint8_t*, uint64_t, BatchedMesh&, uint64_t,
                                                         uint64_t, uint64_t, float);
template void copyAccessorToVertexAttribute<float, 2>(uint64_t, const uint8_t*, uint64_t, BatchedMesh&, uint64_t,
                                                      uint64_t, uint64_t, float);
template void copyAccessorToVertexAttribute<float, 3>(uint64_t, const uint8_t*, uint64_t, BatchedMesh&, uint64_t,
                                                      uint64_t, uint64_t, float);
template void copyAccessorToVertexAttribute<float, 4>(uint64_t, const uint8_t*, uint64_t, BatchedMesh&, uint64_t,
                                                      uint64_t, uint64_t, float);

namespace
{

// The N-component copy for the accessor's component type; false when the type has none.
template <int N>
bool copyNormalised(const AccessorSource& s, BatchedMesh& mesh, uint64_t vert_write_i, uint64_t vert_size,
                    uint64_t attr_offset)
{
	const uint64_t n = s.accessor->count;
	switch(s.accessor->component_type)
	{
	// Floats are copied with a scale of 1, so values outside 0 to 1 pass through unchanged.
	case GLTF::FLOAT:
		copyAccessorToVertexAttribute<float, N>(n, s.data, s.stride, mesh, vert_write_i, vert_size, attr_offset, 1.0f);
		return true;
	case GLTF::UNSIGNED_BYTE:
		copyAccessorToVertexAttribute<uint8_t, N>(n, s.data, s.stride, mesh, vert_write_i, vert_size, attr_offset,
		                                          UINT8_SCALE);
		return true;
	case GLTF::UNSIGNED_SHORT:
		copyAccessorToVertexAttribute<uint16_t, N>(n, s.data, s.stride, mesh, vert_write_i, vert_size, attr_offset,
		                                           UINT16_SCALE);
		return true;
	// Nothing has been written in this case; the caller turns the false into an error that names
	// its attribute.
	default:
		return false;
	}
}

// Builds the rotation column by column from the quaternion x, y, z, w, which must have unit length
// for the formula to hold. A quarter turn about z has z = w = 0.7071, so the first column becomes
// (0, 1, 0): the x axis turns onto the y axis.
Matrix4f localMatrix(const GLTFNode& node)
{
	const float x = node.rotation[0], y = node.rotation[1], z = node.rotation[2], w = node.rotation[3];
	const Matrix4f r(Vec4f(1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y), 0),
	                 Vec4f(2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x), 0),
	                 Vec4f(2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y), 0), Vec4f(0, 0, 0, 1));
	const Matrix4f t = Matrix4f::translationMatrix(node.translation[0], node.translation[1], node.translation[2]);
	const Matrix4f sc = Matrix4f::scaleMatrix(node.scale[0], node.scale[1], node.scale[2]);
	// Read from the right: scale first, then rotation, then translation, then the node's own
	// matrix. A node that sets both forms gets both applied.
	return node.matrix * (t * (r * sc));
}

} // namespace

// Adds the node and all its descendants to the running totals. A cycle among the children ends at
// the depth limit with an error instead of exhausting the stack. A node reached by two paths
// counts twice, as processNode also writes it twice.
void GLTFData::computeNodeMeshCapacity(const GLTFNode& node, int depth, uint64_t& num_indices, uint64_t& num_verts)
{
	checkOrThrow(depth <= GLTF::MAX_NODE_DEPTH, "Exceeded max depth while computing mesh capacity");
	// Within the depth limit a node listed twice as child at each level is still visited 2^depth times.
	checkOrThrow(++capacity_node_visits <= GLTF::MAX_CAPACITY_NODE_VISITS,
	             "Too many node visits while computing mesh capacity");
	// -1 stands for no mesh. Any other negative number becomes a huge index in the cast, and
	// getMesh throws.
	if(node.mesh != -1)
	{
		const GLTFMesh& mesh = getMesh((uint64_t)node.mesh);
		for(const RefCountedPtr<GLTFPrimitive>& p : mesh.primitives)
		{
			// Must stay the same test as in processNode; otherwise the buffer size and the
			// vertices written would differ.
			if(p->mode != GLTF::MODE_TRIANGLES) continue;
			const uint64_t n = getAttributeAccessor(*p, "POSITION").count;
			// Without an index accessor processPrimitive generates one index per vertex, hence n.
			const uint64_t ni = p->indices != -1 ? getAccessor((uint64_t)p->indices).count : n;
			// Each term is checked before the sum, so the sums cannot wrap.
			checkOrThrow(n <= max_capacity_verts && num_verts <= max_capacity_verts - n, "Model too large.");
			checkOrThrow(ni <= GLTF::MAX_NUM_INDICES && num_indices <= GLTF::MAX_NUM_INDICES - ni, "Model too large.");
			num_verts += n;
			num_indices += ni;
		}
	}
	for(uint64_t c : node.children)
	{
		checkOrThrow(c < nodes.size(), "node child index out of bounds");
		computeNodeMeshCapacity(*nodes[c], depth + 1, num_indices, num_verts);
	}
}

// Has no depth or visit limit of its own and relies on computeNodeMeshCapacity having walked the
// same nodes before. Each child receives this node's world matrix, so transforms build up from the
// root down.
void GLTFData::processNode(const GLTFNode& node, uint64_t node_index, const Matrix4f& parent_world, BatchedMesh& mesh,
                           std::vector<uint32_t>& indices, uint64_t& vert_write_i)
{
	const Matrix4f world = parent_world * localMatrix(node);
	if(node.mesh != -1)
	{
		const GLTFMesh& gltf_mesh = getMesh((uint64_t)node.mesh);
		for(const RefCountedPtr<GLTFPrimitive>& p : gltf_mesh.primitives)
			if(p->mode == GLTF::MODE_TRIANGLES)
				processPrimitive(*p, node_index, node, world, mesh, indices, vert_write_i);
	}
	for(uint64_t c : node.children)
	{
		checkOrThrow(c < nodes.size(), "node child index out of bounds");
		processNode(*nodes[c], c, world, mesh, indices, vert_write_i);
	}
}

// Appends the primitive's indices and batch, then fills n vertices from vert_write_i on, one
// attribute of the layout after another. An attribute that the layout has but this primitive lacks
// gets default values, since its bytes would otherwise stay uninitialised. Positions must be
// written before normals, because the fallback for missing normals reads them back.
void GLTFData::processPrimitive(const GLTFPrimitive& p, uint64_t node_index, const GLTFNode& node,
                                const Matrix4f& world, BatchedMesh& mesh, std::vector<uint32_t>& indices,
                                uint64_t& vert_write_i)
{
	const bool skinned = !skins.empty();

	// Joint rule: a mesh node without a skin of its own becomes a joint of the first skin.
	uint64_t joint = 0;
	if(skinned && node.skin == -1)
	{
		// The size before the push is the index the new entry gets: with 20 joints present it is
		// 20. Vertices without JOINTS_0 are given this number further down.
		joint = skins[0]->joints.size();
		skins[0]->joints.push_back((int32_t)node_index);
	}

	const GLTFAccessor& pos_accessor = getAttributeAccessor(p, "POSITION");
	const uint64_t n = pos_accessor.count;

	// Indices
	const uint64_t indices_start = indices.size();
	uint64_t num_indices;
	if(p.indices == -1)
	{
		num_indices = n;
		for(uint64_t i = 0; i < n; ++i)
			indices.push_back((uint32_t)(vert_write_i + i));
	}
	else
	{
		const GLTFAccessor& acc = getAccessor((uint64_t)p.indices);
		AccessorSource s = locate(*this, acc, 1);
		// The expected count of 1 means that an index accessor must be SCALAR.
		checkAccessorBoundsAndType(s.stride, s.offset, componentTypeSize(acc.component_type), acc, bufferOf(*this, acc),
		                           1);
		setDataPointer(*this, s);
		num_indices = acc.count;
		// An index past 32 bits stays out of range rather than wrapping onto a valid vertex.
		const auto append = [&](uint64_t v)
		{
			// Indices in the file count from the primitive's own first vertex, so they are shifted
			// to its place in the shared buffer: index 2 in a primitive that starts at vertex 100
			// becomes 102.
			const uint64_t index = v + vert_write_i;
			indices.push_back(index > UINT32_MAX ? UINT32_MAX : (uint32_t)index);
		};
		switch(acc.component_type)
		{
		case GLTF::UNSIGNED_BYTE:
			for(uint64_t i = 0; i < acc.count; ++i)
				append(s.data[i * s.stride]);
			break;
		case GLTF::UNSIGNED_SHORT:
			for(uint64_t i = 0; i < acc.count; ++i)
				append(load<uint16_t>(s.data + i * s.stride));
			break;
		case GLTF::UNSIGNED_INT:
			for(uint64_t i = 0; i < acc.count; ++i)
				append(load<uint32_t>(s.data + i * s.stride));
			break;
		default:
			throw quelm::Exception(std::string("Invalid index accessor component type: ") +
			                       componentTypeName(acc.component_type));
		}
	}
	mesh.batches.push_back(
	    BatchedMesh::MaterialBatch{(uint32_t)indices_start, (uint32_t)num_indices, (uint32_t)p.material});

	const uint64_t vert_size = mesh.vertexSize();
	runtimeCheck(vert_size % 4 == 0);

	// Skinned vertices stay in their mesh's own space.
	const Matrix4f pos_matrix = skinned ? Matrix4f::identity() : world;
	Matrix4f normal_matrix = Matrix4f::identity();
	if(!skinned && !world.computeUpperLeftInverse(normal_matrix)) normal_matrix = Matrix4f::identity();

	// POSITION
	const BatchedMesh::VertAttribute& pos_attr = mesh.getAttribute(BatchedMesh::VertAttribute_Position);
	runtimeCheck(pos_attr.component_type == BatchedMesh::ComponentType_Float);
	runtimeCheck(pos_attr.offset_B % 4 == 0);
	{
		AccessorSource s = locate(*this, pos_accessor, numComponentsForType(pos_accessor.type));
		checkAccessorBoundsAndType(s.stride, s.offset, s.element_size, pos_accessor, bufferOf(*this, pos_accessor), 3);
		checkOrThrow(pos_accessor.component_type == GLTF::FLOAT, "Invalid POSITION component type");
		checkAligned(s);
		setDataPointer(*this, s);
		checkDestination(mesh, n, vert_write_i, vert_size, pos_attr.offset_B, 12);
		uint8_t* dest = vertexPtr(mesh, n, vert_write_i, vert_size, pos_attr.offset_B);
		for(uint64_t k = 0; k < n; ++k)
		{
			const uint8_t* src = s.data + k * s.stride;
			// w is 1 so that the translation in the matrix applies to positions.
			const Vec4f v = pos_matrix * Vec4f(load<float>(src), load<float>(src + 4), load<float>(src + 8), 1.0f);
			store<float>(dest, v.x);
			store<float>(dest + 4, v.y);
			store<float>(dest + 8, v.z);
			dest += vert_size;
		}
	}

	// NORMAL
	if(const BatchedMesh::VertAttribute* normals_attr = mesh.lookupAttribute(BatchedMesh::VertAttribute_Normal))
	{
		runtimeCheck(normals_attr->component_type == BatchedMesh::ComponentType_PackedNormal);
		checkDestination(mesh, n, vert_write_i, vert_size, normals_attr->offset_B, 4);
		uint8_t* dest = vertexPtr(mesh, n, vert_write_i, vert_size, normals_attr->offset_B);
		if(p.attributes.count("NORMAL"))
		{
			const GLTFAccessor& acc = getAttributeAccessor(p, "NORMAL");
			AccessorSource s = locate(*this, acc, numComponentsForType(acc.type));
			checkAccessorBoundsAndType(s.stride, s.offset, s.element_size, acc, bufferOf(*this, acc), 3);
			checkCount(acc, n);
			checkOrThrow(acc.component_type == GLTF::FLOAT, "Invalid NORMAL component type");
			checkAligned(s);
			setDataPointer(*this, s);
			for(uint64_t k = 0; k < n; ++k)
			{
				const uint8_t* src = s.data + k * s.stride;
				const Vec4f v = normal_matrix.transformVector(
				    Vec4f(load<float>(src), load<float>(src + 4), load<float>(src + 8), 0));
				store<uint32_t>(dest + k * vert_size, packNormalClamped(v, 0));
			}
		}
		else
		{
			// Vertices that no triangle uses keep this default, as the loop below sets only
			// triangle corners.
			for(uint64_t k = 0; k < n; ++k)
				store<uint32_t>(dest + k * vert_size, DEFAULT_NORMAL);
			// Flat normals from the positions written above. Only vertices written so far may be
			// read: the rest of the vertex data is not initialised yet.
			const uint64_t written = vert_write_i + n;
			const uint8_t* base = mesh.vertex_data.data();
			// Stops at the last whole triple: 8 indices give two triangles and the last two
			// indices are ignored.
			for(uint64_t t = 0; t + 3 <= num_indices; t += 3)
			{
				uint32_t vi[3];
				Vec4f pos[3];
				for(int c = 0; c < 3; ++c)
				{
					vi[c] = indices[indices_start + t + c];
					// The indices come from the file and have not been compared with the vertex
					// count so far, so this must precede their use as addresses.
					checkOrThrow(vi[c] < written, "vert index out of bounds");
					const uint8_t* pp = base + vi[c] * vert_size + pos_attr.offset_B;
					pos[c] = Vec4f(load<float>(pp), load<float>(pp + 4), load<float>(pp + 8), 0);
				}
				const Vec4f e1 = pos[1] - pos[0], e2 = pos[2] - pos[0];
				// The cross product of two edges points to the side from which the corners run
				// counter-clockwise: (0,0,0), (1,0,0), (0,1,0) gives (0,0,1).
				const Vec4f cross(e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x, 0);
				const uint32_t packed = packNormalClamped(cross, 0);
				// A vertex shared by several triangles ends up with the normal of the last one;
				// nothing is averaged.
				for(int c = 0; c < 3; ++c)
					store<uint32_t>(mesh.vertex_data.data() + vi[c] * vert_size + normals_attr->offset_B, packed);
			}
		}
	}

	// TANGENT
	if(const BatchedMesh::VertAttribute* tangents_attr = mesh.lookupAttribute(BatchedMesh::VertAttribute_Tangent))
	{
		runtimeCheck(tangents_attr->component_type == BatchedMesh::ComponentType_PackedNormal);
		checkDestination(mesh, n, vert_write_i, vert_size, tangents_attr->offset_B, 4);
		uint8_t* dest = vertexPtr(mesh, n, vert_write_i, vert_size, tangents_attr->offset_B);
		if(p.attributes.count("TANGENT"))
		{
			const GLTFAccessor& acc = getAttributeAccessor(p, "TANGENT");
			AccessorSource s = locate(*this, acc, numComponentsForType(acc.type));
			checkAccessorBoundsAndType(s.stride, s.offset, s.element_size, acc, bufferOf(*this, acc), 4);
			checkCount(acc, n);
			checkAligned(s);
			checkOrThrow(acc.component_type == GLTF::FLOAT, "Invalid TANGENT component type");
			setDataPointer(*this, s);
			for(uint64_t k = 0; k < n; ++k)
			{
				const uint8_t* src = s.data + k * s.stride;
				const Vec4f v = normal_matrix.transformVector(
				    Vec4f(load<float>(src), load<float>(src + 4), load<float>(src + 8), 0));
				// The fourth component is the handedness, 1 or -1 in glTF, and goes unscaled into
				// the top two bits.
				store<uint32_t>(dest + k * vert_size, packNormalClamped(v, load<float>(src + 12)));
			}
		}
		else
		{
			for(uint64_t k = 0; k < n; ++k)
				store<uint32_t>(dest + k * vert_size, DEFAULT_TANGENT);
		}
	}

	// COLOR_0
	if(const BatchedMesh::VertAttribute* colour_attr = mesh.lookupAttribute(BatchedMesh::VertAttribute_Colour))
	{
		runtimeCheck(colour_attr->component_type == BatchedMesh::ComponentType_Float);
		if(p.attributes.count("COLOR_0"))
		{
			const GLTFAccessor& acc = getAttributeAccessor(p, "COLOR_0");
			AccessorSource s = locate(*this, acc, numComponentsForType(acc.type));
			checkAccessorBounds(s.stride, s.offset, s.element_size, acc, bufferOf(*this, acc));
			checkCount(acc, n);
			const uint64_t comps = numComponentsForType(acc.type);
			// Both RGB and RGBA are accepted. The copy below takes three components and drops
			// alpha, while the stride still steps over whole four-component elements.
			checkOrThrow(comps == 3 || comps == 4, "Invalid num components (type) for accessor.");
			setDataPointer(*this, s);
			checkOrThrow(copyNormalised<3>(s, mesh, vert_write_i, vert_size, colour_attr->offset_B),
			             "Invalid COLOR_0 component type");
		}
		else if(n > 0)
		{
			// n is at least 1 here, so n - 1 cannot wrap. The test covers the end of the last
			// vertex's colour.
			runtimeCheck((vert_write_i + (n - 1)) * vert_size + colour_attr->offset_B + sizeof(float) * 3 <=
			             mesh.vertex_data.size());
			uint8_t* dest = vertexPtr(mesh, n, vert_write_i, vert_size, colour_attr->offset_B);
			for(uint64_t k = 0; k < n; ++k)
				for(int c = 0; c < 3; ++c)
					store<float>(dest + k * vert_size + 4 * c, 1.0f);
		}
	}

	// TEXCOORD_0
	if(const BatchedMesh::VertAttribute* uv_attr = mesh.lookupAttribute(BatchedMesh::VertAttribute_UV_0))
	{
		runtimeCheck(uv_attr->component_type == BatchedMesh::ComponentType_Float);
		if(p.attributes.count("TEXCOORD_0"))
		{
			const GLTFAccessor& acc = getAttributeAccessor(p, "TEXCOORD_0");
			AccessorSource s = locate(*this, acc, numComponentsForType(acc.type));
			checkAccessorBounds(s.stride, s.offset, s.element_size, acc, bufferOf(*this, acc));
			checkOrThrow(numComponentsForType(acc.type) == 2, "Invalid num components (type) for accessor.");
			checkCount(acc, n);
			setDataPointer(*this, s);
			checkOrThrow(copyNormalised<2>(s, mesh, vert_write_i, vert_size, uv_attr->offset_B),
			             "Invalid TEXCOORD_0 component type");
		}
		else
		{
			checkDestination(mesh, n, vert_write_i, vert_size, uv_attr->offset_B, 8);
			uint8_t* dest = vertexPtr(mesh, n, vert_write_i, vert_size, uv_attr->offset_B);
			for(uint64_t k = 0; k < n; ++k)
			{
				store<float>(dest + k * vert_size, 0.0f);
				store<float>(dest + k * vert_size + 4, 0.0f);
			}
		}
	}

	// JOINTS_0
	if(const BatchedMesh::VertAttribute* joint_attr = mesh.lookupAttribute(BatchedMesh::VertAttribute_Joints))
	{
		runtimeCheck(joint_attr->component_type == BatchedMesh::ComponentType_UInt16);
		runtimeCheck(vert_size % 2 == 0);
		runtimeCheck(joint_attr->offset_B % 2 == 0);
		checkDestination(mesh, n, vert_write_i, vert_size, joint_attr->offset_B, 8);
		uint8_t* dest = vertexPtr(mesh, n, vert_write_i, vert_size, joint_attr->offset_B);
		if(p.attributes.count("JOINTS_0"))
		{
			const GLTFAccessor& acc = getAttributeAccessor(p, "JOINTS_0");
			AccessorSource s = locate(*this, acc, numComponentsForType(acc.type));
			checkAccessorBounds(s.stride, s.offset, s.element_size, acc, bufferOf(*this, acc));
			checkOrThrow(numComponentsForType(acc.type) == 4, "Invalid num components (type) for accessor.");
			checkCount(acc, n);
			setDataPointer(*this, s);
			// The layout stores joints as 16-bit numbers, so bytes are widened one by one while
			// 16-bit data is copied as a block of 8 bytes.
			if(acc.component_type == GLTF::UNSIGNED_BYTE)
			{
				for(uint64_t k = 0; k < n; ++k)
					for(int c = 0; c < 4; ++c)
						store<uint16_t>(dest + k * vert_size + 2 * c, s.data[k * s.stride + c]);
			}
			else if(acc.component_type == GLTF::UNSIGNED_SHORT)
			{
				for(uint64_t k = 0; k < n; ++k)
					std::memcpy(dest + k * vert_size, s.data + k * s.stride, 8);
			}
			else
				throw quelm::Exception("Unhandled component type for JOINTS_0");
		}
		else
		{
			// All four slots name the same joint, so the weights apply to that joint however they
			// are split.
			for(uint64_t k = 0; k < n; ++k)
				for(int c = 0; c < 4; ++c)
					store<uint16_t>(dest + k * vert_size + 2 * c, (uint16_t)joint);
		}
	}

	// WEIGHTS_0
	if(const BatchedMesh::VertAttribute* weights_attr = mesh.lookupAttribute(BatchedMesh::VertAttribute_Weights))
	{
		runtimeCheck(weights_attr->component_type == BatchedMesh::ComponentType_Float);
		if(p.attributes.count("WEIGHTS_0"))
		{
			const GLTFAccessor& acc = getAttributeAccessor(p, "WEIGHTS_0");
			AccessorSource s = locate(*this, acc, numComponentsForType(acc.type));
			checkAccessorBounds(s.stride, s.offset, s.element_size, acc, bufferOf(*this, acc));
			checkOrThrow(numComponentsForType(acc.type) == 4, "Invalid num components (type) for accessor.");
			checkCount(acc, n);
			setDataPointer(*this, s);
			checkOrThrow(copyNormalised<4>(s, mesh, vert_write_i, vert_size, weights_attr->offset_B),
			             "unhandled accessor.component_type for weights attr");
		}
		else
		{
			checkDestination(mesh, n, vert_write_i, vert_size, weights_attr->offset_B, 16);
			uint8_t* dest = vertexPtr(mesh, n, vert_write_i, vert_size, weights_attr->offset_B);
			for(uint64_t k = 0; k < n; ++k)
			{
				// The weights sum to 1 and the vertex follows its first joint alone.
				const float w[4] = {1, 0, 0, 0};
				std::memcpy(dest + k * vert_size, w, 16);
			}
		}
	}

	// Advanced only at the end, because each block above uses the old value as the primitive's
	// first vertex.
	vert_write_i += n;
}

// Expects a mesh without attributes, as the layout is appended, and attribute flags that are
// already set. The scene index must have been checked, since it is used here without a test.
void GLTFData::buildGeometry(BatchedMesh& mesh)
{
	using BM = BatchedMesh;
	uint64_t offset = 0;
	// Each attribute starts where the previous one ended. With just normals and texture
	// coordinates present, position is at 0, normal at 12, UV at 16, and a vertex takes 24 bytes.
	// The sizes are all multiples of 4, which the alignment checks in processPrimitive require.
	const auto add = [&](BM::VertAttributeType type, BM::ComponentType ct, uint64_t size)
	{
		mesh.vert_attributes.emplace_back(type, ct, offset);
		offset += size;
	};
	add(BM::VertAttribute_Position, BM::ComponentType_Float, 12);
	if(attr_present_normal) add(BM::VertAttribute_Normal, BM::ComponentType_PackedNormal, 4);
	if(attr_present_tangent) add(BM::VertAttribute_Tangent, BM::ComponentType_PackedNormal, 4);
	if(attr_present_colour) add(BM::VertAttribute_Colour, BM::ComponentType_Float, 12);
	if(attr_present_texcoord_0) add(BM::VertAttribute_UV_0, BM::ComponentType_Float, 8);
	if(attr_present_joints) add(BM::VertAttribute_Joints, BM::ComponentType_UInt16, 8);
	if(attr_present_weights) add(BM::VertAttribute_Weights, BM::ComponentType_Float, 16);
	const uint64_t vert_size = offset;
	// The position is always in the layout, so vert_size is at least 12 and the division is
	// defined. The counting pass compares with this limit, so it must be set first.
	max_capacity_verts = GLTF::MAX_VERTEX_DATA_BYTES / vert_size;

	const GLTFScene& scene_ = *scenes[scene];
	uint64_t num_indices = 0, num_verts = 0;
	// Reset once per build and not per root, so the visit limit covers all roots together.
	capacity_node_visits = 0;
	for(uint64_t root : scene_.nodes)
	{
		checkOrThrow(root < nodes.size(), "scene root node index out of bounds.");
		computeNodeMeshCapacity(*nodes[root], 0, num_indices, num_verts);
	}

	// The counting pass capped num_verts, so this product stays within MAX_VERTEX_DATA_BYTES.
	mesh.vertex_data.resizeNoCopy(vert_size * num_verts);
	std::vector<uint32_t> indices;
	indices.reserve(num_indices);

	uint64_t vert_write_i = 0;
	for(uint64_t root : scene_.nodes)
		processNode(*nodes[root], root, Matrix4f::identity(), mesh, indices, vert_write_i);
	// Confirms that the two passes agree; with fewer vertices written, the end of the buffer would
	// be uninitialised.
	runtimeCheck(vert_write_i == num_verts);

	mesh.assignIndexData(indices, num_verts);

	AABBox box = AABBox::emptyAABBox();
	const BM::VertAttribute& pos_attr = mesh.getAttribute(BM::VertAttribute_Position);
	const uint8_t* v = mesh.vertex_data.data();
	// Reads the stored positions back, so the box is in the space they were written in: world
	// space without skins, each mesh's own space with them. With no vertices the box stays empty.
	for(uint64_t i = 0; i < num_verts; ++i)
	{
		const uint8_t* p = v + i * vert_size + pos_attr.offset_B;
		box.enlargeToHoldPoint(Vec4f(load<float>(p), load<float>(p + 4), load<float>(p + 8), 1));
	}
	mesh.aabb_os = box;
}
