/*
 * Checks reading, writing, building and copying of AnimationData against byte streams laid out by
 * hand. A test fills a StreamSpec, streamOf turns it into bytes in the form of the chosen version,
 * and readInto or readMessage runs the reader on them. Because the streams do not come from the
 * writer under test, a mistake shared by reader and writer still shows. The remaining tests call
 * build directly on data made in memory, or copy one mesh's data from several threads.
 */
#include "graphics/mesh/AnimationData.h"
#include "foundation/BufferOutStream.h"
#include "foundation/BufferViewInStream.h"
#include "foundation/Exception.h"
#include "foundation/tests/TempDir.h"
#include "graphics/mesh/tests/MeshTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <thread>
#include <type_traits>

using namespace mesh_test;
using foundation_test::messageOf;

namespace
{

// A clip as it goes into the stream. The six numbers of a channel are input and output index for
// translation, then rotation, then scale, with -1 for none.
struct ClipSpec
{
	std::string name = "clip";
	std::vector<std::array<int32_t, 6>> channels;
	std::vector<std::vector<float>> own_times; // version 1 only
	std::vector<uint32_t> own_output_lens;     // version 1 only
};

// The defaults make a stream the reader accepts: a root, its child, one joint and no clips. A test
// changes only what it is about, so a refusal can be traced to that change.
struct StreamSpec
{
	uint32_t version = 3;
	std::vector<int32_t> parents = {-1, 0};
	std::vector<int32_t> sorted = {0, 1};
	std::vector<int32_t> joints = {1};
	std::vector<std::vector<float>> times;
	std::vector<uint32_t> output_lens;
	std::vector<ClipSpec> clips;
	uint32_t map_flag = 0;
	std::vector<std::pair<std::string, int32_t>> bones;
};

void putTimes(ByteWriter& w, const std::vector<std::vector<float>>& times)
{
	w.u32((uint32_t)times.size());
	for(const auto& t : times)
	{
		w.u32((uint32_t)t.size());
		for(float f : t)
			w.f32(f);
	}
}

// Only the lengths are given; x counts up within each array, so that entries differ from one
// another.
void putOutputs(ByteWriter& w, const std::vector<uint32_t>& lens)
{
	w.u32((uint32_t)lens.size());
	for(uint32_t len : lens)
	{
		w.u32(len);
		for(uint32_t i = 0; i < len; ++i)
			vec4(w, (float)i, 0, 0, 1);
	}
}

// The stream of the spec, laid out field by field in the given version's form.
Bytes streamOf(const StreamSpec& s)
{
	ByteWriter w;
	w.u32(s.version);
	identityMatrix(w);
	w.u32((uint32_t)s.parents.size());
	for(size_t i = 0; i < s.parents.size(); ++i)
	{
		identityMatrix(w);
		vec4(w, (float)i, 0, 0, 0);
		vec4(w, 0, 0, 0, 1);
		vec4(w, 1, 1, 1, 0);
		w.str("node" + std::to_string(i)).i32(s.parents[i]);
	}
	w.u32((uint32_t)s.sorted.size());
	for(int32_t i : s.sorted)
		w.i32(i);
	w.u32((uint32_t)s.joints.size());
	for(int32_t i : s.joints)
		w.i32(i);
	// Where the keyframe arrays sit depends on the version: none in version 0, inside each clip in
	// version 1, and once before the clips from version 2 on.
	if(s.version >= 2)
	{
		putTimes(w, s.times);
		putOutputs(w, s.output_lens);
	}
	w.u32((uint32_t)s.clips.size());
	for(const ClipSpec& c : s.clips)
	{
		w.str(c.name).u32((uint32_t)c.channels.size());
		for(const auto& ch : c.channels)
			for(int32_t i : ch)
				w.i32(i);
		if(s.version == 1)
		{
			putTimes(w, c.own_times);
			putOutputs(w, c.own_output_lens);
		}
	}
	if(s.version >= 3)
	{
		// The flag is written as given, but a map follows only for 1, which lets a test send other
		// values with nothing behind them.
		w.u32(s.map_flag);
		if(s.map_flag == 1)
		{
			w.u32((uint32_t)s.bones.size());
			for(const auto& [name, node] : s.bones)
				w.str(name).i32(node);
		}
	}
	return w.bytes;
}

void readInto(AnimationData& data, const Bytes& b)
{
	BufferViewInStream in(b.data(), b.size());
	readAnimationDataFromStream(data, in);
	// The reader must use up the stream exactly, so a field it skips at the end fails here. When
	// it throws, this line is not reached.
	EXPECT_TRUE(in.endOfStream());
}

std::string readMessage(const Bytes& b)
{
	AnimationData data;
	return messageOf([&] { readInto(data, b); });
}

Bytes written(const AnimationData& data)
{
	BufferOutStream out;
	writeAnimationDataToStream(data, out);
	return Bytes(out.buf.data(), out.buf.data() + out.buf.size());
}

// Marks an absent accessor in the channel lists below.
constexpr int32_t N = -1;

} // namespace

