/*
 * Checks the BatchedMesh file format from both sides: bytes laid out by hand are read and compared
 * with a mesh built in memory, and meshes are written and compared with those bytes. The helpers
 * share one layout: a 60-byte header, attribute records, batch records, index data, vertex data
 * and an optional skeleton tail. The zstd form replaces the two data blocks with size-prefixed
 * frames. Most fault tests start from a valid file or mesh, spoil one thing and compare the
 * exception text. Allocator and file-system tests then check what a failed read or write leaves
 * behind.
 */
#include "foundation/Exception.h"
#include "foundation/FileInStream.h"
#include "foundation/tests/TempDir.h"
#include "graphics/mesh/BatchedMesh.h"
#include "graphics/mesh/tests/MeshTestSupport.h"

#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <filesystem>
#include <functional>

using namespace mesh_test;
using foundation_test::messageOf;
using foundation_test::readRawFile;
using foundation_test::TempDir;
using foundation_test::writeRawFile;

namespace
{

using BM = BatchedMesh;

// Header values in file order. The defaults describe an uncompressed mesh with 16-bit indices but
// no attributes, which the reader refuses, so a test that wants a readable file must at least set
// num_attrs and vertex_bytes.
struct HeaderFields
{
	uint32_t magic = 12456751;
	uint32_t version = 2;
	// Nine 4-byte integers (36 bytes) and six floats (24 bytes) make 60, so the attribute records
	// start at offset 60 unless a test enlarges the header.
	uint32_t header_size = 60;
	uint32_t flags = 0;
	uint32_t num_attrs = 0;
	uint32_t num_batches = 0;
	uint32_t index_type = 3;
	uint32_t index_bytes = 0;
	uint32_t vertex_bytes = 0;
	// Minimum corner first, then maximum corner; expectedMesh uses the same numbers.
	float box[6] = {-1, -2, -3, 4, 5, 6};
};

// The write order fixes the offsets that the tests patch: version at 4, header_size at 8, flags at
// 12, num_attrs at 16, num_batches at 20, index_type at 24, index_bytes at 28 and vertex_bytes at
// 32. Reordering the calls would make those patches hit other fields.
void putHeader(ByteWriter& w, const HeaderFields& h)
{
	w.u32(h.magic).u32(h.version).u32(h.header_size).u32(h.flags).u32(h.num_attrs).u32(h.num_batches);
	w.u32(h.index_type).u32(h.index_bytes).u32(h.vertex_bytes);
	for(float f : h.box)
		w.f32(f);
}

// Three vertices of position (float), packed normal and half UV (20 bytes each).
Bytes threeVertices()
{
	ByteWriter v;
	// Positions, normals and the first UV half differ from vertex to vertex, so swapped or
	// misplaced vertices show up in a comparison. Vertex 1, for example, is (0.5, -1, 3),
	// 0x1FF00001, 0x3C01, 0x3800.
	for(uint32_t i = 0; i < 3; ++i)
		v.f32(0.5f * i).f32(-1.f * i).f32(2.f + i).u32(0x1FF00000u + i).u16((uint16_t)(0x3C00 + i)).u16(0x3800);
	return v.bytes;
}

// The mesh the hand-laid files hold.
RefCountedPtr<BM> expectedMesh(BM::ComponentType index_type, const Bytes& index_bytes, bool skeleton)
{
	// Built without going through the reader, so it is an independent reference for what a file
	// should load as. index_bytes are the plain indices in memory, not the delta-coded ones of a
	// zstd file.
	RefCountedPtr<BM> mesh = new BM();
	setAttributes(*mesh, {{BM::VertAttribute_Position, BM::ComponentType_Float},
	                      {BM::VertAttribute_Normal, BM::ComponentType_PackedNormal},
	                      {BM::VertAttribute_UV_0, BM::ComponentType_Half}});
	setVertexBytes(*mesh, threeVertices());
	setIndexBytes(*mesh, index_type, index_bytes);
	// Must stay equal to the batch records 0 3 1 and 3 3 0 that both hand-laid files write.
	mesh->batches = {{0, 3, 1}, {3, 3, 0}};
	// The file holds only three floats for each corner; the fourth component, 1, is not stored and
	// has to be supplied on reading.
	mesh->aabb_os = AABBox(Vec4f(-1, -2, -3, 1), Vec4f(4, 5, 6, 1));
	if(skeleton) addSkeleton(*mesh);
	return mesh;
}

// Two triangles over the three vertices, the second wound the other way. Six 2-byte indices give
// the 12 index bytes that the headers claim.
const Bytes indices16 = ByteWriter().u16(0).u16(1).u16(2).u16(2).u16(1).u16(0).bytes;

// A raw file of expectedMesh, laid out by hand.
Bytes handLaidRawFile(bool with_tail)
{
	// Without the tail the file is 180 bytes: 60 of header, 24 of attribute records, 24 of batch
	// records, 12 of indices and 60 of vertices.
	ByteWriter w;
	HeaderFields h;
	h.num_attrs = 3;
	h.num_batches = 2;
	h.index_bytes = 12;
	h.vertex_bytes = 60;
	putHeader(w, h);
	w.u32(0).u32(0).u32(1).u32(5).u32(3).u32(1); // attribute records
	w.u32(0).u32(3).u32(1).u32(3).u32(3).u32(0); // batch records
	w.append(indices16);
	w.append(threeVertices());
	// The value 10000 marks the skeleton chunk. A mesh without a skeleton has no marker at all;
	// its file ends with the vertex data.
	if(with_tail) w.u32(10000).append(handLaidSkeletonStream());
	return w.bytes;
}

// Stores each index as its difference from the one before, starting from 0, in the width of T. T
// has to be unsigned so that a falling index wraps round and can be recovered by adding modulo the
// width.
template <class T> Bytes deltaCoded(const std::vector<T>& indices)
{
	ByteWriter w;
	T prev = 0;
	for(T v : indices)
	{
		// The subtraction may be done in int, so the cast back to T is what performs the wrap: 5 -
		// 200 = -195 becomes 61 in 8 bits.
		const T d = (T)(v - prev);
		w.raw(&d, sizeof(T));
		prev = v;
	}
	return w.bytes;
}

// Planar order of threeVertices(): the 12 position bytes of each vertex, then the normals, then the UVs.
Bytes planarVertices()
{
	const Bytes v = threeVertices();
	ByteWriter w;
	// Offset and size of each attribute within the 20-byte vertex. The normal of vertex 1 is read
	// at 20 + 12 = 32 and lands at 36 + 4 = 40, after all three positions and the normal of vertex
	// 0.
	const size_t offsets[3] = {0, 12, 16}, sizes[3] = {12, 4, 4};
	for(int a = 0; a < 3; ++a)
		for(int i = 0; i < 3; ++i)
			w.raw(v.data() + i * 20 + offsets[a], sizes[a]);
	return w.bytes;
}

// The default level has to match the writer's default, because the hand-encoded files are compared
// byte for byte with the writer's output.
Bytes zstdFrame(const Bytes& b, int level = 3)
{
	// ZSTD_compressBound gives room for the worst case, so the frame fits even when the data does
	// not shrink; the buffer is then cut to the size really used.
	Bytes out(ZSTD_compressBound(b.size()));
	const size_t n = ZSTD_compress(out.data(), out.size(), b.data(), b.size(), level);
	EXPECT_FALSE(ZSTD_isError(n));
	out.resize(n);
	return out;
}

// A zstd-encoded file of the three vertices with the given index width and delta-coded indices.
Bytes handLaidZstdFile(uint32_t index_type, const Bytes& delta_indices, uint32_t num_index_bytes)
{
	// num_index_bytes is the size claimed for the decoded indices and is not derived from
	// delta_indices, so a test can make the header and the frame disagree. The records are those
	// of the raw file.
	ByteWriter w;
	HeaderFields h;
	h.flags = 1;
	h.num_attrs = 3;
	h.num_batches = 2;
	h.index_type = index_type;
	h.index_bytes = num_index_bytes;
	h.vertex_bytes = 60;
	putHeader(w, h);
	w.u32(0).u32(0).u32(1).u32(5).u32(3).u32(1);
	w.u32(0).u32(3).u32(1).u32(3).u32(3).u32(0);
	const Bytes ci = zstdFrame(delta_indices), cv = zstdFrame(planarVertices());
	// Each frame follows its 8-byte compressed size. The index size field is at offset 108 and its
	// frame at 116; where the vertex size field falls depends on how well the indices compressed.
	w.u64(ci.size()).append(ci).u64(cv.size()).append(cv);
	return w.bytes;
}

// The buffer has to outlive only the call. A null allocator is the default for tests that do not
// watch memory.
RefCountedPtr<BM> readBytes(const Bytes& b, const RefCountedPtr<quelm::Allocator>& a = nullptr)
{
	return readBatchedMeshFromBuffer(b.data(), b.size(), a);
}

// Reads only for the failure text; a mesh that does load is dropped at once.
std::string readMessage(const Bytes& b, const RefCountedPtr<quelm::Allocator>& a = nullptr)
{
	return messageOf([&] { readBytes(b, a); });
}

// Overwrites four bytes in place, in the host's byte order, without changing the file's length.
// The caller must keep at + 4 within the buffer.
void patchU32(Bytes& b, size_t at, uint32_t v)
{
	std::memcpy(b.data() + at, &v, 4);
}

// Clears only use_compression; the other options keep their defaults, and
// MeshoptFlagWithoutCompressionWritesRaw builds on that.
BM::WriteOptions rawOptions()
{
	BM::WriteOptions o;
	o.use_compression = false;
	return o;
}

} // namespace

