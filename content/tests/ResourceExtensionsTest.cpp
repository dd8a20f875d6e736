/*
 * Checks with tables how resource names are sorted into kinds by extension, and whether the first
 * bytes of image data agree with an extension. The rules pinned down are that the text after the
 * last dot counts, that case is ignored, and that the whole extension must match.
 */
#include "content/ResourceExtensions.h"

#include <gtest/gtest.h>

#include <string>

TEST(ResourceExtensionsTest, EverySupportedExtensionInUpperCaseIsSupported)
{
	const char* upper[] = {"BMESH", "VOX", "OBJ", "STL",  "GLTF",  "GLB", "VRM", "ZNMESH", "JPG", "JPEG", "PNG",
	                       "GIF",   "EXR", "KTX", "KTX2", "BASIS", "MP3", "M4A", "WAV",    "AAC", "FLAC", "MP4"};
	for(const char* ext : upper)
	{
		EXPECT_TRUE(hasSupportedResourceExtension(std::string("model_123.") + ext)) << ext;
		EXPECT_TRUE(hasSupportedResourceExtension(std::string("a.b.") + ext)) << "last dot: " << ext;
	}
}

TEST(ResourceExtensionsTest, OtherOrMissingExtensionsAreNotSupported)
{
	struct Case
	{
		const char* url;
		bool supported;
	};
	// A bare "png" has no dot and fails, while ".glb" passes with nothing before the dot. "x.mp"
	// and "x.pngx" guard against accepting a part or a prefix.
	const Case cases[] = {
	    {"notes.txt", false}, {"noext", false},     {"trailingdot.", false}, {"", false},
	    {"png", false},       {"a.png.txt", false}, {"a.txt.png", true},     {"x.Jpeg", true},
	    {"x.ktx3", false},    {"x.mp", false},      {".glb", true},          {"x.pngx", false},
	};
	for(const Case& c : cases)
		EXPECT_EQ(hasSupportedResourceExtension(c.url), c.supported) << "'" << c.url << "'";
}

TEST(ResourceExtensionsTest, AssetKindsByExtension)
{
	// The supported column is separate because it is not the union of the kinds: an mp4 is
	// supported without being image, audio or model.
	struct Case
	{
		const char* path;
		bool image, audio, model, supported;
	};
	// In "dir.png/file" the text after the last dot is "png/file", which matches no extension.
	const Case cases[] = {
	    {"photo.JPG", true, false, false, true},     {"a.b.png", true, false, false, true},
	    {"tex.KTX2", true, false, false, true},      {"tex.basis", true, false, false, true},
	    {"noextension", false, false, false, false}, {"scene.gltf.bak", false, false, false, false},
	    {"song.FLAC", false, true, false, true},     {"clip.mp4", false, false, false, true},
	    {"model.Bmesh", false, false, true, true},   {"vox.vox", false, false, true, true},
	    {"x.jpgx", false, false, false, false},      {"x.jpeg", true, false, false, true},
	    {"flac", false, false, false, false},        {"dir.png/file", false, false, false, false},
	};
	for(const Case& c : cases)
	{
		EXPECT_EQ(hasImageExtension(c.path), c.image) << c.path;
		EXPECT_EQ(hasAudioExtension(c.path), c.audio) << c.path;
		EXPECT_EQ(hasModelExtension(c.path), c.model) << c.path;
		EXPECT_EQ(hasSupportedResourceExtension(c.path), c.supported) << c.path;
	}
	// Unlike the functions above, this one takes the bare extension without a name or dot.
	EXPECT_TRUE(isImageExtension("Gif"));
	EXPECT_FALSE(isImageExtension(""));
	EXPECT_FALSE(isImageExtension("bmp"));
}

TEST(ResourceExtensionsTest, ImageSignatures)
{
	using namespace std::string_literals;
	// The two signatures differ only in bytes 5 and 6, "11" against "20", so the comparison must
	// reach that far to tell them apart.
	const std::string ktx1 = "\xAB\x4B\x54\x58\x20\x31\x31\xBB\x0D\x0A\x1A\x0A"s;
	const std::string ktx2 = "\xAB\x4B\x54\x58\x20\x32\x30\xBB\x0D\x0A\x1A\x0A"s;
	struct Case
	{
		std::string data;
		const char* extension;
		bool matches;
	};
	// The s suffix keeps embedded zero bytes, which a plain C string would end at. Data shorter
	// than the signature must fail, as with 11 of the 12 KTX2 bytes, and an unknown or empty
	// extension matches nothing.
	const Case cases[] = {
	    {"\xFF\xD8"s, "jpg", false}, // too short
	    {"\xFF\xD8\xFF"s, "jpg", true},
	    {"\xFF\xD8\xFF\xE0"s, "JPEG", true},
	    {"\xFF\xD8\xFE"s, "jpg", false},
	    {"\x89PNG\r\n"s, "png", true},
	    {"\x89PN"s, "png", false},
	    {"\x76\x2F\x31\x01"s, "exr", true},
	    {"GIF89a"s, "gif", true},
	    {"GIF7"s, "gif", false},
	    {ktx1, "ktx", true},
	    {ktx1, "KTX", true},
	    {ktx1, "ktx2", false},
	    {ktx2, "ktx2", true},
	    {ktx2.substr(0, 11), "ktx2", false},
	    {"\x73\x42\x13\x00"s, "basis", true},
	    {"\x73\x42\x13\x01"s, "basis", false},
	    {"BM\x00\x00\x00\x00"s, "bmp", false},
	    {"\xFF\xD8\xFF"s, "", false},
	};
	for(const Case& c : cases)
		EXPECT_EQ(imageMagicBytesMatchExtension(c.data.data(), c.data.size(), c.extension), c.matches)
		    << c.extension << " with " << c.data.size() << " bytes";
}
