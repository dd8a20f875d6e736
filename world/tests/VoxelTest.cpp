#include "world/Voxel.h"

#include "world/tests/WorldRecordTestBytes.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <climits>

namespace
{
std::vector<uint8_t> compress(const TestBytes& content)
{
	std::vector<uint8_t> out(ZSTD_compressBound(content.size()));
	const size_t n = ZSTD_compress(out.data(), out.size(), content.data.data(), content.size(), 3);
	EXPECT_FALSE(ZSTD_isError(n));
	out.resize(n);
	return out;
}

// A frame header only: magic, then a descriptor with an 8-byte content size (single segment), or
// with no content size at all; then an empty last raw block.
std::vector<uint8_t> forgedFrame(bool with_content_size, uint64_t content_size)
{
	TestBytes b;
	b.u32(0xFD2FB528);
	if(with_content_size)
	{
		b.raw("\xE0", 1);
		b.u64(content_size);
	}
	else
		b.raw("\x00\x00", 2); // descriptor, window descriptor
	b.raw("\x01\x00\x00", 3);
	return b.data;
}

std::vector<Voxel> decompress(const std::vector<uint8_t>& data)
{
	std::vector<Voxel> voxels{Voxel{9, 9, 9, 9}};
	decompressVoxels(data.data(), data.size(), voxels);
	return voxels;
}

void expectDecompressFails(const std::vector<uint8_t>& data, const std::string& message)
{
	expectThrowsMessage([&] { decompress(data); }, message);
}
} // namespace

TEST(VoxelTest, PositionsRunOnAcrossMaterials)
{
	TestBytes c;
	c.u32(2);
	c.u32(2).i32(1).i32(2).i32(3).i32(1).i32(1).i32(1);
	c.u32(1).i32(-2).i32(0).i32(10);
	const std::vector<Voxel> expected = {{1, 2, 3, 0}, {2, 3, 4, 0}, {0, 3, 14, 1}};
	EXPECT_EQ(decompress(compress(c)), expected);
}

TEST(VoxelTest, PositionsWrapAsInt32)
{
	TestBytes c;
	c.u32(1).u32(2).i32(INT_MAX).i32(INT_MIN).i32(0).i32(1).i32(-1).i32(0);
	const std::vector<Voxel> expected = {{INT_MAX, INT_MIN, 0, 0}, {INT_MIN, INT_MAX, 0, 0}};
	EXPECT_EQ(decompress(compress(c)), expected);
}

TEST(VoxelTest, NoMaterialsGiveNoVoxels)
{
	for(uint32_t n : {0u, 0xFFFFFFFBu}) // 0 and -5 as a signed count
	{
		TestBytes c;
		c.u32(n);
		EXPECT_TRUE(decompress(compress(c)).empty());
	}
}

TEST(VoxelTest, TrailingBytesFail)
{
	TestBytes c;
	c.u32(1).u32(1).i32(1).i32(2).i32(3).u32(0);
	expectDecompressFails(compress(c), "Didn't reach EOF while reading voxels.");
}

TEST(VoxelTest, VoxelCountLimits)
{
	struct Case
	{
		TestBytes content;
		const char* error;
	};
	Case cases[] = {
	    {TestBytes().u32(1).u32(64000001), "Voxel count is too large: 64000001"},
	    {TestBytes().u32(1).u32(0xFFFFFFFF), "Voxel count is too large: -1"},
	    // Each count is allowed, their total is not; refused before the second material's data is
	    // looked for.
	    {TestBytes().u32(2).u32(1).i32(0).i32(0).i32(0).u32(64000000), "Voxel count is too large: 64000001"},
	    // A count whose data is missing.
	    {TestBytes().u32(1).u32(2).i32(0).i32(0).i32(0),
	     "Invalid number of bytes to advance for advanceReadIndex - read past end of file."},
	    // More materials than the data holds.
	    {TestBytes().u32(3).u32(0).u32(0), "Read past end of buffer."},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.error);
		expectDecompressFails(compress(c.content), c.error);
	}
}

// The content size comes from the client: a huge one must be refused before anything is allocated
// (under the sanitizer build an attempt would abort the test).
TEST(VoxelTest, HugeDeclaredContentSizeIsRefusedBeforeAllocating)
{
	for(uint64_t size : {MAX_DECOMPRESSED_VOXEL_DATA_SIZE + 1, uint64_t(1) << 40, ~uint64_t(0) - 2})
	{
		SCOPED_TRACE(size);
		expectDecompressFails(forgedFrame(true, size), "Failed to get decompressed_size");
	}
	EXPECT_EQ(MAX_DECOMPRESSED_VOXEL_DATA_SIZE, 4u + 4u * 65536u + 12u * 64000000u);
}

TEST(VoxelTest, FrameWithoutUsableContentSizeIsRefused)
{
	expectDecompressFails(forgedFrame(false, 0), "Failed to get decompressed_size");
	expectDecompressFails({}, "Failed to get decompressed_size");
	expectDecompressFails({1, 2, 3, 4, 5, 6, 7, 8}, "Failed to get decompressed_size");
}

TEST(VoxelTest, CorruptFrameReportsTheDecompressorsError)
{
	TestBytes c;
	c.u32(1).u32(3);
	for(int i = 0; i < 9; ++i)
		c.i32(i * 1000);
	std::vector<uint8_t> frame = compress(c);
	frame.resize(frame.size() - 3); // the header still declares the full content
	try
	{
		decompress(frame);
		ADD_FAILURE() << "expected an exception";
	}
	catch(quelm::Exception& e)
	{
		EXPECT_EQ(e.what().rfind("Decompression of buffer failed: ", 0), 0u) << e.what();
	}
}
