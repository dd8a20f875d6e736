// The GLTF loader over real models from Debian's assimp-testmodels, and over a file written by
// Debian's assimp exporter. Expected figures come from `assimp info -r` and from evaluating the
// node transforms by hand.
#include "foundation/tests/TempDir.h"
#include "graphics/mesh/GLTFLoader.h"
#include "graphics/mesh/tests/GLTFTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace gltf_test;
using foundation_test::messageOf;
using foundation_test::readRawFile;
using foundation_test::TempDir;

namespace
{

// Ends in a slash because the tests append relative paths to it directly. The expected texture
// paths and error messages are built from the same string, so they must match the loader's paths
// character for character.
const std::string MODELS = "/usr/share/assimp/models/glTF2/";

// Compares the six bounds one by one within tol, since transformed corners carry rounding error.
// The w components of lo and hi are ignored. EXPECT rather than ASSERT reports each bound that is
// off in a single run.
void expectBox(const BatchedMesh& m, Vec4f lo, Vec4f hi, float tol = 1e-5f)
{
	EXPECT_NEAR(m.aabb_os.min_.x, lo.x, tol);
	EXPECT_NEAR(m.aabb_os.min_.y, lo.y, tol);
	EXPECT_NEAR(m.aabb_os.min_.z, lo.z, tol);
	EXPECT_NEAR(m.aabb_os.max_.x, hi.x, tol);
	EXPECT_NEAR(m.aabb_os.max_.y, hi.y, tol);
	EXPECT_NEAR(m.aabb_os.max_.z, hi.z, tol);
}

// Takes a path relative to MODELS. The materials come back through mats, which a batch refers to
// by index.
RefCountedPtr<BatchedMesh> loadModel(const std::string& rel, std::vector<LoadedGLTFMaterial>& mats)
{
	return loadGltfFile(MODELS + rel, mats);
}

// Takes a full path, unlike loadModel, because one of the refused files lies outside MODELS. The
// materials are thrown away, as only the exception's text matters.
std::string modelError(const std::string& path)
{
	std::vector<LoadedGLTFMaterial> mats;
	return messageOf([&] { loadGltfFile(path, mats); });
}

class GLTFModels : public ::testing::Test
{
protected:
	// A skip raised in SetUp also keeps the test body from running, so the tests need no check of
	// their own for the model folder.
	void SetUp() override
	{
		if(!std::filesystem::exists(MODELS))
			GTEST_SKIP() << "assimp-testmodels is not installed (scripts/install-deps)";
	}
};

} // namespace

// A cube has 8 corners, but each of its 6 faces has its own 4 vertices, hence 24. Its 12 triangles
// give 36 indices, all in one batch that starts at index 0 and uses material 0.
TEST_F(GLTFModels, BoxTexturedWithExternalBufferAndImage)
{
	std::vector<LoadedGLTFMaterial> mats;
	RefCountedPtr<BatchedMesh> m = loadModel("BoxTextured-glTF/BoxTextured.gltf", mats);
	EXPECT_EQ(m->numVerts(), 24u);
	EXPECT_EQ(m->numIndices(), 36u);
	// ASSERT stops the test here, because the next line would otherwise read element 0 of an empty
	// array.
	ASSERT_EQ(m->batches.size(), 1u);
	EXPECT_EQ(m->batches[0], (BatchedMesh::MaterialBatch{0, 36, 0}));
	expectBox(*m, Vec4f(-0.5f, -0.5f, -0.5f, 1), Vec4f(0.5f, 0.5f, 0.5f, 1));
	ASSERT_EQ(mats.size(), 1u);
	EXPECT_EQ(mats[0].colour_texture_path, MODELS + "BoxTextured-glTF/CesiumLogoFlat.png");
	EXPECT_EQ(mats[0].metallic, 0.0f);
	EXPECT_EQ(mats[0].roughness, 1.0f);
	m->validateAndSanitise();
}

