/*
 * Checks the meshopt encoding of BatchedMesh from both ends: what the writer puts in a file, what
 * the reader makes of it, and which inputs either side refuses. Meshes built here go through
 * writeToBytes and readBatchedMeshFromBuffer, and are compared exactly or within the precision the
 * filters leave. Other tests take a written file apart with splitSections and decode its streams
 * with the library directly, or assemble small files by hand with meshoptFile to reach states the
 * writer would not produce. The last test pins the bit patterns of the shared-exponent filter.
 */
#include "graphics/mesh/MeshoptEncoding.h"
#include "foundation/BufferViewInStream.h"
#include "foundation/Exception.h"
#include "foundation/tests/TempDir.h"
#include "graphics/mesh/BatchedMesh.h"
#include "graphics/mesh/HalfFloat.h"
#include "graphics/mesh/tests/MeshTestSupport.h"

#include <gtest/gtest.h>
#include <meshoptimizer.h>
#include <zstd.h>

#include <cmath>
#include <filesystem>
#include <functional>

using namespace mesh_test;
using foundation_test::messageOf;

namespace
{

using BM = BatchedMesh;

// The defaults of 14 and 8 bits are repeated as literal numbers in the tolerances of the chunk
// mesh round trip, so changing them here means changing them there too.
BM::WriteOptions meshoptOptions(int pos_bits = 14, int uv_bits = 8)
{
	BM::WriteOptions o;
	o.use_meshopt = true;
	o.compression_level = 19;
	o.pos_mantissa_bits = pos_bits;
	o.uv_mantissa_bits = uv_bits;
	return o;
}

// Stores a normal as three 10-bit two's complement fields, x in the lowest bits. The product with
// 511 is cut toward zero and the mask drops the upper sign bits: -1 becomes -511, stored as 0x201.
// Components must lie within -1 to 1, or the mask would cut off significant bits.
uint32_t packNormal(float x, float y, float z)
{
	const auto field = [](float c) { return (uint32_t)(int32_t)(c * 511.f) & 0x3FF; };
	return field(x) | field(y) << 10 | field(z) << 20;
}

// Reverses one field of packNormal. The shift by 22 brings the field's bit 9 to bit 31, so the
// signed shift back extends the sign: 0x201 becomes -511 and then -1.
float unpackField(uint32_t w, int k)
{
	return (float)((int32_t)(((w >> (10 * k)) & 0x3FF) << 22) >> 22) / 511.f;
}

// Positions, packed normals, half UVs and 32-bit material indices of varied values.
RefCountedPtr<BM> makeChunkLikeMesh(uint32_t num_verts)
{
	RefCountedPtr<BM> mesh = new BM();
	// The order and types here must match the writes in the loop below: 12 bytes of position, 4 of
	// normal, 4 of UVs and 4 of material index, 24 bytes per vertex.
	setAttributes(*mesh, {{BM::VertAttribute_Position, BM::ComponentType_Float},
	                      {BM::VertAttribute_Normal, BM::ComponentType_PackedNormal},
	                      {BM::VertAttribute_UV_0, BM::ComponentType_Half},
	                      {BM::VertAttribute_MatIndex, BM::ComponentType_UInt32}});
	ByteWriter w;
	for(uint32_t i = 0; i < num_verts; ++i)
	{
		const float a = (float)i * 0.37f, b = (float)i * 0.11f;
		w.f32(100.f * std::sin(a)).f32(-3.f + 0.01f * (float)i).f32(7.5f * std::cos(b));
		const float nx = std::cos(a) * std::cos(b), ny = std::sin(a) * std::cos(b), nz = std::sin(b);
		w.u32(packNormal(nx, ny, nz));
		// The second UV component steps through -0.5 to 1.0 and is exactly 0 when i % 7 is 2,
		// which exercises the exponent rule for zero components.
		w.u16(floatToHalf(std::fmod((float)i * 0.123f, 4.f))).u16(floatToHalf(-0.5f + (float)(i % 7) * 0.25f));
		// Every fifth index lies above 65535, so a path that cut material indices to 16 bits would
		// be noticed.
		w.u32(i % 5 == 0 ? 70000u + i : i % 3);
	}
	setVertexBytes(*mesh, w.bytes);
	std::vector<uint32_t> indices;
	// For i = 0 this gives the triangle 0, 2, 2, so a degenerate triangle has to survive the index
	// codec as well.
	for(uint32_t i = 0; i + 2 < num_verts; ++i)
	{
		indices.push_back(i);
		indices.push_back((i * 7 + 2) % num_verts);
		indices.push_back(i + 2);
	}
	mesh->assignIndexData(indices, num_verts);
	mesh->batches.push_back({0, (uint32_t)indices.size(), 2});
	// Set by hand rather than computed from the vertices; the round trip only needs the same box
	// to come back.
	mesh->aabb_os = AABBox(Vec4f(-100, -3, -7.5f, 1), Vec4f(100, 100, 7.5f, 1));
	return mesh;
}

// Reads component k of an attribute of vertex v. The type T must have the size of the stored
// component, since k is scaled by sizeof(T) and nothing checks it. The copy avoids relying on the
// alignment of the byte array.
template <class T> T at(const BM& mesh, uint64_t v, BM::VertAttributeType type, int k = 0)
{
	T x;
	std::memcpy(&x, mesh.vertex_data.data() + v * mesh.vertexSize() + mesh.getAttribute(type).offset_B + k * sizeof(T),
	            sizeof(T));
	return x;
}

// Widens an index to 32 bits whatever its stored width, so meshes can be compared by value. Any
// type other than UInt32 is read as 16 bits.
uint32_t indexAt(const BM& mesh, uint64_t i)
{
	if(mesh.index_type == BM::ComponentType_UInt32)
	{
		uint32_t v;
		std::memcpy(&v, mesh.index_data.data() + i * 4, 4);
		return v;
	}
	uint16_t v;
	std::memcpy(&v, mesh.index_data.data() + i * 2, 2);
	return v;
}

// The index codec keeps every triangle in its place and its winding but may rotate its three
// vertices (to code it in fewer bits): triangles compare equal up to rotation.
void expectSameTriangles(const BM& got, const BM& want)
{
	// A failed ASSERT leaves only this helper, not the calling test. It is needed because the loop
	// takes its bound from one mesh and reads both.
	ASSERT_EQ(got.numIndices(), want.numIndices());
	for(uint64_t t = 0; t + 2 < want.numIndices(); t += 3)
	{
		const uint32_t a = indexAt(want, t), b = indexAt(want, t + 1), c = indexAt(want, t + 2);
		const uint32_t x = indexAt(got, t), y = indexAt(got, t + 1), z = indexAt(got, t + 2);
		// Only the three rotations count as equal. For 0 1 2 these are 0 1 2, 1 2 0 and 2 0 1,
		// while 0 2 1 fails because its winding is reversed.
		const bool same = (x == a && y == b && z == c) || (x == b && y == c && z == a) || (x == c && y == a && z == b);
		EXPECT_TRUE(same) << "triangle " << t / 3 << ": " << x << " " << y << " " << z << " for " << a << " " << b
		                  << " " << c;
	}
}

struct Section
{
	size_t start; // of the uint32 length
	Bytes decompressed;
};

// The sections after the header and records of a meshopt file.
std::vector<Section> splitSections(const Bytes& file, size_t records_end)
{
	std::vector<Section> sections;
	size_t pos = records_end;
	// A section is a uint32 length followed by one zstd frame of that many bytes. The limit of ten
	// ends the walk if wrong lengths lead it astray.
	while(pos + 4 <= file.size() && sections.size() < 10)
	{
		uint32_t len;
		std::memcpy(&len, file.data() + pos, 4);
		const unsigned long long size = ZSTD_getFrameContentSize(file.data() + pos + 4, len);
		// Zstd reports an unknown size or an error as values near the top of the 64-bit range, so
		// this bound fails for them too.
		EXPECT_LT(size, 1ull << 30);
		Section s{pos, Bytes(size)};
		EXPECT_EQ(ZSTD_decompress(s.decompressed.data(), size, file.data() + pos + 4, len), size);
		sections.push_back(std::move(s));
		pos += 4 + len;
	}
	// The walk must end exactly at the end of the file: no bytes may follow the last section, and
	// no length may reach past it.
	EXPECT_EQ(pos, file.size());
	return sections;
}

// Largest frexp exponent of component k over n vectors of the given float stride.
int maxExponent(const float* data, uint64_t n, uint64_t stride_floats, uint64_t k)
{
	// The result for a component that is zero throughout, the same exponent the encoder is
	// expected to use in that case. Otherwise frexp scales the mantissa to 0.5 up to 1, so 1.0 has
	// exponent 1 and 100 has exponent 7.
	int m = -100;
	for(uint64_t i = 0; i < n; ++i)
		if(data[i * stride_floats + k] != 0)
		{
			int e;
			std::frexp(data[i * stride_floats + k], &e);
			m = std::max(m, e);
		}
	return m;
}

// A meshopt file by hand: header, records, then the given sections (already compressed).
Bytes meshoptFile(const std::vector<std::pair<uint32_t, uint32_t>>& attrs, uint32_t index_type, uint32_t index_bytes,
                  uint32_t vertex_bytes, const std::vector<Bytes>& sections)
{
	ByteWriter w;
	// The header is nine words and six floats, 9 * 4 + 6 * 4 = 60 bytes, the offset the other
	// tests start from. The byte counts are written as given and not checked against the sections,
	// which lets a test make them disagree.
	w.u32(12456751).u32(2).u32(60).u32(3).u32((uint32_t)attrs.size()).u32(0).u32(index_type).u32(index_bytes);
	w.u32(vertex_bytes);
	for(int i = 0; i < 6; ++i)
		w.f32(0);
	// Attribute records take 8 bytes each. No batch records follow them, so the first section
	// starts right here.
	for(const auto& [type, ct] : attrs)
		w.u32(type).u32(ct);
	for(const Bytes& s : sections)
	{
		// Compressing into a buffer of the worst-case size and then shrinking it to the returned
		// size leaves exactly the frame, whose size goes in front of it.
		Bytes c(ZSTD_compressBound(s.size()));
		c.resize(ZSTD_compress(c.data(), c.size(), s.data(), s.size(), 3));
		w.u32((uint32_t)c.size()).append(c);
	}
	return w.bytes;
}

Bytes encodedIndices(const std::vector<uint32_t>& indices, size_t num_verts)
{
	// This setting is global to the library. Version 1 gives the stream the leading byte 0xE1 that
	// the section test looks for.
	meshopt_encodeIndexVersion(1);
	Bytes b(meshopt_encodeIndexBufferBound(indices.size(), num_verts));
	b.resize(meshopt_encodeIndexBuffer(b.data(), b.size(), indices.data(), indices.size()));
	return b;
}

// Encodes n vertices of size bytes without applying a filter, so data must already hold filtered
// words if the reader is going to undo a filter. The size must be a multiple of 4, as the codec
// requires.
Bytes encodedVertices(const void* data, size_t n, size_t size)
{
	Bytes b(meshopt_encodeVertexBufferBound(n, size));
	b.resize(meshopt_encodeVertexBuffer(b.data(), b.size(), data, n, size));
	return b;
}

// Three float positions, encoded (filtered with exponent 0, so the words hold the integers 0 to 8).
Bytes threePositionsSection()
{
	// A filtered word has its exponent in the top 8 bits and a signed mantissa in the lower 24.
	// With exponent 0 the word 5 decodes to 5.0. Three vertices of 12 bytes make the 36 vertex
	// bytes the hand-made files declare.
	uint32_t words[9];
	for(uint32_t i = 0; i < 9; ++i)
		words[i] = i;
	return encodedVertices(words, 3, 12);
}

} // namespace

