/*
 * Feeds the znmesh reader byte buffers built by hand and checks the mesh it fills or the exact
 * text it throws. The complete fixtures start with header; either plainGeometry or a zstd frame of
 * compressedContents follows, and plainFile and compressedFile join the parts. The tests cover the
 * plain versions, delta decoding, failure texts, shortened input and reading from disk. The
 * numbers in the builders come back as literals in the expectations, so a changed fixture needs
 * its expectations changed too.
 */
#include "graphics/mesh/ZnmeshFile.h"
#include "foundation/tests/TempDir.h"
#include "graphics/mesh/ZarnetMeshConversion.h"
#include "graphics/mesh/tests/MeshTestSupport.h"
#include "graphics/mesh/tests/ZarnetTestSupport.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

using mesh_test::Bytes;
using mesh_test::ByteWriter;
using namespace zarnet_test;

namespace
{

// Reads into a throwaway mesh and returns the error text, so that a failure case can be compared
// as one string. An exception other than ZarnetException is not caught by the helper and fails the
// running test.
std::string readMessage(const Bytes& b)
{
	Zarnet::Mesh m;
	return zarnetMessageOf([&] { readZnmeshFromBuffer(b.data(), b.size(), m); });
}

// Compresses contents into a single frame. With with_content_size false the frame header omits the
// decompressed size, which the reader needs before it can decompress, so such a frame serves as a
// failure case.
Bytes zstdFrame(const Bytes& contents, bool with_content_size = true)
{
	ZSTD_CCtx* cctx = ZSTD_createCCtx();
	ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, with_content_size ? 1 : 0);
	// ZSTD_compressBound is the worst-case size for one call, so incompressible contents fit as
	// well; the buffer is cut to the bytes written afterwards.
	Bytes out(ZSTD_compressBound(contents.size()));
	const size_t n = ZSTD_compress2(cctx, out.data(), out.size(), contents.data(), contents.size());
	ZSTD_freeCCtx(cctx);
	EXPECT_FALSE(ZSTD_isError(n));
	out.resize(n);
	return out;
}

// The header rows up to the UV set names: two materials ("stone", and a 20-byte name that goes to
// the heap) and one UV set name.
ByteWriter header(uint32_t version, uint32_t compression, uint32_t num_uv_mappings)
{
	ByteWriter w;
	w.u32(5456751).u32(version);
	// Version 4 inserts two words before the UV mapping count. Older versions go straight to the
	// count, so writing them there would shift every later field by 8 bytes.
	if(version >= 4) w.u32(compression).u32(0xDEADBEEF);
	w.u32(num_uv_mappings);
	w.u32(2).str("stone").str("a much longer name!!");
	w.u32(1).str("uvset0").u32(7);
	return w;
}

// The plain geometry: 4 positions, normals for all, (v3+) uv_layout 1, 2 UV pairs, one triangle,
// (v2+) one quad.
void plainGeometry(ByteWriter& w, uint32_t version)
{
	// Position i is (i, -i, i/2), so the last is (3, -3, 1.5) and the box maximum is (3, 0, 1.5):
	// the largest y comes from vertex 0.
	w.u32(4);
	for(int i = 0; i < 4; ++i)
		w.f32((float)i).f32(-(float)i).f32(0.5f * (float)i);
	w.u32(4);
	for(int i = 0; i < 4; ++i)
		w.f32(0).f32(0).f32(1);
	if(version >= 3) w.u32(1);
	w.u32(2).f32(0.25f).f32(0.75f).f32(1).f32(0);
	// After the count, a triangle row is three vertex indices, three UV indices and the material:
	// (0,1,2), (0,1,1), 3.
	w.u32(1).u32(0).u32(1).u32(2).u32(0).u32(1).u32(1).u32(3);
	// A quad row has four of each: vertices (3,2,1,0), UVs (1,0,1,0), material 2. Version 1 ends
	// after the triangles, without even a zero quad count.
	if(version >= 2) w.u32(1).u32(3).u32(2).u32(1).u32(0).u32(1).u32(0).u32(1).u32(0).u32(2);
}

// A whole uncompressed file. The compression value 0 reaches the bytes only for version 4, as
// header drops it for older ones.
Bytes plainFile(uint32_t version)
{
	ByteWriter w = header(version, 0, 1);
	plainGeometry(w, version);
	return w.bytes;
}

