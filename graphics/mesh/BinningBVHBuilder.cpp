/*
 * Builds a binary bounding volume hierarchy top down, sorting object centres into bins on each
 * axis and splitting where the estimated cost is lowest. After setObject has filled the objects,
 * build submits a root task; buildSubtree reorders its range of objects in place, recurses into
 * the left part and may hand a large right part to another task. Tasks own disjoint ranges and
 * take nodes from per-thread chunks, so a lock is needed only to add a chunk. Once all tasks are
 * done, build turns recorded failures into exceptions, or renumbers the nodes without gaps and
 * copies them out.
 */
#include "graphics/mesh/BinningBVHBuilder.h"

#include "foundation/Exception.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

namespace
{

constexpr unsigned kFlushModes = _MM_FLUSH_ZERO_ON | 0x0040; // flush-to-zero, denormals-are-zero

// Restores the saved MXCSR on scope exit: runners are shared, so a task must not leave its
// float modes behind for later tasks.
struct ScopedFloatMode
{
	ScopedFloatMode() : saved(_mm_getcsr()) { _mm_setcsr(saved | kFlushModes); }
	~ScopedFloatMode() { _mm_setcsr(saved); }
	unsigned saved;
};

// Half the surface area, which is enough because the costs use ratios: a 1 x 2 x 3 box gives 2 + 6
// + 3 = 11. An empty box gives infinity, which findBestSplit relies on.
float halfArea(const AABBox& b)
{
	const float dx = b.max_.x - b.min_.x, dy = b.max_.y - b.min_.y, dz = b.max_.z - b.min_.z;
	return dx * dy + dy * dz + dz * dx;
}

// The index travels as raw bits in min.w, where setObject put it; converting it to a float could
// round indices above 2^24.
uint32_t objectIndex(const BVHBuilderObject& o)
{
	uint32_t i;
	std::memcpy(&i, &o.min.w, 4);
	return i;
}

float centre(const BVHBuilderObject& o, int axis)
{
	return (o.min[axis] + o.max[axis]) * 0.5f;
}

// SSE truncation is defined for NaN and out-of-range values (it gives INT_MIN); a C++ cast is not.
int binOf(float scale, float centre_v, float cmin)
{
	return _mm_cvtt_ss2si(_mm_set_ss(scale * (centre_v - cmin)));
}

// Unlike AABBox::enlargeToHoldAABBox, an empty box adds nothing (its corners are infinite).
// _mm_min_ps(b, a) is b < a ? b : a per lane, as std::min(a, b); the w lanes are left to the
// bins' garbage, as only the split costs read these boxes.
void merge(AABBox& a, const AABBox& b)
{
	_mm_store_ps(&a.min_.x, _mm_min_ps(_mm_load_ps(&b.min_.x), _mm_load_ps(&a.min_.x)));
	_mm_store_ps(&a.max_.x, _mm_max_ps(_mm_load_ps(&b.max_.x), _mm_load_ps(&a.max_.x)));
}

// Bins objects [begin, end) by centre on all three axes. Lane-wise, _mm_min_ps(p, m) is
// p < m ? p : m, as AABBox::enlargeToHoldPoint: a NaN coordinate leaves the box as it was. The w
// lanes (the object index bits) end up as garbage in the bin boxes; merge and halfArea ignore them.
void binObjects(const BVHBuilderObject* objects, int begin, int end, int num_bins, const float scale[3],
                const float cmin[3], AABBox (&box)[3][BinningBVHBuilder::max_num_bins],
                int (&count)[3][BinningBVHBuilder::max_num_bins])
{
	const __m128 scale4 = _mm_setr_ps(scale[0], scale[1], scale[2], 0);
	const __m128 cmin4 = _mm_setr_ps(cmin[0], cmin[1], cmin[2], 0);
	const __m128 half = _mm_set1_ps(0.5f);
	for(int i = begin; i < end; ++i)
	{
		const __m128 lo = _mm_load_ps(&objects[i].min.x), hi = _mm_load_ps(&objects[i].max.x);
		// The same operations per lane as centre and binOf.
		const __m128 c = _mm_mul_ps(_mm_add_ps(lo, hi), half);
		alignas(16) int32_t bin[4];
		_mm_store_si128((__m128i*)bin, _mm_cvttps_epi32(_mm_mul_ps(scale4, _mm_sub_ps(c, cmin4))));
		for(int a = 0; a < 3; ++a)
		{
			// The clamp brings the largest centre into the last bin: with 8 bins over 0 to 4 the
			// scale is 2, and a centre at 4 gives 8, which becomes 7. NaN and out-of-range values
			// arrive as INT_MIN and go to bin 0.
			const int b = std::clamp(bin[a], 0, num_bins - 1);
			float* bmin = &box[a][b].min_.x;
			float* bmax = &box[a][b].max_.x;
			_mm_store_ps(bmin, _mm_min_ps(lo, _mm_load_ps(bmin)));
			_mm_store_ps(bmax, _mm_max_ps(hi, _mm_load_ps(bmax)));
			count[a][b]++;
		}
	}
}

} // namespace