TEST_F(GLTFModels, BoxTexturedEmbeddedWritesItsImageToTheTemporaryFolder)
{
	TempDir tmp;
	// env is declared after tmp, so it is destroyed first and TMPDIR is restored before the folder
	// object goes away.
	ScopedEnv env("TMPDIR", tmp.path);
	std::vector<LoadedGLTFMaterial> mats;
	RefCountedPtr<BatchedMesh> m = loadModel("BoxTextured-glTF-Embedded/BoxTextured.gltf", mats);
	EXPECT_EQ(m->numVerts(), 24u);
	EXPECT_EQ(m->numIndices(), 36u);
	expectBox(*m, Vec4f(-0.5f, -0.5f, -0.5f, 1), Vec4f(0.5f, 0.5f, 0.5f, 1));
	// The number in the file name is fixed, so the loader has to arrive at the same name on every
	// run for this to hold.
	const std::string image = tmp.path + "/GLB_image_13135062344570940275.png";
	ASSERT_EQ(mats.size(), 1u);
	EXPECT_EQ(mats[0].colour_texture_path, image);
	// The embedded image must be written out byte for byte as the separate PNG of the sibling
	// model, without being re-encoded.
	EXPECT_EQ(readRawFile(image), readRawFile(MODELS + "BoxTextured-glTF/CesiumLogoFlat.png"));
}

TEST_F(GLTFModels, BoxTexturedSpecularGlossinessUsesTheDiffuseTexture)
{
	std::vector<LoadedGLTFMaterial> mats;
	loadModel("BoxTextured-glTF-pbrSpecularGlossiness/BoxTextured.gltf", mats);
	ASSERT_EQ(mats.size(), 1u);
	EXPECT_EQ(mats[0].colour_texture_path, MODELS + "BoxTextured-glTF-pbrSpecularGlossiness/CesiumLogoFlat.png");
	EXPECT_EQ(mats[0].roughness, 0.0f);
}

TEST_F(GLTFModels, ClearCoatTestIsFlattenedIntoWorldSpace)
{
	std::vector<LoadedGLTFMaterial> mats;
	RefCountedPtr<BatchedMesh> m = loadModel("ClearCoat-glTF/ClearCoatTest.gltf", mats);
	EXPECT_EQ(m->batches.size(), 27u);
	EXPECT_EQ(m->numVerts(), 20106u);
	// The figure is a triangle count, so it is multiplied by 3 to get indices: 111,348.
	EXPECT_EQ(m->numIndices(), 37116u * 3);
	expectBox(*m, Vec4f(-7.357803f, -6.25f, -0.06f, 1), Vec4f(3.1f, 6.854517f, 1.05f, 1));
	m->validateAndSanitise();
}

// The box stays at 0..1 by 0..2 because the vertices of a skinned mesh are left as they are
// stored. The 24 indices form 8 triangles over 10 vertices.
TEST_F(GLTFModels, SimpleSkinKeepsItsVerticesUntransformed)
{
	std::vector<LoadedGLTFMaterial> mats;
	RefCountedPtr<BatchedMesh> m = loadModel("simple_skin/simple_skin.gltf", mats);
	EXPECT_EQ(m->numVerts(), 10u);
	EXPECT_EQ(m->numIndices(), 24u);
	expectBox(*m, Vec4f(0, 0, 0, 1), Vec4f(1, 2, 0, 1));
	EXPECT_NE(m->lookupAttribute(BatchedMesh::VertAttribute_Joints), nullptr);
	EXPECT_NE(m->lookupAttribute(BatchedMesh::VertAttribute_Weights), nullptr);
	const AnimationData& a = m->animation_data;
	EXPECT_EQ(a.joint_nodes, (std::vector<int32_t>{1, 2}));
	EXPECT_EQ(a.sorted_nodes, (std::vector<int32_t>{0, 1, 2}));
	ASSERT_EQ(a.animations.size(), 1u);
	// There is one channel for each of the three nodes, indexed by node number. Only node 2 is
	// rotated; an accessor index of -1 marks a node that has no such track.
	const AnimationClip& clip = *a.animations[0];
	ASSERT_EQ(clip.channels.size(), 3u);
	EXPECT_GE(clip.channels[2].rotation_input, 0);
	EXPECT_GE(clip.channels[2].rotation_output, 0);
	for(int n = 0; n < 2; ++n)
		EXPECT_EQ(clip.channels[n].rotation_input, -1);
	EXPECT_GT(clip.anim_len, 0.0f);
	m->validateAndSanitise();
}

