/*
 * Loads, saves and validates skeleton animation data, and derives the lookup values that are not
 * stored in the stream. Clips hold no key data themselves: their channels index the shared
 * keyframe_times and output_data arrays, with -1 meaning unused. The reader brings older layouts
 * into this shared form, checks the indices of nodes and channels, and finishes with build(). The
 * writer emits just the newest layout, and its field order has to stay in step with the reader's.
 */
#include "graphics/mesh/AnimationData.h"

#include "foundation/Exception.h"
#include "foundation/InStream.h"
#include "foundation/OutStream.h"
#include "foundation/StringUtils.h"

#include <algorithm>
#include <cmath>

// Starts a node as the identity transform with no parent. The stream has no field for
// extra_transform, so it is still identity after loading.
AnimationNode::AnimationNode()
    : inverse_bind_matrix(Matrix4f::identity()), extra_transform(Matrix4f::identity()), trans(0, 0, 0, 1),
      rot(0, 0, 0, 1), scale(1, 1, 1, 0), parent_index(-1)
{
}

namespace
{

// The limit is applied before the count sizes an allocation or a loop, so a corrupt stream cannot
// ask for a huge one.
uint32_t readNum(InStream& in)
{
	const uint32_t n = in.readUInt32();
	if(n > ANIMATION_DATA_MAX_NUM) throw quelm::Exception("invalid num");
	return n;
}

uint32_t readVecSize(InStream& in)
{
	const uint32_t n = in.readUInt32();
	if(n > ANIMATION_DATA_MAX_VEC_SIZE) throw quelm::Exception("invalid vec_size");
	return n;
}

// Copies the raw bytes, so the stream must hold the same component order and byte order as memory.
// The writer relies on the same layout.
Vec4f readVec4f(InStream& in)
{
	Vec4f v;
	in.readData(&v, sizeof(Vec4f));
	return v;
}

Matrix4f readMatrix4f(InStream& in)
{
	Matrix4f m;
	in.readData(&m, sizeof(Matrix4f));
	return m;
}

std::vector<int32_t> readIndexList(InStream& in)
{
	const uint32_t n = readNum(in);
	std::vector<int32_t> v(n);
	if(n != 0) in.readData(v.data(), n * sizeof(int32_t));
	return v;
}

// Appends the stream's time arrays (rows 7 of the format) to times.
void readTimeArrays(InStream& in, std::vector<KeyframeTimeInfo>& times)
{
	const uint32_t num = readNum(in);
	for(uint32_t i = 0; i < num; ++i)
	{
		const uint32_t len = readVecSize(in);
		KeyframeTimeInfo info;
		info.times.resize(len);
		if(len != 0) in.readData(info.times.data(), len * sizeof(float));
		times.push_back(std::move(info));
	}
}

void readOutputArrays(InStream& in, std::vector<AlignedArray<Vec4f>>& outputs)
{
	const uint32_t num = readNum(in);
	for(uint32_t i = 0; i < num; ++i)
	{
		const uint32_t len = readVecSize(in);
		AlignedArray<Vec4f> a(len);
		if(len != 0) in.readData(a.data(), len * sizeof(Vec4f));
		outputs.push_back(std::move(a));
	}
}

// Moves a clip-local index to its place in the shared arrays: with 4 arrays already present, local
// index 2 becomes 6. The value -1 means no array and must stay as it is.
void shiftIndex(int32_t& index, size_t by)
{
	if(index != -1) index += (int32_t)by;
}

// Rejects a clip whose channels could not be sampled. The range checks come first because the
// later ones use the indices to reach into the arrays. A used input needs at least one key and an
// output with exactly one value per key. For an unused input, the output is only checked for
// range.
void checkClip(const AnimationClip& clip, const AnimationData& data)
{
	const int64_t num_inputs = (int64_t)data.keyframe_times.size();
	const int64_t num_outputs = (int64_t)data.output_data.size();
	for(const AnimationChannelIndices& c : clip.channels)
	{
		const int32_t inputs[3] = {c.translation_input, c.rotation_input, c.scale_input};
		const int32_t outputs[3] = {c.translation_output, c.rotation_output, c.scale_output};
		for(int32_t in : inputs)
			if(in < -1 || in >= num_inputs) throw quelm::Exception("invalid input accessor index");
		for(int32_t out : outputs)
			if(out < -1 || out >= num_outputs) throw quelm::Exception("invalid output accessor index");
		for(int32_t in : inputs)
			if(in != -1 && data.keyframe_times[in].times.empty()) throw quelm::Exception("invalid num keyframes");
		for(int k = 0; k < 3; ++k)
		{
			if(inputs[k] == -1) continue;
			if(outputs[k] == -1) throw quelm::Exception("invalid output_accessor");
			if(data.output_data[outputs[k]].size() != data.keyframe_times[inputs[k]].times.size())
				throw quelm::Exception("num keyframes != output_data size");
		}
	}
}

// Unlike parent_index, these lists have no "none" value, so -1 is refused too.
void checkIndexRange(const std::vector<int32_t>& indices, size_t num_nodes, const char* message)
{
	for(int32_t i : indices)
		if(i < 0 || (size_t)i >= num_nodes) throw quelm::Exception(message);
}

void writeString(OutStream& out, const std::string& s)
{
	out.writeLengthPrefixedString(s);
}

// Mirrors readIndexList: a count, then the raw values, with nothing after a zero count.
void writeIndexList(OutStream& out, const std::vector<int32_t>& v)
{
	out.writeUInt32((uint32_t)v.size());
	if(!v.empty()) out.writeData(v.data(), v.size() * sizeof(int32_t));
}

void checkNum(size_t n)
{
	if(n > ANIMATION_DATA_MAX_NUM) throw quelm::Exception("invalid num");
}

void checkVecSize(size_t n)
{
	if(n > ANIMATION_DATA_MAX_VEC_SIZE) throw quelm::Exception("invalid vec_size");
}

void checkStringLength(const std::string& s)
{
	if(s.size() > ANIMATION_DATA_MAX_STRING_LENGTH)
		throw quelm::Exception("String length too long (length=" + uint64ToString(s.size()) + ")");
}

} // namespace