// Reading and writing are each checked against hand-laid data, so a mistake made alike in both
// directions cannot cancel out. The same file then goes through the disk to show that the path
// functions agree with the buffer functions.
TEST(BatchedMeshFileTest, HandLaidRawFileReadsAndIsWrittenByteForByte)
{
	const Bytes file = handLaidRawFile(true);
	RefCountedPtr<BM> mesh = readBytes(file);
	expectSameMesh(*mesh, *expectedMesh(BM::ComponentType_UInt16, indices16, true));
	EXPECT_EQ(mesh->writeToBytes(rawOptions()), file);

	TempDir dir;
	mesh->writeToFile(dir.file("m.bmesh"), rawOptions());
	const std::string on_disk = readRawFile(dir.file("m.bmesh"));
	EXPECT_EQ(Bytes(on_disk.begin(), on_disk.end()), file);
	expectSameMesh(*readBatchedMeshFromFile(dir.file("m.bmesh")), *mesh);
}

// An absent skeleton must be expressed by ending the file, not by an empty chunk, and reading such
// a file must leave the animation data empty.
TEST(BatchedMeshFileTest, MeshWithoutSkeletonIsWrittenWithoutTail)
{
	RefCountedPtr<BM> mesh = expectedMesh(BM::ComponentType_UInt16, indices16, false);
	EXPECT_EQ(mesh->writeToBytes(rawOptions()), handLaidRawFile(false));
	RefCountedPtr<BM> read = readBytes(handLaidRawFile(false));
	EXPECT_TRUE(read->animation_data.nodes.empty());
	EXPECT_TRUE(read->animation_data.animations.empty());
}