TEST(AnimationDataTest, WriterGivesTheHandLaidStreamAndReadsItBack)
{
	BatchedMesh mesh;
	addSkeleton(mesh);
	mesh.animation_data.nodes[0].extra_transform = Matrix4f::translationMatrix(1, 2, 3); // not stored
	EXPECT_EQ(written(mesh.animation_data), handLaidSkeletonStream());

	AnimationData read;
	readInto(read, handLaidSkeletonStream());
	expectSameAnimation(mesh.animation_data, read);
	EXPECT_EQ(read.numNodes(), 2u);
	// Clip length, used accessors and equal spacing have no field in the stream, so the reader has
	// to derive them after loading.
	EXPECT_EQ(read.animations[0]->anim_len, 1.f);
	EXPECT_EQ(read.animations[0]->used_input_accessors, std::vector<int32_t>{0});
	EXPECT_TRUE(read.keyframe_times[0].equally_spaced);

	// With a bone-name map: flag 1, the count, then the entries in name order.
	mesh.animation_data.vrm_data = new VRMData();
	mesh.animation_data.vrm_data->human_bones = {{"spine", 1}, {"hips", 0}};
	Bytes expected = handLaidSkeletonStream();
	// The last four bytes are the zero map flag; they give way to flag 1 and the map. The bones
	// were listed with spine first, but std::map keeps them by name, so hips is expected first.
	expected.resize(expected.size() - 4);
	ByteWriter tail;
	tail.u32(1).u32(2).str("hips").i32(0).str("spine").i32(1);
	expected.insert(expected.end(), tail.bytes.begin(), tail.bytes.end());
	EXPECT_EQ(written(mesh.animation_data), expected);
	AnimationData with_map;
	readInto(with_map, expected);
	expectSameAnimation(mesh.animation_data, with_map);
}

TEST(AnimationDataTest, VersionOneClipsBringTheirOwnArrays)
{
	StreamSpec s;
	s.version = 1;
	ClipSpec a;
	// The array lengths fit the pairs: translation uses times 0 and output 1, two entries each,
	// and rotation uses times 1 and output 0, three each.
	a.channels = {{0, 1, 1, 0, N, N}, {N, N, N, N, N, N}};
	a.own_times = {{0, 1}, {0, 0.5f, 2}};
	a.own_output_lens = {3, 2};
	ClipSpec b;
	b.channels = {{N, N, 2, 0, 0, 1}, {1, N, N, N, N, N}};
	b.channels[1][1] = 1;
	b.own_times = {{0, 4}, {0, 1}, {5, 6, 7}};
	b.own_output_lens = {3, 2};
	s.clips = {a, b};
	AnimationData data;
	readInto(data, streamOf(s));
	// The arrays of both clips are joined in clip order: 2 + 3 time arrays and 2 + 2 output
	// arrays. The second clip's indices must therefore grow by 2 for inputs and by 2 for outputs.
	ASSERT_EQ(data.keyframe_times.size(), 5u);
	ASSERT_EQ(data.output_data.size(), 4u);
	const AnimationChannelIndices& c0 = data.animations[1]->channels[0];
	// An absent accessor stays -1; shifted like the others it would become 1 and point at a real
	// array.
	EXPECT_EQ(c0.translation_input, N);
	EXPECT_EQ(c0.rotation_input, 4);  // 2 + 2
	EXPECT_EQ(c0.rotation_output, 2); // 0 + 2
	EXPECT_EQ(c0.scale_input, 2);
	EXPECT_EQ(c0.scale_output, 3);
	EXPECT_EQ(data.animations[1]->channels[1].translation_input, 3);
	EXPECT_EQ(data.animations[1]->channels[1].translation_output, 3);
	EXPECT_EQ(data.animations[0]->channels[0].rotation_input, 1); // the first clip is not shifted
	EXPECT_EQ(data.animations[0]->anim_len, 2.f);
	// The second clip uses the arrays ending at 4, 1 and 7, and the largest is its length. The
	// list after it is ascending, although the channels name the inputs in the order 4, 2, 3.
	EXPECT_EQ(data.animations[1]->anim_len, 7.f);
	EXPECT_EQ(data.animations[1]->used_input_accessors, (std::vector<int32_t>{2, 3, 4}));

	// Written as version 3, it reads back the same.
	AnimationData again;
	// The writer stores the shared arrays once with the shifted indices, so a second reading must
	// not shift them again.
	readInto(again, written(data));
	expectSameAnimation(data, again);
}

