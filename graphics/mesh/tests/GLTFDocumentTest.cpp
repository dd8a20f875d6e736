// The GLTF loader over small documents written here: document reading, buffers, scenes and the
// bounds of the work, then accessors, conversions, transforms and index data.
#include "foundation/FileUtils.h"
#include "foundation/tests/TempDir.h"
#include "graphics/mesh/GLTFLoader.h"
#include "graphics/mesh/tests/GLTFTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace gltf_test;
using foundation_test::messageOf;
using foundation_test::TempDir;
using foundation_test::writeRawFile;

namespace
{

// Builds one primitive as JSON. The extra text lands after the closing brace of "attributes", so
// it must begin with a comma: accessor 1 with ,"mode":1 gives
// {"attributes":{"POSITION":1},"mode":1}.
std::string positionsPrimitive(int accessor, const std::string& extra = "")
{
	return "{\"attributes\":{\"POSITION\":" + std::to_string(accessor) + "}" + extra + "}";
}

// A minimal text document with one triangle and the given buffer uri.
std::string docWithBufferUri(const std::string& uri)
{
	// The uri goes into the JSON string unescaped, so a caller that wants a backslash has to pass
	// it already escaped. The view's 36 bytes are 3 vertices of 3 floats of 4 bytes, exactly what
	// triangleBytes() supplies.
	return "{\"buffers\":[{\"uri\":\"" + uri +
	       "\"}],\"bufferViews\":[{\"buffer\":0,\"byteLength\":36}],"
	       "\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"count\":3,\"type\":\"VEC3\"}],"
	       "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0}}]}],\"nodes\":[{\"mesh\":0}],"
	       "\"scenes\":[{\"nodes\":[0]}]}";
}

// The vertices are (0,0,0), (1,0,0) and (0,1,0), laid out as the 36 raw bytes that the accessor in
// docWithBufferUri() reads.
std::string triangleBytes()
{
	const std::vector<float> p = {0, 0, 0, 1, 0, 0, 0, 1, 0};
	// The length is passed explicitly because the data is full of zero bytes; building the string
	// from a bare char pointer would stop at the first one.
	return std::string(reinterpret_cast<const char*>(p.data()), p.size() * 4);
}

std::string base64(const std::string& s)
{
	std::string out;
	Base64::encode(s.data(), s.size(), out);
	return out;
}

} // namespace

// ---- Document reading

TEST(GLTFDocument, SceneChoice)
{
	// One document is changed step by step below, so each expectation depends on the edits before
	// it.
	Doc d = triangleDoc();
	// Scene 1 holds a second node, moved by 5 in x.
	d.nodes.push_back("{\"mesh\":0,\"translation\":[5,0,0]}");
	// Both scenes draw the same triangle, whose largest x is 1. Through node 1 it becomes 1 + 5 =
	// 6, so the box alone tells which scene was loaded.
	d.scenes = {"{\"nodes\":[0]}", "{\"nodes\":[1]}"};
	EXPECT_EQ(load(d.json())->aabb_os.max_.x, 1.0f); // no "scene": scene 0
	d.extra = "\"scene\":1";
	EXPECT_EQ(load(d.json())->aabb_os.max_.x, 6.0f);
	// With two scenes, 2 is the first index out of range.
	d.extra = "\"scene\":2";
	EXPECT_EQ(loadError(d.json()), "scene index out of bounds.");

	std::string no_scenes = d.json();
	// Cuts the whole "scenes" member with its trailing comma, so the rest stays valid JSON. The
	// search text must match the output of json() character for character. The document still asks
	// for scene 2, now with no scene list at all.
	no_scenes.replace(no_scenes.find("\"scenes\""), std::string("\"scenes\":[{\"nodes\":[0]},{\"nodes\":[1]}],").size(),
	                  "");
	EXPECT_EQ(loadError(no_scenes), "scene index out of bounds.");
}

TEST(GLTFDocument, BufferUris)
{
	// The same payload is used under each prefix, so a different outcome can come from the prefix
	// alone.
	const std::string data = base64(triangleBytes());
	EXPECT_EQ(load(docWithBufferUri("data:application/gltf-buffer;base64," + data))->numVerts(), 3u);
	EXPECT_EQ(load(docWithBufferUri("data:application/octet-stream;base64," + data))->numVerts(), 3u);
	EXPECT_EQ(loadError(docWithBufferUri("data:text/plain;base64," + data)),
	          "Expected prefix data:application/octet-stream;base64, or data:application/gltf-buffer;base64, in URI");
	// Four characters are a valid base64 length, so the complaint is about the character '@' and
	// not about the length.
	EXPECT_EQ(loadError(docWithBufferUri("data:application/gltf-buffer;base64,@@@@")), "Invalid character");
	std::string no_uri = docWithBufferUri("x");
	// 11 is the length of {"uri":"x"}. The whole buffer object is swapped for one that has a
	// length but no uri.
	no_uri.replace(no_uri.find("{\"uri\":\"x\"}"), 11, "{\"byteLength\":36}");
	EXPECT_EQ(loadError(no_uri), "buffer with undefined uri, not in a GLB file.");
}