TEST_F(GLTFModels, PrimitiveModesOnlyTrianglesCount)
{
	const std::string dir = MODELS + "glTF-Asset-Generator/Mesh_PrimitiveMode/";
	for(int i = 0; i <= 15; ++i)
	{
		// The file numbers have two digits, so 6 becomes "06" while 13 stays as it is.
		const std::string name = std::string("Mesh_PrimitiveMode_") + (i < 10 ? "0" : "") + std::to_string(i);
		std::vector<LoadedGLTFMaterial> mats;
		RefCountedPtr<BatchedMesh> m = loadGltfFile(dir + name + ".gltf", mats);
		// Files 06 and 13 to 15 each give two triangles, so 6 indices in one batch. The others
		// must still load without an exception and give a mesh with no indices and no batches.
		const bool triangles = i == 6 || i >= 13;
		EXPECT_EQ(m->numIndices(), triangles ? 6u : 0u) << name;
		EXPECT_EQ(m->batches.size(), triangles ? 1u : 0u) << name;
		if(triangles) m->validateAndSanitise();
	}
}

// The table compares whole messages. The later checks use rfind(text, 0) == 0, which is true only
// if the message starts with the text, so what follows the prefix is left open.
TEST_F(GLTFModels, BrokenModelsAreRefusedWithTheirMessages)
{
	const struct
	{
		std::string path, message;
	} cases[] = {
	    {MODELS + "RecursiveNodes/RecursiveNodes.gltf", "Exceeded max depth while computing mesh capacity"},
	    {MODELS + "TestNoRootNode/NoScene.gltf", "scene index out of bounds."},
	    {MODELS + "draco/2CylinderEngine.gltf",
	     "Unsupported extension that file requires: 'KHR_draco_mesh_compression'"},
	    {MODELS + "glTF-Sample-Models/AnimatedMorphCube-glTF/AnimatedMorphCube.gltf",
	     "Animation: The number output of elements must equal the number of input elements."},
	};
	for(const auto& c : cases)
		EXPECT_EQ(modelError(c.path), c.message) << c.path;

	// The mapping's message names the missing file.
	EXPECT_EQ(modelError(MODELS + "MissingBin/BoxTextured.gltf")
	              .rfind("Failed to open file '" + MODELS + "MissingBin/BoxTextured0.bin': ", 0),
	          0u);
	// GLB is not read: its binary header fails in the JSON reader. A glTF 1.0 file has object-valued
	// sections, which the reader refuses.
	EXPECT_EQ(modelError(MODELS + "BoxTextured-glTF-Binary/BoxTextured.glb").rfind("Unexpected character 'g'", 0), 0u);
	EXPECT_EQ(modelError("/usr/share/assimp/models/glTF/CesiumMilkTruck/CesiumMilkTruck.gltf"),
	          "Expected type Array, got type Object.");
}

// Loading does not check index values against the vertex count. Index 255 in a mesh of 24 vertices
// is found only by validateAndSanitise, so a caller has to run it before relying on the indices.
TEST_F(GLTFModels, IndexOutOfRangeLoadsAndFailsValidation)
{
	std::vector<LoadedGLTFMaterial> mats;
	RefCountedPtr<BatchedMesh> m = loadModel("IndexOutOfRange/IndexOutOfRange.gltf", mats);
	EXPECT_EQ(messageOf([&] { m->validateAndSanitise(); }),
	          "Triangle vertex index is out of bounds.  (vertex index=255, num verts: 24)");
}

TEST_F(GLTFModels, AModelWrittenByAssimpsExporterLoads)
{
	const std::string obj = "/usr/share/assimp/models/OBJ/WusonOBJ.obj";
	// Both the program and its input model are needed, so either one missing skips the test
	// instead of failing it.
	if(!std::filesystem::exists("/usr/bin/assimp") || !std::filesystem::exists(obj))
		GTEST_SKIP() << "assimp-utils is not installed (scripts/install-deps)";
	TempDir tmp;
	const std::string out = tmp.file("wuson.gltf");
	const std::string cmd = "/usr/bin/assimp export " + obj + " " + out + " -fgltf2 >/dev/null 2>&1";
	// A nonzero result means that the export failed, and there would then be no output worth
	// loading. The command's own output is discarded, so the command line is printed for repeating
	// it by hand.
	ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
	std::vector<LoadedGLTFMaterial> mats;
	RefCountedPtr<BatchedMesh> m = loadGltfFile(out, mats);
	// 3,732 triangles make 11,196 indices.
	EXPECT_EQ(m->numIndices(), 3732u * 3);
	expectBox(*m, Vec4f(-0.459976f, -0.000566f, -1.622242f, 1), Vec4f(0.459976f, 1.515251f, 1.622242f, 1));
	m->validateAndSanitise();
}