// Six positions, one UV set of six pairs, the two delta-coded triangles (0,1,2,0,0,0,m) and
// (3,1,2,4,1,1,m), and one delta-coded quad after them.
Bytes compressedContents()
{
	ByteWriter c;
	// The arrays come in the order of the plain version 4 layout, but the triangle and quad rows
	// hold differences. A row's first vertex adds to the first vertex of the row before, and its
	// other vertices add to its own first; UV indices work the same way, and the material is
	// stored as it is.
	c.u32(6);
	for(int i = 0; i < 6; ++i)
		c.f32((float)i).f32(1).f32(2);
	c.u32(0); // normals
	c.u32(0); // uv_layout
	c.u32(6);
	for(int i = 0; i < 6; ++i)
		c.f32((float)i / 8).f32(0);
	c.u32(2);
	c.u32(0).u32(1).u32(2).u32(0).u32(0).u32(0).u32(3);
	// Traced: first vertex 0+3=3, the others 3+1=4 and 3+2=5; first UV 0+4=4, the others 4+1=5
	// twice. Material 3 is not a difference, or it would decode to 6.
	c.u32(3).u32(1).u32(2).u32(4).u32(1).u32(1).u32(3);
	c.u32(1);
	c.u32(4294967294u).u32(1).u32(2).u32(3).u32(4294967295u).u32(0).u32(1).u32(1).u32(5); // wraps back to 1 and 3
	return c.bytes;
}

// claimed_size is written apart from the frame's real length, so that a test can announce more
// bytes than follow.
Bytes compressedFile(const Bytes& frame, uint64_t claimed_size)
{
	ByteWriter w = header(4, 1, 1);
	w.u64(claimed_size).append(frame);
	return w.bytes;
}

// The well-formed compressed fixture: the size field equals the frame's length, and the frame
// carries its content size.
Bytes compressedFile()
{
	const Bytes frame = zstdFrame(compressedContents());
	return compressedFile(frame, frame.size());
}

} // namespace

TEST(ZnmeshFileTest, PlainVersionsReadIntoTheExpectedMesh)
{
	for(uint32_t version : {1u, 2u, 3u, 4u})
	{
		// Names the version in a failure message, since the four passes share the same assertions.
		SCOPED_TRACE(version);
		const Bytes b = plainFile(version);
		Zarnet::Mesh m;
		readZnmeshFromBuffer(b.data(), b.size(), m);
		EXPECT_TRUE(m.finalised);
		EXPECT_EQ(m.num_uv_mappings, 1u);
		ASSERT_EQ(m.used_materials.size(), 2u);
		EXPECT_EQ(m.used_materials[0].toString(), "stone");
		EXPECT_EQ(m.used_materials[1].toString(), "a much longer name!!");
		ASSERT_EQ(m.vert_positions.size(), 4u);
		EXPECT_EQ(m.vert_positions[3], Vec3f(3, -3, 1.5f));
		ASSERT_EQ(m.vert_normals.size(), 4u);
		EXPECT_EQ(m.vert_normals[2], Vec3f(0, 0, 1));
		// Versions 1 and 2 have no uv_layout field, so the mesh must keep 0; from version 3 on the
		// 1 in the file must arrive.
		EXPECT_EQ(m.uv_layout, version >= 3 ? 1u : 0u);
		ASSERT_EQ(m.uv_pairs.size(), 2u);
		EXPECT_EQ(m.uv_pairs[0], Vec2f(0.25f, 0.75f));
		ASSERT_EQ(m.triangles.size(), 1u);
		EXPECT_EQ(m.triangles[0].vertex_indices[2], 2u);
		EXPECT_EQ(m.triangles[0].uv_indices[1], 1u);
		EXPECT_EQ(m.triangles[0].mat_index, 3u);
		ASSERT_EQ(m.quads.size(), version >= 2 ? 1u : 0u);
		if(version >= 2)
		{
			EXPECT_EQ(m.quads[0].vertex_indices[0], 3u);
			EXPECT_EQ(m.quads[0].uv_indices[3], 0u);
			EXPECT_EQ(m.quads[0].mat_index, 2u);
		}
		// The highest material index plus one: the triangle uses 3, so 4, although the file names
		// only two materials.
		EXPECT_EQ(m.num_materials_referenced, 4u);
		EXPECT_EQ(m.aabb_os.max, Vec3f(3, 0, 1.5f));
		RefCountedPtr<BatchedMesh> batched = buildBatchedMeshFromZarnetMesh(m);
		// A quad becomes two triangles in the batched mesh: 3 indices for the triangle plus 6 for
		// the quad.
		EXPECT_EQ(batched->numIndices(), version >= 2 ? 9u : 3u);
	}
}