TEST(MeshoptEncodingTest, ChunkMeshRoundTripsWithinTheFiltersPrecision)
{
	const uint32_t n = 500;
	RefCountedPtr<BM> mesh = makeChunkLikeMesh(n);
	const Bytes file = mesh->writeToBytes(meshoptOptions());
	RefCountedPtr<BM> read = readBatchedMeshFromBuffer(file.data(), file.size());

	// The attributes must match in type as well: UVs travel as float pairs in the stream but have
	// to come back as halves.
	EXPECT_EQ(read->vert_attributes, mesh->vert_attributes);
	EXPECT_EQ(read->batches, mesh->batches);
	EXPECT_EQ(read->index_type, mesh->index_type);
	expectSameTriangles(*read, *mesh);
	EXPECT_EQ(read->aabb_os, mesh->aabb_os);

	std::vector<float> pos(n * 3);
	for(uint32_t v = 0; v < n; ++v)
		for(int k = 0; k < 3; ++k)
			pos[v * 3 + k] = at<float>(*mesh, v, BM::VertAttribute_Position, k);
	float pos_tolerance[3];
	// For x the largest value is close to 100, so its exponent is 7. The words then have exponent
	// 7 - 13 = -6, a step of 1/64, and rounding may move a value by 1/128. This is 2 to the power
	// 7 - 14.
	for(int k = 0; k < 3; ++k)
		pos_tolerance[k] = std::ldexp(1.f, maxExponent(pos.data(), n, 3, k) - 14); // half a step of 14 bits
	for(uint32_t v = 0; v < n; ++v)
	{
		for(int k = 0; k < 3; ++k)
			EXPECT_LE(std::fabs(at<float>(*read, v, BM::VertAttribute_Position, k) - pos[v * 3 + k]), pos_tolerance[k])
			    << v << " " << k;

		const uint32_t n0 = at<uint32_t>(*mesh, v, BM::VertAttribute_Normal),
		               n1 = at<uint32_t>(*read, v, BM::VertAttribute_Normal);
		for(int k = 0; k < 3; ++k)
			EXPECT_NEAR(unpackField(n1, k), unpackField(n0, k), 0.02f) << v << " " << k; // 8-bit octahedral

		float uv[2];
		for(int k = 0; k < 2; ++k)
			uv[k] = halfToFloat(at<uint16_t>(*mesh, v, BM::VertAttribute_UV_0, k));
		// One exponent per UV pair; the library takes frexp's exponent 0 for a zero component.
		int e0, e1;
		std::frexp(uv[0], &e0);
		std::frexp(uv[1], &e1);
		// Half a step of 8 bits at the pair's larger exponent. For (3.0, 0.25) the exponents are 2
		// and -1, so both components may be off by 2 to the power 2 - 8, or 1/64.
		const float uv_tolerance = std::ldexp(1.f, std::max(e0, e1) - 8);
		for(int k = 0; k < 2; ++k)
		{
			const float got = halfToFloat(at<uint16_t>(*read, v, BM::VertAttribute_UV_0, k));
			// Beyond the filter's tolerance, the conversion back to half may round by a relative 2
			// to the power -11, and the small constant covers values too tiny for that relative
			// bound.
			EXPECT_LE(std::fabs(got - uv[k]), uv_tolerance + std::fabs(uv[k]) * std::ldexp(1.f, -11) + 1e-7f) << v;
		}
		// Material indices pass through the vertex codec without a filter, so they must be exact.
		EXPECT_EQ(at<uint32_t>(*read, v, BM::VertAttribute_MatIndex),
		          at<uint32_t>(*mesh, v, BM::VertAttribute_MatIndex));
	}
}

