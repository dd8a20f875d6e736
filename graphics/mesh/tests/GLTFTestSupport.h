// Helpers of the GLTF loader tests: small documents with their buffers base64-encoded, loading
// from text, and reading back vertex attributes.
#pragma once

#include "foundation/Base64.h"
#include "graphics/mesh/BatchedMesh.h"
#include "graphics/mesh/GLTFLoader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace gltf_test
{

using Bytes = std::vector<uint8_t>;

// Copies the values' memory as it stands, so T must be trivially copyable. glTF buffers are
// little-endian, so the result fits the format only on a little-endian host.
template <class T> Bytes bytesOf(const std::vector<T>& v)
{
	Bytes b(v.size() * sizeof(T));
	// The data pointers of empty vectors may be null, which memcpy does not allow even for 0
	// bytes.
	if(!b.empty()) std::memcpy(b.data(), v.data(), b.size());
	return b;
}

// A document with one buffer, built piece by piece; sections given as JSON text.
struct Doc
{
	// Appends the bytes to the buffer at a multiple of 4 and adds a buffer view over them.
	int addView(const Bytes& bytes, uint64_t stride = 0, const std::string& name = "")
	{
		// Accessors of 4-byte components need aligned data. After 6 bytes, two zeros are added and
		// the new view starts at offset 8; the padding belongs to no view. The offset is taken
		// before the bytes are appended.
		while(buffer.size() % 4 != 0)
			buffer.push_back(0);
		std::string v = "{\"buffer\":0,\"byteOffset\":" + std::to_string(buffer.size()) +
		                ",\"byteLength\":" + std::to_string(bytes.size());
		// Stride 0 leaves the member out, which in glTF means tightly packed elements.
		if(stride) v += ",\"byteStride\":" + std::to_string(stride);
		if(!name.empty()) v += ",\"name\":\"" + name + "\"";
		views.push_back(v + "}");
		buffer.insert(buffer.end(), bytes.begin(), bytes.end());
		return (int)views.size() - 1;
	}
	// Lets several accessors share one view, as interleaved attributes do. Nothing is checked
	// against the view's size, so a test can also describe a range that does not fit.
	int addAccessorOnView(int view, uint64_t component_type, uint64_t count, const std::string& type,
	                      uint64_t byte_offset = 0)
	{
		accessors.push_back("{\"bufferView\":" + std::to_string(view) + ",\"byteOffset\":" +
		                    std::to_string(byte_offset) + ",\"componentType\":" + std::to_string(component_type) +
		                    ",\"count\":" + std::to_string(count) + ",\"type\":\"" + type + "\"}");
		return (int)accessors.size() - 1;
	}
	int addAccessor(const Bytes& bytes, uint64_t component_type, uint64_t count, const std::string& type,
	                uint64_t stride = 0)
	{
		return addAccessorOnView(addView(bytes, stride), component_type, count, type);
	}
	int floats(const std::vector<float>& v, const std::string& type)
	{
		// Any type not listed counts as 16 components, that is MAT4. Nine floats as VEC3 give a
		// count of 3; leftover floats stay in the view but are not counted.
		const size_t n = type == "SCALAR" ? 1 : type == "VEC2" ? 2 : type == "VEC3" ? 3 : type == "VEC4" ? 4 : 16;
		return addAccessor(bytesOf(v), 5126, v.size() / n, type);
	}

	static std::string list(const std::vector<std::string>& v)
	{
		std::string s = "[";
		for(size_t i = 0; i < v.size(); ++i)
			s += (i ? "," : "") + v[i];
		return s + "]";
	}

	// Builds the text anew from the current members, so a test may change them and call it again.
	// Views and accessors are written even when empty, while meshes and nodes are left out.
	std::string json() const
	{
		std::string encoded;
		Base64::encode(buffer.data(), buffer.size(), encoded);
		std::string s =
		    "{\"asset\":{\"version\":\"2.0\"},\"buffers\":[{\"uri\":\"data:application/octet-stream;base64," + encoded +
		    "\"}]";
		s += ",\"bufferViews\":" + list(views) + ",\"accessors\":" + list(accessors);
		if(!meshes.empty()) s += ",\"meshes\":" + list(meshes);
		if(!nodes.empty()) s += ",\"nodes\":" + list(nodes);
		// Without scenes of its own, the document gets one scene whose root is node 0.
		s += ",\"scenes\":" + (scenes.empty() ? std::string("[{\"nodes\":[0]}]") : list(scenes));
		if(!extra.empty()) s += "," + extra;
		return s + "}";
	}

	Bytes buffer;
	// Each entry is one complete JSON value, and its position is the index by which other entries
	// refer to it, so entries must not be reordered.
	std::vector<std::string> views, accessors, meshes, nodes, scenes;
	// Written without a leading comma, which json() adds.
	std::string extra; // more top-level members
};

inline RefCountedPtr<BatchedMesh> load(const std::string& json, std::vector<LoadedGLTFMaterial>& mats,
                                       const std::string& base_dir = "", bool write_images = false)
{
	return loadGltfFromBuffer(json.data(), json.size(), base_dir, write_images, mats);
}

inline RefCountedPtr<BatchedMesh> load(const std::string& json)
{
	std::vector<LoadedGLTFMaterial> mats;
	return load(json, mats);
}

// The marker text makes a load that wrongly succeeds show up in the comparison. Exceptions of
// other types pass through to the test framework.
inline std::string loadError(const std::string& json)
{
	try
	{
		load(json);
	}
	catch(quelm::Exception& e)
	{
		return e.what();
	}
	return "<no exception>";
}

// T must be the stored component type, because the bytes are copied without conversion. memcpy is
// used as the address need not be aligned for T.
template <class T> T attr(const BatchedMesh& m, BatchedMesh::VertAttributeType type, uint64_t vert, int component)
{
	const BatchedMesh::VertAttribute& a = m.getAttribute(type);
	T v;
	std::memcpy(&v, m.vertex_data.data() + vert * m.vertexSize() + a.offset_B + component * sizeof(T), sizeof(T));
	return v;
}

inline float posAt(const BatchedMesh& m, uint64_t vert, int c)
{
	return attr<float>(m, BatchedMesh::VertAttribute_Position, vert, c);
}

// Any type but UInt16 is read as 4 bytes, so the mesh must have 16-bit or 32-bit indices.
inline uint32_t indexAt(const BatchedMesh& m, uint64_t i)
{
	if(m.index_type == BatchedMesh::ComponentType_UInt16)
	{
		uint16_t v;
		std::memcpy(&v, m.index_data.data() + 2 * i, 2);
		return v;
	}
	uint32_t v;
	std::memcpy(&v, m.index_data.data() + 4 * i, 4);
	return v;
}

// Signed components of a packed normal.
inline int unpackComponent(uint32_t packed, int c)
{
	const int v = (int)((packed >> (10 * c)) & 1023u);
	// Extends the sign of a 10-bit field: 511 stays 511, 512 becomes -512 and 1023 becomes -1.
	return v >= 512 ? v - 1024 : v;
}

// One triangle of the given positions, node 0 with the given members.
inline Doc triangleDoc(const std::string& node_members = "", const std::string& primitive_extra = "")
{
	Doc d;
	const int pos = d.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
	// Both parameters are pasted in after an existing member, so a non-empty value must start with
	// a comma.
	d.meshes.push_back("{\"primitives\":[{\"attributes\":{\"POSITION\":" + std::to_string(pos) + "}" + primitive_extra +
	                   "}]}");
	d.nodes.push_back("{\"mesh\":0" + node_members + "}");
	return d;
}

// Sets an environment variable for the object's lifetime. The change affects the whole process,
// and objects for the same name must be destroyed in reverse order to get the first value back.
struct ScopedEnv
{
	ScopedEnv(const char* name_, const std::string& value) : name(name_)
	{
		const char* old = std::getenv(name_);
		had_old = old != nullptr;
		// The old value is copied before setenv, which may invalidate the pointer from getenv.
		if(old) old_value = old;
		setenv(name_, value.c_str(), 1);
	}
	~ScopedEnv()
	{
		// A variable that was set but empty is put back as empty, not removed; had_old tells the
		// two cases apart.
		if(had_old)
			setenv(name.c_str(), old_value.c_str(), 1);
		else
			unsetenv(name.c_str());
	}
	std::string name, old_value;
	bool had_old = false;
};

} // namespace gltf_test
