/*
 * Checks that decodeMappedFile passes a file's complete contents to a callable as pointer and
 * size, returns what the callable returns, and reports failures as ImFormatExcep. decodeBytes
 * plays the decoder, and formatErrorOf reduces a failing call to its message, so the tests can
 * compare plain strings.
 */
#include "graphics/image/ImageFileDecoding.h"
#include "graphics/image/ImFormatExcep.h"
#include "graphics/image/ImageMap.h"

#include "foundation/tests/TempDir.h"
#include "graphics/image/tests/CodecTestSupport.h"

#include <gtest/gtest.h>

#include <string>

using codec_test::messageOfImFormatExcep;
using foundation_test::TempDir;
using foundation_test::writeRawFile;

namespace
{

// A stand-in buffer form: a one-row 8-bit map of the file's bytes; "bad" bytes are refused.
RefCountedPtr<Map2D> decodeBytes(const uint8_t* data, size_t size)
{
	// Throws the general quelm::Exception, so the failure test can see it arrive as ImFormatExcep
	// with the same text.
	if(size == 3 && std::string((const char*)data, 3) == "bad") throw quelm::Exception("Bad bytes");
	RefCountedPtr<ImageMapUInt8> map = new ImageMapUInt8(size, 1, 1);
	for(size_t i = 0; i < size; ++i)
		map->data[i] = data[i];
	return map;
}

std::string formatErrorOf(const std::string& path)
{
	return messageOfImFormatExcep([&] { ImageFileDecoding::decodeMappedFile(path, decodeBytes); });
}

TEST(ImageFileDecodingTest, HandsTheWholeFileToTheBufferForm)
{
	TempDir dir;
	writeRawFile(dir.file("a.bin"), std::string("\x01\x02\xff", 3));
	RefCountedPtr<Map2D> map = ImageFileDecoding::decodeMappedFile(dir.file("a.bin"), decodeBytes);
	ASSERT_EQ(map->getWidth(), 3u);
	EXPECT_EQ(map.downcastToPtr<ImageMapUInt8>()->data[2], 0xff);

	writeRawFile(dir.file("empty.bin"), "");
	// Without this flag the expectations inside the lambda would pass unnoticed if an empty file
	// skipped the call.
	bool called = false;
	ImageFileDecoding::decodeMappedFile(dir.file("empty.bin"),
	                                    [&](const uint8_t* data, size_t size)
	                                    {
		                                    called = true;
		                                    EXPECT_EQ(data, nullptr);
		                                    EXPECT_EQ(size, 0u);
		                                    return 0;
	                                    });
	EXPECT_TRUE(called);
}

TEST(ImageFileDecodingTest, FailuresBecomeImFormatExcepWithTheirMessage)
{
	TempDir dir;
	writeRawFile(dir.file("bad.bin"), "bad");
	EXPECT_EQ(formatErrorOf(dir.file("bad.bin")), "Bad bytes");
	const std::string missing = dir.file("missing.png");
	// Searching backwards from position 0 can only match at the start, so this tests the prefix
	// and leaves the reason after the colon open.
	EXPECT_EQ(formatErrorOf(missing).rfind("Failed to open file '" + missing + "': ", 0), 0u) << formatErrorOf(missing);
}

} // namespace