TEST(MeshoptEncodingTest, SectionsHoldTheCodecsOwnStreams)
{
	const uint32_t n = 300;
	RefCountedPtr<BM> mesh = makeChunkLikeMesh(n);
	const Bytes file = mesh->writeToBytes(meshoptOptions());
	RefCountedPtr<BM> read = readBatchedMeshFromBuffer(file.data(), file.size());
	// The sections begin after the 60-byte header, four attribute records of 8 bytes and one batch
	// record of 12, at byte 104.
	const std::vector<Section> s = splitSections(file, 60 + 4 * 8 + 12);
	ASSERT_EQ(s.size(), 5u); // indices, positions, normals, UVs, material indices
	// The first byte of a stream names its codec and version: 0xE1 is the index codec in version
	// 1, 0xA0 the vertex codec in version 0.
	EXPECT_EQ(s[0].decompressed[0], 0xE1);
	for(size_t i = 1; i < 5; ++i)
		EXPECT_EQ(s[i].decompressed[0], 0xA0) << i;

	std::vector<uint16_t> indices(mesh->numIndices());
	ASSERT_EQ(meshopt_decodeIndexBuffer(indices.data(), indices.size(), 2, s[0].decompressed.data(),
	                                    s[0].decompressed.size()),
	          0);
	// A plain byte comparison works here, without allowing for rotated triangles, because both
	// sides were decoded from the same stream.
	EXPECT_EQ(0, std::memcmp(indices.data(), read->index_data.data(), read->index_data.size()));

	std::vector<float> pos(n * 3);
	ASSERT_EQ(meshopt_decodeVertexBuffer(pos.data(), n, 12, s[1].decompressed.data(), s[1].decompressed.size()), 0);
	meshopt_decodeFilterExp(pos.data(), n, 12);
	std::vector<int8_t> normals(n * 4);
	ASSERT_EQ(meshopt_decodeVertexBuffer(normals.data(), n, 4, s[2].decompressed.data(), s[2].decompressed.size()), 0);
	meshopt_decodeFilterOct(normals.data(), n, 4);
	// The stream holds UVs as two floats of 8 bytes per vertex; conversion to the mesh's half type
	// comes only after the filter is undone.
	std::vector<float> uvs(n * 2);
	ASSERT_EQ(meshopt_decodeVertexBuffer(uvs.data(), n, 8, s[3].decompressed.data(), s[3].decompressed.size()), 0);
	meshopt_decodeFilterExp(uvs.data(), n, 8);
	std::vector<uint32_t> mats(n);
	ASSERT_EQ(meshopt_decodeVertexBuffer(mats.data(), n, 4, s[4].decompressed.data(), s[4].decompressed.size()), 0);
	for(uint32_t v = 0; v < n; ++v)
	{
		for(int k = 0; k < 3; ++k)
			EXPECT_EQ(pos[v * 3 + k], at<float>(*read, v, BM::VertAttribute_Position, k));
		const uint32_t word = at<uint32_t>(*read, v, BM::VertAttribute_Normal);
		// The 8-bit components are rescaled to 10 bits and cut toward zero: 64 gives 64 / 127 *
		// 511 = 257.5, stored as 257, and -64 gives -257, stored as 767.
		for(int k = 0; k < 3; ++k)
			EXPECT_EQ(word >> (10 * k) & 0x3FF, (uint32_t)(int32_t)((float)normals[v * 4 + k] / 127.f * 511.f) & 0x3FF);
		for(int k = 0; k < 2; ++k)
			EXPECT_EQ(floatToHalf(uvs[v * 2 + k]), at<uint16_t>(*read, v, BM::VertAttribute_UV_0, k));
		EXPECT_EQ(mats[v], at<uint32_t>(*mesh, v, BM::VertAttribute_MatIndex));
	}
}

