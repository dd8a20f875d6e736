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
	const Case cases[] = {
	    {"notes.txt", false}, {"noext", false},     {"trailingdot.", false}, {"", false},
	    {"png", false},       {"a.png.txt", false}, {"a.txt.png", true},     {"x.Jpeg", true},
	    {"x.ktx3", false},    {"x.mp", false},      {".glb", true},          {"x.pngx", false},
	};
	for(const Case& c : cases)
		EXPECT_EQ(hasSupportedResourceExtension(c.url), c.supported) << "'" << c.url << "'";
}