// Expects data to be empty on entry: items are appended, but node indices, and array indices from
// version 2 on, are taken as counting from zero. If an exception is thrown, data keeps whatever
// was read so far.
void readAnimationDataFromStream(AnimationData& data, InStream& in)
{
	const uint32_t version = in.readUInt32();
	if(version > ANIMATION_DATA_VERSION)
		throw quelm::Exception("Invalid animation data version: " + uint32ToString(version));

	// The matrix must still be read, because that moves the stream on to the node count.
	readMatrix4f(in); // reserved; no reader uses it

	const uint32_t num_nodes = readNum(in);
	for(uint32_t i = 0; i < num_nodes; ++i)
	{
		AnimationNode node;
		node.inverse_bind_matrix = readMatrix4f(in);
		node.trans = readVec4f(in);
		node.rot = readVec4f(in);
		node.scale = readVec4f(in);
		node.name = in.readLengthPrefixedString(ANIMATION_DATA_MAX_STRING_LENGTH);
		node.parent_index = in.readInt32();
		data.nodes.push_back(std::move(node));
	}

	data.sorted_nodes = readIndexList(in);
	data.joint_nodes = readIndexList(in);

	// From version 2 the arrays are stored once, ahead of the clips, so clip indices already refer
	// to the shared arrays and need no shift.
	if(version >= 2)
	{
		readTimeArrays(in, data.keyframe_times);
		readOutputArrays(in, data.output_data);
	}

	const uint32_t num_anims = readNum(in);
	for(uint32_t a = 0; a < num_anims; ++a)
	{
		RefCountedPtr<AnimationClip> clip = new AnimationClip();
		clip->name = in.readLengthPrefixedString(ANIMATION_DATA_MAX_STRING_LENGTH);
		const uint32_t num_channels = readNum(in);
		clip->channels.resize(num_channels);
		for(AnimationChannelIndices& c : clip->channels)
		{
			c.translation_input = in.readInt32();
			c.translation_output = in.readInt32();
			c.rotation_input = in.readInt32();
			c.rotation_output = in.readInt32();
			c.scale_input = in.readInt32();
			c.scale_output = in.readInt32();
		}
		if(version == 1)
		{
			// The clip carries its own arrays: they join the shared ones, and its indices move with them.
			const size_t input_base = data.keyframe_times.size();
			const size_t output_base = data.output_data.size();
			readTimeArrays(in, data.keyframe_times);
			readOutputArrays(in, data.output_data);
			for(AnimationChannelIndices& c : clip->channels)
			{
				shiftIndex(c.translation_input, input_base);
				shiftIndex(c.rotation_input, input_base);
				shiftIndex(c.scale_input, input_base);
				shiftIndex(c.translation_output, output_base);
				shiftIndex(c.rotation_output, output_base);
				shiftIndex(c.scale_output, output_base);
			}
		}
		// Has to wait until the clip's arrays are loaded and, for version 1, its indices are
		// shifted.
		checkClip(*clip, data);
		data.animations.push_back(clip);
	}

	if(version >= 3)
	{
		// The map is present only when the flag is 1; with another value vrm_data is not touched
		// and nothing more is read.
		const uint32_t has_map = in.readUInt32();
		if(has_map == 1)
		{
			data.vrm_data = new VRMData();
			const uint32_t num_bones = readNum(in);
			for(uint32_t i = 0; i < num_bones; ++i)
			{
				std::string name = in.readLengthPrefixedString(ANIMATION_DATA_MAX_STRING_LENGTH);
				const int32_t node_index = in.readInt32();
				data.vrm_data->human_bones.emplace(std::move(name), node_index); // a repeat keeps the first
			}
		}
	}

	checkIndexRange(data.sorted_nodes, data.nodes.size(), "invalid sorted_nodes index");
	checkIndexRange(data.joint_nodes, data.nodes.size(), "invalid joint_nodes index");
	// A node may come before its parent in the stream, so this check needs the full node count.
	// Here -1 is allowed and marks a node without a parent.
	for(const AnimationNode& node : data.nodes)
		if(node.parent_index < -1 || (int64_t)node.parent_index >= (int64_t)data.nodes.size())
			throw quelm::Exception("invalid parent_index index");

	data.build();
}