TEST(BatchedMeshFileTest, HandEncodedZstdFilesReadInEveryIndexWidth)
{
	// 8-bit: 200 after 10 is stored as 190, 5 after 200 as 61 (wrapping).
	const std::vector<uint8_t> i8 = {10, 200, 5, 0, 2, 1};
	const std::vector<uint16_t> i16 = {0, 1, 2, 2, 1, 0};
	const std::vector<uint32_t> i32 = {2, 0, 1, 1, 0, 2};
	EXPECT_EQ(deltaCoded(i8)[1], 190);
	EXPECT_EQ(deltaCoded(i8)[2], 61);

	const Bytes f8 = handLaidZstdFile(2, deltaCoded(i8), 6);
	const Bytes f16 = handLaidZstdFile(3, deltaCoded(i16), 12);
	const Bytes f32 = handLaidZstdFile(4, deltaCoded(i32), 24);

	// The reader widens 8-bit indices to 16 bits, so the expected mesh holds the same six values
	// as UInt16.
	RefCountedPtr<BM> m8 = readBytes(f8);
	ByteWriter wide;
	for(uint8_t v : i8)
		wide.u16(v);
	expectSameMesh(*m8, *expectedMesh(BM::ComponentType_UInt16, wide.bytes, false));

	RefCountedPtr<BM> m16 = readBytes(f16);
	expectSameMesh(*m16, *expectedMesh(BM::ComponentType_UInt16, indices16, false));
	RefCountedPtr<BM> m32 = readBytes(f32);
	ByteWriter w32;
	for(uint32_t v : i32)
		w32.u32(v);
	expectSameMesh(*m32, *expectedMesh(BM::ComponentType_UInt32, w32.bytes, false));

	// The writer's default is this encoding at level 3: it reproduces the files that use its widths.
	EXPECT_EQ(m16->writeToBytes(BM::defaultWriteOptions()), f16);
	EXPECT_EQ(m32->writeToBytes(BM::defaultWriteOptions()), f32);
	// m8 now has 16-bit indices, so its output cannot equal f8. What can be checked is that
	// writing, reading and writing again gives the same bytes.
	const Bytes w8 = m8->writeToBytes(BM::defaultWriteOptions());
	EXPECT_EQ(readBytes(w8)->writeToBytes(BM::defaultWriteOptions()), w8);
}