TEST(AnimationDataTest, OlderVersionsAndTheBoneMapFlag)
{
	StreamSpec v0;
	v0.version = 0;
	v0.clips = {ClipSpec{"idle", {{N, N, N, N, N, N}}, {}, {}}};
	AnimationData d0;
	readInto(d0, streamOf(v0));
	EXPECT_TRUE(d0.keyframe_times.empty());
	EXPECT_EQ(d0.animations[0]->anim_len, 0.f);
	EXPECT_TRUE(d0.animations[0]->used_input_accessors.empty());
	// Version 0 has no arrays, so even index 0 is out of range. The output is absent too, yet the
	// input's range is what gets reported.
	v0.clips[0].channels[0][0] = 0;
	EXPECT_EQ(readMessage(streamOf(v0)), "invalid input accessor index");
	// An output index is range-checked even when its input is absent.
	v0.clips[0].channels[0] = {N, N, N, 0, N, N};
	EXPECT_EQ(readMessage(streamOf(v0)), "invalid output accessor index");

	StreamSpec v2;
	v2.version = 2;
	v2.times = {{0, 1}};
	v2.output_lens = {2};
	AnimationData d2;
	readInto(d2, streamOf(v2)); // ends after the clips
	EXPECT_TRUE(d2.vrm_data.isNull());
	EXPECT_EQ(d2.keyframe_times.size(), 1u);

	StreamSpec v3;
	v3.map_flag = 7; // anything but 1: no map follows
	AnimationData d3;
	readInto(d3, streamOf(v3));
	EXPECT_TRUE(d3.vrm_data.isNull());

	v3.map_flag = 1;
	// The second "head" must not overwrite node 1 with node 0.
	v3.bones = {{"head", 1}, {"head", 0}, {"chest", 0}};
	AnimationData d4;
	readInto(d4, streamOf(v3));
	ASSERT_TRUE(d4.vrm_data.nonNull());
	EXPECT_EQ(d4.vrm_data->human_bones, (std::map<std::string, int32_t>{{"chest", 0}, {"head", 1}})); // first kept
}

