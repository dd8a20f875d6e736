// Binary bounding-volume hierarchy over object boxes, split by the surface area heuristic on up
// to 32 bins per axis; large subtrees run as tasks.
#pragma once

#include "foundation/AABBox.h"
#include "foundation/AlignedArray.h"
#include "foundation/ConsoleOutput.h"
#include "foundation/Mutex.h"
#include "foundation/TaskManager.h"
#include "graphics/mesh/ShouldCancelCallback.h"

#include <cstdint>
#include <memory>
#include <vector>

struct BVHBuilderResultNode
{
	AABBox aabb;
	int32_t left;  // first child's index, or the first object of a leaf
	int32_t right; // second child's index, or the end of a leaf's range
	int32_t unused;
	uint8_t interior;
	uint8_t depth;
};

struct BVHBuilderObject
{
	Vec4f min; // w holds the object index (as a bit pattern of uint32)
	Vec4f max;
};

class BVHBuilder : public RefCounted
{
public:
	~BVHBuilder() override = default;
	virtual void build(quelm::TaskManager& task_manager, ShouldCancelCallback& cancel, PrintOutput& print_output,
	                   std::vector<BVHBuilderResultNode>& result_nodes_out) = 0;
	virtual const std::vector<int32_t>& getLeafObjectIndices() const = 0;
	virtual int32_t getMaxLeafDepth() const = 0;
	virtual AABBox getRootAABB() const = 0;
};

class BinningBVHBuilder : public BVHBuilder
{
public:
	static constexpr int max_num_bins = 32;
	static constexpr int nodes_per_chunk = 1364;
	static constexpr size_t min_objects_per_side_for_task = 512;
	static constexpr size_t min_objects_for_parallel_binning = 65536;

	BinningBVHBuilder(int32_t leaf_num_object_threshold, int32_t max_num_objects_per_leaf, int32_t max_depth,
	                  float intersection_cost, int32_t num_objects);
	~BinningBVHBuilder() override;

	// Saves the caller's floating-point mode and restores it on every way out. Throws
	// CancelledException or "Build failed.". REQUIRES: not called from a task of task_manager.
	void build(quelm::TaskManager& task_manager, ShouldCancelCallback& cancel, PrintOutput& print_output,
	           std::vector<BVHBuilderResultNode>& result_nodes_out) override;
	const std::vector<int32_t>& getLeafObjectIndices() const override { return result_indices; }
	int32_t getMaxLeafDepth() const override { return max_leaf_depth; }
	AABBox getRootAABB() const override { return root_aabb; }

	void setObject(size_t i, const AABBox& box, uint32_t index);

	AlignedArray<BVHBuilderObject, 64> objects;
	AABBox root_aabb;
	AABBox centroid_aabb;

	struct Chunk
	{
		BVHBuilderResultNode nodes[nodes_per_chunk];
		int used = 0;
		int base = 0;
	};
	struct PerThreadData
	{
		int64_t num_depth_limit_leaves = 0, num_threshold_leaves = 0, num_cost_leaves = 0, num_leaves = 0;
		int64_t max_leaf_objects = 0, leaf_depth_sum = 0, max_leaf_depth = 0, num_interior = 0;
		Chunk* chunk = nullptr;
		bool build_failed = false;
	};

	// Used by the tasks.
	void buildSubtree(size_t thread_index, int node_global, int begin, int end, int depth, const AABBox& box,
	                  const AABBox& centroid_box);
	int allocNode(size_t thread_index); // global index
	BVHBuilderResultNode& nodeAt(int global);
	void markBuildFailed(size_t thread_index) { per_thread[thread_index].build_failed = true; }

	quelm::TaskManager* task_manager = nullptr;
	ShouldCancelCallback* cancel_callback = nullptr;

private:
	struct Bins
	{
		AABBox box[3][max_num_bins];
		int count[3][max_num_bins];
	};
	void binRange(Bins& bins, int begin, int end, int num_bins, const AABBox& centroid_box) const;
	void findBestSplit(int begin, int end, int depth, const AABBox& centroid_box, int& axis_out, int& j_out,
	                   float& cost_out);
	void makeLeaf(size_t thread_index, BVHBuilderResultNode& node, int begin, int end, int depth, const AABBox& box);
	void boxesOf(int begin, int end, AABBox& box, AABBox& centroid_box) const;

	int32_t leaf_num_object_threshold;
	int32_t max_num_objects_per_leaf;
	int32_t max_depth;
	float intersection_cost;
	std::vector<int32_t> result_indices;
	std::vector<int64_t> max_objects_at_depth;
	std::vector<PerThreadData> per_thread;
	Mutex chunks_mutex; // Guards chunks.
	std::vector<std::unique_ptr<Chunk>> chunks;
	// Chunk k at entry k, sized for the most chunks a build can need; an entry is written once,
	// under chunks_mutex, before any node of its chunk is handed out, so nodeAt reads it unlocked.
	std::vector<Chunk*> chunk_table;
	int32_t max_leaf_depth = 0;
};