TEST(BatchedMeshFileTest, WriteReadWriteIsByteIdentical)
{
	// Runs a small and a large mesh through both encodings, four combinations in all, with a
	// skeleton so that the tail is covered too.
	for(uint32_t num_verts : {5u, 40000u})
		for(bool compress : {false, true})
		{
			RefCountedPtr<BM> mesh = makeGridMesh(num_verts);
			addSkeleton(*mesh);
			BM::WriteOptions o;
			o.use_compression = compress;
			const Bytes first = mesh->writeToBytes(o);
			RefCountedPtr<BM> read = readBytes(first);
			expectSameMesh(*read, *mesh);
			EXPECT_EQ(read->writeToBytes(o), first);
		}
}

TEST(BatchedMeshFileTest, MeshoptFlagWithoutCompressionWritesRaw)
{
	RefCountedPtr<BM> mesh = expectedMesh(BM::ComponentType_UInt16, indices16, false);
	BM::WriteOptions o = rawOptions();
	o.use_meshopt = true;
	Bytes expected = handLaidRawFile(false);
	// Offset 12 is the flags field. The option still sets the value 2 there, but without
	// compression the data blocks stay in their raw layout, and the reader must accept that
	// combination.
	patchU32(expected, 12, 2);
	EXPECT_EQ(mesh->writeToBytes(o), expected);
	expectSameMesh(*readBytes(expected), *mesh);
}

TEST(BatchedMeshFileTest, LargerHeaderIsSkipped)
{
	Bytes file = handLaidRawFile(false);
	patchU32(file, 8, 80);
	// The 20 filler bytes sit between the known header fields and the attribute records, matching
	// the claimed size of 80. Were they not skipped, 0xABABABAB would be taken for an attribute
	// type and refused.
	file.insert(file.begin() + 60, 20, 0xAB);
	expectSameMesh(*readBytes(file), *expectedMesh(BM::ComponentType_UInt16, indices16, false));
}

TEST(BatchedMeshFileTest, AMillionBatchesAreAcceptedOneMoreIsNot)
{
	ByteWriter w;
	HeaderFields h;
	h.num_attrs = 1;
	h.num_batches = 1000000;
	h.vertex_bytes = 12;
	putHeader(w, h);
	w.u32(0).u32(0);
	// Each batch record takes 12 bytes; all-zero records are enough here because only the count
	// matters.
	w.bytes.resize(w.bytes.size() + 12 * 1000000, 0);
	w.f32(1).f32(2).f32(3);
	EXPECT_EQ(readBytes(w.bytes)->batches.size(), 1000000u);
	// Only the claimed count changes, from the largest accepted value to the first refused one.
	patchU32(w.bytes, 20, 1000001);
	EXPECT_EQ(readMessage(w.bytes), "Too many batches.");
}