// Builds the subtree over [begin, end) on whichever thread runs it, allocating its own node and
// entering it as the parent's right child; parent is -1 for the root. Cancellation and build
// errors end here and are reported by build.
class BinningBuildSubtreeTask : public quelm::Task
{
public:
	void run(size_t thread_index) override
	{
		ScopedFloatMode mode;
		try
		{
			const int slot = builder->allocNode(thread_index);
			// The submitting thread wrote the parent before submitting this task and leaves that
			// node alone afterwards, so this store has no competitor.
			if(parent >= 0) builder->nodeAt(parent).right = slot;
			builder->buildSubtree(thread_index, slot, begin, end, depth, box, centroid_box);
		}
		catch(quelm::CancelledException&)
		{
		}
		catch(quelm::Exception&)
		{
			builder->markBuildFailed(thread_index);
		}
	}
	BinningBVHBuilder* builder;
	int parent, begin, end, depth;
	AABBox box, centroid_box;
};

// Private to one BinTask, so binning needs no locks or atomic counters; findBestSplit adds the
// tasks' bins together.
struct BinTaskBins
{
	AABBox box[3][BinningBVHBuilder::max_num_bins];
	int count[3][BinningBVHBuilder::max_num_bins];
};

class BinTask : public quelm::Task
{
public:
	void run(size_t /*thread_index*/) override
	{
		// A second run of the same task returns at once, so its bins are filled by a single run.
		if(started.fetch_add(1) != 0) return;
		ScopedFloatMode mode;
		for(int a = 0; a < 3; ++a)
			for(int b = 0; b < num_bins; ++b)
			{
				bins.box[a][b] = AABBox::emptyAABBox();
				bins.count[a][b] = 0;
			}
		binObjects(objects, begin, end, num_bins, scale, cmin, bins.box, bins.count);
	}
	std::atomic<int> started{0};
	const BVHBuilderObject* objects;
	int begin, end, num_bins;
	float scale[3], cmin[3];
	BinTaskBins bins;
};

BinningBVHBuilder::BinningBVHBuilder(int32_t leaf_num_object_threshold_, int32_t max_num_objects_per_leaf_,
                                     int32_t max_depth_, float intersection_cost_, int32_t num_objects)
    : root_aabb(AABBox::emptyAABBox()), centroid_aabb(AABBox::emptyAABBox()),
      leaf_num_object_threshold(leaf_num_object_threshold_), max_num_objects_per_leaf(max_num_objects_per_leaf_),
      max_depth(max_depth_), intersection_cost(intersection_cost_)
{
	objects.resize(num_objects);
	result_indices.resize(num_objects);
}

BinningBVHBuilder::~BinningBVHBuilder() = default;

void BinningBVHBuilder::setObject(size_t i, const AABBox& box, uint32_t index)
{
	objects[i].min = box.min_;
	// Must follow the assignment of min, which covers w as well.
	std::memcpy(&objects[i].min.w, &index, 4);
	objects[i].max = box.max_;
}

BVHBuilderResultNode& BinningBVHBuilder::nodeAt(int global)
{
	// A node index reaches another thread only through the task that carries it, after its
	// chunk's entry was written.
	return chunk_table[global / nodes_per_chunk]->nodes[global % nodes_per_chunk];
}

