// GLTF skins, animations and VRM bones carried into the mesh's animation data.
#include "graphics/mesh/GLTFLoader.h"
#include "graphics/mesh/tests/GLTFTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace gltf_test;

namespace
{

// Builds a document with a triangle and a fixed set of accessors that animations can name by
// number. The constructor only prepares the data; withAnimations adds the animation text and
// returns the finished JSON.
struct AnimDoc
{
	// Node 0: the triangle, translated by (10, 0, 0); accessors 1 (times), 2 (VEC3), 3 (VEC4),
	// 4 (SCALAR), 5 (VEC2), 6 (times again), each of two keys.
	AnimDoc() : d(triangleDoc(",\"translation\":[10,0,0]"))
	{
		// Accessor 0 holds the triangle's positions and the rest are numbered in the order they
		// are added. Inserting one in the middle would shift the numbers that the tests pass to
		// anim.
		d.floats({0, 1}, "SCALAR");
		d.floats({0, 0, 0, 1, 2, 3}, "VEC3");
		d.floats({0, 0, 0, 1, 0, 0, 1, 0}, "VEC4");
		d.floats({0, 1}, "SCALAR");
		d.floats({0, 0, 1, 1}, "VEC2");
		d.floats({0, 2}, "SCALAR");
	}
	// Replaces whatever d.extra held before. The comma is written only when more follows, since a
	// trailing one would not be valid JSON.
	std::string withAnimations(const std::string& animations, const std::string& more = "")
	{
		d.extra = "\"animations\":" + animations + (more.empty() ? "" : "," + more);
		return d.json();
	}
	// One animation with one channel on node 0. The accessor numbers go into the text unchecked,
	// so tests can also name accessors that do not exist, such as 99 or -1.
	static std::string anim(const std::string& path, int output, const std::string& interp = "LINEAR", int input = 1)
	{
		return "{\"channels\":[{\"sampler\":0,\"target\":{\"node\":0,\"path\":\"" + path +
		       "\"}}],\"samplers\":[{\"input\":" + std::to_string(input) + ",\"output\":" + std::to_string(output) +
		       ",\"interpolation\":\"" + interp + "\"}]}";
	}
	Doc d;
};

} // namespace

// With animations but no skin, each triangle primitive of each node becomes a joint of its own,
// and its vertices follow that joint with full weight.
TEST(GLTFAnimation, AnAnimatedDocumentWithoutSkinGetsTheAnimSkin)
{
	AnimDoc a;
	// Two triangle primitives and a line primitive on node 0, the triangle again on node 1.
	a.d.meshes[0] = "{\"primitives\":[{\"attributes\":{\"POSITION\":0}},{\"attributes\":{\"POSITION\":0},"
	                "\"mode\":1},{\"attributes\":{\"POSITION\":0}}]}";
	a.d.nodes[0] = "{\"mesh\":0,\"translation\":[10,0,0],\"children\":[1]}";
	// Both nodes use the mesh with two triangle primitives, which gives 2 * 2 = 4 joints and 4 * 3
	// = 12 vertices. The line primitive adds neither.
	a.d.nodes.push_back("{\"mesh\":0}");
	RefCountedPtr<BatchedMesh> m = load(a.withAnimations("[" + AnimDoc::anim("translation", 2) + "]"));
	using BM = BatchedMesh;
	ASSERT_NE(m->lookupAttribute(BM::VertAttribute_Joints), nullptr);
	ASSERT_NE(m->lookupAttribute(BM::VertAttribute_Weights), nullptr);
	// Had the translation of node 0 been applied to the vertices, the maximum would be 11. The
	// node moves the geometry instead, so applying it here as well would count it twice.
	EXPECT_EQ(m->aabb_os.max_.x, 1.0f); // untransformed
	const AnimationData& ad = m->animation_data;
	EXPECT_EQ(ad.joint_nodes, (std::vector<int32_t>{0, 0, 1, 1})); // one entry per triangle primitive
	for(uint64_t v = 0; v < 12; ++v)
	{
		// A joint value is a position in joint_nodes, not a node number: vertices 6 to 8 have
		// joint 2, which stands for node 1. All four components name the joint, but only the first
		// has weight.
		const uint16_t j = (uint16_t)(v / 3);
		for(int c = 0; c < 4; ++c)
			EXPECT_EQ(attr<uint16_t>(*m, BM::VertAttribute_Joints, v, c), j) << v;
		EXPECT_EQ(attr<float>(*m, BM::VertAttribute_Weights, v, 0), 1.0f);
		EXPECT_EQ(attr<float>(*m, BM::VertAttribute_Weights, v, 1), 0.0f);
	}
	// The vertices are already in the space of their node, so no bind transform has to be undone.
	for(const AnimationNode& n : ad.nodes)
		EXPECT_EQ(n.inverse_bind_matrix, Matrix4f::identity());
	EXPECT_EQ(ad.nodes[0].trans, Vec4f(10, 0, 0, 0));
	EXPECT_EQ(ad.nodes[1].parent_index, 0);
	ASSERT_EQ(ad.animations.size(), 1u);
	// Accessor numbers are replaced by positions in the mesh's own arrays: accessor 1 becomes time
	// array 0 and accessor 2 becomes output array 0. Channels are per node, and -1 marks what node
	// 1 does not animate.
	EXPECT_EQ(ad.animations[0]->channels[0].translation_input, 0);
	EXPECT_EQ(ad.animations[0]->channels[0].translation_output, 0);
	EXPECT_EQ(ad.animations[0]->channels[1].translation_input, -1);
	// One array is in use and an empty one follows it. The outputs below have the same extra
	// entry.
	ASSERT_EQ(ad.keyframe_times.size(), 2u);
	EXPECT_EQ(ad.keyframe_times[0].times, (std::vector<float>{0, 1}));
	ASSERT_EQ(ad.output_data.size(), 2u);
	ASSERT_EQ(ad.output_data[0].size(), 2u);
	// A three-component key fills x, y and z and leaves w at 0.
	EXPECT_EQ(ad.output_data[0][1], Vec4f(1, 2, 3, 0));
	EXPECT_EQ(ad.output_data[1].size(), 0u);
	EXPECT_EQ(ad.animations[0]->anim_len, 1.0f);
	// Throws, and so fails the test, if the joints or other data made by the loader break the
	// mesh's own rules.
	m->validateAndSanitise();
}