TEST(BatchedMeshFileTest, ReaderRefusesEachFaultWithItsText)
{
	struct Case
	{
		const char* name;
		std::function<Bytes()> make;
		std::string message;
	};
	// Returns a maker that builds a fresh valid file on every call before patching it, so no case
	// inherits another's damage.
	const auto raw = [](std::function<void(Bytes&)> patch)
	{
		return [patch]
		{
			Bytes b = handLaidRawFile(false);
			patch(b);
			return b;
		};
	};
	const auto zstd = [](std::function<void(Bytes&)> patch)
	{
		return [patch]
		{
			Bytes b = handLaidZstdFile(3, deltaCoded(std::vector<uint16_t>{0, 1, 2, 2, 1, 0}), 12);
			patch(b);
			return b;
		};
	};
	// Offsets in the zstd file: the records end at 60 + 24 + 24 = 108, where the index frame's size is.
	const size_t records_end = 108;
	// The vertex size field has no fixed offset, so it is found by reading the index frame's
	// compressed size at 108 and stepping over that frame.
	const auto index_csize = [](const Bytes& b)
	{
		uint64_t n;
		std::memcpy(&n, b.data() + 108, 8);
		return n;
	};
	// Each value is chosen to pass the checks that could hide the intended one. 536870916 goes
	// with index type 4 because it is a whole number of 4-byte indices; 536870920 is a whole
	// number of 20-byte vertices; and a claim of 80 vertex bytes is four whole vertices, while the
	// frame decodes to 60. Flipping the first byte of a frame breaks zstd's own magic number,
	// hence prefix_unknown.
	const std::vector<Case> cases = {
	    {"short header", [] { return Bytes(59, 0); }, "Read past end of buffer."},
	    {"magic", raw([](Bytes& b) { patchU32(b, 0, 12456752); }), "Invalid magic number."},
	    {"version 3", raw([](Bytes& b) { patchU32(b, 4, 3); }), "Unsupported format version 3."},
	    {"header size 10001", raw([](Bytes& b) { patchU32(b, 8, 10001); }), "Header size too large."},
	    {"header past the end", raw([](Bytes& b) { patchU32(b, 8, (uint32_t)b.size() + 1); }),
	     "Header size too large."},
	    {"no attributes", raw([](Bytes& b) { patchU32(b, 16, 0); }), "Zero vert attributes."},
	    {"101 attributes", raw([](Bytes& b) { patchU32(b, 16, 101); }), "Too many vert attributes."},
	    {"attribute type 9", raw([](Bytes& b) { patchU32(b, 60, 9); }), "Invalid vert attribute type value."},
	    {"component type 6", raw([](Bytes& b) { patchU32(b, 64, 6); }), "Invalid vert attribute component type value."},
	    {"three 8-bit colours", raw([](Bytes& b) { patchU32(b, 60, 2), patchU32(b, 64, 2); }),
	     "Invalid vert attribute: size must be a multiple of 4 bytes."},
	    {"index type 5", raw([](Bytes& b) { patchU32(b, 24, 5); }), "Invalid index type value."},
	    {"index type 1", raw([](Bytes& b) { patchU32(b, 24, 1); }), "Invalid index type value."},
	    {"odd index bytes", raw([](Bytes& b) { patchU32(b, 28, 13); }), "Invalid index_data_size_B."},
	    {"index bytes over 512 MiB", raw([](Bytes& b) { patchU32(b, 24, 4), patchU32(b, 28, 536870916); }),
	     "Invalid index_data_size_B (too large)."},
	    {"vertex bytes not whole vertices", raw([](Bytes& b) { patchU32(b, 32, 61); }), "Invalid vertex_data_size_B."},
	    {"vertex bytes over 512 MiB", raw([](Bytes& b) { patchU32(b, 32, 536870920); }),
	     "Invalid vertex_data_size_B (536870920, too large, max is 536870912)."},
	    {"tail other than 10000",
	     raw(
	         [](Bytes& b)
	         {
		         // Appended straight after the vertex data, where the reader looks for the 10000
		         // marker.
		         ByteWriter w;
		         w.u32(9999);
		         b.insert(b.end(), w.bytes.begin(), w.bytes.end());
	         }),
	     "invalid chunk value: 9999"},
	    {"tail of two bytes", raw([](Bytes& b) { b.push_back(1), b.push_back(2); }), "Read past end of buffer."},
	    {"index frame size past the end",
	     zstd(
	         [&](Bytes& b)
	         {
		         ByteWriter w;
		         // After the 8-byte size field, size - records_end - 8 bytes remain, so this
		         // claims exactly one byte too many.
		         w.u64(b.size() - records_end - 7);
		         std::memcpy(b.data() + records_end, w.bytes.data(), 8);
	         }),
	     "index_data_compressed_size was invalid."},
	    {"vertex frame size past the end",
	     zstd(
	         [&](Bytes& b)
	         {
		         const size_t at = records_end + 8 + index_csize(b);
		         ByteWriter w;
		         // Again one more than the bytes left after the 8-byte field.
		         w.u64(b.size() - at - 7);
		         std::memcpy(b.data() + at, w.bytes.data(), 8);
	         }),
	     "vertex_data_compressed_size was invalid."},
	    {"index frame corrupt", zstd([&](Bytes& b) { b[records_end + 8] ^= 0xFF; }),
	     std::string("Decompression of index buffer failed: ") + ZSTD_getErrorString(ZSTD_error_prefix_unknown)},
	    {"index frame too large", zstd([&](Bytes& b) { patchU32(b, 28, 10); }),
	     std::string("Decompression of index buffer failed: ") + ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall)},
	    {"index frame short", [] { return handLaidZstdFile(3, ByteWriter().u16(0).u16(1).bytes, 12); },
	     "Decompression of index buffer failed: not enough bytes in result"},
	    {"vertex frame corrupt", zstd([&](Bytes& b) { b[records_end + 8 + index_csize(b) + 8] ^= 0xFF; }),
	     std::string("Decompression of vertex buffer failed: ") + ZSTD_getErrorString(ZSTD_error_prefix_unknown)},
	    {"vertex frame short", zstd([&](Bytes& b) { patchU32(b, 32, 80); }),
	     "Decompression of vertex buffer failed: not enough bytes in result"},
	};
	for(const Case& c : cases)
		EXPECT_EQ(readMessage(c.make()), c.message) << c.name;
}