int BinningBVHBuilder::allocNode(size_t thread_index)
{
	// Each thread fills a chunk of its own, so handing out a slot usually needs no lock.
	PerThreadData& td = per_thread[thread_index];
	if(td.chunk == nullptr || td.chunk->used == nodes_per_chunk)
	{
		// Guards the chunk list. chunk_table already has its full size from build and does not
		// move, so nodeAt can read entries without the lock while other threads add theirs.
		Lock lock(chunks_mutex);
		// Cannot happen (see build); refused rather than written past the table.
		if(chunks.size() >= chunk_table.size()) throw quelm::Exception("Build failed.");
		chunks.push_back(std::make_unique<Chunk>());
		td.chunk = chunks.back().get();
		// With chunks of 100 nodes the third would have base 200 and its slot 5 would be node 205,
		// which nodeAt takes apart again into 2 and 5.
		td.chunk->base = (int)(chunks.size() - 1) * nodes_per_chunk;
		chunk_table[chunks.size() - 1] = td.chunk;
	}
	return td.chunk->base + td.chunk->used++;
}

void BinningBVHBuilder::boxesOf(int begin, int end, AABBox& box, AABBox& centroid_box) const
{
	// Lane-wise as AABBox::enlargeToHoldPoint (see binObjects); w set to 1 at the end.
	const float inf = std::numeric_limits<float>::infinity();
	// The boxes start inverted, so the first object sets them; an empty range leaves them
	// inverted.
	__m128 bmin = _mm_set1_ps(inf), bmax = _mm_set1_ps(-inf), cmin = bmin, cmax = bmax;
	const __m128 half = _mm_set1_ps(0.5f);
	for(int i = begin; i < end; ++i)
	{
		const __m128 lo = _mm_load_ps(&objects[i].min.x), hi = _mm_load_ps(&objects[i].max.x);
		const __m128 c = _mm_mul_ps(_mm_add_ps(lo, hi), half);
		bmin = _mm_min_ps(lo, bmin);
		bmax = _mm_max_ps(hi, bmax);
		cmin = _mm_min_ps(c, cmin);
		cmax = _mm_max_ps(c, cmax);
	}
	const auto point = [](__m128 v)
	{
		alignas(16) float f[4];
		_mm_store_ps(f, v);
		return Vec4f(f[0], f[1], f[2], 1);
	};
	box = AABBox(point(bmin), point(bmax));
	centroid_box = AABBox(point(cmin), point(cmax));
}

void BinningBVHBuilder::binRange(Bins& bins, int begin, int end, int num_bins, const AABBox& cb) const
{
	float scale[3], cmin[3];
	for(int a = 0; a < 3; ++a)
	{
		// An axis on which all centres agree has an infinite scale. Infinity times 0 is NaN, so
		// its objects all land in bin 0.
		scale[a] = (float)num_bins / (cb.max_[a] - cb.min_[a]);
		cmin[a] = cb.min_[a];
	}
	binObjects(objects.data(), begin, end, num_bins, scale, cmin, bins.box, bins.count);
}

