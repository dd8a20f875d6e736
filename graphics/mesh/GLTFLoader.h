// Loader of glTF 2.0 models in the JSON form (external or base64 buffers; GLB is not read): the
// chosen scene flattened into one BatchedMesh, with nodes, skins, animations and VRM bone names in
// its AnimationData, the materials converted for the caller and embedded images written as
// temporary files.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "graphics/mesh/BatchedMesh.h"

#include <cstdint>
#include <string>
#include <vector>

class JSONParser;

struct LoadedGLTFMaterial
{
	float colour_rgb[3] = {1, 1, 1};
	float alpha = 1;
	std::string colour_texture_path; // empty: no colour texture
	std::string metallic_roughness_texture_path;
	float emission_rgb[3] = {0, 0, 0};
	std::string emission_texture_path;
	std::string normal_map_path;
	float roughness = 0.5f;
	float metallic = 0;
};

// Each throws quelm::Exception at the first failure; nothing of the load survives it except the
// temporary image files already written. Material i of the document (the appended "default"
// material included) becomes materials_out[i], which batch material indices refer to. Callers run
// validateAndSanitise on the mesh before trusting its indices.

// Maps the file and loads it with its folder as the base directory, writing embedded images.
RefCountedPtr<BatchedMesh> loadGltfFile(const std::string& path, std::vector<LoadedGLTFMaterial>& materials_out);

// Files of 4 GiB or more are refused ("GLTF file too large.") before parsing. External buffers are
// opened relative to base_dir; embedded images are named, and written only when write_images is set.
RefCountedPtr<BatchedMesh> loadGltfFromBuffer(const void* data, uint64_t length, const std::string& base_dir,
                                              bool write_images, std::vector<LoadedGLTFMaterial>& materials_out);

// The whole load over a parsed document whose root is the parser's first node.
RefCountedPtr<BatchedMesh> parseGltfDocument(const JSONParser& parser, const std::string& base_dir, bool write_images,
                                             std::vector<LoadedGLTFMaterial>& materials_out);
