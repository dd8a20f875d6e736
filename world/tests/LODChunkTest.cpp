/*
 * Exercises the stored form of a LOD chunk: a version, the record's total size, three coordinates,
 * two URLs, a length-prefixed block of material info and a rebuild flag. chunkRecord builds such
 * records by hand, so the reader is checked against bytes that writeLODChunkToStream did not
 * produce, and the writer is then compared with the same bytes. Other tests alter the size or
 * length fields or cut the record short, and readError reports the message that results.
 */
#include "world/LODChunk.h"

#include "foundation/BufferOutStream.h"
#include "foundation/BufferViewInStream.h"
#include "foundation/Exception.h"
#include "world/tests/WorldRecordTestBytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

// A record of the version-1 layout; buffer_size is the record's length unless given.
std::vector<uint8_t> chunkRecord(uint32_t version, const std::vector<uint8_t>& mat_info, uint32_t needs_rebuild,
                                 const std::vector<uint8_t>& trailing = {})
{
	TestBytes b;
	b.u32(version).u32(0);
	b.u32((uint32_t)-3).u32(7).u32(0);
	b.str("mesh_3_7.bmesh").str("tex_3_7.ktx2");
	b.u32((uint32_t)mat_info.size()).append(mat_info);
	b.u32(needs_rebuild);
	b.append(trailing);
	// buffer_size counts the whole record, its own version and size words included, so it can be
	// filled in only once all fields are appended. It sits at offset 4, right after the version.
	b.patchU32(4, (uint32_t)b.data.size());
	return b.data;
}

std::string readError(const std::vector<uint8_t>& bytes)
{
	return thrownMessage(
	    [&]
	    {
		    LODChunk chunk;
		    BufferViewInStream in(bytes.data(), bytes.size());
		    readLODChunkFromStream(in, chunk);
	    });
}

std::vector<uint8_t> toVector(const BufferOutStream& out)
{
	return std::vector<uint8_t>(out.buf.data(), out.buf.data() + out.buf.size());
}

} // namespace

TEST(LODChunkTest, NewChunkNeedsRebuilding)
{
	LODChunk chunk;
	EXPECT_TRUE(chunk.needs_rebuild);
	EXPECT_FALSE(chunk.db_dirty);
	EXPECT_EQ(chunk.database_key, NOT_SAVED_DATABASE_KEY);
	EXPECT_TRUE(chunk.compressed_mat_info.empty());
}

TEST(LODChunkTest, Version1FixtureReadsAndIsWrittenBackByteForByte)
{
	const std::vector<uint8_t> fixture = chunkRecord(1, {0xDE, 0xAD, 0xBE}, 1);
	LODChunk chunk;
	BufferViewInStream in(fixture.data(), fixture.size());
	readLODChunkFromStream(in, chunk);
	EXPECT_TRUE(in.endOfStream());
	EXPECT_EQ(chunk.coords, Vec3i(-3, 7, 0));
	EXPECT_EQ(chunk.mesh_url, "mesh_3_7.bmesh");
	EXPECT_EQ(chunk.combined_array_texture_url, "tex_3_7.ktx2");
	EXPECT_EQ(chunk.compressed_mat_info, (std::vector<uint8_t>{0xDE, 0xAD, 0xBE}));
	EXPECT_TRUE(chunk.needs_rebuild);

	BufferOutStream out;
	writeLODChunkToStream(chunk, out);
	EXPECT_EQ(toVector(out), fixture);
}