TEST(AnimationDataTest, ReaderRefusesEachFaultWithItsText)
{
	struct Case
	{
		const char* name;
		std::function<void(StreamSpec&)> spoil;
		std::string message;
	};
	// Each entry breaks one rule of the default spec and gives the exact text expected. Where a
	// rule is reached only past earlier checks, the entry also supplies valid arrays to get there.
	const std::vector<Case> cases = {
	    {"version 4", [](StreamSpec& s) { s.version = 4; }, "Invalid animation data version: 4"},
	    {"parent -2", [](StreamSpec& s) { s.parents[1] = -2; }, "invalid parent_index index"},
	    {"parent = node count", [](StreamSpec& s) { s.parents[1] = 2; }, "invalid parent_index index"},
	    {"sorted node out of range",
	     [](StreamSpec& s) {
		     s.sorted = {0, 2};
	     },
	     "invalid sorted_nodes index"},
	    {"negative joint node", [](StreamSpec& s) { s.joints = {-1}; }, "invalid joint_nodes index"},
	    {"translation without output",
	     [](StreamSpec& s)
	     {
		     // The input is valid here, so the missing output is what gets refused.
		     s.times = {{0, 1}};
		     s.output_lens = {2};
		     s.clips = {ClipSpec{"c", {{0, N, N, N, N, N}}, {}, {}}};
	     },
	     "invalid output_accessor"},
	    {"input past the arrays",
	     [](StreamSpec& s)
	     {
		     // With one array, 0 is the only valid index and 1 is the first one beyond it.
		     s.times = {{0, 1}};
		     s.output_lens = {2};
		     s.clips = {ClipSpec{"c", {{N, N, N, N, 1, 0}}, {}, {}}};
	     },
	     "invalid input accessor index"},
	    {"input -2",
	     [](StreamSpec& s) {
		     // Only -1 stands for an absent accessor; other negative values are errors.
		     s.clips = {ClipSpec{"c", {{-2, N, N, N, N, N}}, {}, {}}};
	     },
	     "invalid input accessor index"},
	    {"output past the arrays",
	     [](StreamSpec& s)
	     {
		     s.times = {{0, 1}};
		     s.output_lens = {2};
		     s.clips = {ClipSpec{"c", {{N, N, 0, 1, N, N}}, {}, {}}};
	     },
	     "invalid output accessor index"},
	    {"empty time array",
	     [](StreamSpec& s)
	     {
		     // The output array is empty too, so the lengths agree and only the lack of keyframes
		     // can be at fault.
		     s.times = {{}};
		     s.output_lens = {0};
		     s.clips = {ClipSpec{"c", {{N, N, N, N, 0, 0}}, {}, {}}};
	     },
	     "invalid num keyframes"},
	    {"outputs not as many as times",
	     [](StreamSpec& s)
	     {
		     s.times = {{0, 1, 2}};
		     s.output_lens = {2};
		     s.clips = {ClipSpec{"c", {{N, N, 0, 0, N, N}}, {}, {}}};
	     },
	     "num keyframes != output_data size"},
	    {"100001 joint nodes", [](StreamSpec& s) { s.joints.assign(100001, 0); }, "invalid num"},
	    {"100001 time arrays", [](StreamSpec& s) { s.times.assign(100001, {}); }, "invalid num"},
	    {"100001 channels",
	     [](StreamSpec& s) {
		     s.clips = {ClipSpec{"c", std::vector<std::array<int32_t, 6>>(100001, {N, N, N, N, N, N}), {}, {}}};
	     },
	     "invalid num"},
	    {"100001 times", [](StreamSpec& s) { s.times = {std::vector<float>(100001, 0.f)}; }, "invalid vec_size"},
	    {"100001 outputs", [](StreamSpec& s) { s.output_lens = {100001}; }, "invalid vec_size"},
	    {"long clip name",
	     [](StreamSpec& s) {
		     s.clips = {ClipSpec{std::string(10001, 'c'), {}, {}, {}}};
	     },
	     "String length too long (length=10001)"},
	    {"version 1 clip with 100001 output arrays",
	     [](StreamSpec& s)
	     {
		     // In version 1 the output array count is read per clip, and the limit has to hold
		     // there as well.
		     s.version = 1;
		     s.clips = {ClipSpec{"c", {}, {}, std::vector<uint32_t>(100001, 0)}};
	     },
	     "invalid num"},
	};
	for(const Case& c : cases)
	{
		StreamSpec s;
		c.spoil(s);
		EXPECT_EQ(readMessage(streamOf(s)), c.message) << c.name;
	}
	// 100000 of each is the limit, not beyond it.
	StreamSpec at_limit;
	// Joint 1 is a valid node, so the count alone is tested.
	at_limit.joints.assign(100000, 1);
	at_limit.times = {std::vector<float>(100000, 0.f)};
	AnimationData data;
	readInto(data, streamOf(at_limit));
	EXPECT_EQ(data.joint_nodes.size(), 100000u);
	// Three bytes are too few for the version number, so the stream itself refuses the read.
	EXPECT_EQ(readMessage(Bytes{3, 0, 0}), "Read past end of buffer.");
}