// Every cut of a tail-less file fails with the message of the field it cuts into; none gives a mesh.
TEST(BatchedMeshFileTest, EveryTruncationFailsWithItsMessage)
{
	// A file with a tail would not do: cut at 180 bytes, just before the tail, it is a complete
	// mesh without a skeleton and loads.
	const Bytes raw = handLaidRawFile(false);
	for(size_t len = 0; len < raw.size(); ++len)
		EXPECT_EQ(readMessage(Bytes(raw.begin(), raw.begin() + len)), "Read past end of buffer.") << "raw, " << len;

	const Bytes z = handLaidZstdFile(3, deltaCoded(std::vector<uint16_t>{0, 1, 2, 2, 1, 0}), 12);
	uint64_t ci;
	std::memcpy(&ci, z.data() + 108, 8);
	// Cuts before 116 lose part of the header, the records or the index size field. From 116 up to
	// the vertex size field the index size is readable but its frame is incomplete, and the same
	// split repeats for the vertices. At a cut of exactly 116, no frame bytes are left at all.
	const size_t index_frame = 116, vertex_size_field = index_frame + ci, vertex_frame = vertex_size_field + 8;
	for(size_t len = 0; len < z.size(); ++len)
	{
		std::string expected = "Read past end of buffer.";
		if(len >= index_frame && len < vertex_size_field)
			expected = "index_data_compressed_size was invalid.";
		else if(len >= vertex_frame)
			expected = "vertex_data_compressed_size was invalid.";
		EXPECT_EQ(readMessage(Bytes(z.begin(), z.begin() + len)), expected) << "zstd, " << len;
	}
}

// A raw file must hold its data before the reader sizes arrays for it: a short file claiming
// 512 MiB fails as a short file, without asking for the memory.
TEST(BatchedMeshFileTest, RawSizesAreCheckedAgainstTheFileBeforeAllocating)
{
	Bytes file = handLaidRawFile(false);
	patchU32(file, 32, 536870900); // a multiple of the 20-byte vertex
	// A 1 MiB budget would stop only the large request; the zero allocation count below also shows
	// that the 12 index bytes were not taken.
	RefCountedPtr<BudgetAllocator> budget = new BudgetAllocator(1 << 20);
	EXPECT_EQ(readMessage(file, budget), "Read past end of buffer.");
	EXPECT_EQ(budget->num_allocs.load(), 0u);
}

TEST(BatchedMeshFileTest, AllocationFailureIsReportedAsBadAllocation)
{
	// Zero bytes compress to almost nothing: a tiny zstd file can claim 512 MiB of vertices.
	ByteWriter w;
	HeaderFields h;
	h.flags = 1;
	h.num_attrs = 1;
	h.index_bytes = 0;
	h.vertex_bytes = 536870904; // a multiple of 12
	putHeader(w, h);
	w.u32(0).u32(0);
	// A mesh without indices still carries an index frame, one that decodes to zero bytes in
	// agreement with the header.
	const Bytes ci = zstdFrame({});
	w.u64(ci.size()).append(ci);
	// The claimed vertex array is far above this 64 MiB budget. The file ends after the index
	// frame, so the expected message also requires the array to be sized before the vertex frame's
	// size field is read.
	RefCountedPtr<BudgetAllocator> budget = new BudgetAllocator(64 << 20);
	EXPECT_EQ(readMessage(w.bytes, budget), "Bad allocation while reading from file.");
	EXPECT_EQ(budget->used.load(), 0u); // nothing the reader took survives
}

