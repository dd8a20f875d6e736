// The node tree, skins and animations carried into the mesh's AnimationData.
#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "graphics/mesh/GLTFData.h"

#include <algorithm>
#include <cstring>

namespace
{

// Goes through memcpy because the address is a byte offset and stride into a buffer and may not be
// a multiple of 4, where a direct float read would be undefined. The bytes are taken in the host's
// order.
float loadFloat(const uint8_t* p)
{
	float v;
	std::memcpy(&v, p, 4);
	return v;
}

// Where the elements of one accessor lie: element i starts at data + i * stride. It borrows the
// buffer's bytes, so the buffer must outlive it.
struct FloatSource
{
	const uint8_t* data = nullptr;
	uint64_t stride = 0;
};

// The accessor's buffer view and buffer, its stride (or default_stride) and the bounds check.
FloatSource locateFloats(GLTFData& data, const GLTFAccessor& acc, uint64_t default_stride, uint64_t element_size,
                         int expected_components)
{
	const GLTFBufferView& view = data.getBufferView(acc.buffer_view);
	const GLTFBuffer& buffer = data.getBuffer(view.buffer);
	FloatSource s;
	// A byte_stride of 0 means tightly packed, so the caller passes the element's own size as the
	// default.
	s.stride = view.byte_stride != 0 ? view.byte_stride : default_stride;
	const uint64_t offset = view.byte_offset + acc.byte_offset;
	// The unsigned sum wraps when the file's offsets are huge: 16 plus 2^64 - 8 gives 8, which is
	// below 16 and throws here. Without this, the bounds check would be handed a small, plausible
	// offset.
	checkOrThrow(offset >= view.byte_offset, "accessor tried to read out of bounds.");
	// An expected_components of 0 leaves the type to the caller, which then has to check it
	// itself.
	if(expected_components > 0)
		checkAccessorBoundsAndType(s.stride, offset, element_size, acc, buffer, (uint64_t)expected_components);
	else
		checkAccessorBounds(s.stride, offset, element_size, acc, buffer);
	// An accessor without elements leaves data null; callers must read only inside a loop over
	// count.
	if(acc.count > 0) s.data = buffer.data + offset;
	return s;
}

} // namespace

// Sets the joint and weight flags for animated or skinned models and never clears them. Without
// animations, only the first skin's joints are looked at.
void GLTFData::applySkinAndAnimationRule()
{
	if(!animations.empty())
	{
		if(skins.empty())
		{
			// The placeholder has no joints and no matrices accessor, so processSkin changes no
			// node for it.
			RefCountedPtr<GLTFSkin> skin = new GLTFSkin();
			skin->name = "Anim skin";
			skins.push_back(skin);
		}
		attr_present_joints = true;
		attr_present_weights = true;
	}
	else if(!skins.empty() && !skins[0]->joints.empty())
	{
		attr_present_joints = true;
		attr_present_weights = true;
	}
}

// Fills one clip from the channels of one animation. The maps turn accessor indices into positions
// in keyframe_times and output_data, so they must be complete for this animation; sampler indices
// are used unchecked here.
void GLTFData::processAnimation(const GLTFAnimation& anim, const std::vector<int32_t>& input_map,
                                const std::vector<int32_t>& output_map, AnimationClip& clip)
{
	clip.name = anim.name;
	// Indexed by node, not by channel. A node that no channel targets keeps the default entry, and
	// a second channel for the same node and path replaces the first.
	clip.channels.assign(nodes.size(), AnimationChannelIndices());
	for(const GLTFChannel& channel : anim.channels)
	{
		const GLTFSampler& sampler = anim.samplers[channel.sampler]; // checked by the channel check
		checkOrThrow(sampler.interpolation == GLTFSampler::Interpolation_Linear ||
		                 sampler.interpolation == GLTFSampler::Interpolation_Step,
		             "Only linear and step interpolation types supported currently for animations.");
		const int32_t output = (int32_t)sampler.output;
		if(sampler.input < 0 || (uint64_t)sampler.input >= accessors.size() || output < 0 ||
		   (uint64_t)output >= accessors.size())
			throw quelm::Exception("accessor_index out of bounds.");
		const GLTFAccessor& in_acc = *accessors[sampler.input];
		const GLTFAccessor& out_acc = *accessors[output];
		// Linear and step sampling pair key i with value i, so both arrays need the same length.
		checkOrThrow(out_acc.count == in_acc.count,
		             "Animation: The number output of elements must equal the number of input elements.");
		checkOrThrow(channel.target_node >= 0 && (uint64_t)channel.target_node < nodes.size(),
		             "channel.target_node is invalid.");
		AnimationChannelIndices& c = clip.channels[channel.target_node];
		const int32_t in_i = input_map[sampler.input];
		const int32_t out_i = output_map[output];
		switch(channel.path)
		{
		case GLTFChannel::Path_Translation:
			c.translation_input = in_i;
			c.translation_output = out_i;
			// The value loader takes 1, 3 or 4 components without knowing the path, so the match
			// between path and width is tested here.
			checkOrThrow(numComponentsForType(out_acc.type) == 3,
			             "invalid number of components for animated translation");
			break;
		case GLTFChannel::Path_Rotation:
			c.rotation_input = in_i;
			c.rotation_output = out_i;
			checkOrThrow(numComponentsForType(out_acc.type) == 4, "invalid number of components for animated rotation");
			break;
		case GLTFChannel::Path_Scale:
			c.scale_input = in_i;
			c.scale_output = out_i;
			checkOrThrow(numComponentsForType(out_acc.type) == 3, "invalid number of components for animated scale");
			break;
		default: // weights: morph targets are not carried
			break;
		}
	}
}