// Leaves out whatever build() can derive, such as clip lengths and key spacing. It does not
// compare sizes with the limits the reader enforces; checkAnimationDataWithinStreamLimits does
// that and should run first if the result must be readable.
void writeAnimationDataToStream(const AnimationData& data, OutStream& out)
{
	out.writeUInt32(ANIMATION_DATA_VERSION);
	const Matrix4f reserved = Matrix4f::identity();
	out.writeData(&reserved, sizeof(Matrix4f));

	out.writeUInt32((uint32_t)data.nodes.size());
	for(const AnimationNode& node : data.nodes)
	{
		out.writeData(&node.inverse_bind_matrix, sizeof(Matrix4f));
		out.writeData(&node.trans, sizeof(Vec4f));
		out.writeData(&node.rot, sizeof(Vec4f));
		out.writeData(&node.scale, sizeof(Vec4f));
		writeString(out, node.name);
		out.writeInt32(node.parent_index);
	}

	writeIndexList(out, data.sorted_nodes);
	writeIndexList(out, data.joint_nodes);

	// The shared arrays go before the clips because the reader checks each clip against them as
	// soon as it is read.
	out.writeUInt32((uint32_t)data.keyframe_times.size());
	for(const KeyframeTimeInfo& info : data.keyframe_times)
	{
		out.writeUInt32((uint32_t)info.times.size());
		if(!info.times.empty()) out.writeData(info.times.data(), info.times.size() * sizeof(float));
	}
	out.writeUInt32((uint32_t)data.output_data.size());
	for(const AlignedArray<Vec4f>& a : data.output_data)
	{
		out.writeUInt32((uint32_t)a.size());
		if(!a.empty()) out.writeData(a.data(), a.size() * sizeof(Vec4f));
	}

	out.writeUInt32((uint32_t)data.animations.size());
	for(const RefCountedPtr<AnimationClip>& clip : data.animations)
	{
		writeString(out, clip->name);
		out.writeUInt32((uint32_t)clip->channels.size());
		for(const AnimationChannelIndices& c : clip->channels)
		{
			out.writeInt32(c.translation_input);
			out.writeInt32(c.translation_output);
			out.writeInt32(c.rotation_input);
			out.writeInt32(c.rotation_output);
			out.writeInt32(c.scale_input);
			out.writeInt32(c.scale_output);
		}
	}

	out.writeUInt32(data.vrm_data.nonNull() ? 1 : 0);
	if(data.vrm_data.nonNull())
	{
		out.writeUInt32((uint32_t)data.vrm_data->human_bones.size());
		for(const auto& [name, node_index] : data.vrm_data->human_bones)
		{
			writeString(out, name);
			out.writeInt32(node_index);
		}
	}
}

