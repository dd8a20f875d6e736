/*
 * Sorts files into image, audio and model kinds by holding an extension against fixed lists. The
 * path checks cut the extension out of the string and then share one list search with
 * isImageExtension. A separate signature table lets imageMagicBytesMatchExtension compare the
 * first bytes of a buffer with the format its extension names. The table has an entry for each
 * image extension, so a new image format has to be added in both places.
 */
#include "content/ResourceExtensions.h"

#include "foundation/StringUtils.h"

#include <cstring>

namespace
{
constexpr std::string_view image_extensions[] = {"jpg", "jpeg", "png", "exr", "gif", "ktx", "ktx2", "basis"};
constexpr std::string_view audio_extensions[] = {"mp3", "m4a", "wav", "aac", "flac"};
constexpr std::string_view model_extensions[] = {"bmesh", "vox", "obj", "stl", "gltf", "glb", "vrm", "znmesh"};

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
	if(a.size() != b.size()) return false;
	for(size_t i = 0; i < a.size(); ++i)
		if(StringUtils::asciiLowerChar(a[i]) != StringUtils::asciiLowerChar(b[i])) return false;
	return true;
}

template <size_t N> bool inList(std::string_view extension, const std::string_view (&list)[N])
{
	for(std::string_view e : list)
		if(equalsIgnoringCase(extension, e)) return true;
	return false;
}

// The extension after the last '.'; none (and so no match) without a '.'.
bool pathExtensionInList(const std::string& path, auto& list)
{
	return inList(StringUtils::extensionViewAfterLastDot(path), list);
}

struct ImageSignature
{
	std::string_view extension;
	uint64_t min_size;
	std::string_view leading_bytes;
};

using namespace std::string_view_literals;
// The sv suffix keeps a literal's full length. The basis signature ends in a zero byte, which a
// view built from a plain C string would drop, leaving 3 bytes instead of 4.
const ImageSignature image_signatures[] = {
    {"jpg", 3, "\xFF\xD8\xFF"sv},
    {"jpeg", 3, "\xFF\xD8\xFF"sv},
    {"png", 4, "\x89\x50\x4E\x47"sv},
    {"exr", 4, "\x76\x2F\x31\x01"sv},
    {"gif", 4, "GIF8"sv},
    {"ktx", 12, "\xAB\x4B\x54\x58\x20\x31\x31\xBB\x0D\x0A\x1A\x0A"sv},
    {"ktx2", 12, "\xAB\x4B\x54\x58\x20\x32\x30\xBB\x0D\x0A\x1A\x0A"sv},
    {"basis", 4, "\x73\x42\x13\x00"sv},
};
} // namespace

bool isImageExtension(std::string_view extension)
{
	return inList(extension, image_extensions);
}

bool hasImageExtension(const std::string& path)
{
	return pathExtensionInList(path, image_extensions);
}

bool hasAudioExtension(const std::string& path)
{
	return pathExtensionInList(path, audio_extensions);
}

bool hasModelExtension(const std::string& path)
{
	return pathExtensionInList(path, model_extensions);
}

bool hasSupportedResourceExtension(const std::string& URL)
{
	return hasModelExtension(URL) || hasImageExtension(URL) || hasAudioExtension(URL) ||
	       StringUtils::endsWithExtensionIgnoringCase(URL, "mp4");
}

bool imageMagicBytesMatchExtension(const void* data, uint64_t size, std::string_view extension)
{
	// The entry with the given extension decides alone. Both size tests stand before memcmp, so a
	// 2-byte buffer claimed to be a jpg gives false without being read.
	for(const ImageSignature& sig : image_signatures)
		if(equalsIgnoringCase(extension, sig.extension))
			return size >= sig.min_size && size >= sig.leading_bytes.size() &&
			       std::memcmp(data, sig.leading_bytes.data(), sig.leading_bytes.size()) == 0;
	return false;
}