TEST(GLTFAnimation, ADocumentWithoutAnimationsOrSkins)
{
	RefCountedPtr<BatchedMesh> m = load(triangleDoc().json());
	const AnimationData& ad = m->animation_data;
	// The single empty entry is there even when nothing is animated, so these arrays have size 1,
	// not 0.
	ASSERT_EQ(ad.keyframe_times.size(), 1u);
	EXPECT_TRUE(ad.keyframe_times[0].times.empty());
	ASSERT_EQ(ad.output_data.size(), 1u);
	EXPECT_EQ(ad.output_data[0].size(), 0u);
	EXPECT_TRUE(ad.animations.empty());
	EXPECT_TRUE(ad.joint_nodes.empty());
	EXPECT_EQ(m->lookupAttribute(BatchedMesh::VertAttribute_Joints), nullptr);
	EXPECT_EQ(m->lookupAttribute(BatchedMesh::VertAttribute_Weights), nullptr);
}

TEST(GLTFAnimation, NodeOrder)
{
	Doc d = triangleDoc();
	d.nodes = {"{\"children\":[1,2]}", "{\"mesh\":0}", "{}", "{}"};
	// A parent comes before its children. The order is that of a walk which takes the latest entry
	// first: of the roots 0 and 3 it takes 3, then 0, then the children of 0 as 2 and 1.
	EXPECT_EQ(load(d.json())->animation_data.sorted_nodes, (std::vector<int32_t>{3, 0, 2, 1}));
	// Node 2 is a child of both 0 and 1, so it would have two parents.
	d.nodes = {"{\"children\":[2]}", "{\"children\":[2]}", "{\"mesh\":0}"};
	d.scenes = {"{\"nodes\":[0]}"};
	EXPECT_EQ(loadError(d.json()), "Nodes are not a strict tree");
	// A cycle no root reaches is left out of the order; the scene does not reach it either.
	d.nodes = {"{\"mesh\":0}", "{\"children\":[2]}", "{\"children\":[1]}"};
	EXPECT_EQ(load(d.json())->animation_data.sorted_nodes, (std::vector<int32_t>{0}));
	// There are only two nodes, so child 7 does not exist.
	d.nodes = {"{\"mesh\":0}", "{\"children\":[7]}"};
	EXPECT_EQ(loadError(d.json()), "invalid child_index");
}