TEST(BatchedMeshFileTest, EveryBufferComesFromTheGivenAllocator)
{
	RefCountedPtr<BM> source = makeGridMesh(1000);
	const Bytes file = source->writeToBytes(BM::defaultWriteOptions());
	RefCountedPtr<BudgetAllocator> budget = new BudgetAllocator(64 << 20);
	RefCountedPtr<BM> mesh = readBytes(file, budget);
	EXPECT_EQ(mesh->index_data.getAllocator().ptr(), budget.ptr());
	EXPECT_EQ(mesh->vertex_data.getAllocator().ptr(), budget.ptr());
	EXPECT_EQ(budget->num_allocs.load(), 3u); // the two arrays and the scratch buffer
	// Equality with the mesh's own data size means the scratch buffer has already been given back.
	EXPECT_EQ(budget->used.load(), mesh->allocatedDataBytes());
	expectSameMesh(*mesh, *source);
	// Dropping the last reference frees both arrays, and the budget must return to zero.
	mesh = nullptr;
	EXPECT_EQ(budget->used.load(), 0u);
}

// Invalid meshes must be refused before the target is touched. Where a fault can occur in both
// directions, the text matches the reader's; faults that exist only in memory, such as gaps
// between attributes, have texts of their own.
TEST(BatchedMeshFileTest, WriterRefusesWhatItsReaderWouldRefuse)
{
	struct Case
	{
		const char* name;
		std::function<void(BM&, BM::WriteOptions&)> spoil;
		std::string message;
	};
	const std::vector<Case> cases = {
	    {"no vertices", [](BM& m, BM::WriteOptions&) { m.vertex_data.resize(0); },
	     "BatchedMesh::writeToFile(): mesh must have at least one vertex."},
	    {"no attributes", [](BM& m, BM::WriteOptions&) { m.vert_attributes.clear(); },
	     "BatchedMesh::writeToFile(): mesh must have at least one vertex."},
	    {"101 attributes",
	     [](BM& m, BM::WriteOptions&)
	     {
		     m.vert_attributes.clear();
		     for(int i = 0; i < 101; ++i)
			     m.vert_attributes.emplace_back(BM::VertAttribute_MatIndex, BM::ComponentType_UInt32, 4 * i);
		     // One whole vertex of 101 attributes at 4 bytes each, so the attribute count is the
		     // only fault.
		     m.vertex_data.resize(404);
	     },
	     "Too many vert attributes."},
	    {"attribute type 9", [](BM& m, BM::WriteOptions&) { m.vert_attributes[1].type = (BM::VertAttributeType)9; },
	     "Invalid vert attribute type value."},
	    {"component type 6",
	     [](BM& m, BM::WriteOptions&) { m.vert_attributes[1].component_type = (BM::ComponentType)6; },
	     "Invalid vert attribute component type value."},
	    {"three 8-bit colours",
	     [](BM& m, BM::WriteOptions&)
	     {
		     setAttributes(m, {{BM::VertAttribute_Position, BM::ComponentType_Float},
		                       {BM::VertAttribute_Colour, BM::ComponentType_UInt8},
		                       {BM::VertAttribute_Weights, BM::ComponentType_UInt8}});
		     // Five whole vertices of 19 bytes: 12 for the position, 3 for the colour and 4 for
		     // the weights. Only the 3-byte colour breaks the multiple-of-4 rule.
		     m.vertex_data.resize(19 * 5);
	     },
	     "Invalid vert attribute: size must be a multiple of 4 bytes."},
	    {"gap between attributes", [](BM& m, BM::WriteOptions&) { m.vert_attributes[1].offset_B = 16; },
	     "BatchedMesh::writeToFile(): vertex attributes must be consecutive from offset 0."},
	    {"attributes out of order",
	     [](BM& m, BM::WriteOptions&) { std::swap(m.vert_attributes[0].offset_B, m.vert_attributes[1].offset_B); },
	     "BatchedMesh::writeToFile(): vertex attributes must be consecutive from offset 0."},
	    {"1000001 batches",
	     [](BM& m, BM::WriteOptions&) {
		     m.batches.resize(1000001, {0, 0, 0});
	     },
	     "Too many batches."},
	    {"float index type", [](BM& m, BM::WriteOptions&) { m.index_type = BM::ComponentType_Float; },
	     "Invalid index type value."},
	    {"odd index bytes", [](BM& m, BM::WriteOptions&) { m.index_data.resize(m.index_data.size() + 1); },
	     "Invalid index_data_size_B."},
	    {"vertex bytes not whole vertices",
	     [](BM& m, BM::WriteOptions&) { m.vertex_data.resize(m.vertex_data.size() + 4); },
	     "Invalid vertex_data_size_B."},
	    {"index bytes over 512 MiB",
	     [](BM& m, BM::WriteOptions&)
	     {
		     // With 4-byte indices, 536870916 is a whole number of indices, so the size limit is
		     // what refuses it and not the width check.
		     m.index_type = BM::ComponentType_UInt32;
		     m.index_data.resizeNoCopy(536870916); // never touched
	     },
	     "Invalid index_data_size_B (too large)."},
	    {"vertex bytes over 512 MiB", [](BM& m, BM::WriteOptions&) { m.vertex_data.resizeNoCopy(536870920); },
	     "Invalid vertex_data_size_B (536870920, too large, max is 536870912)."},
	    {"100001 joint nodes", [](BM& m, BM::WriteOptions&) { m.animation_data.joint_nodes.assign(100001, 0); },
	     "invalid num"},
	    {"long node name",
	     [](BM& m, BM::WriteOptions&)
	     {
		     addSkeleton(m);
		     m.animation_data.nodes[1].name.assign(10001, 'n');
	     },
	     "String length too long (length=10001)"},
	    {"long output array",
	     [](BM& m, BM::WriteOptions&)
	     {
		     addSkeleton(m);
		     m.animation_data.output_data.emplace_back(100001);
	     },
	     "invalid vec_size"},
	};
	TempDir dir;
	const std::string path = dir.file("kept.bmesh");
	// Arbitrary contents that no writer would produce, so any change to the file can be
	// recognised.
	const Bytes kept = {1, 2, 3};
	for(const Case& c : cases)
	{
		RefCountedPtr<BM> mesh = makeGridMesh(5);
		BM::WriteOptions o;
		c.spoil(*mesh, o);
		writeRawFile(path, std::string(kept.begin(), kept.end()));
		// The same spoiled mesh is written both ways: the refusal must not depend on the encoding,
		// and the first failure must not alter the outcome of the second.
		for(bool compress : {false, true})
		{
			o.use_compression = compress;
			EXPECT_EQ(messageOf([&] { mesh->writeToFile(path, o); }), c.message) << c.name;
		}
		EXPECT_EQ(readRawFile(path), std::string(kept.begin(), kept.end())) << c.name;
		// One directory entry means the kept file is alone, with no temporary file beside it.
		EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1) << c.name;
	}
}