TEST(MeshoptEncodingTest, PositionsOnlyMeshWritesTwoSections)
{
	RefCountedPtr<BM> mesh = makeGridMesh(50, /*with_uv=*/false);
	const Bytes file = mesh->writeToBytes(meshoptOptions(24));
	// One attribute record of 8 bytes and 24 bytes of batch records follow the header. The two
	// sections are the indices and the positions.
	EXPECT_EQ(splitSections(file, 60 + 8 + 24).size(), 2u);
	RefCountedPtr<BM> read = readBatchedMeshFromBuffer(file.data(), file.size());
	expectSameTriangles(*read, *mesh);
	for(uint64_t v = 0; v < 50; ++v) // quarter and half steps survive 24 bits exactly
		for(int k = 0; k < 3; ++k)
			EXPECT_EQ(at<float>(*read, v, BM::VertAttribute_Position, k),
			          at<float>(*mesh, v, BM::VertAttribute_Position, k));
}

// Every cut of a tail-less file fails with the message of the field it cuts into; none gives a mesh.
TEST(MeshoptEncodingTest, EveryTruncationFailsWithItsMessage)
{
	const Bytes file = makeChunkLikeMesh(12)->writeToBytes(meshoptOptions());
	const std::vector<Section> sections = splitSections(file, 60 + 4 * 8 + 12);
	ASSERT_EQ(sections.size(), 5u);
	for(size_t len = 0; len < file.size(); ++len)
	{
		std::string expected = "Read past end of buffer."; // the header, the records or a section's length
		// The sections are in ascending order, so the last one that starts at or before the cut
		// decides. For a section at byte 200, cuts at 200 to 203 break its length and cuts from
		// 204 on leave a length larger than the bytes that follow.
		for(const Section& s : sections)
			if(len >= s.start) // the cut lies in this section: in its length, or in its frame
				expected = len >= s.start + 4 ? "Invalid compressed_size" : "Read past end of buffer.";
		EXPECT_EQ(messageOf([&] { readBatchedMeshFromBuffer(file.data(), len); }), expected) << len;
	}
}