// Translation and scale need three components and rotation needs four. Interpolation names are
// matched by case: "linear" is an unknown name, while CUBICSPLINE is known but refused.
TEST(GLTFAnimation, ChannelAndSamplerChecks)
{
	const struct
	{
		std::string animations, message;
	} cases[] = {
	    {"[" + AnimDoc::anim("translation", 2, "CUBICSPLINE") + "]",
	     "Only linear and step interpolation types supported currently for animations."},
	    {"[" + AnimDoc::anim("translation", 2, "linear") + "]", "invalid interpolation: linear"},
	    {"[" + AnimDoc::anim("weights", 5) + "]", "Animation: num components must be 1, 3 or 4."},
	    {"[" + AnimDoc::anim("weights", 4) + "]", "<no exception>"},
	    {"[" + AnimDoc::anim("rotation", 2) + "]", "invalid number of components for animated rotation"},
	    {"[" + AnimDoc::anim("translation", 3) + "]", "invalid number of components for animated translation"},
	    {"[" + AnimDoc::anim("scale", 4) + "]", "invalid number of components for animated scale"},
	    {"[" + AnimDoc::anim("rotation", 3, "STEP") + "]", "<no exception>"},
	    {"[" + AnimDoc::anim("colour", 2) + "]", "invalid channel target path: colour"},
	    {"[" + AnimDoc::anim("translation", 2, "LINEAR", 8) + "]", "anim input component_type was not float"},
	    {"[" + AnimDoc::anim("translation", 2, "LINEAR", 2) + "]", "anim input type was not SCALAR"},
	    {"[" + AnimDoc::anim("translation", 8) + "]", "anim output component_type was not float"},
	    {"[" + AnimDoc::anim("translation", 2, "LINEAR", 9) + "]", "accessor_count is too large: 1000000001"},
	    {"[" + AnimDoc::anim("translation", 2, "LINEAR", 99) + "]", "invalid anim sampler accessor index"},
	    {"[" + AnimDoc::anim("translation", -1) + "]", "invalid anim sampler accessor index"},
	    {"[" + AnimDoc::anim("translation", 2, "LINEAR", 6) + "]", "<no exception>"},
	    // Output with three keys for two key times.
	    {"[" + AnimDoc::anim("translation", 7) + "]",
	     "Animation: The number output of elements must equal the number of input elements."},
	    {"[{\"channels\":[{\"sampler\":1,\"target\":{\"node\":0,\"path\":\"scale\"}}],\"samplers\":[{\"input\":1,"
	     "\"output\":2}]}]",
	     "invalid sampler index"},
	    {"[{\"channels\":[{\"sampler\":0,\"target\":{\"node\":4,\"path\":\"scale\"}}],\"samplers\":[{\"input\":1,"
	     "\"output\":2}]}]",
	     "channel.target_node is invalid."},
	    // A channel whose target has no node is dropped unread.
	    {"[{\"channels\":[{\"sampler\":7,\"target\":{\"path\":\"nonsense\"}}],\"samplers\":[]}]", "<no exception>"},
	};
	for(const auto& c : cases)
	{
		// Each case gets a new document with three more accessors, 7 to 9, that only the failing
		// cases use.
		AnimDoc a;
		a.d.floats({0, 0, 0, 1, 1, 1, 2, 2, 2}, "VEC3");      // accessor 7
		// 5121 is the glTF code for unsigned bytes. The same accessor serves as a bad input in one
		// case and as a bad output in another.
		a.d.addAccessor({0, 1}, 5121, 2, "SCALAR");           // 8
		// Only the count is huge; the accessor reuses view 0. The loader has to refuse the claimed
		// count instead of reading that far.
		a.d.addAccessorOnView(0, 5126, 1000000001, "SCALAR"); // 9
		EXPECT_EQ(loadError(a.withAnimations(c.animations)), c.message) << c.animations;
	}
	// Time arrays over a million accessors are refused before anything is sized.
	AnimDoc big;
	EXPECT_EQ(loadError(big.withAnimations("[" + AnimDoc::anim("translation", 2, "LINEAR", 1000000) + "]")),
	          "invalid anim sampler accessor index");
}

