/*
 * Parses the bytes front to back through one cursor, so the order of the reads is the file format.
 * Header and names come first, then the geometry, taken either straight from the input or from a
 * decompressed copy with the same array order. Array contents are copied into the mesh, so neither
 * the input nor the decompression buffer has to outlive the call. The outer functions turn stream,
 * mapping and allocation errors into ZarnetException.
 */
#include "graphics/mesh/ZnmeshFile.h"

#include "foundation/BufferViewInStream.h"
#include "foundation/Exception.h"
#include "foundation/MappedFileView.h"

#include <zstd.h>

#include <cstring>
#include <memory>
#include <new>

namespace
{

using Zarnet::ZarnetException;

Zarnet::InlineString readString(BufferViewInStream& in)
{
	const uint32_t len = in.readUInt32();
	// The limit is tested before the remaining size, so an overlong name gets this text even when
	// the input is also too short.
	if(len > ZNMESH_MAX_STRING_LENGTH) throw ZarnetException("String too long.");
	if(!in.canRead(len)) throw quelm::Exception("Read past end of buffer.");
	Zarnet::InlineString s(static_cast<const char*>(in.getReadPtr()), len);
	in.advanceReadIndex(len);
	return s;
}

uint32_t readNameCount(BufferViewInStream& in)
{
	const uint32_t n = in.readUInt32();
	if(n > ZNMESH_MAX_NUM_NAMES) throw ZarnetException("Vector too long.");
	return n;
}

// A uint32 count and that many records, refused with too_long when they exceed what remains.
template <class T> void readArray(BufferViewInStream& in, Zarnet::MallocArray<T>& out, const char* too_long)
{
	const uint32_t n = in.readUInt32();
	// 64 bits, because the product can pass 32: 153391690 triangles of 28 bytes would wrap to 24
	// and slip through the check below.
	const uint64_t bytes = (uint64_t)n * sizeof(T);
	if(bytes > in.size() - in.getReadIndex()) throw ZarnetException(too_long);
	// Resized only after the check, so a count that the input cannot back up allocates nothing.
	out.resize(n);
	// memcpy must not be given a null pointer even for zero bytes, and an empty array may have no
	// storage.
	if(n != 0) std::memcpy(static_cast<void*>(out.data()), in.getReadPtr(), bytes);
	in.advanceReadIndex(bytes);
}

uint32_t readUVLayout(BufferViewInStream& in)
{
	const uint32_t v = in.readUInt32();
	if(v > 1) throw ZarnetException("Invalid uv_layout value " + std::to_string(v));
	return v;
}

// Corner 0 of each polygon is a running sum over the array, the others offsets from it; 32-bit
// sums that wrap.
template <class Poly, int N> void undoDeltaCoding(Zarnet::MallocArray<Poly>& polys)
{
	// First corners stored as 5 then 3, each with offsets 1 and 2, become 5, 6, 7 and 8, 9, 10. A
	// stored 0xFFFFFFFE steps back by 2 through the wrap. Each call starts from 0, so quads do not
	// continue the sums of the triangles.
	uint32_t v = 0;
	uint32_t u = 0;
	for(Poly& p : polys)
	{
		v += p.vertex_indices[0];
		p.vertex_indices[0] = v;
		for(int i = 1; i < N; ++i)
			p.vertex_indices[i] += v;
		u += p.uv_indices[0];
		p.uv_indices[0] = u;
		for(int i = 1; i < N; ++i)
			p.uv_indices[i] += u;
	}
}

void readCompressedGeometry(BufferViewInStream& in, Zarnet::Mesh& mesh)
{
	const uint64_t compressed_size = in.readUInt64();
	if(compressed_size > in.size() - in.getReadIndex())
		throw ZarnetException("Compressed data extends past end of file (file truncated?)");

	// The frame must declare its content size: it sizes the buffer, and is held to the limit
	// before anything is allocated.
	const unsigned long long content_size = ZSTD_getFrameContentSize(in.getReadPtr(), compressed_size);
	if(content_size == ZSTD_CONTENTSIZE_UNKNOWN || content_size == ZSTD_CONTENTSIZE_ERROR)
		throw ZarnetException("Failed to get decompressed_size");
	if(content_size > ZNMESH_MAX_DECOMPRESSED_SIZE)
		throw ZarnetException("Decompressed size is too large: " + std::to_string(content_size));

	// A frame with no content still asks for one byte, as a zero-size malloc may return null. The
	// unique_ptr frees the buffer when a later read throws.
	std::unique_ptr<uint8_t, void (*)(void*)> buffer(
	    static_cast<uint8_t*>(Zarnet::checkedMalloc(content_size == 0 ? 1 : content_size)), Zarnet::checkedFree);
	const size_t result = ZSTD_decompress(buffer.get(), content_size, in.getReadPtr(), compressed_size);
	if(ZSTD_isError(result))
		throw ZarnetException("Decompression of buffer failed: " + std::to_string((unsigned long long)result));
	// A shorter result would leave the end of the buffer uninitialised, and the reads below would
	// take it for geometry.
	if(result < content_size) throw ZarnetException("Decompression of buffer failed: not enough bytes in result");
	in.advanceReadIndex(compressed_size);

	BufferViewInStream d(buffer.get(), content_size);
	readArray(d, mesh.vert_positions, "Vector too long.");
	readArray(d, mesh.vert_normals, "Vector too long.");
	mesh.uv_layout = readUVLayout(d);
	readArray(d, mesh.uv_pairs, "Vector too long.");
	readArray(d, mesh.triangles, "Read past end of file.");
	readArray(d, mesh.quads, "Read past end of file.");
	undoDeltaCoding<Zarnet::MeshTriangle, 3>(mesh.triangles);
	undoDeltaCoding<Zarnet::MeshQuad, 4>(mesh.quads);
}

void readZnmesh(const uint8_t* data, uint64_t size, Zarnet::Mesh& mesh)
{
	BufferViewInStream in(data, size);
	if(in.readUInt32() != ZNMESH_MAGIC_NUMBER) throw ZarnetException("Invalid magic number.");
	const uint32_t version = in.readUInt32();
	if(version < 1 || version > 4) throw ZarnetException("Unsupported format version " + std::to_string(version) + ".");

	bool compressed = false;
	if(version >= 4)
	{
		compressed = in.readUInt32() != 0;
		in.readUInt32(); // reserved
	}
	mesh.num_uv_mappings = in.readUInt32();

	const uint32_t num_materials = readNameCount(in);
	for(uint32_t i = 0; i < num_materials; ++i)
		mesh.used_materials.push_back(readString(in));
	const uint32_t num_uv_set_names = readNameCount(in);
	for(uint32_t i = 0; i < num_uv_set_names; ++i)
	{
		// The names and their numbers are read only to move the cursor to the geometry.
		readString(in);
		in.readUInt32();
	}

	if(compressed)
		readCompressedGeometry(in, mesh);
	else
	{
		readArray(in, mesh.vert_positions, "Vector too long.");
		readArray(in, mesh.vert_normals, "Vector too long.");
		mesh.uv_layout = version >= 3 ? readUVLayout(in) : 0;
		readArray(in, mesh.uv_pairs, "Vector too long.");
		readArray(in, mesh.triangles, "Vector too long.");
		if(version >= 2) readArray(in, mesh.quads, "Vector too long.");
	}
	// Last, since it checks the arrays against each other and computes the bounds from the
	// positions.
	mesh.finalise();
}

} // namespace

void readZnmeshFromBuffer(const uint8_t* data, uint64_t size, Zarnet::Mesh& mesh)
{
	try
	{
		readZnmesh(data, size, mesh);
	}
	catch(const quelm::Exception& e)
	{
		throw ZarnetException(e.what());
	}
	catch(const std::bad_alloc&)
	{
		throw ZarnetException("Bad allocation while reading from file.");
	}
}

void readZnmeshFile(const std::string& path, Zarnet::Mesh& mesh)
{
	try
	{
		MappedFileView file(path);
		// The parse runs inside the lifetime of the mapping, which ends with this block.
		readZnmeshFromBuffer(static_cast<const uint8_t*>(file.fileData()), file.fileSize(), mesh);
	}
	catch(const quelm::Exception& e)
	{
		throw ZarnetException(e.what());
	}
}
