// The bmesh file: header, attribute and batch records, a raw, zstd or meshopt data section and an
// optional animation tail. Layout and limits: doc/batched-mesh-file.md.
#include "foundation/BufferOutStream.h"
#include "foundation/BufferViewInStream.h"
#include "foundation/Exception.h"
#include "foundation/FileInStream.h"
#include "foundation/FileUtils.h"
#include "foundation/StringUtils.h"
#include "graphics/mesh/BatchedMesh.h"
#include "graphics/mesh/MeshoptEncoding.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace
{

// Read and written as one block of memory, so the field order, the field sizes and the machine's
// byte order are the file format: nine 32-bit words and six floats, 9 * 4 + 6 * 4 = 60 bytes
// without padding.
struct Header
{
	uint32_t magic_number;
	uint32_t format_version;
	uint32_t header_size;
	// A combination of the FLAG_ bits: 0 is raw data, 1 zstd and 3 meshopt. The reader takes 2
	// alone as raw.
	uint32_t flags;
	uint32_t num_vert_attributes;
	uint32_t num_batches;
	uint32_t index_type;
	// Sizes before compression, at the width the indices have in the file. 8-bit indices take
	// twice this once they are in memory.
	uint32_t index_data_size_B;
	uint32_t vertex_data_size_B;
	float aabb_min[3];
	float aabb_max[3];
};
static_assert(sizeof(Header) == BATCHED_MESH_HEADER_SIZE);

constexpr uint32_t FLAG_COMPRESSED = 1;
constexpr uint32_t FLAG_MESHOPT = 2;

std::string vertexDataTooLargeText(uint64_t size)
{
	return "Invalid vertex_data_size_B (" + uint64ToString(size) + ", too large, max is " +
	       uint64ToString(BATCHED_MESH_MAX_DATA_SIZE) + ").";
}

// Index types a file may carry. The reader widens UInt8 to UInt16, so UInt8 can occur in the file
// but not in a mesh the reader returns.
bool isIndexType(uint32_t t)
{
	return t == BatchedMesh::ComponentType_UInt8 || t == BatchedMesh::ComponentType_UInt16 ||
	       t == BatchedMesh::ComponentType_UInt32;
}

// Asked by both checkWritable and writeToBytes, so that the limits are checked in just the cases
// where a tail is written. Without a tail the file ends at its data section, which the reader
// recognises by the end of the stream.
bool hasAnimationTail(const BatchedMesh& mesh)
{
	return !mesh.animation_data.animations.empty() || !mesh.animation_data.joint_nodes.empty();
}

// Each index as its difference to the one before (the first to 0), wrapping in T.
template <class T> void deltaEncode(const uint8_t* src, uint8_t* dst, uint64_t count)
{
	// The 16-bit indices 5, 6, 4 become 5, 1, 65534: the step down wraps, and adding it back in 16
	// bits gives 4 again. Neighbouring triangles tend to use nearby vertices, so the differences
	// tend to be small and compress better than the indices.
	T prev = 0;
	for(uint64_t i = 0; i < count; ++i)
	{
		T v;
		std::memcpy(&v, src + i * sizeof(T), sizeof(T));
		const T d = (T)(v - prev);
		std::memcpy(dst + i * sizeof(T), &d, sizeof(T));
		prev = v;
	}
}

// Running sums in the file's width F, stored in the memory width M; src may be dst, or lie behind it
// by at least count bytes.
template <class F, class M> void deltaDecode(const uint8_t* src, uint8_t* dst, uint64_t count)
{
	// The sum must wrap in F, not in M. The 8-bit indices 250, 10 are stored as 250, 16; the sum
	// 266 has to become 10 before it is widened to 16 bits.
	F sum = 0;
	for(uint64_t i = 0; i < count; ++i)
	{
		F d;
		// Copied out before the store below, which is what lets source and destination overlap.
		std::memcpy(&d, src + i * sizeof(F), sizeof(F));
		sum = (F)(sum + d);
		const M v = sum;
		std::memcpy(dst + i * sizeof(M), &v, sizeof(M));
	}
}

// Copies the attribute of size S (bytes) at offset of every vertex between the interleaved and the
// planar layout; a fixed size lets the compiler copy words instead of calling memcpy.
template <uint64_t S, bool TO_PLANAR>
void moveAttribute(uint8_t* interleaved, uint8_t* planar, uint64_t num_verts, uint64_t vert_size, uint64_t offset)
{
	for(uint64_t v = 0; v < num_verts; ++v)
	{
		// With a 12-byte position and a 4-byte normal a vertex has 16 bytes: the normal of vertex
		// 2 lies at 2 * 16 + 12 = 44 interleaved, and at 2 * 4 = 8 in the normals' own run.
		uint8_t* a = interleaved + v * vert_size + offset;
		uint8_t* p = planar + v * S;
		if constexpr(TO_PLANAR)
			std::memcpy(p, a, S);
		else
			std::memcpy(a, p, S);
	}
}

// Turns the run-time size into one of the fixed-size copies; other sizes go through the loop after
// the switch, which lays the bytes out in the same way. planar has to point at the start of this
// attribute's run, not of the whole planar block.
template <bool TO_PLANAR>
void moveAttributeAnySize(uint8_t* interleaved, uint8_t* planar, uint64_t num_verts, uint64_t vert_size,
                          uint64_t offset, uint64_t size)
{
	switch(size)
	{
	case 4:
		return moveAttribute<4, TO_PLANAR>(interleaved, planar, num_verts, vert_size, offset);
	case 8:
		return moveAttribute<8, TO_PLANAR>(interleaved, planar, num_verts, vert_size, offset);
	case 12:
		return moveAttribute<12, TO_PLANAR>(interleaved, planar, num_verts, vert_size, offset);
	case 16:
		return moveAttribute<16, TO_PLANAR>(interleaved, planar, num_verts, vert_size, offset);
	}
	for(uint64_t v = 0; v < num_verts; ++v)
	{
		uint8_t* a = interleaved + v * vert_size + offset;
		uint8_t* p = planar + v * size;
		if constexpr(TO_PLANAR)
			std::memcpy(p, a, size);
		else
			std::memcpy(a, p, size);
	}
}

// Refuses, before anything is written, what the reader would refuse.
void checkWritable(const BatchedMesh& mesh, const BatchedMesh::WriteOptions& options)
{
	if(mesh.numVerts() == 0) throw quelm::Exception("BatchedMesh::writeToFile(): mesh must have at least one vertex.");
	// With at least one vertex there is at least one attribute.
	if(mesh.vert_attributes.size() > BATCHED_MESH_MAX_NUM_VERT_ATTRIBUTES)
		throw quelm::Exception("Too many vert attributes.");
	// Where the reader will place the next attribute: sizes 12, 4 and 8 must come with offsets 0,
	// 12 and 16.
	uint64_t offset = 0;
	for(const BatchedMesh::VertAttribute& a : mesh.vert_attributes)
	{
		// Both enum values are range-checked before vertAttributeSize has to find a size for them.
		if(a.type > BatchedMesh::VertAttribute_MatIndex) throw quelm::Exception("Invalid vert attribute type value.");
		if(a.component_type > BatchedMesh::ComponentType_PackedNormal)
			throw quelm::Exception("Invalid vert attribute component type value.");
		const uint64_t size = BatchedMesh::vertAttributeSize(a);
		if(size % 4 != 0) throw quelm::Exception("Invalid vert attribute: size must be a multiple of 4 bytes.");
		// The file stores no offsets: its reader places the attributes one after the other.
		if(a.offset_B != offset)
			throw quelm::Exception("BatchedMesh::writeToFile(): vertex attributes must be consecutive from offset 0.");
		offset += size;
	}
	if(mesh.batches.size() > BATCHED_MESH_MAX_NUM_BATCHES) throw quelm::Exception("Too many batches.");
	// Has to precede the modulo below, which takes its divisor from the index type.
	if(!isIndexType(mesh.index_type)) throw quelm::Exception("Invalid index type value.");
	if(mesh.index_data.size() % BatchedMesh::bytesPerComponent(mesh.index_type) != 0)
		throw quelm::Exception("Invalid index_data_size_B.");
	// The two size limits also keep the sizes within the header's 32-bit fields, so the casts in
	// writeToBytes lose nothing.
	if(mesh.index_data.size() > BATCHED_MESH_MAX_DATA_SIZE)
		throw quelm::Exception("Invalid index_data_size_B (too large).");
	if(mesh.vertex_data.size() % mesh.vertexSize() != 0) throw quelm::Exception("Invalid vertex_data_size_B.");
	if(mesh.vertex_data.size() > BATCHED_MESH_MAX_DATA_SIZE)
		throw quelm::Exception(vertexDataTooLargeText(mesh.vertex_data.size()));
	if(hasAnimationTail(mesh)) checkAnimationDataWithinStreamLimits(mesh.animation_data);
	if(options.use_compression && options.use_meshopt) MeshoptEncoding::checkWritable(mesh, options);
}

// Appends a uint64 length and one zstd frame of the bytes, compressed straight into the buffer.
void writeZstdSection(BufferOutStream& out, const uint8_t* data, uint64_t size, int level)
{
	// Room for zstd's worst case is made first, so the compression does not run out of space; the
	// last resize cuts off the rest. Starting at byte 100 with a 40-byte frame, the length fills
	// 100 to 107, the frame 108 to 147, and the buffer ends at 148.
	const size_t bound = ZSTD_compressBound(size);
	const uint64_t size_pos = out.buf.size();
	out.buf.resize(size_pos + 8 + bound);
	const size_t r = ZSTD_compress(out.buf.data() + size_pos + 8, bound, data, size, level);
	if(ZSTD_isError(r)) throw quelm::Exception(std::string("Compression failed: ") + ZSTD_getErrorName(r));
	// Known only after compressing, so it is filled into the 8 bytes left free in front of the
	// frame.
	const uint64_t compressed_size = r;
	std::memcpy(out.buf.data() + size_pos, &compressed_size, 8);
	out.buf.resize(size_pos + 8 + r);
}

// Writes two sections, index differences and then planar vertices, in the order readZstdData takes
// them. Keeping each attribute's values together puts similar bytes near each other, which suits
// zstd better than interleaved vertices.
void writeZstdData(const BatchedMesh& mesh, const BatchedMesh::WriteOptions& options, BufferOutStream& out)
{
	// One buffer serves both sections in turn, hence the larger of the two sizes. The indices must
	// be compressed before the vertices overwrite them.
	AlignedArray<uint8_t> scratch(std::max(mesh.index_data.size(), mesh.vertex_data.size()));

	const uint64_t num_indices = mesh.numIndices();
	switch(mesh.index_type)
	{
	case BatchedMesh::ComponentType_UInt8:
		deltaEncode<uint8_t>(mesh.index_data.data(), scratch.data(), num_indices);
		break;
	case BatchedMesh::ComponentType_UInt16:
		deltaEncode<uint16_t>(mesh.index_data.data(), scratch.data(), num_indices);
		break;
	// checkWritable lets three index types through, so this is UInt32.
	default:
		deltaEncode<uint32_t>(mesh.index_data.data(), scratch.data(), num_indices);
		break;
	}
	writeZstdSection(out, scratch.data(), mesh.index_data.size(), options.compression_level);

	const uint64_t vert_size = mesh.vertexSize();
	const uint64_t num_verts = mesh.numVerts();
	runtimeCheck(vert_size % 4 == 0);
	uint8_t* planar = scratch.data();
	for(const BatchedMesh::VertAttribute& a : mesh.vert_attributes)
	{
		const uint64_t attr_size = BatchedMesh::vertAttributeSize(a);
		runtimeCheck(attr_size % 4 == 0);
		// The cast drops const to fit the signature shared with the reader; with TO_PLANAR true
		// the vertices are only read.
		moveAttributeAnySize<true>(const_cast<uint8_t*>(mesh.vertex_data.data()), planar, num_verts, vert_size,
		                           a.offset_B, attr_size);
		// For 10 vertices of 12 + 4 bytes the runs begin at 0 and 120 and end at 160, the size of
		// vertex_data. This works out because checkWritable admits no gaps between attributes.
		planar += attr_size * num_verts;
	}
	writeZstdSection(out, scratch.data(), mesh.vertex_data.size(), options.compression_level);
}

// Undoes writeZstdData. The caller has already sized index_data and vertex_data and set the mesh's
// index type, while file_index_type and index_size_B still describe the indices as stored.
void readZstdData(BufferViewInStream& in, BatchedMesh& mesh, uint32_t file_index_type, uint64_t index_size_B,
                  uint64_t vertex_size_B, const RefCountedPtr<quelm::Allocator>& allocator)
{
	// The indices are decompressed straight into index_data and their running sums taken in place;
	// 8-bit indices land in its second half and are widened forwards, each read before it is overwritten.
	uint8_t empty[16];
	// For six 8-bit indices index_data has 12 bytes and the differences land in bytes 6 to 11.
	// Step i reads byte 6 + i, then writes bytes 2i and 2i + 1, so even the last step, i = 5, has
	// read byte 11 before overwriting it. With no indices the frame is still decompressed, into
	// the stack buffer at capacity 0.
	uint8_t* const index_dst = index_size_B == 0 ? empty
	                           : file_index_type == BatchedMesh::ComponentType_UInt8
	                               ? mesh.index_data.data() + index_size_B
	                               : mesh.index_data.data();
	const uint64_t index_csize = in.readUInt64();
	if(!in.canRead(index_csize)) throw quelm::Exception("index_data_compressed_size was invalid.");
	// The capacity is the size from the header, so a frame holding more makes zstd return an
	// error; one holding less is caught by comparing r below.
	size_t r = ZSTD_decompress(index_dst, index_size_B, in.getReadPtr(), index_csize);
	if(ZSTD_isError(r))
		throw quelm::Exception(std::string("Decompression of index buffer failed: ") + ZSTD_getErrorName(r));
	if(r < index_size_B) throw quelm::Exception("Decompression of index buffer failed: not enough bytes in result");
	switch(file_index_type)
	{
	case BatchedMesh::ComponentType_UInt8:
		deltaDecode<uint8_t, uint16_t>(index_dst, mesh.index_data.data(), index_size_B);
		break;
	case BatchedMesh::ComponentType_UInt16:
		deltaDecode<uint16_t, uint16_t>(index_dst, index_dst, index_size_B / 2);
		break;
	default:
		deltaDecode<uint32_t, uint32_t>(index_dst, index_dst, index_size_B / 4);
		break;
	}
	// Moved only once the frame is decompressed, as getReadPtr gives the current position. The
	// vertex section's length comes next.
	in.advanceReadIndex(index_csize);

	const uint64_t vertex_csize = in.readUInt64();
	if(!in.canRead(vertex_csize)) throw quelm::Exception("vertex_data_compressed_size was invalid.");
	AllocatorBackedArray<uint8_t> scratch; // the planar vertices
	scratch.setAllocator(allocator);
	scratch.resizeNoCopy(std::max<uint64_t>(vertex_size_B, 16)); // never a null destination
	// The capacity passed is the real size, not the padded one, so that a frame longer than the
	// header promised still fails.
	r = ZSTD_decompress(scratch.data(), vertex_size_B, in.getReadPtr(), vertex_csize);
	if(ZSTD_isError(r))
		throw quelm::Exception(std::string("Decompression of vertex buffer failed: ") + ZSTD_getErrorName(r));
	if(r < vertex_size_B) throw quelm::Exception("Decompression of vertex buffer failed: not enough bytes in result");
	const uint64_t vert_size = mesh.vertexSize();
	const uint64_t num_verts = mesh.numVerts();
	uint8_t* planar = scratch.data();
	for(const BatchedMesh::VertAttribute& a : mesh.vert_attributes)
	{
		const uint64_t attr_size = BatchedMesh::vertAttributeSize(a);
		// Runs are taken in file order and spread to the offsets that readFromBuffer gave the
		// attributes.
		moveAttributeAnySize<false>(mesh.vertex_data.data(), planar, num_verts, vert_size, a.offset_B, attr_size);
		planar += attr_size * num_verts;
	}
	in.advanceReadIndex(vertex_csize);
}

// Reads front to back: header, attributes, batches, data, tail. Counts and sizes from the header
// are checked against their limits before memory is sized by them, and a RefCountedPtr holds the
// mesh, so a throw on the way releases what was built.
RefCountedPtr<BatchedMesh> readFromBuffer(const void* data, uint64_t size,
                                          const RefCountedPtr<quelm::Allocator>& allocator)
{
	BufferViewInStream in(data, size);
	Header h;
	in.readData(&h, sizeof(Header));

	if(h.magic_number != BATCHED_MESH_MAGIC_NUMBER) throw quelm::Exception("Invalid magic number.");
	// Lower version numbers pass and go through the same code; only higher ones are refused.
	if(h.format_version > BATCHED_MESH_FORMAT_VERSION)
		throw quelm::Exception("Unsupported format version " + uint32ToString(h.format_version) + ".");
	if(h.header_size > BATCHED_MESH_MAX_HEADER_SIZE || h.header_size > size)
		throw quelm::Exception("Header size too large.");
	// The records start where header_size says, not at sizeof(Header): a 64-byte header has its
	// last 4 bytes skipped.
	in.setReadIndex(h.header_size);
	if(h.num_vert_attributes == 0) throw quelm::Exception("Zero vert attributes.");
	if(h.num_vert_attributes > BATCHED_MESH_MAX_NUM_VERT_ATTRIBUTES)
		throw quelm::Exception("Too many vert attributes.");

	RefCountedPtr<BatchedMesh> mesh = new BatchedMesh();
	mesh->index_data.setAllocator(allocator);
	mesh->vertex_data.setAllocator(allocator);

	uint64_t offset = 0;
	for(uint32_t i = 0; i < h.num_vert_attributes; ++i)
	{
		// Kept as plain integers until the range checks have passed, then cast to the enums.
		const uint32_t type = in.readUInt32();
		const uint32_t component_type = in.readUInt32();
		if(type > BatchedMesh::VertAttribute_MatIndex) throw quelm::Exception("Invalid vert attribute type value.");
		if(component_type > BatchedMesh::ComponentType_PackedNormal)
			throw quelm::Exception("Invalid vert attribute component type value.");
		const BatchedMesh::VertAttribute a((BatchedMesh::VertAttributeType)type,
		                                   (BatchedMesh::ComponentType)component_type, offset);
		const uint64_t attr_size = BatchedMesh::vertAttributeSize(a);
		if(attr_size % 4 != 0) throw quelm::Exception("Invalid vert attribute: size must be a multiple of 4 bytes.");
		mesh->vert_attributes.push_back(a);
		offset += attr_size;
	}

	if(h.num_batches > BATCHED_MESH_MAX_NUM_BATCHES) throw quelm::Exception("Too many batches.");
	// Tested before the resize: a million batches would take 12,000,000 bytes, which a short file
	// must not make the reader allocate.
	if(!in.canRead((uint64_t)h.num_batches * sizeof(BatchedMesh::MaterialBatch)))
		throw quelm::Exception("Read past end of buffer.");
	mesh->batches.resize(h.num_batches);
	if(h.num_batches != 0) in.readData(mesh->batches.data(), h.num_batches * sizeof(BatchedMesh::MaterialBatch));

	if(!isIndexType(h.index_type)) throw quelm::Exception("Invalid index type value.");
	const uint32_t file_index_type = h.index_type;
	// From here on the file's index type and the mesh's may differ; sizes in the file go by
	// file_index_type, sizes in memory by mesh->index_type.
	mesh->index_type = file_index_type == BatchedMesh::ComponentType_UInt8
	                       ? BatchedMesh::ComponentType_UInt16
	                       : (BatchedMesh::ComponentType)file_index_type;
	const uint64_t file_index_size = BatchedMesh::bytesPerComponent((BatchedMesh::ComponentType)file_index_type);
	if(h.index_data_size_B % file_index_size != 0) throw quelm::Exception("Invalid index_data_size_B.");
	const uint64_t num_indices = h.index_data_size_B / file_index_size;
	if(h.index_data_size_B > BATCHED_MESH_MAX_DATA_SIZE)
		throw quelm::Exception("Invalid index_data_size_B (too large).");

	const uint64_t vert_size = mesh->vertexSize();
	// Zero attributes were refused above, which keeps vert_size from being a zero divisor.
	if(h.vertex_data_size_B % vert_size != 0) throw quelm::Exception("Invalid vertex_data_size_B.");
	if(h.vertex_data_size_B > BATCHED_MESH_MAX_DATA_SIZE)
		throw quelm::Exception(vertexDataTooLargeText(h.vertex_data_size_B));

	mesh->aabb_os = AABBox(Vec4f(h.aabb_min[0], h.aabb_min[1], h.aabb_min[2], 1),
	                       Vec4f(h.aabb_max[0], h.aabb_max[1], h.aabb_max[2], 1));

	const bool compressed = (h.flags & FLAG_COMPRESSED) != 0;
	// The meshopt bit counts only together with the compressed bit, because writeToBytes also sets
	// it when use_meshopt is on and compression is off.
	const bool meshopt = compressed && (h.flags & FLAG_MESHOPT) != 0;
	// The raw bytes must be there before the arrays are sized for them.
	if(!compressed && !in.canRead((uint64_t)h.index_data_size_B + h.vertex_data_size_B))
		throw quelm::Exception("Read past end of buffer.");
	// Sized by the width in memory: 300 8-bit indices get 600 bytes. The contents are undefined
	// until one of the branches below fills them.
	mesh->index_data.resizeNoCopy(num_indices * BatchedMesh::bytesPerComponent(mesh->index_type));
	mesh->vertex_data.resizeNoCopy(h.vertex_data_size_B);

	if(!compressed)
	{
		if(file_index_type == BatchedMesh::ComponentType_UInt8)
		{
			const uint8_t* src = static_cast<const uint8_t*>(in.getReadPtr());
			for(uint64_t i = 0; i < num_indices; ++i)
			{
				const uint16_t v = src[i];
				std::memcpy(mesh->index_data.data() + i * 2, &v, 2);
			}
			in.advanceReadIndex(num_indices);
		}
		else if(h.index_data_size_B != 0)
			in.readData(mesh->index_data.data(), h.index_data_size_B);
		if(h.vertex_data_size_B != 0) in.readData(mesh->vertex_data.data(), h.vertex_data_size_B);
	}
	else if(!meshopt)
		readZstdData(in, *mesh, file_index_type, h.index_data_size_B, h.vertex_data_size_B, allocator);
	else
		MeshoptEncoding::read(in, *mesh, allocator);

	// Whatever follows the data must be an animation tail; other trailing bytes are an error. The
	// data branches therefore have to leave the stream exactly at the end of their section.
	if(!in.endOfStream())
	{
		const uint32_t chunk = in.readUInt32();
		if(chunk != BATCHED_MESH_ANIMATION_TAIL_CHUNK)
			throw quelm::Exception("invalid chunk value: " + uint32ToString(chunk));
		readAnimationDataFromStream(mesh->animation_data, in);
	}
	return mesh;
}

} // namespace