// The first two animations name accessor 1 and so share time array 0, while the third names
// accessor 6 and gets array 1. Outputs are shared in the same way: translation and scale both use
// accessor 2.
TEST(GLTFAnimation, SharedInputsShareOneTimeArray)
{
	AnimDoc a;
	RefCountedPtr<BatchedMesh> m =
	    load(a.withAnimations("[" + AnimDoc::anim("translation", 2) + "," + AnimDoc::anim("rotation", 3) + "," +
	                          AnimDoc::anim("scale", 2, "STEP", 6) + "]"));
	const AnimationData& ad = m->animation_data;
	ASSERT_EQ(ad.animations.size(), 3u);
	EXPECT_EQ(ad.animations[0]->channels[0].translation_input, 0);
	EXPECT_EQ(ad.animations[1]->channels[0].rotation_input, 0);
	EXPECT_EQ(ad.animations[1]->channels[0].rotation_output, 1);
	EXPECT_EQ(ad.animations[2]->channels[0].scale_input, 1);
	EXPECT_EQ(ad.animations[2]->channels[0].scale_output, 0);
	// Two arrays in use and the empty one at the end. The outputs count the same.
	EXPECT_EQ(ad.keyframe_times.size(), 3u);
	EXPECT_EQ(ad.keyframe_times[1].times, (std::vector<float>{0, 2}));
	EXPECT_EQ(ad.output_data.size(), 3u);
	EXPECT_EQ(ad.output_data[1][1], Vec4f(0, 0, 1, 0));
}

TEST(GLTFAnimation, InverseBindMatrices)
{
	// Two matrices: a translation by (1, 2, 3) and a uniform scale by 2.
	std::vector<float> ibm;
	// glTF stores matrices column by column, so the column is the outer loop. Swapping the loops
	// would put the translation into the bottom row.
	for(const Matrix4f& mat : {Matrix4f::translationMatrix(1, 2, 3), Matrix4f::uniformScaleMatrix(2)})
		for(int c = 0; c < 4; ++c)
			for(int r = 0; r < 4; ++r)
				ibm.push_back(mat.cols[c][r]);
	// Accessor 1 has two matrices for three joints, which is allowed. Accessor 2 has four, which
	// is too many. Accessors 3 and 4 have the wrong shape and the wrong component type, and 9 does
	// not exist.
	const struct
	{
		std::string skins, message;
	} cases[] = {
	    {"[{\"joints\":[0,1,2],\"inverseBindMatrices\":1}]", "<no exception>"},
	    {"[{\"joints\":[0,1,2],\"inverseBindMatrices\":2}]", "accessor.count had invalid size"},
	    {"[{\"joints\":[0,1,2],\"inverseBindMatrices\":3}]", "anim inverse_bind_matrices type was not MAT4"},
	    {"[{\"joints\":[0,1,2],\"inverseBindMatrices\":4}]", "anim inverse_bind_matrices component_type was not float"},
	    {"[{\"joints\":[0,1,2],\"inverseBindMatrices\":9}]", "accessor_index out of bounds."},
	    {"[{\"joints\":[0,1,5]}]", "node_index was invalid"},
	};
	for(const auto& c : cases)
	{
		Doc d = triangleDoc();
		d.nodes = {"{\"mesh\":0,\"skin\":0}", "{}", "{}"};
		// Only node 0 is drawn; nodes 1 and 2 serve as joints.
		d.scenes = {"{\"nodes\":[0]}"};
		d.floats(ibm, "MAT4");
		std::vector<float> four = ibm;
		four.insert(four.end(), ibm.begin(), ibm.end());
		d.floats(four, "MAT4");
		d.floats(std::vector<float>(9, 1), "MAT3");
		d.addAccessor(Bytes(64, 0), 5121, 1, "MAT4");
		d.extra = "\"skins\":" + c.skins;
		std::vector<LoadedGLTFMaterial> mats;
		std::string msg = "<no exception>";
		RefCountedPtr<BatchedMesh> m;
		// The exception is caught here because the accepted case also needs the mesh for the
		// checks that follow.
		try
		{
			m = load(d.json(), mats);
		}
		catch(quelm::Exception& e)
		{
			msg = e.what();
		}
		EXPECT_EQ(msg, c.message) << c.skins;
		// After a refusal the mesh was never assigned, so only the accepted case goes on.
		if(m.isNull()) continue;
		const AnimationData& ad = m->animation_data;
		// Matrix i belongs to the node of joint i. The third joint has no matrix in the accessor
		// and keeps the identity.
		EXPECT_EQ(ad.nodes[0].inverse_bind_matrix, Matrix4f::translationMatrix(1, 2, 3));
		EXPECT_EQ(ad.nodes[1].inverse_bind_matrix, Matrix4f::uniformScaleMatrix(2));
		EXPECT_EQ(ad.nodes[2].inverse_bind_matrix, Matrix4f::identity());
		EXPECT_EQ(ad.joint_nodes, (std::vector<int32_t>{0, 1, 2}));
		// A skinned node without JOINTS_0 gets joints 0; the first skin had joints, so the mesh has them.
		EXPECT_EQ(attr<uint16_t>(*m, BatchedMesh::VertAttribute_Joints, 0, 0), 0u);
	}
}