TEST(GLTFDocument, ExternalBuffersStayInsideTheModelsFolder)
{
	TempDir dir;
	// The name on disk holds the three characters %20 literally. If the loader decoded the uri it
	// would look for a name with a space and fail.
	writeRawFile(dir.file("tri%20angle.bin"), triangleBytes());
	std::vector<LoadedGLTFMaterial> mats;
	// The uri is used as written: the escape is part of the file name.
	EXPECT_EQ(load(docWithBufferUri("tri%20angle.bin"), mats, dir.path)->numVerts(), 3u);

	// Here the folder is not passed in: loadGltfFile() has to take it from the path of the model
	// file.
	writeRawFile(dir.file("model.gltf"), docWithBufferUri("tri%20angle.bin"));
	EXPECT_EQ(loadGltfFile(dir.file("model.gltf"), mats)->numVerts(), 3u);

	// The cases are a direct climb, a climb hidden behind a folder name (one step down, two up), a
	// drive letter, an absolute path and a leading backslash. The last is written JSON-escaped, so
	// the document holds two backslashes and the parsed uri one; the expected message therefore
	// shows a single backslash.
	for(const std::string& uri : {std::string("../tri%20angle.bin"), std::string("a/../../x.bin"),
	                              std::string("C:tri.bin"), std::string("/etc/passwd"), std::string("\\\\x.bin")})
		EXPECT_EQ(messageOf([&] { load(docWithBufferUri(uri), mats, dir.path); }),
		          "Buffer URI is not a relative path inside the model's folder: '" +
		              (uri == "\\\\x.bin" ? std::string("\\x.bin") : uri) + "'")
		    << uri;

	// An empty file is a buffer of size 0, which the accessor then reads out of.
	writeRawFile(dir.file("empty.bin"), "");
	// The view still claims 36 bytes, so opening the empty file succeeds and the failure comes
	// later, from the accessor.
	EXPECT_EQ(messageOf([&] { load(docWithBufferUri("empty.bin"), mats, dir.path); }),
	          "accessor tried to read out of bounds.");
}

TEST(GLTFDocument, AModelWithoutAFolderOpensItsBufferBesideIt)
{
	TempDir dir;
	writeRawFile(dir.file("b.bin"), triangleBytes());
	writeRawFile(dir.file("m.gltf"), docWithBufferUri("b.bin"));
	// getcwd() returns null if the path does not fit, which the assertion below catches before the
	// directory is changed.
	char old_cwd[4096];
	ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
	// The working directory belongs to the whole process, so it must be put back before other
	// tests run and before the temporary folder is removed.
	ASSERT_EQ(chdir(dir.path.c_str()), 0);
	std::vector<LoadedGLTFMaterial> mats;
	// "m.gltf" has no folder part, so the buffer must be found relative to the working directory.
	// messageOf() turns an exception into text; without it a failed load would leave the test
	// before the directory is restored.
	const std::string msg = messageOf([&] { EXPECT_EQ(loadGltfFile("m.gltf", mats)->numVerts(), 3u); });
	// Restored before the message is checked, so a failed load does not affect later tests.
	ASSERT_EQ(chdir(old_cwd), 0);
	EXPECT_EQ(msg, "<no exception>");
}

TEST(GLTFDocument, RequiredExtensions)
{
	// An extension the loader knows may be required. Adding one it does not know makes the load
	// fail, and the message names that extension rather than the first in the list.
	Doc d = triangleDoc();
	d.extra = "\"extensionsRequired\":[\"KHR_materials_pbrSpecularGlossiness\"]";
	EXPECT_EQ(load(d.json())->numVerts(), 3u);
	d.extra = "\"extensionsRequired\":[\"KHR_materials_pbrSpecularGlossiness\",\"KHR_draco_mesh_compression\"]";
	EXPECT_EQ(loadError(d.json()), "Unsupported extension that file requires: 'KHR_draco_mesh_compression'");
}

TEST(GLTFDocument, DefaultMaterialOnlyWhenAPrimitiveLacksOne)
{
	// The second argument of triangleDoc() is added to the primitive, here giving it material 0.
	Doc d = triangleDoc("", ",\"material\":0");
	d.extra = "\"materials\":[{}]";
	std::vector<LoadedGLTFMaterial> mats;
	RefCountedPtr<BatchedMesh> m = load(d.json(), mats);
	// One material in the document and one in the result: no default was appended, because the
	// primitive has its own.
	EXPECT_EQ(mats.size(), 1u);
	EXPECT_EQ(m->batches[0].material_index, 0u);

	Doc e = triangleDoc();
	e.extra = "\"materials\":[{}]";
	m = load(e.json(), mats);
	// The vector still held one entry from the first load. A size of 2, not 3, shows that loading
	// replaces the contents: the document's material at index 0, then the default at index 1,
	// which the batch uses.
	EXPECT_EQ(mats.size(), 2u);
	EXPECT_EQ(m->batches[0].material_index, 1u);
}

TEST(GLTFDocument, SectionsInAnyOrderGiveTheSameMesh)
{
	// Both documents hold the same five sections. In the reversed one each index points to a
	// section that comes later in the text, so references cannot be resolved while the text is
	// being read in order.
	const std::string data = base64(triangleBytes());
	const std::string forward = docWithBufferUri("data:application/gltf-buffer;base64," + data);
	const std::string reversed =
	    "{\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{\"mesh\":0}],"
	    "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0}}]}],"
	    "\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"count\":3,\"type\":\"VEC3\"}],"
	    "\"bufferViews\":[{\"buffer\":0,\"byteLength\":36}],\"buffers\":[{\"uri\":\"data:application/"
	    "gltf-buffer;base64," +
	    data + "\"}]}";
	RefCountedPtr<BatchedMesh> a = load(forward), b = load(reversed);
	EXPECT_EQ(a->vert_attributes, b->vert_attributes);
	EXPECT_EQ(a->batches, b->batches);
	// This has to be an assertion that stops the test: memcmp() below reads the size of a from
	// both arrays and would run past the end of a shorter b.
	ASSERT_EQ(a->vertex_data.size(), b->vertex_data.size());
	EXPECT_EQ(std::memcmp(a->vertex_data.data(), b->vertex_data.data(), a->vertex_data.size()), 0);
}

TEST(GLTFDocument, NodeArrayLengths)
{
	// Each array is one element short or long. In the last case the count of 4 is right but one
	// element is a string, so the type check is what fails.
	const struct
	{
		std::string members, message;
	} cases[] = {
	    {",\"rotation\":[0,0,1]", "Expected 4 elements in rotation array."},
	    {",\"scale\":[1,1]", "Expected 3 elements in scale array."},
	    {",\"translation\":[1,1,1,1]", "Expected 3 elements in translation array."},
	    {",\"matrix\":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0]", "Expected 16 elements in matrix array."},
	    {",\"rotation\":[0,0,0,\"1\"]", "Expected type Number."},
	};
	for(const auto& c : cases)
		EXPECT_EQ(loadError(triangleDoc(c.members).json()), c.message) << c.members;
}