BatchedMesh::WriteOptions BatchedMesh::defaultWriteOptions()
{
	return WriteOptions();
}

// Produces the parts in the order readFromBuffer takes them. The check comes first because the
// code after it relies on it, for the narrowing casts, the consecutive attributes and the index
// type.
std::vector<uint8_t> BatchedMesh::writeToBytes(const WriteOptions& options) const
{
	checkWritable(*this, options);

	BufferOutStream out;
	// Room for the uncompressed case, to spare regrowth; the buffer still grows when a compression
	// bound or the animation tail needs more.
	out.buf.reserve(BATCHED_MESH_HEADER_SIZE + vert_attributes.size() * 8 + batches.size() * 12 + index_data.size() +
	                vertex_data.size() + 64);
	const uint32_t flags = (options.use_meshopt ? FLAG_MESHOPT : 0) | (options.use_compression ? FLAG_COMPRESSED : 0);
	Header h;
	h.magic_number = BATCHED_MESH_MAGIC_NUMBER;
	h.format_version = BATCHED_MESH_FORMAT_VERSION;
	h.header_size = BATCHED_MESH_HEADER_SIZE;
	h.flags = flags;
	h.num_vert_attributes = (uint32_t)vert_attributes.size();
	h.num_batches = (uint32_t)batches.size();
	h.index_type = index_type;
	h.index_data_size_B = (uint32_t)index_data.size();
	h.vertex_data_size_B = (uint32_t)vertex_data.size();
	for(int i = 0; i < 3; ++i)
	{
		h.aabb_min[i] = aabb_os.min_[i];
		h.aabb_max[i] = aabb_os.max_[i];
	}
	out.writeData(&h, sizeof(Header));
	for(const VertAttribute& a : vert_attributes)
	{
		out.writeUInt32(a.type);
		out.writeUInt32(a.component_type);
	}
	if(!batches.empty()) out.writeData(batches.data(), batches.size() * sizeof(MaterialBatch));

	if(!options.use_compression)
	{
		if(!index_data.empty()) out.writeData(index_data.data(), index_data.size());
		// Needs no test for emptiness, unlike the indices: checkWritable has refused a mesh
		// without vertices.
		out.writeData(vertex_data.data(), vertex_data.size());
	}
	else if(options.use_meshopt)
		MeshoptEncoding::write(*this, options, out);
	else
		writeZstdData(*this, options, out);

	if(hasAnimationTail(*this))
	{
		out.writeUInt32(BATCHED_MESH_ANIMATION_TAIL_CHUNK);
		writeAnimationDataToStream(animation_data, out);
	}
	return std::vector<uint8_t>(out.buf.data(), out.buf.data() + out.buf.size());
}

