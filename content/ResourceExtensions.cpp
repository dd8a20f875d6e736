#include "content/ResourceExtensions.h"

#include "foundation/StringUtils.h"

#include <string_view>

namespace
{
constexpr std::string_view supported_extensions[] = {
    "bmesh", "vox",  "obj", "stl", "gltf", "glb", "vrm",  "znmesh", // models
    "jpg",   "jpeg", "png", "gif", "exr",  "ktx", "ktx2", "basis",  // images
    "mp3",   "m4a",  "wav", "aac", "flac",                          // audio
    "mp4"};
} // namespace

bool hasSupportedResourceExtension(const std::string& URL)
{
	const std::string_view ext = StringUtils::extensionViewAfterLastDot(URL);
	if(ext.empty()) return false;
	std::string lower(ext);
	for(char& c : lower)
		c = StringUtils::asciiLowerChar(c);
	for(std::string_view supported : supported_extensions)
		if(lower == supported) return true;
	return false;
}