TEST(AnimationDataTest, BuildFindsEquallySpacedTimes)
{
	struct Case
	{
		std::vector<float> times;
		bool equally_spaced;
		float step;
	};
	const float nan = std::numeric_limits<float>::quiet_NaN();
	// The step is the average: 1.0005 / 2 = 0.50025. Steps of 0.5 and 0.5005 still count as equal,
	// while 0.5 and 0.51 do not. With fewer than two times there is no step, and a NaN must not
	// pass as equal spacing just because comparisons with it are false.
	const std::vector<Case> cases = {
	    {{0, 0.5f, 1.0005f}, true, 0.50025f},
	    {{0, 0.5f, 1.01f}, false, 0},
	    {{2, 3, 4, 5}, true, 1},
	    {{0.25f}, false, 0},
	    {{}, false, 0},
	    {{0, nan, 1}, false, 0},
	    {{1, 1}, true, 0}, // a zero step is equal spacing; its reciprocal is infinite
	};
	for(const Case& c : cases)
	{
		AnimationData data;
		KeyframeTimeInfo info;
		info.times = c.times;
		data.keyframe_times.push_back(info);
		data.build();
		const KeyframeTimeInfo& got = data.keyframe_times[0];
		EXPECT_EQ(got.num, (int32_t)c.times.size());
		EXPECT_EQ(got.equally_spaced, c.equally_spaced) << c.times.size();
		// front and back are undefined on an empty vector.
		if(!c.times.empty())
		{
			EXPECT_EQ(got.t_0, c.times.front());
			EXPECT_EQ(got.t_last, c.times.back());
		}
		if(c.equally_spaced)
		{
			EXPECT_FLOAT_EQ(got.time_step, c.step);
			// For {1, 1} both sides are 1 / 0, and EXPECT_FLOAT_EQ accepts two equal infinities.
			EXPECT_FLOAT_EQ(got.recip_time_step, (float)(c.times.size() - 1) / (c.times.back() - c.times.front()));
		}
	}

	// A clip's length is the largest last time of the arrays it uses; repeats are listed once.
	AnimationData data;
	for(const std::vector<float>& t : std::vector<std::vector<float>>{{0, 3}, {1, 9}, {0, 2}})
	{
		KeyframeTimeInfo info;
		info.times = t;
		data.keyframe_times.push_back(info);
	}
	RefCountedPtr<AnimationClip> clip = new AnimationClip();
	// Arrays 2 and 0 end at 2 and 3, so the length is 3; array 1 ends at 9 but no channel uses it.
	// Input 2 is met first, yet the expected list is {0, 2}. There are no output arrays at all,
	// which build has to accept.
	clip->channels = {{2, 0, 0, 0, N, N}, {2, 0, N, N, 0, 0}};
	data.animations.push_back(clip);
	RefCountedPtr<AnimationClip> still = new AnimationClip();
	still->channels = {{N, N, N, N, N, N}};
	data.animations.push_back(still);
	// The clips are held by pointer, so what build computes is visible through clip and still.
	data.build();
	EXPECT_EQ(clip->anim_len, 3.f);
	EXPECT_EQ(clip->used_input_accessors, (std::vector<int32_t>{0, 2}));
	EXPECT_EQ(still->anim_len, 0.f);
	EXPECT_TRUE(still->used_input_accessors.empty());
}

// Copies of a shared mesh's animation data share clips and bone maps across threads.
TEST(AnimationDataTest, CopiesShareClipsWithAnAtomicCount)
{
	// Fails at compile time if either type goes back to a plain count, even on a run where the
	// threads below happen not to collide.
	static_assert(std::is_base_of_v<ThreadSafeRefCounted, AnimationClip>);
	static_assert(std::is_base_of_v<ThreadSafeRefCounted, VRMData>);
	BatchedMesh mesh;
	addSkeleton(mesh);
	mesh.animation_data.vrm_data = new VRMData();
	std::vector<std::thread> threads;
	for(int t = 0; t < 4; ++t)
		threads.emplace_back(
		    [&]
		    {
			    for(int i = 0; i < 2000; ++i)
			    {
				    // Each copy raises the shared counts and lowers them again on destruction.
				    // Without atomic updates some of the 8000 rounds could be lost, leaving a
				    // wrong count or freeing a clip still in use.
				    AnimationData copy = mesh.animation_data;
				    (void)copy;
			    }
		    });
	for(std::thread& t : threads)
		t.join();
	// Read after the joins, when every copy is gone and only the mesh holds a reference.
	EXPECT_EQ(mesh.animation_data.animations[0]->getRefCount(), 1);
	EXPECT_EQ(mesh.animation_data.vrm_data->getRefCount(), 1);
	AnimationData copy = mesh.animation_data;
	// A copy points at the same clip but has its own output arrays, so changing a clip through one
	// copy affects the others, while changing output data does not.
	EXPECT_EQ(copy.animations[0].ptr(), mesh.animation_data.animations[0].ptr());
	EXPECT_NE(copy.output_data[0].data(), mesh.animation_data.output_data[0].data());
}