TEST(GLTFDocument, VrmHumanBonesKeepTheFirstNodeOfAName)
{
	// "hips" is listed for node 0 and again for node 7; the entry for 7 is dropped. Nodes 3 and 7
	// do not exist in this one-node document, and the load still succeeds, so these numbers are
	// not checked against the node list here. Code that uses them must not assume they are in
	// range.
	Doc d = triangleDoc();
	d.extra = "\"extensions\":{\"VRM\":{\"humanoid\":{\"humanBones\":[{\"bone\":\"hips\",\"node\":0},"
	          "{\"bone\":\"spine\",\"node\":3},{\"bone\":\"hips\",\"node\":7}]}}}";
	RefCountedPtr<BatchedMesh> m = load(d.json());
	// Stops the test on a null pointer, which the next line would dereference.
	ASSERT_TRUE(m->animation_data.vrm_data.nonNull());
	EXPECT_EQ(m->animation_data.vrm_data->human_bones, (std::map<std::string, int32_t>{{"hips", 0}, {"spine", 3}}));
	// Without the extension the pointer stays null instead of pointing to an empty map.
	EXPECT_TRUE(load(triangleDoc().json())->animation_data.vrm_data.isNull());
}

TEST(GLTFDocument, AnAccessorWithoutBufferViewReadsViewZero)
{
	Doc d;
	d.floats({0, 0, 0, 2, 0, 0, 0, 3, 0}, "VEC3");
	// Accessor 1 names no view. The extents 2 and 3 stored through view 0 differ from the usual
	// triangle's 1 and 1, so finding them in the box proves where the data came from.
	d.accessors.push_back("{\"componentType\":5126,\"count\":3,\"type\":\"VEC3\"}");
	d.meshes.push_back("{\"primitives\":[" + positionsPrimitive(1) + "]}");
	d.nodes.push_back("{\"mesh\":0}");
	RefCountedPtr<BatchedMesh> m = load(d.json());
	EXPECT_EQ(m->aabb_os.max_.x, 2.0f);
	EXPECT_EQ(m->aabb_os.max_.y, 3.0f);
}

TEST(GLTFDocument, FilesOf4GiBOrMoreAreRefusedBeforeParsing)
{
	TempDir dir;
	// A valid document padded with spaces to exactly 4 GiB: read as a 32-bit length it would be
	// the empty prefix or the document alone.
	const std::string path = dir.file("big.gltf");
	writeRawFile(path, triangleDoc().json());
	// truncate() lengthens the file here, and the added part reads as zero bytes. The cast comes
	// before the shift because shifting a 32-bit int by 32 is undefined. The size is 4294967296,
	// whose low 32 bits are 0.
	ASSERT_EQ(truncate(path.c_str(), (off_t)1 << 32), 0);
	std::vector<LoadedGLTFMaterial> mats;
	EXPECT_EQ(messageOf([&] { loadGltfFile(path, mats); }), "GLTF file too large.");
	// One byte less is parsed (the zero bytes after the root value are ignored).
	ASSERT_EQ(truncate(path.c_str(), ((off_t)1 << 32) - 1), 0);
	// 4294967295 bytes is the largest size that a 32-bit length can hold, so the limit is tested
	// from both sides.
	EXPECT_EQ(loadGltfFile(path, mats)->numVerts(), 3u);
}

TEST(GLTFDocument, WorkAndMemoryAreBoundedBeforeAllocation)
{
	// Each node lists the next one twice: 2^60 visits within the depth limit.
	Doc d = triangleDoc();
	// The stock node has to go, because scene 0 starts at node 0 and that must be the head of the
	// chain.
	d.nodes.clear();
	for(int i = 0; i < 60; ++i)
		d.nodes.push_back("{\"children\":[" + std::to_string(i + 1) + "," + std::to_string(i + 1) + "]}");
	// Node 60 is the sole node with a mesh. The chain is 61 nodes deep, far below the depth limit
	// tested in NodeTraversal, so a separate count of visits has to stop the walk.
	d.nodes.push_back("{\"mesh\":0}");
	EXPECT_EQ(loadError(d.json()), "Too many node visits while computing mesh capacity");

	// Counts claimed by accessors are bounded before the vertex data and the index list exist.
	Doc v;
	v.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
	// The product is 1073741832, 8 bytes above 1 GiB; one vertex fewer would be under it. The view
	// holds just 36 bytes, yet the message is about size, so this bound is checked before the
	// accessor's range.
	v.addAccessorOnView(0, 5126, 89478486, "VEC3"); // 89478486 * 12 B > 1 GiB
	v.meshes.push_back("{\"primitives\":[" + positionsPrimitive(1) + "]}");
	v.nodes.push_back("{\"mesh\":0}");
	EXPECT_EQ(loadError(v.json()), "Model too large.");

	Doc i = triangleDoc();
	// 268435457 indices of 4 bytes come to 1 GiB plus 4 bytes. The positions stay at three
	// vertices, so the index count alone triggers the refusal.
	i.addAccessorOnView(0, 5125, 268435457, "SCALAR");
	i.meshes[0] = "{\"primitives\":[" + positionsPrimitive(0, ",\"indices\":1") + "]}";
	EXPECT_EQ(loadError(i.json()), "Model too large.");
	// Many nodes of a large primitive add up to the same bound.
	Doc n = triangleDoc();
	n.addAccessorOnView(0, 5126, 30000000, "VEC3");
	n.meshes[0] = "{\"primitives\":[" + positionsPrimitive(1) + "]}";
	// Positions for 30000000 vertices take 360000000 bytes, which is under 1 GiB. Node 1 is listed
	// four times, giving 1440000000 bytes, so the total has to be summed over visits and not over
	// meshes.
	n.nodes = {"{\"children\":[1,1,1,1]}", "{\"mesh\":0}"};
	EXPECT_EQ(loadError(n.json()), "Model too large.");
}

// ---- Accessors and vertex data