TEST(ZnmeshFileTest, CompressedGeometryIsDeltaDecoded)
{
	const Bytes b = compressedFile();
	Zarnet::Mesh m;
	readZnmeshFromBuffer(b.data(), b.size(), m);
	ASSERT_EQ(m.vert_positions.size(), 6u);
	EXPECT_EQ(m.vert_positions[5], Vec3f(5, 1, 2));
	EXPECT_TRUE(m.vert_normals.empty());
	ASSERT_EQ(m.uv_pairs.size(), 6u);
	ASSERT_EQ(m.triangles.size(), 2u);
	const Zarnet::MeshTriangle& a = m.triangles[0];
	const Zarnet::MeshTriangle& t = m.triangles[1];
	EXPECT_EQ(std::vector<uint32_t>(a.vertex_indices, a.vertex_indices + 3), (std::vector<uint32_t>{0, 1, 2}));
	EXPECT_EQ(std::vector<uint32_t>(a.uv_indices, a.uv_indices + 3), (std::vector<uint32_t>{0, 0, 0}));
	EXPECT_EQ(std::vector<uint32_t>(t.vertex_indices, t.vertex_indices + 3), (std::vector<uint32_t>{3, 4, 5}));
	EXPECT_EQ(std::vector<uint32_t>(t.uv_indices, t.uv_indices + 3), (std::vector<uint32_t>{4, 5, 5}));
	EXPECT_EQ(t.mat_index, 3u);
	ASSERT_EQ(m.quads.size(), 1u);
	const Zarnet::MeshQuad& q = m.quads[0];
	// The quad's sums start afresh for the quad array.
	EXPECT_EQ(std::vector<uint32_t>(q.vertex_indices, q.vertex_indices + 4),
	          (std::vector<uint32_t>{4294967294u, 4294967295u, 0, 1}));
	EXPECT_EQ(std::vector<uint32_t>(q.uv_indices, q.uv_indices + 4),
	          (std::vector<uint32_t>{4294967295u, 4294967295u, 0, 0}));
	EXPECT_EQ(m.num_materials_referenced, 6u);
}