// Applies the reader's limits on counts, array lengths and strings to data in memory, throwing at
// the first excess. It does not look at index ranges.
void checkAnimationDataWithinStreamLimits(const AnimationData& data)
{
	checkNum(data.nodes.size());
	for(const AnimationNode& node : data.nodes)
		checkStringLength(node.name);
	checkNum(data.sorted_nodes.size());
	checkNum(data.joint_nodes.size());
	checkNum(data.keyframe_times.size());
	for(const KeyframeTimeInfo& info : data.keyframe_times)
		checkVecSize(info.times.size());
	checkNum(data.output_data.size());
	for(const AlignedArray<Vec4f>& a : data.output_data)
		checkVecSize(a.size());
	checkNum(data.animations.size());
	for(const RefCountedPtr<AnimationClip>& clip : data.animations)
	{
		checkStringLength(clip->name);
		checkNum(clip->channels.size());
	}
	if(data.vrm_data.nonNull())
	{
		checkNum(data.vrm_data->human_bones.size());
		for(const auto& entry : data.vrm_data->human_bones)
			checkStringLength(entry.first);
	}
}

// Recomputes the derived fields from the key times, so it must run again after the times or
// channels change. Key times are expected in ascending order, since the last one is taken as the
// end.
void AnimationData::build()
{
	for(const RefCountedPtr<AnimationClip>& clip : animations)
	{
		std::vector<int32_t> used;
		float len = 0;
		for(const AnimationChannelIndices& c : clip->channels)
			for(int32_t in : {c.translation_input, c.rotation_input, c.scale_input})
				if(in >= 0 && (size_t)in < keyframe_times.size())
				{
					// Several channels often share an input, so the list is sorted and stripped of
					// repeats below: 3, 1, 3 becomes 1, 3.
					used.push_back(in);
					// The clip lasts until the latest final key among its inputs; 0 is the floor,
					// and also the result for a clip with no inputs.
					if(!keyframe_times[in].times.empty()) len = std::max(len, keyframe_times[in].times.back());
				}
		std::sort(used.begin(), used.end());
		used.erase(std::unique(used.begin(), used.end()), used.end());
		clip->used_input_accessors = std::move(used);
		clip->anim_len = len;
	}

	for(KeyframeTimeInfo& info : keyframe_times)
	{
		info.num = (int32_t)info.times.size();
		info.equally_spaced = false;
		if(info.times.empty()) continue;
		info.t_0 = info.times.front();
		info.t_last = info.times.back();
		// A single key has no spacing, so it stays marked as not equally spaced, and the division
		// below has a divisor of at least 1.
		if(info.times.size() < 2) continue;
		const float step = (info.t_last - info.t_0) / (float)(info.num - 1);
		bool equal = true;
		for(size_t i = 0; i < info.times.size() && equal; ++i)
		{
			// Each key is compared with its ideal position from t_0, not with its neighbour, so
			// small deviations cannot add up unnoticed. Times 0, 0.5, 1.2 give a step of 0.6, and
			// the middle key is off by 0.1, so the test fails.
			const float diff = std::fabs(info.times[i] - (info.t_0 + (float)i * step));
			equal = diff <= 0.001f; // false for a NaN difference
		}
		if(equal)
		{
			// The step fields are set only here, so they are meaningful only while equally_spaced
			// is true. For times 0, 0.5, 1 the step is 0.5 and its reciprocal 2.
			info.equally_spaced = true;
			info.time_step = step;
			info.recip_time_step = (float)(info.num - 1) / (info.t_last - info.t_0);
		}
	}
}