TEST(LODChunkTest, WriterPatchesBufferSizeOfARecordInsideALargerStream)
{
	LODChunk a, b;
	a.coords = Vec3i(1, 2, 0);
	a.needs_rebuild = false;
	b.coords = Vec3i(3, 4, 0);
	b.mesh_url = "m";
	b.compressed_mat_info.assign(100, 0x5A);

	BufferOutStream out;
	// The leading word moves both records off offset 0, so a writer that patched the size at
	// absolute position 4 would corrupt the stream and be caught.
	out.writeUInt32(0xCAFEF00D); // something before the records
	writeLODChunkToStream(a, out);
	writeLODChunkToStream(b, out);
	const std::vector<uint8_t> bytes = toVector(out);

	BufferViewInStream in(bytes.data(), bytes.size());
	EXPECT_EQ(in.readUInt32(), 0xCAFEF00Du);
	LODChunk a2, b2;
	readLODChunkFromStream(in, a2);
	readLODChunkFromStream(in, b2);
	EXPECT_TRUE(in.endOfStream());
	EXPECT_EQ(a2.coords, a.coords);
	EXPECT_FALSE(a2.needs_rebuild);
	EXPECT_EQ(b2.coords, b.coords);
	EXPECT_EQ(b2.mesh_url, "m");
	EXPECT_EQ(b2.compressed_mat_info, b.compressed_mat_info);
	EXPECT_TRUE(b2.needs_rebuild);
}

TEST(LODChunkTest, EmptyMatInfoIsTheLengthAlone)
{
	LODChunk chunk;
	chunk.coords = Vec3i(0, 0, 0);
	BufferOutStream out;
	writeLODChunkToStream(chunk, out);
	// version, size, coords, two empty strings, length 0, needs_rebuild
	EXPECT_EQ(out.buf.size(), 4u + 4 + 12 + 4 + 4 + 4 + 4);
}

TEST(LODChunkTest, NonZeroNeedsRebuildReadsAsTrue)
{
	const std::vector<uint8_t> bytes = chunkRecord(1, {}, 5);
	LODChunk chunk;
	// Cleared first, so that a true value afterwards can come only from the stored 5.
	chunk.needs_rebuild = false;
	BufferViewInStream in(bytes.data(), bytes.size());
	readLODChunkFromStream(in, chunk);
	EXPECT_TRUE(chunk.needs_rebuild);

	const std::vector<uint8_t> zero = chunkRecord(1, {}, 0);
	BufferViewInStream in0(zero.data(), zero.size());
	readLODChunkFromStream(in0, chunk);
	EXPECT_FALSE(chunk.needs_rebuild);
}

TEST(LODChunkTest, LaterVersionIsReadInVersion1LayoutAndItsExtraBytesSkipped)
{
	// The 16 extra bytes count towards buffer_size, which is how the reader finds where the next
	// record starts.
	std::vector<uint8_t> bytes = chunkRecord(2, {1, 2}, 1, std::vector<uint8_t>(16, 0xEE));
	const std::vector<uint8_t> next = chunkRecord(1, {}, 0);
	bytes.insert(bytes.end(), next.begin(), next.end());

	BufferViewInStream in(bytes.data(), bytes.size());
	LODChunk first, second;
	readLODChunkFromStream(in, first);
	EXPECT_EQ(in.getReadIndex(), bytes.size() - next.size());
	EXPECT_EQ(first.compressed_mat_info, (std::vector<uint8_t>{1, 2}));
	readLODChunkFromStream(in, second);
	EXPECT_TRUE(in.endOfStream());
	EXPECT_FALSE(second.needs_rebuild);
}

