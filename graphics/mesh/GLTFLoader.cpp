// Reading the document: sections, buffers, required extensions, the order of the whole load.
#include "graphics/mesh/GLTFLoader.h"

#include "foundation/Base64.h"
#include "foundation/Exception.h"
#include "foundation/FileUtils.h"
#include "foundation/JSONParser.h"
#include "foundation/MappedFileView.h"
#include "foundation/StringUtils.h"
#include "graphics/mesh/GLTFData.h"

#include <string_view>

// Reads a glTF JSON document into a GLTFData and drives it to a finished mesh and material list.
// loadGltfFile maps the file and calls loadGltfFromBuffer, which parses the JSON and hands it to
// parseGltfDocument. There readDocument fills the object arrays, mapExternalBuffers opens the
// buffers kept in other files, computeAttributeFlags collects what the vertex layout needs, and
// then geometry, images, materials and animation data are built in that order. Objects refer to
// each other by array index, and many indices are stored as read and tested at use by the get
// functions. Errors leave as exceptions.
GLTFBuffer::GLTFBuffer() = default;
// A buffer's data pointer leads into its decoded_data or into the file mapping it holds, so it
// must not be used once the buffer is gone.
GLTFBuffer::~GLTFBuffer() = default;

GLTFData::GLTFData() = default;

GLTFData::~GLTFData()
{
	vrm_data.release();
	scenes.clear();
	skins.clear();
	animations.clear();
	nodes.clear();
	meshes.clear();
	materials.clear();
	textures.clear();
	images.clear();
	accessors.clear();
	buffer_views.clear();
	buffers.clear();
}

namespace
{

// Indices come straight from the document, so the get functions below all pass through this range
// test. The message names the kind of index, which tells the user which reference in the file is
// wrong.
template <class T> T& lookup(std::vector<RefCountedPtr<T>>& v, uint64_t index, const char* message)
{
	if(index >= v.size()) throw quelm::Exception(message);
	return *v[index];
}

} // namespace

GLTFAccessor& GLTFData::getAccessor(uint64_t i)
{
	return lookup(accessors, i, "accessor_index out of bounds.");
}
GLTFBuffer& GLTFData::getBuffer(uint64_t i)
{
	return lookup(buffers, i, "buffer_index out of bounds.");
}
GLTFBufferView& GLTFData::getBufferView(uint64_t i)
{
	return lookup(buffer_views, i, "buffer_view_index out of bounds.");
}
GLTFImage& GLTFData::getImage(uint64_t i)
{
	return lookup(images, i, "image_index out of bounds.");
}
GLTFMesh& GLTFData::getMesh(uint64_t i)
{
	return lookup(meshes, i, "mesh_index out of bounds.");
}
GLTFTexture& GLTFData::getTexture(uint64_t i)
{
	return lookup(textures, i, "texture_index out of bounds.");
}

// Tells a missing attribute apart from one whose accessor number is out of range. For optional
// attributes processPrimitive tests for the name first; for POSITION it does not, so a primitive
// without positions ends the load here.
GLTFAccessor& GLTFData::getAttributeAccessor(const GLTFPrimitive& primitive, const std::string& name)
{
	const auto it = primitive.attributes.find(name);
	if(it == primitive.attributes.end()) throw quelm::Exception("Expected " + name + " attribute.");
	if(it->second >= accessors.size()) throw quelm::Exception("attribute " + name + " out of bounds.");
	return *accessors[it->second];
}