TEST(ZnmeshFileTest, ReaderFailureTexts)
{
	// Writes the fixed start of a file with no UV mappings and lets rest supply everything from
	// the material count on, so each case below lists only the fields up to the one that must
	// fail.
	auto withHeaderChange = [](uint32_t version, const std::function<void(ByteWriter&)>& rest)
	{
		ByteWriter w;
		w.u32(5456751).u32(version);
		if(version >= 4) w.u32(0).u32(0);
		w.u32(0);
		rest(w);
		return w.bytes;
	};
	const Bytes contents = compressedContents();
	Bytes corrupt_frame = zstdFrame(contents);
	// Both flips lie behind the frame header, so the content size is still read and the failure
	// comes from the decompression itself.
	corrupt_frame[corrupt_frame.size() / 2 + 4] ^= 0xFF;
	corrupt_frame[corrupt_frame.size() - 3] ^= 0xFF;
	const Bytes no_size_frame = zstdFrame(contents, false);
	ByteWriter huge_header;
	// A bare zstd frame header: the magic, a descriptor byte that selects an 8-byte content size
	// with no window byte before it, and the size 2^30 + 1. No block follows, so the size must be
	// refused from the header alone.
	huge_header.u32(0xFD2FB528).u8(0xE0).u64(1073741825);

	auto compressedOf = [&](const Bytes& c)
	{
		const Bytes frame = zstdFrame(c);
		return compressedFile(frame, frame.size());
	};
	// Contents made of bare words, in the order positions, normals, uv_layout, UV pairs,
	// triangles, quads. {0, 0, 0, 1}, for example, announces one UV pair and ends there.
	auto withArrays = [](std::initializer_list<uint32_t> counts)
	{
		ByteWriter c;
		for(uint32_t n : counts)
			c.u32(n);
		return c.bytes;
	};

	struct Case
	{
		Bytes bytes;
		std::string expected;
	};
	Bytes bad_magic = plainFile(3);
	// The magic is stored low byte first, so the first byte is enough to spoil it, and byte 4 is
	// the low byte of the version, whose other bytes are zero.
	bad_magic[0] ^= 1;
	Bytes v0 = plainFile(3);
	v0[4] = 0;
	Bytes v5 = plainFile(3);
	v5[4] = 5;
	// A count is compared with the bytes left before its array is read: 2 positions need 24 bytes,
	// so 23 give "Vector too long.". The count 0x40000000 times 12 bytes is 0x300000000, whose low
	// 32 bits are 0, so that case also needs the product in 64 bits. A missing count gives "Read
	// past end of buffer.", and delta-coded rows that are cut short give "Read past end of file.":
	// the quad case has 7 of its 9 words.
	const Case cases[] = {
	    {bad_magic, "Invalid magic number."},
	    {v0, "Unsupported format version 0."},
	    {v5, "Unsupported format version 5."},
	    {Bytes{0x6F, 0x43, 0x53, 0}, "Read past end of buffer."},
	    {Bytes{}, "Read past end of buffer."},
	    {withHeaderChange(3, [](ByteWriter& w) { w.u32(10001); }), "Vector too long."},
	    {withHeaderChange(3, [](ByteWriter& w) { w.u32(0).u32(10001); }), "Vector too long."},
	    {withHeaderChange(3, [](ByteWriter& w) { w.u32(1).str(std::string(1025, 'n')); }), "String too long."},
	    {withHeaderChange(3, [](ByteWriter& w) { w.u32(0).u32(1).str(std::string(1025, 'n')).u32(0); }),
	     "String too long."},
	    {withHeaderChange(3, [](ByteWriter& w) { w.u32(1).u32(50).raw("short", 5); }), "Read past end of buffer."},
	    {withHeaderChange(3, [](ByteWriter& w) { w.u32(0).u32(0).u32(2).raw(Bytes(23, 0).data(), 23); }),
	     "Vector too long."},
	    {withHeaderChange(3, [](ByteWriter& w) { w.u32(0).u32(0).u32(0).u32(0x40000000); }), "Vector too long."},
	    {withHeaderChange(3, [](ByteWriter& w) { w.u32(0).u32(0).u32(0).u32(0).u32(2); }), "Invalid uv_layout value 2"},
	    {withHeaderChange(3, [](ByteWriter& w) { w.u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(1).u32(0); }),
	     "Vector too long."},
	    {withHeaderChange(2, [](ByteWriter& w) { w.u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(3); }),
	     "Vector too long."},
	    {withHeaderChange(1, [](ByteWriter& w) { w.u32(0).u32(0).u32(0).u32(0).u32(0); }), "Read past end of buffer."},
	    {withHeaderChange(1, [](ByteWriter& w)
	                      { w.u32(0).u32(0).u32(1).raw(Bytes(12, 0).data(), 12).u32(0).u32(0).u32(0); }),
	     "<no exception>"},
	    // finalise, through the reader.
	    {withHeaderChange(1,
	                      [](ByteWriter& w)
	                      {
		                      // One position, one matching normal, no UV pairs and one triangle
		                      // with six zero indices, so that the material index is what finalise
		                      // refuses.
		                      w.u32(0)
		                          .u32(0)
		                          .u32(1)
		                          .raw(Bytes(12, 0).data(), 12)
		                          .u32(1)
		                          .raw(Bytes(12, 0).data(), 12)
		                          .u32(0)
		                          .u32(1)
		                          .u32(0)
		                          .u32(0)
		                          .u32(0)
		                          .u32(0)
		                          .u32(0)
		                          .u32(0)
		                          .u32(100000001);
	                      }),
	     "Invalid max mat index: 100000001 (too large)"},
	    {withHeaderChange(2,
	                      [](ByteWriter& w) {
		                      // Two normals for one position: both arrays are complete in the
		                      // file, so reading succeeds and the mismatch shows only in finalise.
		                      w.u32(0)
		                          .u32(0)
		                          .u32(1)
		                          .raw(Bytes(12, 0).data(), 12)
		                          .u32(2)
		                          .raw(Bytes(24, 0).data(), 24)
		                          .u32(0)
		                          .u32(0)
		                          .u32(0);
	                      }),
	     "vert_normals must be empty, or have equal size to vert_positions"},
	    // Compressed.
	    {compressedFile(zstdFrame(contents), zstdFrame(contents).size() + 1),
	     "Compressed data extends past end of file (file truncated?)"},
	    {compressedFile(no_size_frame, no_size_frame.size()), "Failed to get decompressed_size"},
	    {compressedFile(Bytes{1, 2, 3, 4, 5, 6, 7, 8}, 8), "Failed to get decompressed_size"},
	    {compressedFile(huge_header.bytes, huge_header.bytes.size()), "Decompressed size is too large: 1073741825"},
	    {compressedOf(withArrays({0, 0, 3})), "Invalid uv_layout value 3"},
	    {compressedOf(withArrays({1})), "Vector too long."},
	    {compressedOf(withArrays({0, 1})), "Vector too long."},
	    {compressedOf(withArrays({0, 0, 0, 1})), "Vector too long."},
	    {compressedOf(withArrays({0, 0, 0, 0, 1})), "Read past end of file."},
	    {compressedOf(withArrays({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0})), "Read past end of file."},
	    {compressedOf(withArrays({0, 0, 0, 0, 0})), "Read past end of buffer."},
	    {compressedOf(withArrays({0, 0, 0, 0, 0, 0})), "<no exception>"},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.expected);
		EXPECT_EQ(readMessage(c.bytes), c.expected);
	}

	// Checked apart from the table because the number at the end of the text depends on the zstd
	// library; only the prefix and the kind of number are fixed.
	const std::string corrupt = readMessage(compressedFile(corrupt_frame, corrupt_frame.size()));
	const std::string prefix = "Decompression of buffer failed: ";
	ASSERT_EQ(corrupt.rfind(prefix, 0), 0u) << corrupt;
	const std::string code = corrupt.substr(prefix.size());
	ASSERT_FALSE(code.empty());
	EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
	// zstd returns errors as negated numbers in a size_t, so such a code is close to 2^64; a small
	// error number would not pass ZSTD_isError.
	EXPECT_TRUE(ZSTD_isError(std::stoull(code))) << code; // the unsigned result code, not the error number
}