TEST(MeshoptEncodingTest, FloatUVsRoundTrip)
{
	RefCountedPtr<BM> mesh = makeGridMesh(40, /*with_uv=*/true);
	const Bytes file = mesh->writeToBytes(meshoptOptions(14, 12));
	RefCountedPtr<BM> read = readBatchedMeshFromBuffer(file.data(), file.size());
	// With 12 bits half a step is 2 to the power e - 12, so 1/2048 covers UV pairs whose larger
	// component is below 2, where e is at most 1.
	for(uint64_t v = 0; v < 40; ++v)
		for(int k = 0; k < 2; ++k)
			EXPECT_NEAR(at<float>(*read, v, BM::VertAttribute_UV_0, k), at<float>(*mesh, v, BM::VertAttribute_UV_0, k),
			            1.f / 2048)
			    << v;
}

TEST(MeshoptEncodingTest, EightBitIndicesReadAsSixteenBit)
{
	const std::vector<uint32_t> indices = {0, 1, 2, 2, 1, 0};
	// Six index bytes for six indices make them one byte each. The stream itself does not depend
	// on that width, so the reader is free to decode it into 16-bit indices.
	const Bytes file = meshoptFile({{0, 0}}, 2, 6, 36, {encodedIndices(indices, 3), threePositionsSection()});
	RefCountedPtr<BM> mesh = readBatchedMeshFromBuffer(file.data(), file.size());
	EXPECT_EQ(mesh->index_type, BM::ComponentType_UInt16);
	RefCountedPtr<BM> expected = new BM();
	expected->assignIndexData(indices, 3);
	expectSameTriangles(*mesh, *expected);
	// Word i belongs to component i % 3 of vertex i / 3, and with exponent 0 decodes to i itself.
	for(uint32_t i = 0; i < 9; ++i)
		EXPECT_EQ(at<float>(*mesh, i / 3, BM::VertAttribute_Position, i % 3), (float)i);
}