namespace
{

// Every member of the root with the name, in file order (duplicates included).
template <class F> void forEachSection(const JSONParser& parser, const JSONNode& root, std::string_view name, F f)
{
	// A missing section simply never calls f, so optional sections need no test by the caller. The
	// search goes by name, so the order of the sections in the file does not affect the order in
	// which they are read.
	for(const JSONNameValuePair& m : root.name_val_pairs)
		if(m.name == name) f(parser.nodes[m.value_node_index]);
}

// A node that is not an array throws instead of counting as empty. Elements are visited in file
// order, and this makes positions in the GLTFData arrays equal to the indices that the document
// uses.
template <class F> void forEachElement(const JSONParser& parser, const JSONNode& array, F f)
{
	array.checkType(JSONNode::Type_Array);
	for(uint32_t i : array.child_indices)
		f(parser.nodes[i]);
}

// Exactly n numbers in the member's array, else the message.
void readFloats(const JSONParser& parser, const JSONNode& array, size_t n, const char* message, float* out)
{
	// Tested before the loop because out has room for n floats; a longer array in the file would
	// write past it.
	checkOrThrow(array.child_indices.size() == n, message);
	for(size_t i = 0; i < n; ++i)
		out[i] = (float)parser.nodes[array.child_indices[i]].getDoubleValue();
}

// A missing member takes the default, while a member of the wrong length throws. default_val needs
// at least n elements and may have more: readMaterial passes four ones for the three-component
// specularFactor.
void parseVecOrDefault(const JSONParser& parser, const JSONNode& ob, const char* name, const float* default_val,
                       size_t n, const char* message, float* out)
{
	if(!ob.hasChild(name))
	{
		for(size_t i = 0; i < n; ++i)
			out[i] = default_val[i];
		return;
	}
	readFloats(parser, ob.getChildArray(parser, name), n, message, out);
}

constexpr std::string_view OCTET_STREAM_PREFIX = "data:application/octet-stream;base64,";
constexpr std::string_view GLTF_BUFFER_PREFIX = "data:application/gltf-buffer;base64,";

// Leaves the buffer in one of two states: inline data is decoded at once, while any other URI is
// just stored and data stays unset until mapExternalBuffers runs. A buffer without a URI throws,
// as there is no other source for its bytes here.
void readBuffer(const JSONParser& parser, const JSONNode& el, GLTFBuffer& buffer)
{
	if(!el.hasChild("uri")) throw quelm::Exception("buffer with undefined uri, not in a GLB file.");
	buffer.uri = el.getChildStringValue(parser, "uri");
	const std::string_view uri = buffer.uri;
	if(!uri.starts_with("data:")) return; // an external file, opened after all sections are read
	std::string_view base64;
	// The whole prefix must match, so a data URI with another media type or with extra parameters
	// throws.
	if(uri.starts_with(OCTET_STREAM_PREFIX))
		base64 = uri.substr(OCTET_STREAM_PREFIX.size());
	else if(uri.starts_with(GLTF_BUFFER_PREFIX))
		base64 = uri.substr(GLTF_BUFFER_PREFIX.size());
	else
		throw quelm::Exception("Expected prefix " + std::string(OCTET_STREAM_PREFIX) + " or " +
		                       std::string(GLTF_BUFFER_PREFIX) + " in URI");
	Base64::decode(base64, buffer.decoded_data);
	// Points into decoded_data, which must therefore not change from here on. The size is the
	// decoded length and not the byteLength that the file states, so the accessor bounds checks
	// work with the bytes really in memory.
	buffer.data = buffer.decoded_data.data();
	buffer.data_size = buffer.decoded_data.size();
}

// Reads both material models if both are present and keeps their values side by side;
// has_pbr_specular_glossiness records that the extension was found. When a block is missing, its
// fields keep the values that GLTFMaterial starts with.
void readMaterial(const JSONParser& parser, const JSONNode& el, GLTFMaterial& mat)
{
	if(el.hasChild("name")) mat.name = el.getChildStringValue(parser, "name");
	mat.alpha_mode = el.getChildStringValueOrDefault(parser, "alphaMode", "OPAQUE");
	if(el.hasChild("extensions"))
	{
		const JSONNode& ext = el.getChildObject(parser, "extensions");
		if(ext.hasChild("KHR_materials_pbrSpecularGlossiness"))
		{
			const JSONNode& sg = ext.getChildObject(parser, "KHR_materials_pbrSpecularGlossiness");
			mat.has_pbr_specular_glossiness = true;
			const float ones[4] = {1, 1, 1, 1};
			parseVec4OrDefault(parser, sg, "diffuseFactor", ones, mat.diffuse_factor);
			mat.diffuse_texture = parseTextureInfo(parser, sg, "diffuseTexture");
			parseVec3OrDefault(parser, sg, "specularFactor", ones, mat.specular_factor);
			mat.glossiness_factor = (float)sg.getChildDoubleValueOrDefault(parser, "glossinessFactor", 1.0);
			mat.specular_glossiness_texture = parseTextureInfo(parser, sg, "specularGlossinessTexture");
		}
	}
	if(el.hasChild("pbrMetallicRoughness"))
	{
		const JSONNode& pbr = el.getChildObject(parser, "pbrMetallicRoughness");
		const float ones[4] = {1, 1, 1, 1};
		mat.base_color_texture = parseTextureInfo(parser, pbr, "baseColorTexture");
		parseVec4OrDefault(parser, pbr, "baseColorFactor", ones, mat.base_color_factor);
		// The defaults given here apply to a factor missing from a pbrMetallicRoughness block that
		// exists; without the block this code does not run.
		mat.roughness_factor = (float)pbr.getChildDoubleValueOrDefault(parser, "roughnessFactor", 1.0);
		mat.metallic_factor = (float)pbr.getChildDoubleValueOrDefault(parser, "metallicFactor", 1.0);
		mat.metallic_roughness_texture = parseTextureInfo(parser, pbr, "metallicRoughnessTexture");
	}
	mat.emissive_texture = parseTextureInfo(parser, el, "emissiveTexture");
	// Emission defaults to black, unlike the colour factors above, which default to ones, so a
	// material glows only if the file says so.
	const float zeros[3] = {0, 0, 0};
	parseVec3OrDefault(parser, el, "emissiveFactor", zeros, mat.emissive_factor);
	mat.normal_texture = parseTextureInfo(parser, el, "normalTexture");
}

// Members missing from the file leave the node's initial values in place. The matrix and the
// separate translation, rotation and scale are stored next to each other and are combined later by
// localMatrix.
void readNode(const JSONParser& parser, const JSONNode& el, GLTFNode& node)
{
	if(el.hasChild("name")) node.name = el.getChildStringValue(parser, "name");
	// -1 marks a node without a mesh or skin; processNode and processPrimitive compare with
	// exactly this value.
	node.mesh = el.getChildIntValueOrDefault(parser, "mesh", -1);
	node.skin = el.getChildIntValueOrDefault(parser, "skin", -1);
	// Child numbers are stored unchecked, since a child may come later in the file than its parent
	// and the node array is still growing. The scene walks compare them with the final array size.
	if(el.hasChild("children"))
		forEachElement(parser, el.getChildArray(parser, "children"),
		               [&](const JSONNode& c) { node.children.push_back(c.getUInt64Value()); });
	if(el.hasChild("rotation"))
		readFloats(parser, el.getChildArray(parser, "rotation"), 4, "Expected 4 elements in rotation array.",
		           node.rotation);
	if(el.hasChild("scale"))
		readFloats(parser, el.getChildArray(parser, "scale"), 3, "Expected 3 elements in scale array.", node.scale);
	if(el.hasChild("translation"))
		readFloats(parser, el.getChildArray(parser, "translation"), 3, "Expected 3 elements in translation array.",
		           node.translation);
	if(el.hasChild("matrix"))
	{
		float m[16];
		readFloats(parser, el.getChildArray(parser, "matrix"), 16, "Expected 16 elements in matrix array.", m);
		// The sixteen numbers run column by column, so a translation is found in m[12], m[13] and
		// m[14] and lands in cols[3].
		for(int c = 0; c < 4; ++c)
			node.matrix.cols[c] = Vec4f(m[c * 4], m[c * 4 + 1], m[c * 4 + 2], m[c * 4 + 3]);
	}
}

// Channels and samplers are separate lists, and a channel names its sampler by position in the
// second one. That number is stored without a check here, as the samplers are read after the
// channels.
void readAnimation(const JSONParser& parser, const JSONNode& el, GLTFAnimation& anim)
{
	anim.name = el.getChildStringValueOrDefault(parser, "name", "");
	forEachElement(parser, el.getChildArray(parser, "channels"),
	               [&](const JSONNode& c)
	               {
		               GLTFChannel channel;
		               channel.sampler = c.getChildIntValue(parser, "sampler");
		               const JSONNode& target = c.getChildObject(parser, "target");
		               // A channel without a target node animates nothing that can be named, so it
		               // is dropped. The return leaves just the lambda, and the remaining channels
		               // are still read.
		               if(!target.hasChild("node")) return;
		               channel.target_node = target.getChildIntValueOrDefault(parser, "node", -1);
		               const std::string& path = target.getChildStringValue(parser, "path");
		               if(path == "translation")
			               channel.path = GLTFChannel::Path_Translation;
		               else if(path == "rotation")
			               channel.path = GLTFChannel::Path_Rotation;
		               else if(path == "scale")
			               channel.path = GLTFChannel::Path_Scale;
		               else if(path == "weights")
			               channel.path = GLTFChannel::Path_Weights;
		               else
			               throw quelm::Exception("invalid channel target path: " + path);
		               anim.channels.push_back(channel);
	               });
	forEachElement(parser, el.getChildArray(parser, "samplers"),
	               [&](const JSONNode& s)
	               {
		               GLTFSampler sampler;
		               sampler.input = s.getChildIntValue(parser, "input");
		               sampler.output = s.getChildIntValue(parser, "output");
		               // A missing interpolation means LINEAR, while an unknown word throws
		               // instead of falling back to it.
		               const std::string interp = s.getChildStringValueOrDefault(parser, "interpolation", "LINEAR");
		               if(interp == "LINEAR")
			               sampler.interpolation = GLTFSampler::Interpolation_Linear;
		               else if(interp == "STEP")
			               sampler.interpolation = GLTFSampler::Interpolation_Step;
		               else if(interp == "CUBICSPLINE")
			               sampler.interpolation = GLTFSampler::Interpolation_CubicSpline;
		               else
			               throw quelm::Exception("invalid interpolation: " + interp);
		               anim.samplers.push_back(sampler);
	               });
}

// The joints keep their file order, because the JOINTS_0 values of the vertices are positions in
// this list. processPrimitive may later append joints to the first skin, which leaves the existing
// positions as they are.
void readSkin(const JSONParser& parser, const JSONNode& el, GLTFSkin& skin)
{
	if(el.hasChild("name")) skin.name = el.getChildStringValue(parser, "name");
	skin.inverse_bind_matrices = el.getChildIntValueOrDefault(parser, "inverseBindMatrices", -1);
	skin.skeleton = el.getChildIntValueOrDefault(parser, "skeleton", -1);
	forEachElement(parser, el.getChildArray(parser, "joints"),
	               [&](const JSONNode& j) { skin.joints.push_back(j.getIntValue()); });
}

// Takes the humanoid bones from the VRM extension and passes over other extensions without an
// error. Whether the file insists on an extension is a separate test, made on extensionsRequired.
void readExtensions(const JSONParser& parser, const JSONNode& ext, GLTFData& data)
{
	ext.checkType(JSONNode::Type_Object);
	for(const JSONNameValuePair& m : ext.name_val_pairs)
	{
		if(m.name != "VRM") continue;
		const JSONNode& vrm = parser.nodes[m.value_node_index];
		vrm.checkType(JSONNode::Type_Object);
		// Each VRM member starts with a new object, so if the name occurs twice the bones of the
		// earlier one are dropped.
		data.vrm_data = new VRMData();
		for(const JSONNameValuePair& h : vrm.name_val_pairs)
		{
			if(h.name != "humanoid") continue;
			const JSONNode& humanoid = parser.nodes[h.value_node_index];
			humanoid.checkType(JSONNode::Type_Object);
			forEachElement(parser, humanoid.getChildArray(parser, "humanBones"),
			               [&](const JSONNode& b)
			               {
				               b.checkType(JSONNode::Type_Object);
				               const std::string& bone = b.getChildStringValue(parser, "bone");
				               const int32_t node = b.getChildIntValue(parser, "node");
				               data.vrm_data->human_bones.insert({bone, node}); // the first entry of a name stays
			               });
		}
	}
}

// Sections are read in the order written here, whatever their order in the file. Materials must
// come before meshes, because the number of materials serves as the index for primitives without
// one. A section that occurs twice adds to the same array, so its elements are numbered on from
// the first.
void readDocument(const JSONParser& parser, const JSONNode& root, GLTFData& data)
{
	forEachSection(parser, root, "buffers",
	               [&](const JSONNode& a)
	               {
		               forEachElement(parser, a,
		                              [&](const JSONNode& el)
		                              {
			                              RefCountedPtr<GLTFBuffer> b = new GLTFBuffer();
			                              // The array and b share one object, so what readBuffer
			                              // fills in afterwards shows in the array as well.
			                              data.buffers.push_back(b);
			                              readBuffer(parser, el, *b);
		                              });
	               });
	forEachSection(parser, root, "bufferViews",
	               [&](const JSONNode& a)
	               {
		               forEachElement(parser, a,
		                              [&](const JSONNode& el)
		                              {
			                              RefCountedPtr<GLTFBufferView> v = new GLTFBufferView();
			                              v->buffer = el.getChildUInt64Value(parser, "buffer");
			                              v->byte_length = el.getChildUInt64Value(parser, "byteLength");
			                              v->byte_offset = el.getChildUInt64ValueOrDefault(parser, "byteOffset", 0);
			                              // Zero stands for a missing stride; locate then uses the
			                              // element size in its place.
			                              v->byte_stride = el.getChildUInt64ValueOrDefault(parser, "byteStride", 0);
			                              v->name = el.getChildStringValueOrDefault(parser, "name", "");
			                              v->target = el.getChildUInt64ValueOrDefault(parser, "target", 0);
			                              data.buffer_views.push_back(v);
		                              });
	               });
	forEachSection(parser, root, "accessors",
	               [&](const JSONNode& a)
	               {
		               forEachElement(parser, a,
		                              [&](const JSONNode& el)
		                              {
			                              RefCountedPtr<GLTFAccessor> acc = new GLTFAccessor();
			                              acc->buffer_view = el.getChildUInt64ValueOrDefault(parser, "bufferView", 0);
			                              acc->byte_offset = el.getChildUInt64ValueOrDefault(parser, "byteOffset", 0);
			                              // Component type and count are stored as read. Their
			                              // limits are applied when an accessor is used:
			                              // checkAccessorBounds caps the count, and the readers in
			                              // processPrimitive reject component types they cannot
			                              // convert.
			                              acc->component_type = el.getChildUInt64Value(parser, "componentType");
			                              acc->count = el.getChildUInt64Value(parser, "count");
			                              acc->type = el.getChildStringValue(parser, "type");
			                              data.accessors.push_back(acc);
		                              });
	               });
	forEachSection(parser, root, "images",
	               [&](const JSONNode& a)
	               {
		               forEachElement(parser, a,
		                              [&](const JSONNode& el)
		                              {
			                              RefCountedPtr<GLTFImage> im = new GLTFImage();
			                              im->name = el.getChildStringValueOrDefault(parser, "name", "");
			                              // An image comes either from a URI or from a buffer view
			                              // with a MIME type. If there is a URI, the other two
			                              // members are not read; without one, both are asked for.
			                              if(el.hasChild("uri"))
				                              im->uri = el.getChildStringValue(parser, "uri");
			                              else
			                              {
				                              im->buffer_view = el.getChildUInt64Value(parser, "bufferView");
				                              im->mime_type = el.getChildStringValue(parser, "mimeType");
			                              }
			                              data.images.push_back(im);
		                              });
	               });
	forEachSection(parser, root, "textures",
	               [&](const JSONNode& a)
	               {
		               forEachElement(parser, a,
		                              [&](const JSONNode& el)
		                              {
			                              RefCountedPtr<GLTFTexture> t = new GLTFTexture();
			                              t->sampler = el.getChildIntValueOrDefault(parser, "sampler", -1);
			                              t->source = el.getChildUInt64ValueOrDefault(parser, "source", 0);
			                              data.textures.push_back(t);
		                              });
	               });
	forEachSection(parser, root, "materials",
	               [&](const JSONNode& a)
	               {
		               forEachElement(parser, a,
		                              [&](const JSONNode& el)
		                              {
			                              RefCountedPtr<GLTFMaterial> m = new GLTFMaterial();
			                              readMaterial(parser, el, *m);
			                              data.materials.push_back(m);
		                              });
	               });
	// One past the last material, taken once all of them are read. With 3 materials, a primitive
	// without one gets index 3, which is where the default material is appended below.
	const uint64_t num_materials = data.materials.size();
	bool uses_default_material = false;
	forEachSection(parser, root, "meshes",
	               [&](const JSONNode& a)
	               {
		               forEachElement(parser, a,
		                              [&](const JSONNode& el)
		                              {
			                              RefCountedPtr<GLTFMesh> mesh = new GLTFMesh();
			                              data.meshes.push_back(mesh);
			                              forEachElement(
			                                  parser, el.getChildArray(parser, "primitives"),
			                                  [&](const JSONNode& p)
			                                  {
				                                  RefCountedPtr<GLTFPrimitive> prim = new GLTFPrimitive();
				                                  const JSONNode& attrs = p.getChildObject(parser, "attributes");
				                                  for(const JSONNameValuePair& m : attrs.name_val_pairs)
				                                  {
					                                  const JSONNode& v = parser.nodes[m.value_node_index];
					                                  v.checkType(JSONNode::Type_Number);
					                                  // Names are kept as written, unknown ones included,
					                                  // as the geometry code looks up just those it knows.
					                                  // If a name occurs twice, the later accessor number
					                                  // wins.
					                                  prim->attributes[m.name] = v.getUInt64Value();
				                                  }
				                                  prim->indices = p.getChildIntValueOrDefault(parser, "indices", -1);
				                                  prim->material =
				                                      p.getChildUInt64ValueOrDefault(parser, "material", num_materials);
				                                  // Primitives of other modes are stored too; the two
				                                  // geometry passes skip them.
				                                  prim->mode = p.getChildUInt64ValueOrDefault(parser, "mode",
				                                                                              GLTF::MODE_TRIANGLES);
				                                  if(prim->material == num_materials) uses_default_material = true;
				                                  mesh->primitives.push_back(prim);
			                                  });
		                              });
	               });
	// Appended once, however many primitives need it, and left out when none do. No other material
	// may be added before this point, or index num_materials would lead to the wrong entry.
	if(uses_default_material)
	{
		RefCountedPtr<GLTFMaterial> m = new GLTFMaterial();
		m->name = "default";
		const float grey[4] = {0.5f, 0.5f, 0.5f, 1};
		std::copy(grey, grey + 4, m->base_color_factor);
		m->metallic_factor = 0;
		m->roughness_factor = 0.5f;
		m->alpha_mode.clear();
		data.materials.push_back(m);
	}
	forEachSection(parser, root, "nodes",
	               [&](const JSONNode& a)
	               {
		               forEachElement(parser, a,
		                              [&](const JSONNode& el)
		                              {
			                              RefCountedPtr<GLTFNode> n = new GLTFNode();
			                              readNode(parser, el, *n);
			                              data.nodes.push_back(n);
		                              });
	               });
	forEachSection(parser, root, "animations",
	               [&](const JSONNode& a)
	               {
		               forEachElement(parser, a,
		                              [&](const JSONNode& el)
		                              {
			                              RefCountedPtr<GLTFAnimation> anim = new GLTFAnimation();
			                              readAnimation(parser, el, *anim);
			                              data.animations.push_back(anim);
		                              });
	               });
	// The first skin read becomes skins[0], the one that receives the joints of mesh nodes without
	// a skin. If there is any skin at all, processPrimitive leaves positions untransformed.
	forEachSection(parser, root, "skins",
	               [&](const JSONNode& a)
	               {
		               forEachElement(parser, a,
		                              [&](const JSONNode& el)
		                              {
			                              RefCountedPtr<GLTFSkin> skin = new GLTFSkin();
			                              readSkin(parser, el, *skin);
			                              data.skins.push_back(skin);
		                              });
	               });
	forEachSection(parser, root, "scenes",
	               [&](const JSONNode& a)
	               {
		               forEachElement(parser, a,
		                              [&](const JSONNode& el)
		                              {
			                              RefCountedPtr<GLTFScene> scene = new GLTFScene();
			                              if(el.hasChild("name")) scene->name = el.getChildStringValue(parser, "name");
			                              // A scene without nodes keeps an empty list. Root
			                              // numbers are stored as read and are compared with the
			                              // node count in buildGeometry.
			                              if(el.hasChild("nodes"))
				                              forEachElement(parser, el.getChildArray(parser, "nodes"),
				                                             [&](const JSONNode& n)
				                                             { scene->nodes.push_back(n.getUInt64Value()); });
			                              data.scenes.push_back(scene);
		                              });
	               });
	// Without this member data.scene keeps its initial value, and if it occurs twice the last one
	// counts. The range is tested in parseGltfDocument, when the number of scenes is final.
	forEachSection(parser, root, "scene", [&](const JSONNode& s) { data.scene = s.getUInt64Value(); });
	forEachSection(parser, root, "extensions", [&](const JSONNode& e) { readExtensions(parser, e, data); });
	// Extensions listed here are ones without which the file cannot be read properly, so a single
	// unsupported name ends the load. An absent or empty list passes.
	forEachSection(parser, root, "extensionsRequired",
	               [&](const JSONNode& a)
	               {
		               forEachElement(parser, a,
		                              [&](const JSONNode& e)
		                              {
			                              const std::string& name = e.getStringValue();
			                              if(name != "KHR_materials_pbrSpecularGlossiness")
				                              throw quelm::Exception("Unsupported extension that file requires: '" +
				                                                     name + "'");
		                              });
	               });
}

// Gives each buffer that has no data yet a mapping of its file. It must run before any accessor is
// read, since locate and the bounds checks use the buffer's data and data_size.
void mapExternalBuffers(GLTFData& data, const std::string& base_dir)
{
	for(const RefCountedPtr<GLTFBuffer>& b : data.buffers)
	{
		// Inline buffers are passed over. The last two tests matter for one whose payload decoded
		// to nothing: its data pointer may be null, and without them its data URI would be treated
		// as a file path.
		if(b->data || !b->decoded_data.empty() || b->uri.starts_with("data:")) continue;
		// A model's uri must not reach files outside its own folder.
		if(!FileUtils::isSafeRelativePath(b->uri))
			throw quelm::Exception("Buffer URI is not a relative path inside the model's folder: '" + b->uri + "'");
		// The buffer holds the mapping, so the bytes stay readable for as long as the buffer lives
		// and need not be copied.
		b->file = std::make_unique<MappedFileView>(FileUtils::joinPaths(base_dir, b->uri));
		b->data = static_cast<const uint8_t*>(b->file->fileData());
		b->data_size = b->file->fileSize();
	}
}

// A flag is set if any primitive in the file has the attribute, even in a mesh that the chosen
// scene does not use. One layout serves the whole output mesh, so primitives lacking a flagged
// attribute are filled with default values in processPrimitive.
void computeAttributeFlags(GLTFData& data)
{
	for(const RefCountedPtr<GLTFMesh>& mesh : data.meshes)
		for(const RefCountedPtr<GLTFPrimitive>& p : mesh->primitives)
		{
			const auto has = [&](const char* name) { return p->attributes.count(name) != 0; };
			// The flags are only ever switched on here, one primitive after another, so they must
			// start out false.
			data.attr_present_normal |= has("NORMAL");
			data.attr_present_colour |= has("COLOR_0");
			data.attr_present_texcoord_0 |= has("TEXCOORD_0");
			data.attr_present_joints |= has("JOINTS_0");
			data.attr_present_weights |= has("WEIGHTS_0");
			data.attr_present_tangent |= has("TANGENT");
		}
}

} // namespace

