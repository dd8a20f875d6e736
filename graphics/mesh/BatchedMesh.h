// The triangle mesh that loaders, simplification, the ray-tracing mesh and content generation pass
// between them, and its "bmesh" file. The file layout: doc/batched-mesh-file.md.
#pragma once

#include "foundation/AABBox.h"
#include "foundation/Allocator.h"
#include "foundation/AllocatorBackedArray.h"
#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "graphics/mesh/AnimationData.h"

#include <cstdint>
#include <string>
#include <vector>

class BufferViewInStream;

// Built by one owner (a loader, the file reader, a conversion), checked with validateAndSanitise,
// then shared read-only through RefCountedPtr; only the reference count is thread-safe.
class alignas(16) BatchedMesh : public ThreadSafeRefCounted
{
public:
	enum VertAttributeType : uint32_t
	{
		VertAttribute_Position = 0,
		VertAttribute_Normal = 1,
		VertAttribute_Colour = 2,
		VertAttribute_UV_0 = 3,
		VertAttribute_UV_1 = 4,
		VertAttribute_Joints = 5,
		VertAttribute_Weights = 6,
		VertAttribute_Tangent = 7,
		VertAttribute_MatIndex = 8 // per-vertex material index of combined chunk meshes
	};

	enum ComponentType : uint32_t
	{
		ComponentType_Float = 0,
		ComponentType_Half = 1,
		ComponentType_UInt8 = 2,
		ComponentType_UInt16 = 3,
		ComponentType_UInt32 = 4,
		// A three-component unit vector in one 32-bit word: x, y, z at bits 0, 10 and 20 as
		// 10-bit two's complement (component times 511, truncated), a 2-bit w at bits 30-31.
		ComponentType_PackedNormal = 5
	};

	struct VertAttribute
	{
		VertAttribute() = default;
		VertAttribute(VertAttributeType type_, ComponentType component_type_, uint64_t offset_B_)
		    : type(type_), component_type(component_type_), offset_B(offset_B_)
		{
		}
		bool operator==(const VertAttribute&) const = default;

		VertAttributeType type = VertAttribute_Position;
		ComponentType component_type = ComponentType_Float;
		uint64_t offset_B = 0; // inside a vertex
	};

	// Stored unchanged as the file's batch record.
	struct MaterialBatch
	{
		bool operator==(const MaterialBatch&) const = default;

		uint32_t indices_start; // counted in indices
		uint32_t num_indices;
		uint32_t material_index;
	};

	struct WriteOptions
	{
		bool use_compression = true;
		bool use_meshopt = false; // honoured only with use_compression
		int32_t compression_level = 3;
		int32_t pos_mantissa_bits = 14; // meshopt only: 1 to 24
		int32_t uv_mantissa_bits = 8;   // meshopt only: 1 to 24
	};

	// Leaves index_type and aabb_os for the builder to set.
	BatchedMesh();
	~BatchedMesh();

	static uint64_t bytesPerComponent(ComponentType t);
	static uint64_t vertAttributeSize(const VertAttribute& a);
	uint64_t vertexSize() const;
	uint64_t numVerts() const;
	uint64_t numIndices() const;

	const VertAttribute* lookupAttribute(VertAttributeType type) const;
	// Throws "Could not find attribute." when the mesh has none of that type.
	const VertAttribute& getAttribute(VertAttributeType type) const;

	uint64_t allocatedDataBytes() const;
	// Largest material_index of the batches plus 1; 1 without batches.
	uint64_t countReferencedMaterials() const;

	// 16-bit indices (their low bits) when num_verts is at most 32767, else 32-bit.
	void assignIndexData(const std::vector<uint32_t>& indices, uint64_t num_verts);

	// Copies into out the vertices that indices use, in order of first use, and rewrites every index
	// to its vertex's new position there. Throws quelm::Exception at an index not below numVerts(),
	// leaving indices and out partly rewritten.
	void buildCompactVertexData(std::vector<uint32_t>& indices, AllocatorBackedArray<uint8_t>& out) const;

	// A new mesh of this one's layout, box and animation holding the given batches over indices and
	// only the vertices they use (buildCompactVertexData, which rewrites indices; its exceptions).
	RefCountedPtr<BatchedMesh> buildMeshWithIndices(std::vector<uint32_t>& indices,
	                                                std::vector<MaterialBatch> batches) const;

	// Index i of index_data, of any index type.
	uint32_t readIndex(uint64_t i) const;

	// Checks sizes, batch ranges, material and vertex indices, attribute bounds and joint indices,
	// and gives vertices without any skin weight full weight on their first joint. Throws
	// quelm::Exception at the first failed check, leaving the mesh unchanged.
	void validateAndSanitise();

	// Writes the mesh to a temporary file beside path and renames it over path, so that a reader
	// mapping the old file is unaffected and a failure leaves the old file in place. Everything its
	// reader would refuse is refused (quelm::Exception) before any file is created.
	void writeToFile(const std::string& path, const WriteOptions& options) const;
	void writeToFile(const std::string& path) const { writeToFile(path, defaultWriteOptions()); }
	// The bytes writeToFile puts in the file.
	std::vector<uint8_t> writeToBytes(const WriteOptions& options) const;

	static WriteOptions defaultWriteOptions();

	std::vector<VertAttribute> vert_attributes; // in the order of their bytes inside a vertex
	std::vector<MaterialBatch> batches;
	ComponentType index_type; // UInt16 or UInt32 in memory
	AllocatorBackedArray<uint8_t> index_data;
	AllocatorBackedArray<uint8_t> vertex_data;
	AABBox aabb_os;
	AnimationData animation_data;
};

// Parses a whole bmesh file held in memory. When an allocator is given, the mesh's index and vertex
// data and every buffer of the reader come from it. Throws quelm::Exception; no mesh is built then.
// Callers run validateAndSanitise on the result before trusting its indices.
RefCountedPtr<BatchedMesh> readBatchedMeshFromBuffer(const void* data, uint64_t size,
                                                     const RefCountedPtr<quelm::Allocator>& allocator = nullptr);
// Maps the file and reads it with readBatchedMeshFromBuffer.
RefCountedPtr<BatchedMesh> readBatchedMeshFromFile(const std::string& path,
                                                   const RefCountedPtr<quelm::Allocator>& allocator = nullptr);

// Reads one section (uint32 compressed size, one zstd frame of at most max bytes) into out, whose
// old contents are dropped, and moves the stream past it.
void decompressMeshSection(BufferViewInStream& in, uint64_t max, AllocatorBackedArray<uint8_t>& out);

inline constexpr uint32_t BATCHED_MESH_MAGIC_NUMBER = 12456751;
inline constexpr uint32_t BATCHED_MESH_FORMAT_VERSION = 2;
inline constexpr uint32_t BATCHED_MESH_HEADER_SIZE = 60;
inline constexpr uint32_t BATCHED_MESH_MAX_HEADER_SIZE = 10000;
inline constexpr uint32_t BATCHED_MESH_MAX_NUM_VERT_ATTRIBUTES = 100;
inline constexpr uint32_t BATCHED_MESH_MAX_NUM_BATCHES = 1000000;
inline constexpr uint64_t BATCHED_MESH_MAX_DATA_SIZE = 536870912; // per array, in bytes
inline constexpr uint32_t BATCHED_MESH_ANIMATION_TAIL_CHUNK = 10000;
inline constexpr uint32_t BATCHED_MESH_MAX_MATERIAL_INDEX = 10000;
