// Decoding images by extension and making the file of one level of detail (LOD) of a model or a
// texture. Level 0 is the most detailed level; 1 and 2 are coarser. Every function keeps no state
// and may run on several threads at once; failures are thrown as quelm::Exception (or a type
// derived from it), and a failed write leaves nothing at the destination (the writers rename a
// complete file into place).
#pragma once

#include "foundation/Allocator.h"
#include "foundation/RefCountedPtr.h"
#include "graphics/image/BasisDecoder.h"
#include "graphics/image/Map2D.h"
#include "graphics/mesh/BatchedMesh.h"

#include <string>

namespace quelm
{
class TaskManager;
}

// The decoder of the path's extension (jpg/jpeg, png, exr, gif (first frame), ktx, ktx2, basis), its
// result unchanged. base_dir goes only to the JPEG decoder. Throws "Unhandled image format ('ext')"
// for any other extension.
RefCountedPtr<Map2D> decodeImageByExtension(const std::string& base_dir, const std::string& path,
                                            quelm::Allocator* allocator, const BasisDecoderOptions& options);

// Longest side of a texture of the level: 1024 at 0, 256 at 1, 64 otherwise.
int lodTextureMaxSide(int lod_level);

// Writes the texture of lod_level to dest_path: a GIF source as a downscaled GIF, anything else
// resized (never enlarged) and written as JPEG (quality 90, alpha dropped) when dest_path ends in
// .jpg, else as PNG. Only 8-bit maps (16-bit PNGs via their high bytes) can be reduced.
void makeLODTexture(const std::string& source_path, int lod_level, const std::string& dest_path,
                    quelm::TaskManager& task_manager);

// The model at path (obj, stl, gltf, znmesh or bmesh), validated and sanitised. Throws "Format not
// supported: ext" for any other extension.
RefCountedPtr<BatchedMesh> loadModelForLOD(const std::string& path);

// A new, simplified mesh of lod_level; the input is only read.
RefCountedPtr<BatchedMesh> makeLODMesh(const RefCountedPtr<BatchedMesh>& mesh, int lod_level);

// The write options of LOD mesh files: zstd at level 3, no meshopt encoding.
BatchedMesh::WriteOptions lodMeshWriteOptions();

// loadModelForLOD, makeLODMesh, then the mesh written to dest_path.
void generateLODMeshFile(const std::string& source_path, int lod_level, const std::string& dest_path);