TEST(ZnmeshFileTest, EveryTruncatedPrefixFailsCleanly)
{
	// Each layout gets its own fixture, as the fields a cut can fall into differ between versions.
	// The full length is left out, since that input is valid.
	std::vector<Bytes> fixtures = {plainFile(1), plainFile(2), plainFile(3), plainFile(4), compressedFile()};
	for(size_t f = 0; f < fixtures.size(); ++f)
	{
		const Bytes& full = fixtures[f];
		for(size_t len = 0; len < full.size(); ++len)
		{
			// A copy of exactly len bytes, so that the sanitizer sees any read past it.
			const Bytes prefix(full.begin(), full.begin() + (ptrdiff_t)len);
			Zarnet::Mesh m;
			EXPECT_NE(zarnetMessageOf([&] { readZnmeshFromBuffer(prefix.data(), prefix.size(), m); }), "<no exception>")
			    << "fixture " << f << ", " << len << " bytes";
		}
	}
}

TEST(ZnmeshFileTest, ReadsFilesAndRethrowsOpenErrors)
{
	foundation_test::TempDir dir;
	const Bytes b = compressedFile();
	// The iterator range keeps the zero bytes of the binary data, which a conversion from a C
	// string would end at.
	foundation_test::writeRawFile(dir.file("m.znmesh"), std::string(b.begin(), b.end()));
	Zarnet::Mesh m;
	readZnmeshFile(dir.file("m.znmesh"), m);
	EXPECT_EQ(m.triangles.size(), 2u);
	Zarnet::Mesh missing;
	// Compares only the start of the text, so what follows "Failed to open file" may vary.
	EXPECT_EQ(
	    zarnetMessageOf([&] { readZnmeshFile(dir.file("none.znmesh"), missing); }).rfind("Failed to open file", 0), 0u);
}