TEST(MeshoptEncodingTest, ReaderRefusals)
{
	const Bytes idx = encodedIndices({0, 1, 2}, 3);
	const Bytes pos = threePositionsSection();
	struct Case
	{
		const char* name;
		Bytes file;
		std::string message;
	};
	// The vertex byte counts fit the declared attributes: 3 * 12 = 36 for positions alone, 48 with
	// a 4-byte attribute added, 72 with three more floats. Cases with an unsupported second
	// attribute supply no section for it, so its refusal has to come before any attempt to read
	// one.
	const std::vector<Case> cases = {
	    // Four indices would abort the library's decoder: refused before decoding.
	    {"index count not whole triangles", meshoptFile({{0, 0}}, 3, 8, 36, {encodedIndices({0, 1, 2}, 3), pos}),
	     "meshopt_decodeIndexBuffer failed."},
	    {"garbage index stream", meshoptFile({{0, 0}}, 3, 6, 36, {Bytes{0xE1, 1, 2}, pos}),
	     "meshopt_decodeIndexBuffer failed."},
	    {"integer positions", meshoptFile({{0, 4}}, 3, 6, 36, {idx, pos}), "Positions must have ComponentType_Float"},
	    {"no positions", meshoptFile({{8, 4}}, 3, 6, 12, {idx}), "Could not find attribute."},
	    {"garbage position stream", meshoptFile({{0, 0}}, 3, 6, 36, {idx, Bytes{0xA0, 0, 0}}),
	     "meshopt_decodeVertexBuffer failed."},
	    {"float normals", meshoptFile({{0, 0}, {1, 0}}, 3, 6, 72, {idx, pos}),
	     "Normals must have ComponentType_PackedNormal"},
	    {"16-bit UVs", meshoptFile({{0, 0}, {3, 3}}, 3, 6, 48, {idx, pos}), "uv0 must be float or half"},
	    {"float material indices", meshoptFile({{0, 0}, {8, 0}}, 3, 6, 48, {idx, pos}), "mat index must be uint32"},
	    {"colours", meshoptFile({{0, 0}, {2, 0}}, 3, 6, 72, {idx, pos}),
	     "VertAttribute_Colour not handled with meshopt encoding."},
	    {"tangents", meshoptFile({{0, 0}, {7, 5}}, 3, 6, 48, {idx, pos}),
	     "VertAttribute_Tangent not handled with meshopt encoding."},
	    {"section larger than the file",
	     [&]
	     {
		     Bytes f = meshoptFile({{0, 0}}, 3, 6, 36, {idx, pos});
		     // With the last byte gone, the final section's length is one more than the bytes that
		     // remain.
		     f.pop_back();
		     return f;
	     }(),
	     "Invalid compressed_size"},
	};
	for(const Case& c : cases)
		EXPECT_EQ(messageOf([&] { readBatchedMeshFromBuffer(c.file.data(), c.file.size()); }), c.message) << c.name;

	// A frame without its content size, and one declaring more than 512 MiB.
	AllocatorBackedArray<uint8_t> out;
	ZSTD_CCtx* cctx = ZSTD_createCCtx();
	// Without this flag the frame header omits the content size, so the reader cannot tell how
	// much memory to allocate.
	ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
	Bytes frame(64);
	frame.resize(ZSTD_compress2(cctx, frame.data(), frame.size(), "abc", 3));
	ZSTD_freeCCtx(cctx);
	ByteWriter unknown;
	unknown.u32((uint32_t)frame.size()).append(frame);
	BufferViewInStream in1(unknown.bytes.data(), unknown.bytes.size());
	EXPECT_EQ(messageOf([&] { decompressMeshSection(in1, 1000, out); }), "Failed to get decompressed_size");
	const Bytes big(1000, 0);
	ByteWriter large;
	Bytes c(ZSTD_compressBound(big.size()));
	c.resize(ZSTD_compress(c.data(), c.size(), big.data(), big.size(), 3));
	large.u32((uint32_t)c.size()).append(c);
	BufferViewInStream in2(large.bytes.data(), large.bytes.size());
	// The limit is an argument, so a frame of 1000 bytes tests both sides of it: 999 refuses it
	// and 1000, being inclusive, accepts it.
	EXPECT_EQ(messageOf([&] { decompressMeshSection(in2, 999, out); }), "decompressed_size too large.");
	BufferViewInStream in3(large.bytes.data(), large.bytes.size());
	decompressMeshSection(in3, 1000, out);
	EXPECT_EQ(out.size(), 1000u);
	// The stream must stand just behind the frame, since the next section's length is read from
	// there.
	EXPECT_EQ(in3.getReadIndex(), large.bytes.size());
}

