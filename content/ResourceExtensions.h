// Which kind of asset a file is, by the extension after its last '.' (compared ignoring ASCII case,
// the whole extension; a path without a '.' has none), and whether image bytes are what their
// extension claims.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// jpg, jpeg, png, exr, gif, ktx, ktx2, basis.
bool isImageExtension(std::string_view extension);
bool hasImageExtension(const std::string& path);
// mp3, m4a, wav, aac, flac.
bool hasAudioExtension(const std::string& path);
// bmesh, vox, obj, stl, gltf, glb, vrm, znmesh.
bool hasModelExtension(const std::string& path);

// True when the URL's extension is one of a model, an image, an audio file or "mp4".
bool hasSupportedResourceExtension(const std::string& URL);

// True when data holds at least the minimum size of the extension's image format and begins with
// its signature; false for any extension that is not an image's.
bool imageMagicBytesMatchExtension(const void* data, uint64_t size, std::string_view extension);