// Split j on an axis sends bins 0 to j left and the others right. axis_out stays -1 when no
// candidate has a usable cost, for instance when all centres coincide, and buildSubtree then
// halves the range.
void BinningBVHBuilder::findBestSplit(int begin, int end, int depth, const AABBox& cb, int& axis_out, int& j_out,
                                      float& cost_out)
{
	const int n = end - begin;
	// Four bins plus one per twenty objects, up to max_num_bins: 100 objects ask for 9.
	// buildSubtree repeats this formula when it partitions, and the two must stay the same.
	const int num_bins = std::min((int)(n * 0.05f + 4), max_num_bins);
	axis_out = -1;
	j_out = -1;
	cost_out = 0;
	Bins bins;
	for(int a = 0; a < 3; ++a)
		for(int b = 0; b < num_bins; ++b)
		{
			bins.box[a][b] = AABBox::emptyAABBox();
			bins.count[a][b] = 0;
		}
	if((size_t)n < min_objects_for_parallel_binning)
		binRange(bins, begin, end, num_bins, cb);
	else
	{
		const int w = (int)std::min<size_t>(task_manager->getNumThreads() + 1, 64);
		// Rounded up so that the shares cover the range: 10 objects over 4 tasks give 3, 3, 3 and
		// 1. Clamping to end turns a surplus task into an empty range.
		const int share = (n + w - 1) / w;
		RefCountedPtr<TaskGroup> group = new TaskGroup();
		std::vector<BinTask*> bin_tasks;
		for(int k = 0; k < w; ++k)
		{
			BinTask* t = new BinTask();
			t->objects = objects.data();
			t->begin = std::min(begin + k * share, end);
			t->end = std::min(begin + (k + 1) * share, end);
			t->num_bins = num_bins;
			for(int a = 0; a < 3; ++a)
			{
				t->scale[a] = (float)num_bins / (cb.max_[a] - cb.min_[a]);
				t->cmin[a] = cb.min_[a];
			}
			group->tasks.push_back(RefCountedPtr<quelm::Task>(t));
			bin_tasks.push_back(t);
		}
		// The bins are read right after this call, so it has to return only when the tasks have
		// finished. The group keeps the tasks alive for the plain pointers in bin_tasks.
		task_manager->executeTaskGroup(group);
		// Minima, maxima and integer sums do not depend on how the objects were shared out, so the
		// number of threads does not change the split.
		for(BinTask* t : bin_tasks)
			for(int a = 0; a < 3; ++a)
				for(int b = 0; b < num_bins; ++b)
				{
					merge(bins.box[a][b], t->bins.box[a][b]);
					bins.count[a][b] += t->bins.count[a][b];
				}
	}
	if(num_bins == 1) return;

	// Prefix boxes from the left, suffix from the right.
	AABBox left_box[3][max_num_bins], right_box[3][max_num_bins];
	int left_count[3][max_num_bins];
	for(int a = 0; a < 3; ++a)
	{
		// Bin counts 3, 0, 5 give left_count 3, 3, 8; the right side of a split holds n minus the
		// left.
		AABBox acc = AABBox::emptyAABBox();
		int c = 0;
		for(int b = 0; b < num_bins; ++b)
		{
			merge(acc, bins.box[a][b]);
			c += bins.count[a][b];
			left_box[a][b] = acc;
			left_count[a][b] = c;
		}
		acc = AABBox::emptyAABBox();
		for(int b = num_bins - 1; b >= 0; --b)
		{
			merge(acc, bins.box[a][b]);
			right_box[a][b] = acc;
		}
	}
	// Cost decides while this depth has room to spare; after that the most even split is taken, to
	// stay within the depth limit. At a capacity of 32, 15 objects still go by cost (30 < 32), 16
	// by evenness.
	if((uint64_t)(2 * (int64_t)n) < (uint64_t)max_objects_at_depth[depth])
	{
		float best = std::numeric_limits<float>::infinity();
		for(int j = 0; j + 1 < num_bins; ++j)
			for(int a = 0; a < 3; ++a)
			{
				const int nl = left_count[a][j];
				// A side without objects contributes 0 times infinity, a NaN, for which the
				// comparison below is false, so cost never picks such a split. Equal costs keep
				// the lowest j, then the lowest axis.
				const float cost = nl * halfArea(left_box[a][j]) + (n - nl) * halfArea(right_box[a][j + 1]);
				if(cost < best)
				{
					best = cost;
					axis_out = a;
					j_out = j;
				}
			}
		cost_out = best;
	}
	else
	{
		int best = -1;
		for(int j = 0; j + 1 < num_bins; ++j)
			for(int a = 0; a < 3; ++a)
			{
				const int m = std::min(left_count[a][j], n - left_count[a][j]);
				if(m > best)
				{
					best = m;
					axis_out = a;
					j_out = j;
				}
			}
		// With a cost of 0 the split_cost in buildSubtree is 1, so a leaf is rarely preferred
		// while depth is scarce.
		cost_out = 0;
	}
}

void BinningBVHBuilder::makeLeaf(size_t thread_index, BVHBuilderResultNode& node, int begin, int end, int depth,
                                 const AABBox& box)
{
	node.aabb = box;
	// In a leaf, left and right bound its range in result_indices, end exclusive; they are not
	// node numbers. Leaves have disjoint ranges, so threads fill result_indices without a lock.
	node.left = begin;
	node.right = end;
	node.unused = 0;
	node.interior = 0;
	node.depth = (uint8_t)depth;
	for(int i = begin; i < end; ++i)
		result_indices[i] = (int32_t)objectIndex(objects[i]);
	PerThreadData& td = per_thread[thread_index];
	td.num_leaves++;
	td.max_leaf_objects = std::max<int64_t>(td.max_leaf_objects, end - begin);
	td.leaf_depth_sum += depth;
	td.max_leaf_depth = std::max<int64_t>(td.max_leaf_depth, depth);
}

