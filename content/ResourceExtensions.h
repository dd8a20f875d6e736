// Which uploaded resources the content generators know how to handle.
#pragma once

#include <string>

// True when the URL's extension (after its last '.'), in any case, is one of a model ("bmesh",
// "vox", "obj", "stl", "gltf", "glb", "vrm", "znmesh"), an image ("jpg", "jpeg", "png", "gif",
// "exr", "ktx", "ktx2", "basis"), an audio file ("mp3", "m4a", "wav", "aac", "flac") or "mp4".
bool hasSupportedResourceExtension(const std::string& URL);