TEST(GLTFAnimation, TwoSkins)
{
	Doc d = triangleDoc();
	// One row of four 16-bit joints for each vertex, so the first components are 3, 1 and 2.
	const int joints =
	    d.addAccessor(bytesOf(std::vector<uint16_t>{3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}), 5123, 3, "VEC4");
	std::vector<float> ibm;
	for(float s : {2.0f, 3.0f})
		for(int c = 0; c < 4; ++c)
			for(int r = 0; r < 4; ++r)
				ibm.push_back(Matrix4f::uniformScaleMatrix(s).cols[c][r]);
	// The 32 floats are split after 16, which gives each skin its own accessor with one matrix:
	// scale 2 for the first and scale 3 for the second.
	const int first = d.floats(std::vector<float>(ibm.begin(), ibm.begin() + 16), "MAT4");
	const int second = d.floats(std::vector<float>(ibm.begin() + 16, ibm.end()), "MAT4");
	d.meshes.push_back("{\"primitives\":[{\"attributes\":{\"POSITION\":0,\"JOINTS_0\":" + std::to_string(joints) +
	                   "}}]}");
	// Node 0 (mesh 0, no skin) becomes an automatic joint of skin 0; node 1 uses skin 1.
	d.nodes = {"{\"mesh\":0,\"children\":[1,2]}", "{\"mesh\":1,\"skin\":1}", "{}"};
	// Node 2 is a joint of both skins, with a different matrix in each, to show which one is kept.
	// The second skin has two joints but one matrix, so node 1 gets none from the file.
	d.extra = "\"skins\":[{\"joints\":[2],\"inverseBindMatrices\":" + std::to_string(first) +
	          "},{\"joints\":[2,1],\"inverseBindMatrices\":" + std::to_string(second) + "}]";
	RefCountedPtr<BatchedMesh> m = load(d.json());
	const AnimationData& ad = m->animation_data;
	EXPECT_EQ(ad.joint_nodes, (std::vector<int32_t>{2, 1}));
	EXPECT_EQ(ad.nodes[2].inverse_bind_matrix, Matrix4f::uniformScaleMatrix(3)); // the second skin wins
	EXPECT_EQ(ad.nodes[0].inverse_bind_matrix, Matrix4f::identity());
	using BM = BatchedMesh;
	// The automatic joint is at position 1 of the first skin's list.
	EXPECT_EQ(attr<uint16_t>(*m, BM::VertAttribute_Joints, 0, 0), 1u);
	// Joint values read from JOINTS_0 are kept as read.
	EXPECT_EQ(attr<uint16_t>(*m, BM::VertAttribute_Joints, 3, 0), 3u);
	// Vertices 0 to 2 come from node 0, so 3 to 5 are those of node 1, and vertex 5 is the third
	// row of the accessor.
	EXPECT_EQ(attr<uint16_t>(*m, BM::VertAttribute_Joints, 5, 0), 2u);
}

TEST(GLTFAnimation, ClipsTimesNodesIsBounded)
{
	// Each clip holds one entry per node: a small file must not claim a huge product.
	Doc d = triangleDoc();
	std::string nodes;
	d.nodes.clear();
	// Only the first node has a mesh; the others just raise the node count.
	for(int i = 0; i < 20000; ++i)
		d.nodes.push_back(i == 0 ? "{\"mesh\":0}" : "{}");
	std::string anims = "[";
	// The animations are empty, so each costs only a few bytes of text, yet 1000 of them times
	// 20000 nodes would need 20 million channel entries.
	for(int i = 0; i < 1000; ++i)
		anims += std::string(i ? "," : "") + "{\"channels\":[],\"samplers\":[]}";
	d.extra = "\"animations\":" + anims + "]";
	EXPECT_EQ(loadError(d.json()), "Model too large.");
}