TEST(GLTFGeometry, NodeTraversal)
{
	Doc d = triangleDoc();
	// The stock document has one node, so root 1 is the first index out of range.
	d.scenes = {"{\"nodes\":[1]}"};
	EXPECT_EQ(loadError(d.json()), "scene root node index out of bounds.");

	d.scenes = {"{\"nodes\":[0,0]}"};
	EXPECT_EQ(load(d.json())->numVerts(), 6u); // reached twice, built twice

	// Two nodes exist, and the second lists child 2. Both carry a mesh, so the walk has valid work
	// to do before it meets the bad index.
	d.nodes = {"{\"mesh\":0,\"children\":[1]}", "{\"mesh\":0,\"children\":[2]}"};
	// Back to a single valid root, so that the error can come only from the child index.
	d.scenes = {"{\"nodes\":[0]}"};
	EXPECT_EQ(loadError(d.json()), "node child index out of bounds");

	// The two depths sit on either side of the limit: a chain of 257 nodes loads, and one of 258
	// is refused.
	for(int depth : {257, 258})
	{
		Doc c = triangleDoc();
		c.nodes.clear();
		// Writes depth - 1 linking nodes; the mesh node added after the loop completes the chain.
		// For 257 the links are nodes 0 to 255 and the mesh is on node 256. Three vertices in the
		// result then prove that the deepest node was reached.
		for(int i = 0; i + 1 < depth; ++i)
			c.nodes.push_back("{\"children\":[" + std::to_string(i + 1) + "]}");
		c.nodes.push_back("{\"mesh\":0}");
		if(depth == 257)
			EXPECT_EQ(load(c.json())->numVerts(), 3u);
		else
			EXPECT_EQ(loadError(c.json()), "Exceeded max depth while computing mesh capacity");
	}
	Doc cycle = triangleDoc();
	// Node 0 leads to node 1 and back. Each step visits one node, so the depth limit ends this
	// walk well before the number of visits grows large.
	cycle.nodes = {"{\"mesh\":0,\"children\":[1]}", "{\"children\":[0]}"};
	EXPECT_EQ(loadError(cycle.json()), "Exceeded max depth while computing mesh capacity");
}

TEST(GLTFGeometry, PrimitivesModesAndIndices)
{
	Doc d;
	// Ten identical points without indices. Their number makes the offsets of the later primitives
	// easy to recognise.
	const int ten = d.floats(std::vector<float>(30, 0.5f), "VEC3");
	const int tri = d.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
	const int u8 = d.addAccessor({0, 1, 2}, 5121, 3, "SCALAR");
	const int u16 = d.addAccessor(bytesOf(std::vector<uint16_t>{2, 1, 0}), 5123, 3, "SCALAR");
	// Four primitives share one mesh: ten plain vertices, a line primitive (mode 1), and the
	// triangle twice, with 8-bit and with 16-bit indices. The 16-bit list runs backwards so that
	// its order can be seen in the result.
	d.meshes.push_back("{\"primitives\":[" + positionsPrimitive(ten) + "," + positionsPrimitive(tri, ",\"mode\":1") +
	                   "," + positionsPrimitive(tri, ",\"indices\":" + std::to_string(u8)) + "," +
	                   positionsPrimitive(tri, ",\"indices\":" + std::to_string(u16)) + "]}");
	d.nodes.push_back("{\"mesh\":0}");
	RefCountedPtr<BatchedMesh> m = load(d.json());
	EXPECT_EQ(m->numVerts(), 16u); // the lines contribute nothing
	ASSERT_EQ(m->batches.size(), 3u);
	// The values are first index, index count and material. The skipped lines leave no empty batch
	// and no gap, so the second batch starts at 10 and the third at 13.
	EXPECT_EQ(m->batches[0], (BatchedMesh::MaterialBatch{0, 10, 0}));
	EXPECT_EQ(m->batches[1], (BatchedMesh::MaterialBatch{10, 3, 0}));
	EXPECT_EQ(m->batches[2], (BatchedMesh::MaterialBatch{13, 3, 0}));
	std::vector<uint32_t> idx;
	for(uint64_t i = 0; i < m->numIndices(); ++i)
		idx.push_back(indexAt(*m, i));
	// Indices are rebased by the vertices written before their primitive. The plain vertices get 0
	// to 9, {0, 1, 2} becomes 10, 11, 12, and {2, 1, 0} becomes 15, 14, 13.
	EXPECT_EQ(idx, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 14, 13}));

	// Float and signed types are refused as indices, and the message gives the type's name rather
	// than its number.
	for(const auto& [type, name] : {std::pair<int, std::string>{5126, "FLOAT"}, {5120, "BYTE"}, {5122, "SHORT"}})
	{
		Doc e = triangleDoc();
		e.addAccessorOnView(0, type, 3, "SCALAR");
		e.meshes[0] = "{\"primitives\":[" + positionsPrimitive(0, ",\"indices\":1") + "]}";
		EXPECT_EQ(loadError(e.json()), "Invalid index accessor component type: " + name);
	}
}

