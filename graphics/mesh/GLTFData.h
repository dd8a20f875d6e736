// The document model of the GLTF loader (GLTFLoader.h): one record per JSON element, indices kept
// as read and tested where they are used, and the steps of the load that work on it.
#pragma once

#include "foundation/Matrix4f.h"
#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "graphics/mesh/AnimationData.h"
#include "graphics/mesh/BatchedMesh.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class JSONNode;
class JSONParser;
class MappedFileView;
struct LoadedGLTFMaterial;

namespace GLTF
{
inline constexpr uint64_t BYTE = 5120;
inline constexpr uint64_t UNSIGNED_BYTE = 5121;
inline constexpr uint64_t SHORT = 5122;
inline constexpr uint64_t UNSIGNED_SHORT = 5123;
inline constexpr uint64_t UNSIGNED_INT = 5125;
inline constexpr uint64_t FLOAT = 5126;
inline constexpr uint64_t MODE_TRIANGLES = 4;

// Work and memory bounds of one load, checked before anything is allocated for them.
inline constexpr int MAX_NODE_DEPTH = 256;
inline constexpr uint64_t MAX_CAPACITY_NODE_VISITS = 16777216;
inline constexpr uint64_t MAX_VERTEX_DATA_BYTES = 1ull << 30;
inline constexpr uint64_t MAX_NUM_INDICES = 268435456;
inline constexpr uint64_t MAX_ACCESSOR_COUNT = 1000000000;
// Clips hold one channel entry per node.
inline constexpr uint64_t MAX_ANIMATION_CHANNEL_ENTRIES = 16777216;
} // namespace GLTF

struct GLTFBuffer : public ThreadSafeRefCounted
{
	GLTFBuffer();
	~GLTFBuffer();

	std::unique_ptr<MappedFileView> file; // external buffers only
	const uint8_t* data = nullptr;
	uint64_t data_size = 0;
	std::string uri;
	std::vector<uint8_t> decoded_data; // owns the bytes of a data URI
};

struct GLTFBufferView : public ThreadSafeRefCounted
{
	uint64_t buffer = 0;
	uint64_t byte_length = 0;
	uint64_t byte_offset = 0;
	uint64_t byte_stride = 0; // 0: tightly packed
	std::string name;
	uint64_t target = 0;
};

struct GLTFAccessor : public ThreadSafeRefCounted
{
	uint64_t buffer_view = 0;
	uint64_t byte_offset = 0;
	uint64_t component_type = 0;
	uint64_t count = 0;
	std::string type;
};

struct GLTFImage : public ThreadSafeRefCounted
{
	std::string name;
	std::string uri; // after processImage: the temporary file's path for embedded images
	uint64_t buffer_view = 0;
	std::string mime_type;
};

struct GLTFTexture : public ThreadSafeRefCounted
{
	int64_t sampler = -1;
	uint64_t source = 0;
};

struct GLTFTextureInfo
{
	int64_t index = -1;
	int64_t tex_coord = 0;
};

struct alignas(16) GLTFMaterial : public ThreadSafeRefCounted
{
	std::string name;
	std::string alpha_mode = "OPAQUE";
	bool has_pbr_specular_glossiness = false;
	float diffuse_factor[4] = {1, 1, 1, 1};
	GLTFTextureInfo diffuse_texture;
	float specular_factor[3] = {1, 1, 1};
	float glossiness_factor = 1;
	GLTFTextureInfo specular_glossiness_texture;
	float base_color_factor[4] = {1, 1, 1, 1};
	GLTFTextureInfo base_color_texture;
	GLTFTextureInfo metallic_roughness_texture;
	float metallic_factor = 1;
	float roughness_factor = 1;
	GLTFTextureInfo emissive_texture;
	float emissive_factor[3] = {0, 0, 0};
	GLTFTextureInfo normal_texture;
};

struct GLTFPrimitive : public ThreadSafeRefCounted
{
	std::map<std::string, uint64_t> attributes; // name -> accessor index
	int64_t indices = -1;                       // -1: not indexed
	uint64_t material = 0;
	uint64_t mode = GLTF::MODE_TRIANGLES;
};

struct GLTFMesh : public ThreadSafeRefCounted
{
	std::vector<RefCountedPtr<GLTFPrimitive>> primitives;
};

struct alignas(16) GLTFNode : public ThreadSafeRefCounted
{
	std::vector<uint64_t> children;
	std::string name;
	Matrix4f matrix = Matrix4f::identity();
	float rotation[4] = {0, 0, 0, 1}; // x, y, z, w
	int64_t mesh = -1;
	int64_t skin = -1;
	float scale[3] = {1, 1, 1};
	float translation[3] = {0, 0, 0};
};

struct GLTFChannel
{
	enum Path : int32_t
	{
		Path_Translation = 0,
		Path_Rotation = 1,
		Path_Scale = 2,
		Path_Weights = 3
	};
	int32_t sampler = 0;
	int32_t target_node = -1;
	int32_t path = Path_Translation;
};

struct GLTFSampler
{
	enum Interpolation : int32_t
	{
		Interpolation_Linear = 0,
		Interpolation_Step = 1,
		Interpolation_CubicSpline = 2
	};
	int32_t input = 0;
	int32_t interpolation = Interpolation_Linear;
	int64_t output = 0; // used as a signed 32-bit index
};

struct GLTFAnimation : public ThreadSafeRefCounted
{
	std::string name;
	std::vector<GLTFChannel> channels;
	std::vector<GLTFSampler> samplers;
};

