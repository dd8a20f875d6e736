// Wavefront OBJ models (positions, texture coordinates, normals, polygonal faces, material
// switches) into a Zarnet::Mesh, with the MTL material library the model names when asked.
// Everything but those statements is ignored.
#pragma once

#include "foundation/Vec3.h"
#include "graphics/mesh/ZarnetMesh.h"

#include <cstdint>
#include <string>
#include <vector>

struct MTLMaterial
{
	std::string name;
	Vec3f Ka{0, 0, 0};
	Vec3f Kd{0.8f, 0.8f, 0.8f};
	Vec3f Ks{0.33333f, 0.33333f, 0.33333f};
	Vec3f Tf{1, 1, 1};
	float Ns = 500;
	float Ni = 1.5f;
	float d = 1;
	std::string map_Kd;
	// Set by no statement; kept at their defaults.
	Vec3f reserved_zero{0, 0, 0};
	Vec3f reserved_one{1, 1, 1};
};

struct MTLMaterials
{
	std::string mtl_file_path;
	std::vector<MTLMaterial> materials; // in file order
};

// Maps the file (MappedFileView's failures propagate) and runs parseObjText over it.
void loadObjFile(const std::string& path, Zarnet::Mesh& mesh, float scale, bool load_mtl, MTLMaterials& mtl_out);

// Parses an OBJ text into mesh and finalises it. obj_path locates the library of an "mtllib"
// statement (read only with load_mtl): its name, with every character other than '-', '.', a
// digit or a letter replaced by '_', is looked up in the OBJ's folder; a missing one is ignored.
// Throws quelm::Exception (the mesh's own failures become one with the same text); the mesh is
// then partly filled and must be dropped.
void parseObjText(const char* text, uint64_t size, const std::string& obj_path, Zarnet::Mesh& mesh, float scale,
                  bool load_mtl, MTLMaterials& mtl_out);

// Replaces mtl_out's path and materials with the library's. Throws quelm::Exception.
void parseMtlText(const char* text, uint64_t size, const std::string& mtl_path, MTLMaterials& mtl_out);