void BatchedMesh::writeToFile(const std::string& path, const WriteOptions& options) const
{
	// Checking and compressing happen in memory first, so an exception from them comes before the
	// disk is touched.
	const std::vector<uint8_t> bytes = writeToBytes(options);
	// A temporary file renamed over path: truncating a file in place would raise SIGBUS in a reader
	// that has it mapped, and a failure would leave half a file.
	FileUtils::writeEntireFile(path, bytes);
}

RefCountedPtr<BatchedMesh> readBatchedMeshFromBuffer(const void* data, uint64_t size,
                                                     const RefCountedPtr<quelm::Allocator>& allocator)
{
	try
	{
		return readFromBuffer(data, size, allocator);
	}
	catch(std::bad_alloc&)
	{
		// The sizes come from the file, so running out of memory is reported the same way as
		// invalid data, and callers need to catch one exception type.
		throw quelm::Exception("Bad allocation while reading from file.");
	}
}

RefCountedPtr<BatchedMesh> readBatchedMeshFromFile(const std::string& path,
                                                   const RefCountedPtr<quelm::Allocator>& allocator)
{
	// Has to outlive the parsing, because the buffer being read is the file's mapping.
	FileInStream file(path);
	return readBatchedMeshFromBuffer(file.getReadPtr(), file.size(), allocator);
}