struct GLTFSkin : public ThreadSafeRefCounted
{
	std::string name;
	int32_t inverse_bind_matrices = -1;
	std::vector<int32_t> joints;
	int32_t skeleton = -1;
};

struct GLTFScene : public ThreadSafeRefCounted
{
	std::string name;
	std::vector<uint64_t> nodes;
};

class GLTFData
{
public:
	GLTFData();
	~GLTFData();
	GLTFData(const GLTFData&) = delete;
	GLTFData& operator=(const GLTFData&) = delete;

	// Bounds-checked lookups; each throws its "..._index out of bounds." message.
	GLTFAccessor& getAccessor(uint64_t index);
	GLTFBuffer& getBuffer(uint64_t index);
	GLTFBufferView& getBufferView(uint64_t index);
	GLTFImage& getImage(uint64_t index);
	GLTFMesh& getMesh(uint64_t index);
	GLTFTexture& getTexture(uint64_t index);
	// "Expected <name> attribute." or "attribute <name> out of bounds.".
	GLTFAccessor& getAttributeAccessor(const GLTFPrimitive& primitive, const std::string& name);

	// Geometry (GLTFGeometry.cpp). The capacity pass counts what the build pass writes.
	void computeNodeMeshCapacity(const GLTFNode& node, int depth, uint64_t& num_indices, uint64_t& num_verts);
	void processNode(const GLTFNode& node, uint64_t node_index, const Matrix4f& parent_world, BatchedMesh& mesh,
	                 std::vector<uint32_t>& indices, uint64_t& vert_write_i);
	void buildGeometry(BatchedMesh& mesh);

	// Images and materials (GLTFMaterials.cpp).
	void processImage(GLTFImage& image, const std::string& base_dir, bool write_images);
	void processMaterial(const GLTFMaterial& material, const std::string& base_dir, LoadedGLTFMaterial& out);

	// Skins and animations (GLTFAnimation.cpp).
	void applySkinAndAnimationRule();
	void processAnimation(const GLTFAnimation& anim, const std::vector<int32_t>& input_map,
	                      const std::vector<int32_t>& output_map, AnimationClip& clip);
	void processSkin(const GLTFSkin& skin, AnimationData& anim_data);
	void buildAnimationData(AnimationData& anim_data);

	std::vector<RefCountedPtr<GLTFBuffer>> buffers;
	std::vector<RefCountedPtr<GLTFBufferView>> buffer_views;
	std::vector<RefCountedPtr<GLTFAccessor>> accessors;
	std::vector<RefCountedPtr<GLTFImage>> images;
	std::vector<RefCountedPtr<GLTFTexture>> textures;
	std::vector<RefCountedPtr<GLTFMaterial>> materials;
	std::vector<RefCountedPtr<GLTFMesh>> meshes;
	std::vector<RefCountedPtr<GLTFNode>> nodes;
	std::vector<RefCountedPtr<GLTFAnimation>> animations;
	std::vector<RefCountedPtr<GLTFSkin>> skins;
	std::vector<RefCountedPtr<GLTFScene>> scenes;
	RefCountedPtr<VRMData> vrm_data;
	uint64_t scene = 0;

	bool attr_present_normal = false;
	bool attr_present_colour = false;
	bool attr_present_texcoord_0 = false;
	bool attr_present_joints = false;
	bool attr_present_weights = false;
	bool attr_present_tangent = false;

private:
	void processPrimitive(const GLTFPrimitive& primitive, uint64_t node_index, const GLTFNode& node,
	                      const Matrix4f& world, BatchedMesh& mesh, std::vector<uint32_t>& indices,
	                      uint64_t& vert_write_i);

	uint64_t capacity_node_visits = 0;
	uint64_t max_capacity_verts = 0; // from the vertex size: bounds the vertex data
};

// Accessor checks and conversions (GLTFGeometry.cpp).
uint64_t componentTypeSize(uint64_t component_type);
uint64_t numComponentsForType(const std::string& type); // "Unknown type '<type>'"
const char* componentTypeName(uint64_t component_type);
// offset: the buffer view's byte_offset plus the accessor's.
void checkAccessorBounds(uint64_t stride, uint64_t offset, uint64_t element_size, const GLTFAccessor& accessor,
                         const GLTFBuffer& buffer);
void checkAccessorBoundsAndType(uint64_t stride, uint64_t offset, uint64_t element_size, const GLTFAccessor& accessor,
                                const GLTFBuffer& buffer, uint64_t expected_components);

// Writes count elements of N components, times scale, as floats at the attribute's place of the
// vertices from vert_write_i on. Sources need no alignment.
template <class T, int N>
void copyAccessorToVertexAttribute(uint64_t count, const uint8_t* src, uint64_t src_stride, BatchedMesh& mesh,
                                   uint64_t vert_write_i, uint64_t dest_vert_stride_B, uint64_t dest_attr_offset_B,
                                   float scale);

// JSON helpers (GLTFLoader.cpp).
void parseVec3OrDefault(const JSONParser& parser, const JSONNode& ob, const char* name, const float* default_val,
                        float* out);
void parseVec4OrDefault(const JSONParser& parser, const JSONNode& ob, const char* name, const float* default_val,
                        float* out);
GLTFTextureInfo parseTextureInfo(const JSONParser& parser, const JSONNode& ob, const char* name);

// Names the file "<name>_<XXH64 seed 1, decimal>.<extension of the MIME type>" in the temporary
// folder and, when write is set, writes the bytes there (GLTFMaterials.cpp).
std::string saveEmbeddedImageToTempFile(const std::string& image_name, const std::string& mime_type,
                                        const uint8_t* data, uint64_t length, bool write);