void parseVec3OrDefault(const JSONParser& parser, const JSONNode& ob, const char* name, const float* default_val,
                        float* out)
{
	parseVecOrDefault(parser, ob, name, default_val, 3, "Expected 3 elements in array.", out);
}

void parseVec4OrDefault(const JSONParser& parser, const JSONNode& ob, const char* name, const float* default_val,
                        float* out)
{
	parseVecOrDefault(parser, ob, name, default_val, 4, "Expected 4 elements in array.", out);
}

// Without the member the result is a GLTFTextureInfo as constructed. With the member but no index
// in it, the index is -1. The number is not compared with the texture array here.
GLTFTextureInfo parseTextureInfo(const JSONParser& parser, const JSONNode& ob, const char* name)
{
	GLTFTextureInfo info;
	if(!ob.hasChild(name)) return info;
	const JSONNode& t = ob.getChildObject(parser, name);
	info.index = t.getChildIntValueOrDefault(parser, "index", -1);
	info.tex_coord = t.getChildIntValueOrDefault(parser, "texCoord", 0);
	return info;
}

// The GLTFData lives only for this call, and its mapped and decoded buffers go with it. base_dir
// is the folder against which the URIs of external buffers are resolved. If a step throws,
// materials_out may already have been changed.
RefCountedPtr<BatchedMesh> parseGltfDocument(const JSONParser& parser, const std::string& base_dir, bool write_images,
                                             std::vector<LoadedGLTFMaterial>& materials_out)
{
	// The root is taken from nodes[0], so an empty node list has to be refused first.
	checkOrThrow(!parser.nodes.empty(), "Expected type object.");
	const JSONNode& root = parser.nodes[0];
	root.checkType(JSONNode::Type_Object);

	GLTFData data;
	readDocument(parser, root, data);
	mapExternalBuffers(data, base_dir);
	computeAttributeFlags(data);
	// buildGeometry uses this index without a test of its own. A file with no scenes ends here
	// too, since no index is below a size of 0.
	checkOrThrow(data.scene < data.scenes.size(), "scene index out of bounds.");
	data.applySkinAndAnimationRule();

	RefCountedPtr<BatchedMesh> mesh = new BatchedMesh();
	// Relies on the steps above: the flags decide the layout, the mapped buffers supply the bytes,
	// and the scene index is known to be in range.
	data.buildGeometry(*mesh);

	for(const RefCountedPtr<GLTFImage>& image : data.images)
		data.processImage(*image, base_dir, write_images);
	// One entry per material, an appended default included, so the material numbers in the mesh's
	// batches can be used as positions in this list.
	materials_out.resize(data.materials.size());
	for(size_t i = 0; i < data.materials.size(); ++i)
	{
		// resize keeps entries that the caller's vector already had, so each one is reset before
		// it is filled.
		materials_out[i] = LoadedGLTFMaterial();
		data.processMaterial(*data.materials[i], base_dir, materials_out[i]);
	}

	// Comes after buildGeometry because processPrimitive may have added joints to the first skin,
	// and the vertices already refer to them by number.
	data.buildAnimationData(mesh->animation_data);
	return mesh;
}

RefCountedPtr<BatchedMesh> loadGltfFromBuffer(const void* data, uint64_t length, const std::string& base_dir,
                                              bool write_images, std::vector<LoadedGLTFMaterial>& materials_out)
{
	// The JSON reader takes a 32-bit length: a longer file must not be read as its prefix.
	checkOrThrow(length <= UINT32_MAX, "GLTF file too large.");
	JSONParser parser;
	// The cast cannot lose anything after the test above; without that, a length of 4294967306
	// would become 10.
	parser.parseBuffer(static_cast<const char*>(data), (uint32_t)length);
	return parseGltfDocument(parser, base_dir, write_images, materials_out);
}

// Uses the folder of the file itself as the base for relative URIs, so a model can be loaded from
// any working directory.
RefCountedPtr<BatchedMesh> loadGltfFile(const std::string& path, std::vector<LoadedGLTFMaterial>& materials_out)
{
	// The mapping stays open until the function returns, so the JSON text is available during the
	// whole load.
	MappedFileView file(path);
	return loadGltfFromBuffer(file.fileData(), file.fileSize(), FileUtils::getParentDirectoryPath(path),
	                          /*write_images=*/true, materials_out);
}