void GLTFData::processSkin(const GLTFSkin& skin, AnimationData& anim_data)
{
	// Joints beyond the accessor's count, or all of them when the skin names no accessor, keep the
	// identity.
	std::vector<Matrix4f> matrices(skin.joints.size(), Matrix4f::identity());
	if(skin.inverse_bind_matrices >= 0)
	{
		const GLTFAccessor& acc = getAccessor((uint64_t)skin.inverse_bind_matrices);
		checkOrThrow(acc.component_type == GLTF::FLOAT, "anim inverse_bind_matrices component_type was not float");
		checkOrThrow(acc.type == "MAT4", "anim inverse_bind_matrices type was not MAT4");
		const FloatSource s = locateFloats(*this, acc, 64, 64, 0);
		checkOrThrow(skin.joints.size() >= acc.count, "accessor.count had invalid size");
		for(uint64_t i = 0; i < acc.count; ++i)
		{
			// Matrices are stored column by column, 16 bytes each: column 2, row 1 is at byte 16 *
			// 2 + 4 = 36.
			const uint8_t* m = s.data + i * s.stride;
			for(int c = 0; c < 4; ++c)
				matrices[i].cols[c] = Vec4f(loadFloat(m + 16 * c), loadFloat(m + 16 * c + 4), loadFloat(m + 16 * c + 8),
				                            loadFloat(m + 16 * c + 12));
		}
	}
	for(size_t i = 0; i < skin.joints.size(); ++i)
	{
		const int32_t node = skin.joints[i];
		checkOrThrow(node >= 0 && (uint64_t)node < anim_data.nodes.size(), "node_index was invalid");
		// Matrix i belongs to the i-th joint, not to node i: with joints {5, 2}, matrix 0 goes to
		// node 5.
		anim_data.nodes[node].inverse_bind_matrix = matrices[i];
	}
	anim_data.joint_nodes = skin.joints;
}