TEST(GLTFGeometry, AccessorBounds)
{
	// Positions: a float buffer of 9 values; the accessor's offset shifts its reach.
	const struct
	{
		// Offset 18446744073709551612 is 2^64 - 4 and stride 9223372036854775808 is 2^63, so twice
		// the stride wraps to 0 in 64 bits; range arithmetic that wrapped would accept both. In
		// the two alignment cases the data fits (2 + 12 = 14 and 14 + 12 = 26 of 36 bytes), which
		// leaves alignment as the sole fault.
		std::string view, accessor, message;
	} cases[] = {
	    {"{\"buffer\":0,\"byteLength\":36,\"byteStride\":8}", "{\"componentType\":5126,\"count\":3,\"type\":\"VEC3\"}",
	     "Invalid stride for buffer view: 8 B"},
	    {"{\"buffer\":0,\"byteLength\":36}", "{\"byteOffset\":4,\"componentType\":5126,\"count\":3,\"type\":\"VEC3\"}",
	     "accessor tried to read out of bounds."},
	    {"{\"buffer\":0,\"byteLength\":36,\"byteOffset\":18446744073709551612}",
	     "{\"componentType\":5126,\"count\":3,\"type\":\"VEC3\"}", "accessor tried to read out of bounds."},
	    {"{\"buffer\":0,\"byteLength\":36,\"byteStride\":9223372036854775808}",
	     "{\"componentType\":5126,\"count\":3,\"type\":\"VEC3\"}", "accessor tried to read out of bounds."},
	    {"{\"buffer\":0,\"byteLength\":36}", "{\"componentType\":5126,\"count\":3,\"type\":\"VEC2\"}",
	     "Invalid num components (type) for accessor."},
	    {"{\"buffer\":0,\"byteLength\":36}", "{\"componentType\":5126,\"count\":3,\"type\":\"vec3\"}",
	     "Unknown type 'vec3'"},
	    {"{\"buffer\":0,\"byteLength\":36}", "{\"componentType\":5123,\"count\":3,\"type\":\"VEC3\"}",
	     "Invalid POSITION component type"},
	    {"{\"buffer\":0,\"byteLength\":24,\"byteOffset\":2}", "{\"componentType\":5126,\"count\":1,\"type\":\"VEC3\"}",
	     "source offset_base not multiple of 4"},
	    {"{\"buffer\":0,\"byteLength\":36,\"byteStride\":14}", "{\"componentType\":5126,\"count\":2,\"type\":\"VEC3\"}",
	     "source byte stride not multiple of 4"},
	    // Past the view's length but inside the buffer: accepted.
	    {"{\"buffer\":0,\"byteLength\":12}", "{\"componentType\":5126,\"count\":3,\"type\":\"VEC3\"}",
	     "<no exception>"},
	};
	for(const auto& c : cases)
	{
		// The view and the accessor are replaced while the 36-byte buffer stays, so every case is
		// measured against the same data.
		Doc d = triangleDoc();
		d.views = {c.view};
		d.accessors = {c.accessor};
		EXPECT_EQ(loadError(d.json()), c.message) << c.view << " " << c.accessor;
	}
}

TEST(GLTFGeometry, AttributeChecksInTheirOrder)
{
	const struct
	{
		// Rows with two faults fix the order of the checks. TEXCOORD_0 as VEC3 with count 4
		// reports the type, so there the type is checked before the count. COLOR_0 as VEC2 with
		// count 4 reports the count, so there the order is reversed.
		std::string attribute, type;
		int component_type, count;
		std::string message;
	} cases[] = {
	    {"NORMAL", "VEC3", 5126, 4, "invalid accessor.count"},
	    {"NORMAL", "VEC3", 5121, 3, "Invalid NORMAL component type"},
	    {"TANGENT", "VEC3", 5126, 3, "Invalid num components (type) for accessor."},
	    {"TANGENT", "VEC4", 5123, 3, "Invalid TANGENT component type"},
	    {"TEXCOORD_0", "VEC3", 5126, 4, "Invalid num components (type) for accessor."},
	    {"TEXCOORD_0", "VEC2", 5122, 3, "Invalid TEXCOORD_0 component type"},
	    {"COLOR_0", "VEC2", 5126, 4, "invalid accessor.count"},
	    {"COLOR_0", "VEC2", 5126, 3, "Invalid num components (type) for accessor."},
	    {"COLOR_0", "VEC3", 5125, 3, "Invalid COLOR_0 component type"},
	    {"JOINTS_0", "VEC3", 5121, 3, "Invalid num components (type) for accessor."},
	    {"JOINTS_0", "VEC4", 5126, 3, "Unhandled component type for JOINTS_0"},
	    {"WEIGHTS_0", "VEC4", 5120, 3, "unhandled accessor.component_type for weights attr"},
	    {"WEIGHTS_0", "VEC4", 5126, 2, "invalid accessor.count"},
	};
	for(const auto& c : cases)
	{
		Doc d = triangleDoc();
		// 256 bytes are more than any row needs (the largest, 4 VEC3 floats, takes 48), so a range
		// error cannot hide the expected message. The new accessor gets index 1, which the
		// attribute below refers to.
		d.addAccessorOnView(d.addView(Bytes(256, 0)), c.component_type, c.count, c.type);
		d.meshes[0] = "{\"primitives\":[{\"attributes\":{\"POSITION\":0,\"" + c.attribute + "\":1}}]}";
		EXPECT_EQ(loadError(d.json()), c.message) << c.attribute << " " << c.type << " " << c.component_type;
	}
	Doc d = triangleDoc();
	d.meshes[0] = "{\"primitives\":[{\"attributes\":{\"NORMAL\":0}}]}";
	EXPECT_EQ(loadError(d.json()), "Expected POSITION attribute.");
	// The document has accessor 0 alone, so 7 is out of range. The message names the attribute
	// that holds the bad index.
	d.meshes[0] = "{\"primitives\":[{\"attributes\":{\"POSITION\":0,\"COLOR_0\":7}}]}";
	EXPECT_EQ(loadError(d.json()), "attribute COLOR_0 out of bounds.");
}

