// Stereolithography models, ASCII or binary, into a Zarnet::Mesh: positions and triangles only
// (facet normals are dropped), every triangle with material 0, three fresh positions per triangle.
#pragma once

#include "graphics/mesh/ZarnetMesh.h"

#include <cstdint>
#include <string>

// Maps the file (MappedFileView's failures propagate) and runs parseStlData over it.
void loadStlFile(const std::string& path, Zarnet::Mesh& mesh, float scale);

// A file that starts with "solid" is read as ASCII, any other as binary. Zero-area triangles are
// kept. Ends with finalise. Throws quelm::Exception; the mesh is then partly filled and must be
// dropped. REQUIRES: mesh is empty.
void parseStlData(const uint8_t* data, uint64_t size, Zarnet::Mesh& mesh, float scale);