// Runs as ordered steps: the channel check must precede the index maps, which index by the checked
// values, and the maps must be finished before the arrays and clips that look them up.
void GLTFData::buildAnimationData(AnimationData& anim_data)
{
	// 1. Nodes
	const size_t num_nodes = nodes.size();
	anim_data.nodes.resize(num_nodes);
	for(size_t i = 0; i < num_nodes; ++i)
	{
		const GLTFNode& n = *nodes[i];
		AnimationNode& a = anim_data.nodes[i];
		a.inverse_bind_matrix = Matrix4f::identity();
		a.trans = Vec4f(n.translation[0], n.translation[1], n.translation[2], 0);
		a.rot = Vec4f(n.rotation[0], n.rotation[1], n.rotation[2], n.rotation[3]);
		a.scale = Vec4f(n.scale[0], n.scale[1], n.scale[2], 0);
		a.name = n.name;
		// -1 marks a root until a parent claims the node in the next step.
		a.parent_index = -1;
	}

	// 2. Parents
	for(size_t i = 0; i < num_nodes; ++i)
		for(uint64_t c : nodes[i]->children)
		{
			checkOrThrow(c < num_nodes, "invalid child_index");
			anim_data.nodes[c].parent_index = (int32_t)i;
		}

	// 3. Order: depth first from the roots, so every node comes after its parent.
	{
		// Last in, first out: a root 0 with children 1 and 2 yields the order 0, 2, 1.
		std::vector<uint64_t> stack;
		for(size_t i = 0; i < num_nodes; ++i)
			if(anim_data.nodes[i].parent_index == -1) stack.push_back(i);
		std::vector<bool> taken(num_nodes, false);
		while(!stack.empty())
		{
			const uint64_t n = stack.back();
			stack.pop_back();
			// Reaching a node twice means it was listed as a child more than once.
			checkOrThrow(!taken[n], "Nodes are not a strict tree");
			taken[n] = true;
			anim_data.sorted_nodes.push_back((int32_t)n);
			for(uint64_t c : nodes[n]->children)
				stack.push_back(c);
		}
	}

	// 4. Channel check
	int64_t max_input = -1, max_output = -1;
	for(const RefCountedPtr<GLTFAnimation>& anim : animations)
		for(const GLTFChannel& channel : anim->channels)
		{
			checkOrThrow(channel.sampler >= 0 && (uint64_t)channel.sampler < anim->samplers.size(),
			             "invalid sampler index");
			const GLTFSampler& s = anim->samplers[channel.sampler];
			const int32_t output = (int32_t)s.output;
			checkOrThrow(s.input >= 0 && (uint64_t)s.input < accessors.size() && output >= 0 &&
			                 (uint64_t)output < accessors.size(),
			             "invalid anim sampler accessor index");
			max_input = std::max<int64_t>(max_input, s.input);
			max_output = std::max<int64_t>(max_output, output);
		}
	// The maps below are sized by the highest accessor index in use, so this caps their length at
	// 1000000. With no channels the maximum stays -1 and the map is empty.
	checkOrThrow(max_input + 1 <= 1000000, "invalid animation input accessor");
	checkOrThrow(max_output + 1 <= 1000000, "invalid animation output accessor");
	// One channel entry per node in every clip: bound the product before allocating it.
	checkOrThrow(animations.empty() || num_nodes <= GLTF::MAX_ANIMATION_CHANNEL_ENTRIES / animations.size(),
	             "Model too large.");

	// 5. Index maps
	std::vector<int32_t> input_map(max_input + 1, -1), output_map(max_output + 1, -1);
	int32_t num_inputs = 0, num_outputs = 0;
	for(const RefCountedPtr<GLTFAnimation>& anim : animations)
		for(const GLTFChannel& channel : anim->channels)
		{
			const GLTFSampler& s = anim->samplers[channel.sampler];
			// Numbers accessors in order of first use, so channels sharing one also share its
			// array: inputs 7, 3, 7 map 7 to 0 and 3 to 1, and num_inputs ends at 2.
			if(input_map[s.input] == -1) input_map[s.input] = num_inputs++;
			if(output_map[(int32_t)s.output] == -1) output_map[(int32_t)s.output] = num_outputs++;
		}

	// 6.
	anim_data.keyframe_times.resize(num_inputs + 1);
	anim_data.output_data.resize(num_outputs + 1);

	// 7. Time arrays
	for(size_t a = 0; a < input_map.size(); ++a)
	{
		if(input_map[a] == -1) continue;
		const GLTFAccessor& acc = getAccessor(a);
		checkOrThrow(acc.component_type == GLTF::FLOAT, "anim input component_type was not float");
		checkOrThrow(acc.type == "SCALAR", "anim input type was not SCALAR");
		// Located before the resize, so the bounds check runs ahead of an allocation sized by the
		// file's count.
		const FloatSource s = locateFloats(*this, acc, 4, 4, 1);
		std::vector<float>& times = anim_data.keyframe_times[input_map[a]].times;
		times.resize(acc.count);
		for(uint64_t i = 0; i < acc.count; ++i)
			times[i] = loadFloat(s.data + i * s.stride);
	}

	// 8. Value arrays
	for(size_t a = 0; a < output_map.size(); ++a)
	{
		if(output_map[a] == -1) continue;
		const GLTFAccessor& acc = getAccessor(a);
		checkOrThrow(acc.component_type == GLTF::FLOAT, "anim output component_type was not float");
		const uint64_t comps = numComponentsForType(acc.type);
		// Passes 0 because the valid width depends on the channel's path, which processAnimation
		// tests later.
		const FloatSource s = locateFloats(*this, acc, comps * 4, comps * 4, 0);
		checkOrThrow(comps == 1 || comps == 3 || comps == 4, "Animation: num components must be 1, 3 or 4.");
		AlignedArray<Vec4f>& values = anim_data.output_data[output_map[a]];
		values.resize(acc.count);
		for(uint64_t i = 0; i < acc.count; ++i)
		{
			// Missing components stay 0, so a three-component value is stored with w = 0.
			float v[4] = {0, 0, 0, 0};
			for(uint64_t c = 0; c < comps; ++c)
				v[c] = loadFloat(s.data + i * s.stride + 4 * c);
			values[i] = Vec4f(v[0], v[1], v[2], v[3]);
		}
	}

	// 9. Clips
	anim_data.animations.resize(animations.size());
	for(size_t i = 0; i < animations.size(); ++i)
	{
		anim_data.animations[i] = new AnimationClip();
		processAnimation(*animations[i], input_map, output_map, *anim_data.animations[i]);
	}

	// 10. Skins
	for(const RefCountedPtr<GLTFSkin>& skin : skins)
		processSkin(*skin, anim_data);

	// 11, 12.
	anim_data.build();
	anim_data.vrm_data = vrm_data;
}
