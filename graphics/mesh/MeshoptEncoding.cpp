/*
 * Stores a mesh's indices and vertex attributes as a row of sections, each encoded by
 * meshoptimizer, compressed by zstd and preceded by its 4-byte length. Indices come first, then
 * positions, normals, UV 0 and material indices as far as the mesh has them. Sections carry no
 * tags, so write and read must take the attributes in the same order, and read needs a mesh whose
 * layout and counts are already set. checkWritable belongs before write, which repeats none of its
 * tests. Positions, normals and UVs pass a lossy filter that read undoes; material indices are
 * stored exactly.
 */
#include "graphics/mesh/MeshoptEncoding.h"

#include "foundation/AlignedArray.h"
#include "foundation/BufferOutStream.h"
#include "foundation/BufferViewInStream.h"
#include "foundation/Exception.h"
#include "graphics/mesh/HalfFloat.h"

#include <meshoptimizer.h>
#include <zstd.h>

#include <cmath>
#include <cstring>
#include <mutex>

namespace MeshoptEncoding
{

namespace
{

// The codec versions are process-wide settings of the library: set once, before any encoding, so
// that concurrent writers never race on them, and pinned so that a later library still writes the
// versions readers expect (0xE1 and 0xA0 first bytes).
void setCodecVersions()
{
	static std::once_flag once;
	std::call_once(once,
	               []
	               {
		               meshopt_encodeIndexVersion(1);
		               meshopt_encodeVertexVersion(0);
	               });
}

constexpr BatchedMesh::VertAttributeType refused_types[] = {
    BatchedMesh::VertAttribute_Colour, BatchedMesh::VertAttribute_UV_1, BatchedMesh::VertAttribute_Joints,
    BatchedMesh::VertAttribute_Weights, BatchedMesh::VertAttribute_Tangent};
constexpr const char* refused_texts[] = {"VertAttribute_Colour not handled with meshopt encoding.",
                                         "VertAttribute_UV_1 not handled with meshopt encoding.",
                                         "VertAttribute_Joints not handled with meshopt encoding.",
                                         "VertAttribute_Weights not handled with meshopt encoding.",
                                         "VertAttribute_Tangent not handled with meshopt encoding."};

void refuseUnsupportedAttributes(const BatchedMesh& mesh)
{
	for(size_t i = 0; i < std::size(refused_types); ++i)
		if(mesh.lookupAttribute(refused_types[i]) != nullptr) throw quelm::Exception(refused_texts[i]);
}

const char* const index_count_text = "meshopt_decodeIndexBuffer failed.";
const char* const positions_text = "Positions must have ComponentType_Float";
const char* const normals_text = "Normals must have ComponentType_PackedNormal";
const char* const uv_read_text = "uv0 must be float or half";
const char* const mat_index_text = "mat index must be uint32";
const char* const decode_vertex_text = "meshopt_decodeVertexBuffer failed.";

// The attribute's bytes of every vertex, one after the other.
AlignedArray<uint8_t> extractAttribute(const BatchedMesh& mesh, const BatchedMesh::VertAttribute& a)
{
	const uint64_t size = BatchedMesh::vertAttributeSize(a);
	const uint64_t vert_size = mesh.vertexSize();
	const uint64_t n = mesh.numVerts();
	// In a 24-byte vertex with a 4-byte attribute at offset 12, the value of vertex 2 is read from
	// byte 60 and written to byte 8.
	AlignedArray<uint8_t> out(n * size);
	for(uint64_t v = 0; v < n; ++v)
		std::memcpy(out.data() + v * size, mesh.vertex_data.data() + v * vert_size + a.offset_B, size);
	return out;
}

void compressAndWrite(const uint8_t* data, size_t size, int level, BufferOutStream& out)
{
	// zstd writes straight into the stream's buffer, behind 4 bytes left for the length, which is
	// known only afterwards. The bound covers the worst case and the last resize cuts off the
	// rest: from position 100, a 50-byte result leaves a buffer of 154 bytes, with the length at
	// 100 and the data from 104.
	const size_t bound = ZSTD_compressBound(size);
	const uint64_t pos = out.buf.size();
	out.buf.resize(pos + 4 + bound);
	const size_t r = ZSTD_compress(out.buf.data() + pos + 4, bound, data, size, level);
	if(ZSTD_isError(r)) throw quelm::Exception(std::string("Compression failed: ") + ZSTD_getErrorName(r));
	const uint32_t len = (uint32_t)r;
	std::memcpy(out.buf.data() + pos, &len, 4);
	out.buf.resize(pos + 4 + r);
}

void writeVertexStream(const void* elements, uint64_t num_verts, uint64_t elem_size, int level, BufferOutStream& out)
{
	AlignedArray<uint8_t> encoded(meshopt_encodeVertexBufferBound(num_verts, elem_size));
	const size_t n = meshopt_encodeVertexBuffer(encoded.data(), encoded.size(), elements, num_verts, elem_size);
	if(n == 0) throw quelm::Exception("meshopt_encodeVertexBuffer failed.");
	compressAndWrite(encoded.data(), n, level, out);
}

int32_t signExtend10(uint32_t v)
{
	// Moves bit 9 into the sign bit and shifts back down with copies of it: 0x1FF stays 511, 0x3FF
	// becomes -1.
	return (int32_t)(v << 22) >> 22;
}

// Decodes one vertex section of num_verts elements of elem_size bytes into buf.
void readVertexSection(BufferViewInStream& in, AllocatorBackedArray<uint8_t>& section,
                       AllocatorBackedArray<uint8_t>& buf, uint64_t num_verts, uint64_t elem_size)
{
	decompressMeshSection(in, BATCHED_MESH_MAX_DATA_SIZE, section);
	// The old contents are about to be overwritten, so none are carried over. The floor of 16
	// keeps the buffer from being empty when there are no vertices.
	buf.resizeNoCopy(std::max<uint64_t>(num_verts * elem_size, 16));
	if(meshopt_decodeVertexBuffer(buf.data(), num_verts, elem_size, section.data(), section.size()) != 0)
		throw quelm::Exception(decode_vertex_text);
}

// The packed-normal fields of every signed byte the octahedral filter decodes to: the byte over
// 127, times 511 and truncated for x, y and z (10 bits), truncated for w (bits 30-31).
struct PackedNormalTables
{
	PackedNormalTables()
	{
		for(int i = 0; i < 256; ++i)
		{
			// Byte 64 gives 0.5039, which times 511 is 257.5 and is stored as 257. Byte 0x81 is
			// -127, hence -511 and the field 0x201; its w is -1, stored as binary 11. Truncation
			// leaves w at 0 for every byte from -126 to 126.
			const float q = (float)(int8_t)i / 127.f;
			xyz[i] = (uint32_t)(int32_t)(q * 511.f) & 0x3FF;
			w[i] = ((uint32_t)(int32_t)q & 0x3) << 30;
		}
	}
	uint32_t xyz[256];
	uint32_t w[256];
};

} // namespace

// All vectors share one exponent per component, so a coordinate is rounded to the same step
// throughout the mesh, whatever the size of the single value. stride is in bytes and src is
// tightly packed: a stride of 12 means three components, each handled on its own.
void encodeFilterExpSharedComponent(uint32_t* dst, const float* src, uint64_t count, uint64_t stride, int bits)
{
	const uint64_t num_comps = stride / 4;
	for(uint64_t c = 0; c < num_comps; ++c)
	{
		// The largest exponent of this component over all vectors; -100 stands for zero.
		int max_exp = -100;
		for(uint64_t i = 0; i < count; ++i)
		{
			const float v = src[i * num_comps + c];
			// Infinities and NaN do not raise the exponent, which would cost the finite values
			// their precision.
			if(v != 0 && std::isfinite(v))
			{
				int e;
				std::frexp(v, &e);
				max_exp = std::max(max_exp, e);
			}
		}
		// The decoder reads the exponent as a signed byte.
		const int exp = std::clamp(max_exp - (bits - 1), -127, 127);
		// For 16 bits and a largest value of 5, frexp gives exponent 3, exp is 3 - 15 = -12 and
		// scale is 4096, so 5 is stored as 20480 and the step is 1/4096. In double, a float times
		// this power of two is exact, which leaves a single rounding.
		const double scale = std::ldexp(1.0, -exp);
		for(uint64_t i = 0; i < count; ++i)
		{
			const double m = std::round((double)src[i * num_comps + c] * scale); // half away from zero
			// Clamped into the 24-bit field: at 24 bits a value just below a power of two rounds up to 2^23,
			// whose sign would flip; NaN has no mantissa and becomes 0.
			const int32_t mant = std::isnan(m) ? 0 : (int32_t)std::clamp(m, -8388608.0, 8388607.0);
			// Exponent in the top byte, two's-complement mantissa below it: -12 and 20480 make
			// 0xF4005000.
			dst[i * num_comps + c] = ((uint32_t)(exp & 0xFF) << 24) | ((uint32_t)mant & 0xFFFFFF);
		}
	}
}

// write takes these conditions for granted; it would, for example, read a UV of another type as
// two floats.
void checkWritable(const BatchedMesh& mesh, const BatchedMesh::WriteOptions& options)
{
	// The library aborts the process on these rather than failing.
	if(mesh.numIndices() % 3 != 0) throw quelm::Exception(index_count_text);
	if(options.pos_mantissa_bits < 1 || options.pos_mantissa_bits > 24)
		throw quelm::Exception("BatchedMesh::writeToFile(): pos_mantissa_bits must be from 1 to 24.");
	if(options.uv_mantissa_bits < 1 || options.uv_mantissa_bits > 24)
		throw quelm::Exception("BatchedMesh::writeToFile(): uv_mantissa_bits must be from 1 to 24.");

	refuseUnsupportedAttributes(mesh);
	if(mesh.getAttribute(BatchedMesh::VertAttribute_Position).component_type != BatchedMesh::ComponentType_Float)
		throw quelm::Exception(positions_text);
	// Float normals would be written but refused by the reader.
	if(const BatchedMesh::VertAttribute* n = mesh.lookupAttribute(BatchedMesh::VertAttribute_Normal))
		if(n->component_type != BatchedMesh::ComponentType_PackedNormal) throw quelm::Exception(normals_text);
	if(const BatchedMesh::VertAttribute* uv = mesh.lookupAttribute(BatchedMesh::VertAttribute_UV_0))
		if(uv->component_type != BatchedMesh::ComponentType_Float &&
		   uv->component_type != BatchedMesh::ComponentType_Half)
			throw quelm::Exception("Unhandled UV 0 type.");
	if(const BatchedMesh::VertAttribute* m = mesh.lookupAttribute(BatchedMesh::VertAttribute_MatIndex))
		if(m->component_type != BatchedMesh::ComponentType_UInt32) throw quelm::Exception(mat_index_text);
}

void write(const BatchedMesh& mesh, const BatchedMesh::WriteOptions& options, BufferOutStream& out)
{
	setCodecVersions();
	const uint64_t num_verts = mesh.numVerts();
	const uint64_t num_indices = mesh.numIndices();
	const int level = options.compression_level;

	{
		AlignedArray<uint32_t> indices(num_indices);
		for(uint64_t i = 0; i < num_indices; ++i)
		{
			if(mesh.index_type == BatchedMesh::ComponentType_UInt32)
				std::memcpy(&indices[i], mesh.index_data.data() + i * 4, 4);
			else if(mesh.index_type == BatchedMesh::ComponentType_UInt16)
			{
				uint16_t v;
				std::memcpy(&v, mesh.index_data.data() + i * 2, 2);
				indices[i] = v;
			}
			else
				indices[i] = mesh.index_data[i];
		}
		AlignedArray<uint8_t> encoded(meshopt_encodeIndexBufferBound(num_indices, num_verts));
		// The index codec keeps the triangles in order, so the batches still fit, but it may
		// rotate the three corners of a triangle without changing its winding.
		const size_t n = meshopt_encodeIndexBuffer(encoded.data(), encoded.size(), indices.data(), num_indices);
		if(n == 0) throw quelm::Exception("meshopt_encodeIndexBuffer failed.");
		compressAndWrite(encoded.data(), n, level, out);
	}

	{
		const AlignedArray<uint8_t> pos =
		    extractAttribute(mesh, mesh.getAttribute(BatchedMesh::VertAttribute_Position));
		AlignedArray<uint32_t> filtered(num_verts * 3);
		encodeFilterExpSharedComponent(filtered.data(), reinterpret_cast<const float*>(pos.data()), num_verts, 12,
		                               options.pos_mantissa_bits);
		writeVertexStream(filtered.data(), num_verts, 12, level, out);
	}

	if(const BatchedMesh::VertAttribute* a = mesh.lookupAttribute(BatchedMesh::VertAttribute_Normal))
	{
		const AlignedArray<uint8_t> packed = extractAttribute(mesh, *a);
		AlignedArray<float> normals(num_verts * 4);
		for(uint64_t v = 0; v < num_verts; ++v)
		{
			uint32_t w;
			std::memcpy(&w, packed.data() + v * 4, 4);
			normals[v * 4 + 0] = (float)signExtend10(w & 0x3FF) * (1.f / 511);
			normals[v * 4 + 1] = (float)signExtend10((w >> 10) & 0x3FF) * (1.f / 511);
			normals[v * 4 + 2] = (float)signExtend10((w >> 20) & 0x3FF) * (1.f / 511);
			// The two w bits of the packed normal are not stored: 0 is encoded here, and read's
			// table turns it into 0 again.
			normals[v * 4 + 3] = 0;
		}
		AlignedArray<uint32_t> filtered(num_verts);
		// Takes four floats per normal and writes four signed bytes, two of them octahedral
		// coordinates, so directions come back rounded to 8 bits per coordinate.
		meshopt_encodeFilterOct(filtered.data(), num_verts, 4, 8, normals.data());
		writeVertexStream(filtered.data(), num_verts, 4, level, out);
	}

	if(const BatchedMesh::VertAttribute* a = mesh.lookupAttribute(BatchedMesh::VertAttribute_UV_0))
	{
		const AlignedArray<uint8_t> raw = extractAttribute(mesh, *a);
		AlignedArray<float> uvs(num_verts * 2);
		if(a->component_type == BatchedMesh::ComponentType_Half)
			for(uint64_t i = 0; i < num_verts * 2; ++i)
			{
				uint16_t h;
				std::memcpy(&h, raw.data() + i * 2, 2);
				uvs[i] = halfToFloat(h);
			}
		else
			std::memcpy(uvs.data(), raw.data(), num_verts * 8);
		// 0.18's filter always shares one exponent per vector (here a UV pair).
		AlignedArray<uint32_t> filtered(num_verts * 2);
		// The larger coordinate of a pair sets the step for both: at 10 bits, (8, 0.1) gets a step
		// of 1/32 and 0.1 comes back as 3/32.
		meshopt_encodeFilterExp(filtered.data(), num_verts, 8, options.uv_mantissa_bits, uvs.data());
		writeVertexStream(filtered.data(), num_verts, 8, level, out);
	}

	if(const BatchedMesh::VertAttribute* a = mesh.lookupAttribute(BatchedMesh::VertAttribute_MatIndex))
	{
		const AlignedArray<uint8_t> mat = extractAttribute(mesh, *a);
		// No filter here, since a material index must come back bit for bit.
		writeVertexStream(mat.data(), num_verts, BatchedMesh::vertAttributeSize(*a), level, out);
	}
}

void read(BufferViewInStream& in, BatchedMesh& mesh, const RefCountedPtr<quelm::Allocator>& allocator)
{
	AllocatorBackedArray<uint8_t> section;
	section.setAllocator(allocator);
	const uint64_t num_verts = mesh.numVerts();
	const uint64_t num_indices = mesh.numIndices();

	decompressMeshSection(in, BATCHED_MESH_MAX_DATA_SIZE, section);
	// The library aborts on a count that is not whole triangles instead of failing.
	if(num_indices % 3 != 0) throw quelm::Exception(index_count_text);
	if(meshopt_decodeIndexBuffer(mesh.index_data.data(), num_indices, BatchedMesh::bytesPerComponent(mesh.index_type),
	                             section.data(), section.size()) != 0)
		throw quelm::Exception(index_count_text);

	// Each attribute is decoded into a stream of its own, turned into the attribute's bytes there, and
	// all are interleaved in one pass at the end: one sequential write of the vertices rather than
	// one strided pass per attribute.
	struct Stream
	{
		AllocatorBackedArray<uint8_t> bytes;
		uint64_t size;   // of the attribute
		uint64_t offset; // in the vertex
	};
	// One slot for each of the four attributes handled below. A fixed array also keeps the
	// references newStream returns valid when more streams are added.
	Stream streams[4];
	int num_streams = 0;
	const auto newStream = [&](const BatchedMesh::VertAttribute& a) -> Stream&
	{
		Stream& st = streams[num_streams++];
		st.bytes.setAllocator(allocator);
		st.size = BatchedMesh::vertAttributeSize(a);
		st.offset = a.offset_B;
		return st;
	};

	const BatchedMesh::VertAttribute& pos = mesh.getAttribute(BatchedMesh::VertAttribute_Position);
	if(pos.component_type != BatchedMesh::ComponentType_Float) throw quelm::Exception(positions_text);
	{
		Stream& st = newStream(pos);
		readVertexSection(in, section, st.bytes, num_verts, 12);
		// Turns each word of exponent and mantissa into a float in place: 0xF4005000 becomes 20480
		// / 4096 = 5.
		meshopt_decodeFilterExp(st.bytes.data(), num_verts, 12);
	}

	if(const BatchedMesh::VertAttribute* a = mesh.lookupAttribute(BatchedMesh::VertAttribute_Normal))
	{
		if(a->component_type != BatchedMesh::ComponentType_PackedNormal) throw quelm::Exception(normals_text);
		Stream& st = newStream(*a);
		readVertexSection(in, section, st.bytes, num_verts, 4);
		meshopt_decodeFilterOct(st.bytes.data(), num_verts, 4);
		// Built on first use, once even when several threads read meshes at the same time, and
		// only read after that.
		static const PackedNormalTables tables;
		for(uint64_t v = 0; v < num_verts; ++v)
		{
			uint8_t* b = st.bytes.data() + v * 4;
			// x goes to bits 0-9, y to 10-19, z to 20-29 and w to 30-31, the layout write takes
			// apart. The table entries are already masked, so the fields cannot overlap.
			const uint32_t word = tables.xyz[b[0]] | tables.xyz[b[1]] << 10 | tables.xyz[b[2]] << 20 | tables.w[b[3]];
			std::memcpy(b, &word, 4);
		}
	}

	if(const BatchedMesh::VertAttribute* a = mesh.lookupAttribute(BatchedMesh::VertAttribute_UV_0))
	{
		if(a->component_type != BatchedMesh::ComponentType_Float &&
		   a->component_type != BatchedMesh::ComponentType_Half)
			throw quelm::Exception(uv_read_text);
		// For halves, size describes the final 4 bytes per vertex while the decoded stream still
		// holds 8; the loop below packs it down to match.
		Stream& st = newStream(*a);
		readVertexSection(in, section, st.bytes, num_verts, 8);
		meshopt_decodeFilterExp(st.bytes.data(), num_verts, 8);
		if(a->component_type == BatchedMesh::ComponentType_Half)
			for(uint64_t i = 0; i < num_verts * 2; ++i) // in place: half i lies before float i
			{
				// For i = 3 this reads bytes 12-15 and writes bytes 6-7, which belonged to float 1
				// and have been read already.
				float f;
				std::memcpy(&f, st.bytes.data() + i * 4, 4);
				const uint16_t h = floatToHalf(f);
				std::memcpy(st.bytes.data() + i * 2, &h, 2);
			}
	}

	if(const BatchedMesh::VertAttribute* a = mesh.lookupAttribute(BatchedMesh::VertAttribute_MatIndex))
	{
		if(a->component_type != BatchedMesh::ComponentType_UInt32) throw quelm::Exception(mat_index_text);
		Stream& st = newStream(*a);
		readVertexSection(in, section, st.bytes, num_verts, 4);
	}

	// The vertex data is still untouched at this point, but the indices have been replaced, so a
	// throw leaves the mesh partly read.
	refuseUnsupportedAttributes(mesh);

	const uint64_t vert_size = mesh.vertexSize();
	uint8_t* const vertices = mesh.vertex_data.data();
	for(uint64_t v = 0; v < num_verts; ++v)
	{
		uint8_t* const dst = vertices + v * vert_size;
		for(int k = 0; k < num_streams; ++k)
		{
			const Stream& st = streams[k];
			const uint8_t* src = st.bytes.data() + v * st.size;
			// Sizes here are 12, 8 or 4, and a constant length lets the compiler copy with a few
			// moves instead of a call for each attribute of each vertex.
			if(st.size == 12)
				std::memcpy(dst + st.offset, src, 12);
			else if(st.size == 8)
				std::memcpy(dst + st.offset, src, 8);
			else
				std::memcpy(dst + st.offset, src, 4);
		}
	}
}

} // namespace MeshoptEncoding