void decompressMeshSection(BufferViewInStream& in, uint64_t max, AllocatorBackedArray<uint8_t>& out)
{
	// This length has 4 bytes, not the 8 that writeZstdSection writes, so the two kinds of section
	// are not interchangeable.
	const uint32_t compressed_size = in.readUInt32();
	if(!in.canRead(compressed_size)) throw quelm::Exception("Invalid compressed_size");
	// The section does not store its decompressed size, so the frame must. A frame made without
	// it, as streaming compression can do, is refused.
	const unsigned long long content_size = ZSTD_getFrameContentSize(in.getReadPtr(), compressed_size);
	if(content_size == ZSTD_CONTENTSIZE_UNKNOWN || content_size == ZSTD_CONTENTSIZE_ERROR)
		throw quelm::Exception("Failed to get decompressed_size");
	// Must precede the resizes, since content_size is whatever the frame claims.
	if(content_size > max) throw quelm::Exception("decompressed_size too large.");
	// The first call makes the array obtain storage even when content_size is 0; the second sets
	// the true size, which is also the capacity zstd is given.
	out.resizeNoCopy(std::max<uint64_t>(content_size, 16)); // never a null destination
	out.resizeNoCopy(content_size);
	const size_t r = ZSTD_decompress(out.data(), content_size, in.getReadPtr(), compressed_size);
	if(ZSTD_isError(r)) throw quelm::Exception("Decompression of buffer failed: " + uint64ToString(r));
	if(r < content_size) throw quelm::Exception("Decompression of buffer failed: not enough bytes in result");
	in.advanceReadIndex(compressed_size);
}
