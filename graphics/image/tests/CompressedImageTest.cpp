/*
 * Checks how a format code determines channels, bits and block size, and how layOutMipLevels turns
 * these into level offsets, level sizes and a frame buffer. CompressedImage holds its data in a
 * reference-counted TextureData, which the tests reach into directly. A new image has no levels or
 * frames, so anything that reads them must call layOutMipLevels first, and num_images must be set
 * before that call.
 */
#include "graphics/image/CompressedImage.h"
#include "foundation/TaskManager.h"
#include "graphics/image/ImageMap.h"
#include "graphics/image/TextureData.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace
{

// One format code with the answers expected for it. block_bytes is 8 or 16 for the block formats
// 14 to 22 and 1 for the other codes listed, even those with 32-bit channels, so it is no pixel
// size for them.
struct FormatCase
{
	int format;
	size_t channels;
	size_t bits;
	uint64_t block_bytes;
};

TEST(CompressedImageTest, FormatCodesGiveChannelsBitsAndBlockSizes)
{
	// Codes 23, -1 and -1000 get the same answers as code 0: one 8-bit channel and a block size of
	// 1.
	const FormatCase cases[] = {{0, 1, 8, 1},  {1, 1, 32, 1},   {2, 1, 16, 1},  {3, 3, 8, 1},   {4, 4, 8, 1},
	                            {9, 3, 32, 1}, {10, 3, 16, 1},  {11, 4, 16, 1}, {12, 1, 32, 1}, {13, 1, 16, 1},
	                            {14, 3, 8, 8}, {15, 4, 8, 16},  {16, 3, 8, 8},  {17, 4, 8, 16}, {18, 3, 16, 16},
	                            {19, 3, 8, 8}, {20, 4, 8, 16},  {21, 3, 8, 8},  {22, 4, 8, 16}, {23, 1, 8, 1},
	                            {-1, 1, 8, 1}, {-1000, 1, 8, 1}};
	for(const FormatCase& c : cases)
	{
		SCOPED_TRACE(c.format);
		CompressedImage image(8, 8, c.format);
		EXPECT_EQ(image.texture_data->numChannels(), c.channels);
		EXPECT_EQ(image.getNumChannels(), c.channels);
		EXPECT_EQ(image.getBitsPerChannel(), (double)c.bits);
		EXPECT_EQ(bytesPerBlock(c.format), c.block_bytes);
		EXPECT_EQ(image.hasAlphaChannel(), c.channels == 4);
		// Expected to be true for the four-channel codes as well, so the answer does not follow
		// from hasAlphaChannel.
		EXPECT_TRUE(image.isAlphaFullyOpaque());
	}
}

TEST(CompressedImageTest, BlockAndLevelArithmetic)
{
	struct BlockCase
	{
		uint64_t w, h, level, blocks;
	};
	// Sides are halved once per level, kept at 1 or more, then rounded up to blocks of 4 x 4: 5 x
	// 3 gives 2 * 1 blocks, and 1024 x 512 at level 10 is 1 x 1, so one block. Levels 40 and 70
	// lie far past the last one and must still give 1; shifting a 64-bit value by 70 would be
	// undefined.
	const BlockCase blocks[] = {{1, 1, 0, 1},   {5, 3, 0, 2},  {1024, 512, 10, 1}, {1024, 512, 0, 256 * 128},
	                            {16, 16, 2, 1}, {17, 4, 0, 5}, {8, 8, 40, 1},      {8, 8, 70, 1}};
	for(const BlockCase& c : blocks)
		EXPECT_EQ(numBlocksForLevel(c.w, c.h, c.level), c.blocks) << c.w << " " << c.h << " " << c.level;

	struct LevelsCase
	{
		uint64_t w, h, levels;
	};
	// The longer side decides, halved with rounding down until it is 1: 3 gives 3, 1, so 2 levels,
	// and 1000000 lies between 2^19 and 2^20, so 20.
	const LevelsCase levels[] = {{1024, 512, 11}, {1, 1, 1}, {3, 1, 2}, {1, 1000000, 20}, {256, 256, 9}};
	for(const LevelsCase& c : levels)
		EXPECT_EQ(computeNumMIPLevels(c.w, c.h), c.levels) << c.w << " " << c.h;
}

// The format table's edge cases, one row each: what is computed and what it must be.
TEST(CompressedImageTest, EdgeCasesOfTheFormatTable)
{
	// Builds a fresh image at each call, so the rows that use it share no state.
	auto layout = []
	{
		RefCountedPtr<CompressedImage> image = new CompressedImage(8, 8, 14);
		image->texture_data->layOutMipLevels(4);
		return image;
	};
	struct Row
	{
		const char* what;
		// Runs only when the loop below calls it; answers of other types are converted to uint64_t
		// so that one comparison serves every row.
		std::function<uint64_t()> actual;
		uint64_t expected;
	};
	const Row rows[] = {
	    {"code 23 channels", [] { return CompressedImage(4, 4, 23).getNumChannels(); }, 1},
	    {"code 23 bits", [] { return (uint64_t)CompressedImage(4, 4, 23).getBitsPerChannel(); }, 8},
	    {"code 23 block", [] { return bytesPerBlock(23); }, 1},
	    {"code -1 channels", [] { return CompressedImage(4, 4, -1).getNumChannels(); }, 1},
	    {"code -1 bits", [] { return (uint64_t)CompressedImage(4, 4, -1).getBitsPerChannel(); }, 8},
	    {"code -1 block", [] { return bytesPerBlock(-1); }, 1},
	    {"blocks (1, 1, 0)", [] { return numBlocksForLevel(1, 1, 0); }, 1},
	    {"blocks (5, 3, 0)", [] { return numBlocksForLevel(5, 3, 0); }, 2},
	    {"blocks (1024, 512, 10)", [] { return numBlocksForLevel(1024, 512, 10); }, 1},
	    {"levels (1024, 512)", [] { return computeNumMIPLevels(1024, 512); }, 11},
	    {"levels (1, 1)", [] { return computeNumMIPLevels(1, 1); }, 1},
	    {"levels (3, 1)", [] { return computeNumMIPLevels(3, 1); }, 2},
	    {"8x8 format 14 level sizes",
	     [&]
	     {
		     // t is a counted reference of its own, which keeps the payload alive after the
		     // temporary image is gone at the end of this statement.
		     auto t = layout()->texture_data;
		     // Packs four sizes into one number: 32, 8, 8, 8 becomes 32000000 + 80000 + 800 + 8 =
		     // 32080808.
		     return t->level_offsets[0].size * 1000000 + t->level_offsets[1].size * 10000 +
		            t->level_offsets[2].size * 100 + t->level_offsets[3].size;
	     },
	     32080808},
	    {"8x8 format 14 offsets",
	     [&]
	     {
		     auto t = layout()->texture_data;
		     // The same packing for offsets 0, 32, 40, 48: 320000 + 4000 + 48 = 324048.
		     return t->level_offsets[0].offset * 1000000 + t->level_offsets[1].offset * 10000 +
		            t->level_offsets[2].offset * 100 + t->level_offsets[3].offset;
	     },
	     324048},
	    {"8x8 format 14 data", [&] { return layout()->texture_data->frames[0].mipmap_data.size(); }, 56},
	    {"no frames byte size", [] { return CompressedImage(64, 64, 17).getByteSize(); }, 0},
	};
	for(const Row& r : rows)
		EXPECT_EQ(r.actual(), r.expected) << r.what;
	for(int code : {15, 17, 20, 22})
		EXPECT_TRUE(CompressedImage(4, 4, code).hasAlphaChannel()) << code;
	for(int code : {14, 16, 18, 19, 21})
		EXPECT_FALSE(CompressedImage(4, 4, code).hasAlphaChannel()) << code;
	for(int code : {14, 15, 16, 17, 18, 19, 20, 21, 22})
		EXPECT_TRUE(CompressedImage(4, 4, code).isAlphaFullyOpaque()) << code;
}

TEST(CompressedImageTest, MipLayoutIsCumulativeFromZero)
{
	CompressedImage image(8, 8, 14);
	image.texture_data->layOutMipLevels(4);
	const std::vector<TextureLevel>& lv = image.texture_data->level_offsets;
	// Stops the test here on a wrong count, since the loop below indexes four levels.
	ASSERT_EQ(lv.size(), 4u);
	const uint64_t offsets[] = {0, 32, 40, 48};
	// Level 0 is 2 x 2 blocks of 8 bytes, so 32. The 4 x 4, 2 x 2 and 1 x 1 levels each take one
	// whole block, and each offset is the sum of the sizes before it.
	const uint64_t sizes[] = {32, 8, 8, 8};
	for(size_t i = 0; i < 4; ++i)
	{
		EXPECT_EQ(lv[i].offset, offsets[i]) << i;
		EXPECT_EQ(lv[i].size, sizes[i]) << i;
	}
	ASSERT_EQ(image.texture_data->frames.size(), 1u);
	EXPECT_EQ(image.texture_data->frames[0].mipmap_data.size(), 56u);
	// The buffer must start on a 16-byte boundary.
	EXPECT_EQ((uintptr_t)image.texture_data->frames[0].mipmap_data.data() % 16, 0u);
	EXPECT_EQ(image.getByteSize(), 56u);
}

TEST(CompressedImageTest, SeveralImagesMultiplyEveryLevel)
{
	CompressedImage image(256, 256, 16);
	// Has to precede layOutMipLevels, which multiplies each level's size by this count.
	image.texture_data->num_images = 3;
	image.texture_data->layOutMipLevels(9);
	// 64 * 64 blocks * 8 bytes * 3 images = 98304. Level 1 starts right after that, so a level
	// holds the data of all images before the next level begins.
	EXPECT_EQ(image.texture_data->level_offsets[0].size, 98304u);
	EXPECT_EQ(image.texture_data->level_offsets[8].size, 3u * 8);
	EXPECT_EQ(image.texture_data->level_offsets[1].offset, 98304u);
}

TEST(CompressedImageTest, ANewImageHasOnePlainPayloadAndNoFrames)
{
	CompressedImage image(300, 200, 17);
	ASSERT_TRUE(image.texture_data.nonNull());
	EXPECT_EQ(image.getWidth(), 300u);
	EXPECT_EQ(image.getHeight(), 200u);
	EXPECT_EQ(image.texture_data->num_images, 1u);
	EXPECT_EQ(image.texture_data->num_array_images, 0u);
	EXPECT_TRUE(image.texture_data->level_offsets.empty());
	EXPECT_TRUE(image.texture_data->frames.empty());
	EXPECT_EQ(image.getByteSize(), 0u);
	// The image holds the only reference to its payload.
	EXPECT_EQ(image.texture_data->getRefCount(), 1);
}

TEST(CompressedImageTest, ByteSizeCountsAttachedMaps)
{
	CompressedImage image(4, 4, 14);
	image.texture_data->layOutMipLevels(1);
	// Adds a second frame with no mip data, so the expected total is the 8 bytes of the first
	// frame's single block plus the attached map.
	image.texture_data->frames.resize(2);
	image.texture_data->frames[1].converted_image = new ImageMapUInt8(4, 4, 3);
	EXPECT_EQ(image.getByteSize(), 8u + image.texture_data->frames[1].converted_image->getByteSize());
	// Without this, a map reporting zero bytes would let the check above pass even if maps were
	// not counted.
	EXPECT_GT(image.texture_data->frames[1].converted_image->getByteSize(), 0u);
}

TEST(CompressedImageTest, PixelQueriesAnswerZeroAndDerivedImagesAreEmpty)
{
	RefCountedPtr<CompressedImage> image = new CompressedImage(16, 16, 15);
	EXPECT_EQ(image->getPixelColour(1, 1).a, 0.f);
	EXPECT_EQ(image->sampleColour(0.5f, 0.5f, true).r, 0.f);
	EXPECT_EQ(image->sampleChannelBilinear(0.5f, 0.5f, 0), 0.f);
	EXPECT_EQ(image->sampleChannelBicubic(0.5f, 0.5f, 0, false), 0.f);
	// Start away from zero, so the checks below pass only if the call writes both outputs; linear
	// below starts as true for the same reason.
	float du = 5, dv = 5;
	EXPECT_EQ(image->sampleChannelWithGradient(0.5f, 0.5f, du, dv), 0.f);
	EXPECT_EQ(du, 0.f);
	EXPECT_EQ(dv, 0.f);
	EXPECT_FALSE(image->valuesAreNormalised());
	// The derived images come back as null pointers, so a caller has to test the result before
	// using it.
	EXPECT_TRUE(image->extractAlphaChannel().isNull());
	EXPECT_TRUE(image->extractFirstChannel().isNull());
	EXPECT_TRUE(image->extractFirstChannelAsLinearFloat().isNull());
	bool linear = true;
	EXPECT_TRUE(image->resizeToFloatMap(8, linear).isNull());
	EXPECT_FALSE(linear);
	EXPECT_TRUE(image->resizeMidQuality(8, 8, nullptr).isNull());
	quelm::TaskManager manager(1);
	EXPECT_TRUE(image->makeBlurredGreyscaleFloatMap(manager).isNull());
	EXPECT_EQ(image->getGamma(), 2.2f);
	EXPECT_FALSE(image->usesExternalPixelStorage());
}

TEST(CompressedImageTest, PayloadOutlivesTheImageThatMadeIt)
{
	// Declared outside the inner block so that it is still there when the image is destroyed.
	RefCountedPtr<TextureData> payload;
	{
		RefCountedPtr<CompressedImage> image = new CompressedImage(4, 4, 14);
		image->texture_data->layOutMipLevels(1);
		// Index 7 is the last byte of the single 8-byte block that a 4 x 4 image has in this
		// format.
		image->texture_data->frames[0].mipmap_data[7] = 0x5a;
		payload = image->texture_data;
		EXPECT_EQ(payload->getRefCount(), 2);
	}
	// Destroying the image gave up its own reference only; the payload and the byte written
	// through the image remain.
	EXPECT_EQ(payload->getRefCount(), 1);
	EXPECT_EQ(payload->frames[0].mipmap_data[7], 0x5a);
}

} // namespace
