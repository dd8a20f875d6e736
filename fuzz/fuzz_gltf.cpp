// The GLTF loader over a document in a scratch folder. The input up to its first zero byte is the
// document ("m.gltf"); the bytes after it are written beside it as "b.bin", so that external
// buffers are reached as well as base64 ones. $TMPDIR points at the folder, so embedded images
// land there. An accepted mesh is validated; a valid one is written as bmesh and must read back
// equal.
#include "foundation/Exception.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzFiles.h"
#include "graphics/mesh/BatchedMesh.h"
#include "graphics/mesh/GLTFLoader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

// Larger inputs only repeat what smaller ones reach, more slowly.
constexpr size_t MAX_INPUT_SIZE = 1 << 20;

bool sameBytes(const AllocatorBackedArray<uint8_t>& a, const AllocatorBackedArray<uint8_t>& b)
{
	return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if(size > MAX_INPUT_SIZE) return 0;
	const std::string& dir = fuzz_files::dir();
	fuzz_files::clearDir();
	setenv("TMPDIR", dir.c_str(), 1);

	const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(data, 0, size));
	const size_t doc_size = zero ? (size_t)(zero - data) : size;
	fuzz_files::writeFile(dir + "/m.gltf", data, doc_size);
	if(zero) fuzz_files::writeFile(dir + "/b.bin", zero + 1, size - doc_size - 1);

	std::vector<LoadedGLTFMaterial> materials;
	RefCountedPtr<BatchedMesh> mesh;
	try
	{
		mesh = loadGltfFile(dir + "/m.gltf", materials);
	}
	catch(quelm::Exception&)
	{
		return 0;
	}
	FUZZ_CHECK(mesh.nonNull());
	FUZZ_CHECK(mesh->numIndices() == 0 || !mesh->batches.empty());
	for(const BatchedMesh::MaterialBatch& b : mesh->batches)
		FUZZ_CHECK((uint64_t)b.indices_start + b.num_indices <= mesh->numIndices());
	try
	{
		mesh->validateAndSanitise();
	}
	catch(quelm::Exception&)
	{
		return 0;
	}

	std::vector<uint8_t> written;
	BatchedMesh::WriteOptions options;
	options.use_compression = false;
	try
	{
		written = mesh->writeToBytes(options);
	}
	catch(quelm::Exception&)
	{
		return 0; // beyond the file format's limits: the writer refuses what its reader would
	}
	RefCountedPtr<BatchedMesh> again = readBatchedMeshFromBuffer(written.data(), written.size());
	FUZZ_CHECK(again->vert_attributes == mesh->vert_attributes);
	FUZZ_CHECK(again->batches == mesh->batches);
	FUZZ_CHECK(again->index_type == mesh->index_type);
	FUZZ_CHECK(sameBytes(again->index_data, mesh->index_data));
	FUZZ_CHECK(sameBytes(again->vertex_data, mesh->vertex_data));
	// The file carries the animation data only for animated or skinned meshes.
	const AnimationData& anim = mesh->animation_data;
	const bool has_tail = !anim.animations.empty() || !anim.joint_nodes.empty();
	FUZZ_CHECK(again->animation_data.nodes.size() == (has_tail ? anim.nodes.size() : 0));
	FUZZ_CHECK(again->animation_data.animations.size() == anim.animations.size());
	FUZZ_CHECK(again->animation_data.joint_nodes == anim.joint_nodes);
	return 0;
}