TEST(MeshoptEncodingTest, WriterRefusesBeforeWriting)
{
	struct Case
	{
		const char* name;
		std::function<void(BM&, BM::WriteOptions&)> spoil;
		std::string message;
	};
	const auto withAttrs = [](std::initializer_list<std::pair<BM::VertAttributeType, BM::ComponentType>> attrs)
	{
		return [attrs](BM& m, BM::WriteOptions&)
		{
			setAttributes(m, attrs);
			// Resizing to five vertices of the new stride keeps the vertex data consistent with
			// the grid mesh's indices, so the attribute itself is what gets refused.
			m.vertex_data.resize(m.vertexSize() * 5);
		};
	};
	const std::vector<Case> cases = {
	    {"four indices",
	     [](BM& m, BM::WriteOptions&) {
		     m.assignIndexData({0, 1, 2, 3}, 5);
	     },
	     "meshopt_decodeIndexBuffer failed."},
	    {"0 position bits", [](BM&, BM::WriteOptions& o) { o.pos_mantissa_bits = 0; },
	     "BatchedMesh::writeToFile(): pos_mantissa_bits must be from 1 to 24."},
	    {"25 position bits", [](BM&, BM::WriteOptions& o) { o.pos_mantissa_bits = 25; },
	     "BatchedMesh::writeToFile(): pos_mantissa_bits must be from 1 to 24."},
	    {"25 UV bits", [](BM&, BM::WriteOptions& o) { o.uv_mantissa_bits = 25; },
	     "BatchedMesh::writeToFile(): uv_mantissa_bits must be from 1 to 24."},
	    {"colours",
	     withAttrs({{BM::VertAttribute_Position, BM::ComponentType_Float},
	                {BM::VertAttribute_Colour, BM::ComponentType_Float}}),
	     "VertAttribute_Colour not handled with meshopt encoding."},
	    {"second UVs",
	     withAttrs({{BM::VertAttribute_Position, BM::ComponentType_Float},
	                {BM::VertAttribute_UV_1, BM::ComponentType_Float}}),
	     "VertAttribute_UV_1 not handled with meshopt encoding."},
	    {"joints",
	     withAttrs({{BM::VertAttribute_Position, BM::ComponentType_Float},
	                {BM::VertAttribute_Joints, BM::ComponentType_UInt8}}),
	     "VertAttribute_Joints not handled with meshopt encoding."},
	    {"weights",
	     withAttrs({{BM::VertAttribute_Position, BM::ComponentType_Float},
	                {BM::VertAttribute_Weights, BM::ComponentType_UInt8}}),
	     "VertAttribute_Weights not handled with meshopt encoding."},
	    {"tangents",
	     withAttrs({{BM::VertAttribute_Position, BM::ComponentType_Float},
	                {BM::VertAttribute_Tangent, BM::ComponentType_PackedNormal}}),
	     "VertAttribute_Tangent not handled with meshopt encoding."},
	    {"no positions", withAttrs({{BM::VertAttribute_MatIndex, BM::ComponentType_UInt32}}),
	     "Could not find attribute."},
	    {"integer positions", withAttrs({{BM::VertAttribute_Position, BM::ComponentType_UInt32}}),
	     "Positions must have ComponentType_Float"},
	    {"float normals",
	     withAttrs({{BM::VertAttribute_Position, BM::ComponentType_Float},
	                {BM::VertAttribute_Normal, BM::ComponentType_Float}}),
	     "Normals must have ComponentType_PackedNormal"},
	    {"16-bit UVs",
	     withAttrs({{BM::VertAttribute_Position, BM::ComponentType_Float},
	                {BM::VertAttribute_UV_0, BM::ComponentType_UInt16}}),
	     "Unhandled UV 0 type."},
	    {"float material indices",
	     withAttrs({{BM::VertAttribute_Position, BM::ComponentType_Float},
	                {BM::VertAttribute_MatIndex, BM::ComponentType_Float}}),
	     "mat index must be uint32"},
	};
	foundation_test::TempDir dir;
	for(const Case& c : cases)
	{
		// A new mesh and new options for each case, because spoil changes both in place.
		RefCountedPtr<BM> mesh = makeGridMesh(5);
		BM::WriteOptions o = meshoptOptions();
		c.spoil(*mesh, o);
		EXPECT_EQ(messageOf([&] { mesh->writeToFile(dir.file("m.bmesh"), o); }), c.message) << c.name;
		// The checks have to come before the file is opened. The path is shared by the cases, so a
		// file left by one would also fail those after it.
		EXPECT_FALSE(std::filesystem::exists(dir.file("m.bmesh"))) << c.name;
		// The same mesh in the zstd encoding is fine unless its own checks object.
		o.use_meshopt = false;
		if(c.message.find("not handled") != std::string::npos)
		{
			// Writes to memory rather than to the path above, which would make the existence check
			// of the next case fail.
			EXPECT_EQ(messageOf([&] { mesh->writeToBytes(o); }), "<no exception>") << c.name;
		}
	}
}