void BinningBVHBuilder::buildSubtree(size_t thread_index, int node_global, int begin, int end, int depth,
                                     const AABBox& box, const AABBox& cb)
{
	// Asked only down to depth 5, at most 1 + 2 + 4 + 8 + 16 + 32 = 63 times per build. Several
	// threads may ask at once, so the callback has to allow that.
	if(depth <= 5 && cancel_callback->shouldCancel()) throw quelm::CancelledException();
	const int n = end - begin;
	PerThreadData& td = per_thread[thread_index];
	if(n <= leaf_num_object_threshold || depth >= max_depth)
	{
		if(n > max_num_objects_per_leaf)
		{
			// The node stays unfilled here, so build must look at the flags before it reads nodes.
			td.build_failed = true;
			return;
		}
		(n <= leaf_num_object_threshold ? td.num_threshold_leaves : td.num_depth_limit_leaves)++;
		makeLeaf(thread_index, nodeAt(node_global), begin, end, depth, box);
		return;
	}

	int axis, j;
	float best_cost;
	findBestSplit(begin, end, depth, cb, axis, j, best_cost);
	int split;
	AABBox lbox, lcb, rbox, rcb;
	bool middle = axis < 0;
	if(!middle)
	{
		// A traversal step costs 1 and an object test intersection_cost, weighted by the
		// children's share of the area. With intersection_cost 1, 8 objects, area 10 and best_cost
		// 48, splitting costs 1 + 4.8 = 5.8 against 8 for a leaf. A box without area gives 0 / 0,
		// and the NaN fails the comparison, so the node is split.
		const float split_cost = 1 + intersection_cost * best_cost / halfArea(box);
		const float leaf_cost = n * intersection_cost;
		if(split_cost >= leaf_cost && n <= max_num_objects_per_leaf)
		{
			td.num_cost_leaves++;
			makeLeaf(thread_index, nodeAt(node_global), begin, end, depth, box);
			return;
		}
		const int num_bins = std::min((int)(n * 0.05f + 4), max_num_bins);
		// Must be computed exactly as for the binning, or objects near a bin border could end up
		// on another side than they were counted on.
		const float scale = (float)num_bins / (cb.max_[axis] - cb.min_[axis]);
		int lo = begin, hi = end;
		while(lo < hi)
		{
			// Needs no clamp: j lies below the last bin, so values beyond that bin exceed j and
			// negative ones do not, just as after clamping. After a swap lo stays, because the
			// object brought in is still untested.
			if(binOf(scale, centre(objects[lo], axis), cb.min_[axis]) > j)
				std::swap(objects[lo], objects[--hi]);
			else
				++lo;
		}
		split = lo;
	}
	const uint64_t child_limit = (uint64_t)max_objects_at_depth[std::min(depth + 1, max_depth)];
	// Halving fits whenever the parent was within its own capacity: with 16 allowed per child, 31
	// objects become 15 and 16.
	if(middle || (uint64_t)(split - begin) > child_limit || (uint64_t)(end - split) > child_limit)
		split = begin + n / 2;
	boxesOf(begin, split, lbox, lcb);
	boxesOf(split, end, rbox, rcb);

	const int left_slot = allocNode(thread_index);
	const bool right_task = (size_t)(split - begin) >= min_objects_per_side_for_task &&
	                        (size_t)(end - split) >= min_objects_per_side_for_task;
	// -1 stands in until the task has allocated the right node and stored its number. Only splits
	// with two large sides are worth a task.
	const int right_slot = right_task ? -1 : allocNode(thread_index);
	{
		BVHBuilderResultNode& node = nodeAt(node_global);
		node.aabb = box;
		node.left = left_slot;
		node.right = right_slot;
		node.unused = -1;
		node.interior = 1;
		node.depth = (uint8_t)depth;
	}
	td.num_interior++;
	if(right_task)
	{
		RefCountedPtr<BinningBuildSubtreeTask> t = new BinningBuildSubtreeTask();
		t->builder = this;
		t->parent = node_global;
		t->begin = split;
		t->end = end;
		t->depth = depth + 1;
		t->box = rbox;
		t->centroid_box = rcb;
		// Has to come after the node is written, since the task stores into that same node.
		task_manager->submitTask(t);
	}
	buildSubtree(thread_index, left_slot, begin, split, depth + 1, lbox, lcb);
	if(!right_task) buildSubtree(thread_index, right_slot, split, end, depth + 1, rbox, rcb);
}