// The old file is replaced, never truncated: a reader that has it mapped keeps its bytes (a
// truncated mapped file raises SIGBUS), and a failed write leaves no temporary file behind.
TEST(BatchedMeshFileTest, WriteReplacesTheFileAndLeavesNoPartialFile)
{
	TempDir dir;
	const std::string path = dir.file("m.bmesh");
	RefCountedPtr<BM> big = makeGridMesh(5000);
	big->writeToFile(path, rawOptions());
	const std::string old_bytes = readRawFile(path);
	{
		// Mapped before the second write and held until the end of the block, so the old contents
		// are still in use while the path is given its new file.
		FileInStream mapped(path);
		RefCountedPtr<BM> small = makeGridMesh(5);
		small->writeToFile(path, rawOptions());
		ASSERT_EQ(mapped.size(), old_bytes.size());
		EXPECT_EQ(std::string(static_cast<const char*>(mapped.getReadPtr()), mapped.size()), old_bytes);
		expectSameMesh(*readBatchedMeshFromFile(path), *small);
	}

	// A directory in the way: the rename fails and the temporary file goes.
	const std::string blocked = dir.file("blocked.bmesh");
	// The inner directory keeps the obstacle from being empty, so it cannot simply be replaced.
	std::filesystem::create_directories(blocked + "/inside");
	EXPECT_NE(messageOf([&] { big->writeToFile(blocked, rawOptions()); }), "<no exception>");
	std::vector<std::string> names;
	for(const auto& e : std::filesystem::directory_iterator(dir.path))
		names.push_back(e.path().filename().string());
	// Directory iteration has no defined order, so the names are sorted before the comparison.
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names, (std::vector<std::string>{"blocked.bmesh", "m.bmesh"}));
}