TEST(LODChunkTest, BufferSizeLimits)
{
	struct Case
	{
		uint32_t buffer_size;
		const char* error; // nullptr: accepted
	};
	const Case cases[] = {
	    {7, "readLODChunkFromStream: buffer_size was too small"},
	    {0, "readLODChunkFromStream: buffer_size was too small"},
	    {8, nullptr}, // the fields are read regardless
	    {1000000, nullptr},
	    {1000001, "readLODChunkFromStream: buffer_size was too large"},
	    {0xFFFFFFFF, "readLODChunkFromStream: buffer_size was too large"},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.buffer_size);
		TestBytes b;
		b.append(chunkRecord(1, {}, 1));
		const size_t record_size = b.data.size();
		// A size above the 62 bytes the fields use needs padding behind them for the reader to
		// skip. Sizes that are refused are left unpadded, which avoids allocating 4 GiB for
		// 0xFFFFFFFF.
		if(c.buffer_size > record_size && c.buffer_size <= 1000000)
			b.data.resize(c.buffer_size, 0); // the record's later-version bytes
		b.patchU32(4, c.buffer_size);

		LODChunk chunk;
		BufferViewInStream in(b.data.data(), b.data.size());
		if(c.error)
			EXPECT_EQ(readError(b.data), c.error);
		else
		{
			readLODChunkFromStream(in, chunk);
			// With buffer_size 8 the reader has already gone past the stated end and stays at 62;
			// with 1000000 it skips ahead to the end.
			EXPECT_EQ(in.getReadIndex(), std::max<size_t>(record_size, c.buffer_size));
			EXPECT_EQ(chunk.mesh_url, "mesh_3_7.bmesh");
		}
	}
}

TEST(LODChunkTest, MatInfoLongerThanTheRecordFailsBeforeAllocating)
{
	const std::string expected_prefix = "readLODChunkFromStream: compressed_mat_info size was too large";

	// A length of 4 GiB - 1 in a tiny record: refused without trying to reserve it.
	TestBytes huge;
	huge.u32(1).u32(0).u32(0).u32(0).u32(0).str("").str("").u32(0xFFFFFFFF);
	huge.patchU32(4, (uint32_t)huge.data.size());
	// rfind from position 0 matches at the start only, so any text after the prefix is left open.
	EXPECT_EQ(readError(huge.data).rfind(expected_prefix, 0), 0u) << readError(huge.data);

	// A length that runs past the record's own end into the next record fails too, even though the
	// stream holds enough bytes.
	std::vector<uint8_t> bytes = chunkRecord(1, {9, 9, 9, 9}, 1);
	// 54 in all: version and size, coordinates, then each URL as a 4-byte length and its
	// characters.
	const size_t length_offset = 8 + 12 + (4 + 14) + (4 + 12);
	// The record is 66 bytes and the info starts at 58, so 9 bytes would end at 67. Only the low
	// byte is written, since lengths are stored little-endian.
	bytes[length_offset] = 4 + 4 + 1; // 4 bytes of info, needs_rebuild, one byte too far
	const std::vector<uint8_t> next = chunkRecord(1, {}, 0);
	bytes.insert(bytes.end(), next.begin(), next.end());
	EXPECT_EQ(readError(bytes).rfind(expected_prefix, 0), 0u) << readError(bytes);

	// A buffer_size of 8 leaves no room for any info at all.
	std::vector<uint8_t> small = chunkRecord(1, {1}, 1);
	small[4] = 8;
	small[5] = small[6] = small[7] = 0;
	EXPECT_EQ(readError(small).rfind(expected_prefix, 0), 0u) << readError(small);
}

TEST(LODChunkTest, UrlLimitAndTruncation)
{
	TestBytes b;
	// 1001 characters trip the limit on the first URL, so the record can end there without the
	// remaining fields.
	b.u32(1).u32(0).u32(0).u32(0).u32(0).str(std::string(1001, 'u'));
	b.patchU32(4, (uint32_t)b.data.size());
	EXPECT_EQ(readError(b.data), "String length too long (length=1001)");

	const std::vector<uint8_t> fixture = chunkRecord(1, {1, 2, 3}, 1);
	for(size_t len = 0; len < fixture.size(); ++len)
	{
		// buffer_size still states the full length, so every prefix, down to the empty one, has to
		// end in an exception instead of a half-filled chunk that looks read.
		const std::vector<uint8_t> cut(fixture.begin(), fixture.begin() + len);
		EXPECT_NE(readError(cut), "<no exception>") << "length " << len;
	}
}