void BinningBVHBuilder::build(quelm::TaskManager& tm, ShouldCancelCallback& cancel, PrintOutput& /*print_output*/,
                              std::vector<BVHBuilderResultNode>& result_nodes_out)
{
	ScopedFloatMode mode;
	task_manager = &tm;
	cancel_callback = &cancel;
	per_thread.clear();
	chunks.clear();
	max_leaf_depth = 0;
	result_nodes_out.clear();
	const int n = (int)objects.size();
	if(n == 0)
	{
		// No objects still give a root: a single leaf with the empty range [0, 0).
		BVHBuilderResultNode leaf{};
		leaf.aabb = AABBox::emptyAABBox();
		result_nodes_out.push_back(leaf);
		return;
	}
	// The most objects a subtree can hold at each depth: with max_depth 3 and 4 objects per leaf,
	// 32, 16, 8, 4. The doubling stops where it would overflow.
	max_objects_at_depth.assign(max_depth + 1, 0);
	max_objects_at_depth[max_depth] = max_num_objects_per_leaf;
	for(int d = max_depth - 1; d >= 0; --d)
	{
		const int64_t next = max_objects_at_depth[d + 1];
		max_objects_at_depth[d] = (next > 0 && next <= std::numeric_limits<int64_t>::max() / 2) ? next * 2 : next;
	}
	// One more than the number of threads, which makes getNumThreads() itself a valid
	// thread_index.
	per_thread.resize(tm.getNumThreads() + 1);
	// A binary tree over n objects with at least one per leaf has at most 2n - 1 nodes; every
	// thread leaves at most one chunk partly used.
	chunk_table.assign((2 * (size_t)n) / nodes_per_chunk + per_thread.size() + 1, nullptr);

	RefCountedPtr<BinningBuildSubtreeTask> t = new BinningBuildSubtreeTask();
	t->builder = this;
	t->parent = -1;
	t->begin = 0;
	t->end = n;
	t->depth = 0;
	// Taken as they stand, since setObject does not enlarge them: both boxes must already cover
	// the objects and their centres.
	t->box = root_aabb;
	t->centroid_box = centroid_aabb;
	tm.submitTask(t);
	tm.waitUntilAllTasksDone();

	// Tasks swallow the cancellation, so the callback is asked again and has to go on answering
	// true. This and the failure test must precede the copying: an abandoned interior node can
	// still have right = -1, which is no position in number.
	if(cancel.shouldCancel()) throw quelm::CancelledException();
	for(const PerThreadData& td : per_thread)
		if(td.build_failed) throw quelm::Exception("Build failed.");

	// Chunks can end in unused slots, so nodes are renumbered without the gaps: chunks with 3 and
	// 2 used slots give 0 to 2 and 3 to 4. The root was allocated first and becomes node 0.
	std::vector<int> number(chunks.size() * nodes_per_chunk, -1);
	int count = 0;
	for(const auto& c : chunks)
		for(int s = 0; s < c->used; ++s)
			number[c->base + s] = count++;
	result_nodes_out.resize(count);
	for(const auto& c : chunks)
		for(int s = 0; s < c->used; ++s)
		{
			BVHBuilderResultNode node = c->nodes[s];
			// A leaf's left and right are object positions and stay unchanged. Children may lie in
			// later chunks, which is why the numbers were assigned in a pass of their own.
			if(node.interior)
			{
				node.left = number[node.left];
				node.right = number[node.right];
			}
			result_nodes_out[number[c->base + s]] = node;
		}
	chunks.clear();
	chunk_table.clear();
	for(const PerThreadData& td : per_thread)
		max_leaf_depth = std::max(max_leaf_depth, (int32_t)td.max_leaf_depth);
}