TEST(GLTFGeometry, ConversionsAndScaleConstants)
{
	Doc d;
	const int pos = d.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
	// The pairs are (0, 255), (255, 0) and (1, 128): both ends of the range plus values that
	// expose the scale factor.
	const int uv8 = d.addAccessor({0, 255, 255, 0, 1, 128}, 5121, 3, "VEC2");
	// The first vertex has alpha 7, and the second is zero throughout. Reading the data as three
	// components per vertex would turn that 7 into the second vertex's red.
	const int col16 =
	    d.addAccessor(bytesOf(std::vector<uint16_t>{65535, 0, 1, 7, 0, 0, 0, 0, 0, 0, 0, 0}), 5123, 3, "VEC4");
	const int w8 = d.addAccessor({255, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0}, 5121, 3, "VEC4");
	const int j8 = d.addAccessor({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 5121, 3, "VEC4");
	const int tan = d.floats({1, 0, 0, -1, 0, 1, 0, 1, 0, 0, 1, 1}, "VEC4");
	d.meshes.push_back("{\"primitives\":[{\"attributes\":{\"POSITION\":" + std::to_string(pos) +
	                   ",\"TEXCOORD_0\":" + std::to_string(uv8) + ",\"COLOR_0\":" + std::to_string(col16) +
	                   ",\"WEIGHTS_0\":" + std::to_string(w8) + ",\"JOINTS_0\":" + std::to_string(j8) +
	                   ",\"TANGENT\":" + std::to_string(tan) + "}}]}");
	d.nodes.push_back("{\"mesh\":0}");
	RefCountedPtr<BatchedMesh> m = load(d.json());
	using BM = BatchedMesh;
	// Layout: position, tangent, colour, UV, joints, weights.
	ASSERT_EQ(m->vert_attributes.size(), 6u);
	// Each offset is the sum of the sizes before it: position 12, packed tangent 4, colour 12, UV
	// 8, joints 4 * 2 = 8 and weights 16, which ends at 60. There is no normal, because no
	// primitive supplies one.
	EXPECT_EQ(m->vert_attributes[1], BM::VertAttribute(BM::VertAttribute_Tangent, BM::ComponentType_PackedNormal, 12));
	EXPECT_EQ(m->vert_attributes[2], BM::VertAttribute(BM::VertAttribute_Colour, BM::ComponentType_Float, 16));
	EXPECT_EQ(m->vert_attributes[3], BM::VertAttribute(BM::VertAttribute_UV_0, BM::ComponentType_Float, 28));
	EXPECT_EQ(m->vert_attributes[4], BM::VertAttribute(BM::VertAttribute_Joints, BM::ComponentType_UInt16, 36));
	EXPECT_EQ(m->vert_attributes[5], BM::VertAttribute(BM::VertAttribute_Weights, BM::ComponentType_Float, 44));
	EXPECT_EQ(m->vertexSize(), 60u);

	// Integers are scaled by multiplying with these rounded reciprocals. The comparisons below are
	// exact, and a division such as 128 / 255 need not round to the same float. The bit patterns
	// pin the constants themselves.
	const float s8 = 1.0f / 255.0f, s16 = 1.0f / 65535.0f;
	uint32_t bits8, bits16;
	std::memcpy(&bits8, &s8, 4);
	std::memcpy(&bits16, &s16, 4);
	EXPECT_EQ(bits8, 0x3B808081u);
	EXPECT_EQ(bits16, 0x37800080u);

	EXPECT_EQ(attr<float>(*m, BM::VertAttribute_UV_0, 0, 0), 0.0f);
	EXPECT_EQ(attr<float>(*m, BM::VertAttribute_UV_0, 0, 1), 1.0f);
	EXPECT_EQ(attr<float>(*m, BM::VertAttribute_UV_0, 2, 0), 1.0f * s8);
	EXPECT_EQ(attr<float>(*m, BM::VertAttribute_UV_0, 2, 1), 128.0f * s8);
	// VEC4 colour: red, green, blue kept, alpha dropped.
	EXPECT_EQ(attr<float>(*m, BM::VertAttribute_Colour, 0, 0), 1.0f);
	EXPECT_EQ(attr<float>(*m, BM::VertAttribute_Colour, 0, 1), 0.0f);
	EXPECT_EQ(attr<float>(*m, BM::VertAttribute_Colour, 0, 2), 1.0f * s16);
	EXPECT_EQ(attr<float>(*m, BM::VertAttribute_Colour, 1, 0), 0.0f); // not 7 / 65535
	EXPECT_EQ(attr<float>(*m, BM::VertAttribute_Weights, 0, 0), 1.0f);
	EXPECT_EQ(attr<float>(*m, BM::VertAttribute_Weights, 1, 3), 4.0f * s8);
	// Joints arrive as 8-bit values and are stored as 16-bit ones without scaling: vertex 1 starts
	// at the fifth number, and the last number is 12.
	EXPECT_EQ(attr<uint16_t>(*m, BM::VertAttribute_Joints, 1, 0), 5u);
	EXPECT_EQ(attr<uint16_t>(*m, BM::VertAttribute_Joints, 2, 3), 12u);
	// Tangents: w's sign in the top two bits.
	EXPECT_EQ(attr<uint32_t>(*m, BM::VertAttribute_Tangent, 0, 0), 511u | (3u << 30));
	// The y value 1 becomes 511 in the second group of ten bits. A w of 1 is stored as 1 in the
	// top two bits; the -1 of vertex 0 is stored as 3, its two-bit two's complement.
	EXPECT_EQ(attr<uint32_t>(*m, BM::VertAttribute_Tangent, 1, 0), (511u << 10) | (1u << 30));
}

TEST(GLTFGeometry, DefaultsForAttributesAPrimitiveLacks)
{
	Doc d;
	const int pos = d.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
	const int uv = d.floats({0.25f, 0.5f, 0.25f, 0.5f, 0.25f, 0.5f}, "VEC2");
	const int nrm = d.floats({1, 0, 0, 1, 0, 0, 1, 0, 0}, "VEC3");
	const int tan = d.floats({1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1}, "VEC4");
	const int col = d.floats({0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, "VEC3");
	// The second triangle's vertices are in the other order: its flat normal points down.
	const int pos2 = d.floats({0, 0, 0, 0, 1, 0, 1, 0, 0}, "VEC3");
	const std::string p = std::to_string(pos);
	// The first primitive brings UVs, normals, tangents and colours, and the second has positions
	// alone. All vertices share one layout, so the second primitive's slots must be filled with
	// defaults.
	d.meshes.push_back("{\"primitives\":[{\"attributes\":{\"POSITION\":" + p + ",\"TEXCOORD_0\":" + std::to_string(uv) +
	                   ",\"NORMAL\":" + std::to_string(nrm) + ",\"TANGENT\":" + std::to_string(tan) + ",\"COLOR_0\":" +
	                   std::to_string(col) + "}},{\"attributes\":{\"POSITION\":" + std::to_string(pos2) + "}}]}");
	d.nodes.push_back("{\"mesh\":0}");
	RefCountedPtr<BatchedMesh> m = load(d.json());
	using BM = BatchedMesh;
	EXPECT_EQ(attr<uint32_t>(*m, BM::VertAttribute_Normal, 0, 0), 511u);
	// Vertices 3 to 5 belong to the second primitive.
	for(int v = 3; v < 6; ++v)
	{
		EXPECT_EQ(attr<float>(*m, BM::VertAttribute_UV_0, v, 0), 0.0f);
		EXPECT_EQ(attr<float>(*m, BM::VertAttribute_UV_0, v, 1), 0.0f);
		// This unpacks to the tangent (0, 0, 1) with w = 1: the top two bits hold 1 and bits 20 to
		// 29 hold 511.
		EXPECT_EQ(attr<uint32_t>(*m, BM::VertAttribute_Tangent, v, 0), 0x5FF00000u);
		for(int c = 0; c < 3; ++c)
			EXPECT_EQ(attr<float>(*m, BM::VertAttribute_Colour, v, c), 1.0f);
		// Flat normal (0, 0, -1): z = -511 in ten bits.
		EXPECT_EQ(attr<uint32_t>(*m, BM::VertAttribute_Normal, v, 0), (uint32_t)(-511 & 1023) << 20);
	}
	// Joints and weights occur in neither primitive, so the layout has no such attribute instead
	// of a default one.
	EXPECT_EQ(m->lookupAttribute(BM::VertAttribute_Joints), nullptr);
	EXPECT_EQ(m->lookupAttribute(BM::VertAttribute_Weights), nullptr);
}

TEST(GLTFGeometry, FlatNormalsReadOnlyWrittenVertices)
{
	// Indices that reach past the primitive's own vertices into ones not yet written.
	Doc d;
	const int pos = d.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
	// Normals on the second primitive put a normal into the shared layout, which forces flat
	// normals to be computed for the first.
	const int nrm = d.floats({0, 0, 1, 0, 0, 1, 0, 0, 1}, "VEC3");
	// The mesh has six vertices in all, so index 5 is valid for the mesh as a whole. It belongs to
	// the second primitive, however, and the first may reach only 0 to 2 when its flat normals are
	// computed.
	const int idx = d.addAccessor({0, 1, 5}, 5121, 3, "SCALAR");
	d.meshes.push_back("{\"primitives\":[" + positionsPrimitive(pos, ",\"indices\":" + std::to_string(idx)) +
	                   ",{\"attributes\":{\"POSITION\":" + std::to_string(pos) + ",\"NORMAL\":" + std::to_string(nrm) +
	                   "}}]}");
	d.nodes.push_back("{\"mesh\":0}");
	EXPECT_EQ(loadError(d.json()), "vert index out of bounds");
}

TEST(GLTFGeometry, TransformsWithAndWithoutSkins)
{
	// Translation applied after the matrix: (1, 2, 3) + (10, 0, 0).
	RefCountedPtr<BatchedMesh> m =
	    load(triangleDoc(",\"translation\":[1,2,3],\"matrix\":[1,0,0,0,0,1,0,0,0,0,1,0,10,0,0,1]").json());
	// Vertex 0 lies at the origin, so its position is the node's translation. Both sources count
	// in x: 1 + 10 = 11.
	EXPECT_EQ(posAt(*m, 0, 0), 11.0f);
	EXPECT_EQ(posAt(*m, 0, 1), 2.0f);
	EXPECT_EQ(posAt(*m, 0, 2), 3.0f);
	// A rotation of 90 degrees about z takes (1, 0, 0) to (0, 1, 0).
	m = load(triangleDoc(",\"rotation\":[0,0,0.70710677,0.70710677]").json());
	// A tolerance is needed because 0.70710677 is a rounded half square root of 2.
	EXPECT_NEAR(posAt(*m, 1, 0), 0.0f, 1e-6f);
	EXPECT_NEAR(posAt(*m, 1, 1), 1.0f, 1e-6f);

	// Translation, then rotation, then scale: T R S applied to (1, 0, 0).
	m = load(triangleDoc(",\"translation\":[5,0,0],\"rotation\":[0,0,0.70710677,0.70710677],\"scale\":[2,3,1]").json());
	// Traced for (1, 0, 0): scaled to (2, 0, 0), rotated to (0, 2, 0), moved to (5, 2, 0).
	// Rotating before scaling would give y = 3.
	EXPECT_NEAR(posAt(*m, 1, 0), 5.0f, 1e-6f);
	EXPECT_NEAR(posAt(*m, 1, 1), 2.0f, 1e-6f);
	EXPECT_NEAR(posAt(*m, 2, 0), 2.0f, 1e-6f); // (0, 1, 0) scaled to (0, 3, 0), rotated to (-3, 0, 0)
	EXPECT_NEAR(posAt(*m, 2, 1), 0.0f, 1e-6f);
	// A parent's world matrix comes first.
	Doc c = triangleDoc();
	c.nodes = {"{\"scale\":[2,2,2],\"children\":[1]}", "{\"mesh\":0,\"translation\":[1,0,0]}"};
	m = load(c.json());
	// The child moves x from 1 to 2 and the parent doubles it to 4. In the opposite order the
	// result would be 1 * 2 + 1 = 3.
	EXPECT_EQ(posAt(*m, 1, 0), 4.0f);

	// With a skin in the document the vertices stay in the mesh's space.
	Doc s = triangleDoc(",\"translation\":[10,0,0]");
	EXPECT_EQ(load(s.json())->aabb_os.min_.x, 10.0f);
	// The skin has no joints and no node uses it; its presence in the document is enough to turn
	// the node transforms off.
	s.extra = "\"skins\":[{\"joints\":[]}]";
	m = load(s.json());
	EXPECT_EQ(m->aabb_os.min_.x, 0.0f);
	EXPECT_EQ(m->aabb_os.max_.x, 1.0f);
}

TEST(GLTFGeometry, NormalsUseTheInverseTranspose)
{
	const float r = 1.0f / std::sqrt(2.0f);
	// For scale 2 in x the inverse transpose is (1/2, 1, 1), so (r, r, 0) turns to the direction
	// (1, 2, 0). Normalised that is (0.447, 0.894, 0), and times 511, cut to whole numbers, 228
	// and 457. Scaling the normal like a position would swap the two.
	for(const auto& [node, nx, ny, nz] : {std::tuple<std::string, int, int, int>{",\"scale\":[2,1,1]", 228, 457, 0},
	                                      // A singular block (scale 0 in x): the normal is left as read.
	                                      {",\"scale\":[0,1,1]", (int)(r * 511.0f), (int)(r * 511.0f), 0}})
	{
		Doc d;
		const int pos = d.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
		const int nrm = d.floats({r, r, 0, r, r, 0, r, r, 0}, "VEC3");
		d.meshes.push_back("{\"primitives\":[{\"attributes\":{\"POSITION\":" + std::to_string(pos) +
		                   ",\"NORMAL\":" + std::to_string(nrm) + "}}]}");
		d.nodes.push_back("{\"mesh\":0" + node + "}");
		const uint32_t packed = attr<uint32_t>(*load(d.json()), BatchedMesh::VertAttribute_Normal, 0, 0);
		EXPECT_EQ(unpackComponent(packed, 0), nx) << node;
		EXPECT_EQ(unpackComponent(packed, 1), ny) << node;
		EXPECT_EQ(unpackComponent(packed, 2), nz) << node;
	}
}

TEST(GLTFGeometry, IndexWidthFollowsTheVertexCount)
{
	// The switch happens at 32768 vertices, although the largest index is then 32767 and would
	// still fit in 16 bits. The choice goes by the vertex count, not by the largest index.
	for(const auto& [n, type] : {std::pair<int, BatchedMesh::ComponentType>{32767, BatchedMesh::ComponentType_UInt16},
	                             {32768, BatchedMesh::ComponentType_UInt32}})
	{
		Doc d;
		// Only x is set, to the vertex number, so the upper end of the box shows that the last
		// vertex was written and not cut off.
		std::vector<float> p(3 * (size_t)n);
		for(int i = 0; i < n; ++i)
			p[3 * i] = (float)i;
		const int pos = d.floats(p, "VEC3");
		d.meshes.push_back("{\"primitives\":[" + positionsPrimitive(pos, ",\"mode\":4") + "]}");
		d.nodes.push_back("{\"mesh\":0}");
		RefCountedPtr<BatchedMesh> m = load(d.json());
		EXPECT_EQ(m->index_type, type) << n;
		EXPECT_EQ(indexAt(*m, n - 1), (uint32_t)(n - 1));
		EXPECT_EQ(m->aabb_os.max_.x, (float)(n - 1));
	}
}

TEST(GLTFGeometry, AMeshWithoutVerticesKeepsTheEmptyBox)
{
	Doc d = triangleDoc();
	// The node stays but has no mesh, so the traversal runs and yields nothing.
	d.nodes = {"{}"};
	RefCountedPtr<BatchedMesh> m = load(d.json());
	EXPECT_EQ(m->numVerts(), 0u);
	EXPECT_TRUE(m->aabb_os.isEmpty());
	// An empty box keeps its minimum at plus infinity, so code that uses the box must test
	// isEmpty() before computing a size or centre from it.
	EXPECT_EQ(m->aabb_os.min_.x, INFINITY);
}

TEST(GLTFGeometry, PrimitivesWithoutVerticesWriteNothing)
{
	Doc d;
	// The accessors have count 0 over views that do contain bytes, so nothing may be read even
	// though data is there.
	const int pos = d.addAccessor(Bytes(12, 0), 5126, 0, "VEC3");
	const int nrm = d.addAccessor(Bytes(12, 0), 5126, 0, "VEC3");
	const int uv = d.addAccessor(Bytes(8, 0), 5121, 0, "VEC2");
	const int col = d.addAccessor(Bytes(12, 0), 5126, 0, "VEC4");
	d.meshes.push_back("{\"primitives\":[{\"attributes\":{\"POSITION\":" + std::to_string(pos) +
	                   ",\"NORMAL\":" + std::to_string(nrm) + ",\"TEXCOORD_0\":" + std::to_string(uv) +
	                   ",\"COLOR_0\":" + std::to_string(col) + ",\"TANGENT\":" + std::to_string(col) +
	                   "}},{\"attributes\":{\"POSITION\":" + std::to_string(pos) + "}}]}");
	d.nodes.push_back("{\"mesh\":0}");
	RefCountedPtr<BatchedMesh> m = load(d.json());
	EXPECT_EQ(m->numVerts(), 0u);
	// The layout is built from the attributes even with no vertices: position 12, normal 4,
	// tangent 4, colour 12 and UV 8 make 40.
	EXPECT_EQ(m->vertexSize(), 40u);
	ASSERT_EQ(m->batches.size(), 2u);
	// Empty primitives keep their batches, so the number of batches still follows the primitives.
	EXPECT_EQ(m->batches[1], (BatchedMesh::MaterialBatch{0, 0, 0}));
	// The mesh must also pass validation; an exception here would fail the test.
	m->validateAndSanitise();
}

TEST(GLTFGeometry, IndicesPast32BitsDoNotWrapOntoValidVertices)
{
	Doc d;
	const int pos = d.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
	// The second primitive's vertices start at 3, so 3 is added to each of these indices.
	const int idx = d.addAccessor(bytesOf(std::vector<uint32_t>{0, 1, 0xFFFFFFFFu}), 5125, 3, "SCALAR");
	d.meshes.push_back("{\"primitives\":[" + positionsPrimitive(pos) + "," +
	                   positionsPrimitive(pos, ",\"indices\":" + std::to_string(idx)) + "]}");
	d.nodes.push_back("{\"mesh\":0}");
	RefCountedPtr<BatchedMesh> m = load(d.json());
	// 0xFFFFFFFF + 3 would wrap to 2, a vertex of the first primitive.
	EXPECT_NE(indexAt(*m, 5), 2u);
	// Loading accepts the bad index and validation refuses it, so a loaded mesh must be validated
	// before its indices are used. rfind() with position 0 returns 0 just when the message starts
	// with the given text, so the details after it are left open.
	EXPECT_EQ(messageOf([&] { m->validateAndSanitise(); }).rfind("Triangle vertex index is out of bounds.", 0), 0u);
}
