// Skeleton and key-frame animation carried by a batched mesh, and its stream form (the tail of a
// bmesh file, see doc/batched-mesh-file.md).
#pragma once

#include "foundation/AlignedArray.h"
#include "foundation/Matrix4f.h"
#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "foundation/Vec4f.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class InStream;
class OutStream;

// The stream's limits: counts and array lengths, and the length of each string.
inline constexpr uint32_t ANIMATION_DATA_MAX_NUM = 100000;
inline constexpr uint32_t ANIMATION_DATA_MAX_VEC_SIZE = 100000;
inline constexpr size_t ANIMATION_DATA_MAX_STRING_LENGTH = 10000;
inline constexpr uint32_t ANIMATION_DATA_VERSION = 3;

struct AnimationNode
{
	AnimationNode();

	Matrix4f inverse_bind_matrix;
	Matrix4f extra_transform; // identity when constructed; not stored
	Vec4f trans;
	Vec4f rot; // quaternion x, y, z, w
	Vec4f scale;
	std::string name;
	int32_t parent_index; // -1 for a root
};

// A key-frame time array. Only times is stored; the rest is derived by AnimationData::build.
struct KeyframeTimeInfo
{
	std::vector<float> times;
	bool equally_spaced = false;
	int32_t num = 0;
	float t_0 = 0;
	float t_last = 0;
	float time_step = 0;
	float recip_time_step = 0;
};

// Indices into keyframe_times (inputs) and output_data (outputs); -1: not animated.
struct AnimationChannelIndices
{
	int32_t translation_input = -1;
	int32_t translation_output = -1;
	int32_t rotation_input = -1;
	int32_t rotation_output = -1;
	int32_t scale_input = -1;
	int32_t scale_output = -1;
};

// Shared between copies of a mesh's animation data, which may live on different threads: the
// count is atomic.
class AnimationClip : public ThreadSafeRefCounted
{
public:
	std::string name;
	std::vector<AnimationChannelIndices> channels; // one per node, by node index
	std::vector<int32_t> used_input_accessors;     // derived: ascending, each once
	float anim_len = -1;                           // derived, seconds
};

// The bone-name map of avatar models; shared like the clips.
class VRMData : public ThreadSafeRefCounted
{
public:
	std::map<std::string, int32_t> human_bones;
};

class AnimationData
{
public:
	// Derives anim_len and used_input_accessors of every clip and the derived fields of every
	// key-frame time array.
	void build();

	uint64_t numNodes() const { return nodes.size(); }

	// A copy owns its nodes, index lists and key-frame arrays and shares the clips and the VRM data.
	std::vector<AnimationNode> nodes;
	std::vector<int32_t> sorted_nodes; // every node after its parent
	std::vector<int32_t> joint_nodes;  // joint index i of a vertex refers to joint_nodes[i]
	std::vector<KeyframeTimeInfo> keyframe_times;
	std::vector<AlignedArray<Vec4f>> output_data;
	std::vector<RefCountedPtr<AnimationClip>> animations;
	RefCountedPtr<VRMData> vrm_data;
};

// Reads stream versions 0 to 3 into data, which must be empty, checks the indices and calls build.
// Throws quelm::Exception; data may be partly filled then.
void readAnimationDataFromStream(AnimationData& data, InStream& in);

// Writes version 3. Only the stream's write errors are thrown.
void writeAnimationDataToStream(const AnimationData& data, OutStream& out);

// Throws the reader's text for anything that exceeds the stream's limits (counts, array lengths,
// string lengths), so that a writer can refuse data its reader would refuse.
void checkAnimationDataWithinStreamLimits(const AnimationData& data);