// The exponent shared by each component across all vertices, as the format's readers decode it.
TEST(MeshoptEncodingTest, SharedComponentExponentFilterWords)
{
	const float pos[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0.5f, 2, 1, 3.25f, -17.3f, 0.001f, 100.75f};
	// In x the largest magnitude is 17.3 with exponent 5, so the words carry 5 - 13 = -8, or 0xf8,
	// and 1 becomes 256, or 0x100. In z, 100.75 gives exponent -6 and mantissa 100.75 * 64 = 6448,
	// or 0x1930.
	const uint32_t expected[] = {0xf8000000, 0xf4000000, 0xfa000000, 0xf8000100, 0xf4000000, 0xfa000000,
	                             0xf8000000, 0xf4001000, 0xfa000000, 0xf8000100, 0xf4001000, 0xfa000020,
	                             0xf8000200, 0xf4001000, 0xfa0000d0, 0xf8ffeeb3, 0xf4000004, 0xfa001930};
	uint32_t words[18];
	MeshoptEncoding::encodeFilterExpSharedComponent(words, pos, 6, 12, 14);
	for(int i = 0; i < 18; ++i)
		EXPECT_EQ(words[i], expected[i]) << i;
	float decoded[18];
	// The library's decoder works in place, turning each 32-bit word into a float in the same
	// storage.
	std::memcpy(decoded, words, sizeof(words));
	meshopt_decodeFilterExp(decoded, 6, 12);
	// -17.3 * 256 = -4428.8 rounds to -4429, so the value comes back as about -17.3008.
	EXPECT_EQ(decoded[15], -4429.f / 256);
	EXPECT_EQ(decoded[3], 1.f);
	EXPECT_EQ(decoded[17], 100.75f);

	// A component that is zero throughout takes exponent -100; small values keep their own precision.
	const float small[] = {0, 0.001f, 0, 0, -0.002f, 0};
	uint32_t small_words[6];
	MeshoptEncoding::encodeFilterExpSharedComponent(small_words, small, 2, 12, 14);
	EXPECT_EQ(small_words[0], 0x8F000000u); // (-100 - 13) & 0xFF
	EXPECT_EQ(small_words[1], 0xEB000831u); // exponent -8 - 13, mantissa 2097
	EXPECT_EQ(small_words[4], 0xEBFFEF9Eu); // mantissa -4194

	// At 24 bits a value just below a power of two must not round into the sign bit.
	const float below_one[3] = {std::nextafter(1.f, 0.f), 0.25f, -0.f};
	uint32_t w[3];
	MeshoptEncoding::encodeFilterExpSharedComponent(w, below_one, 1, 12, 24);
	float back[3];
	std::memcpy(back, w, sizeof(w));
	meshopt_decodeFilterExp(back, 1, 12);
	// The value is 1 - 2^-24 with exponent 0, so its mantissa is 8388607.5. Rounded up that is
	// 2^23, one more than a signed 24-bit field can hold, and it would decode to -1.
	EXPECT_NEAR(back[0], 1.f, 1e-6f);
	EXPECT_EQ(back[1], 0.25f);
}
