/*
 * Runs whole builds of a bounding volume tree and checks the nodes that come back. A builder is
 * filled with boxes and their bounds, then built with a chosen number of runners, and the result
 * is walked from node 0. The walk checks depth, leaf size and containment and turns the tree into
 * text, so that builds with and without runners can be compared. Other tests cover empty input,
 * equal centres, cancelling, a depth limit that is too small, and the processor's float mode after
 * a build.
 */
#include "graphics/mesh/BinningBVHBuilder.h"

#include "foundation/Exception.h"
#include "foundation/PCG32.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <atomic>
#include <string>

namespace
{

struct NullPrintOutput : PrintOutput
{
	void printLine(const std::string&) override {}
	void printText(const std::string&) override {}
};

struct AlwaysCancel : ShouldCancelCallback
{
	bool shouldCancel() override { return true; }
};

// Fills the builder as build needs it: each object is set, and the bounds of the boxes and of
// their centres are grown alongside. The object's position in the vector is also its id. walk
// checks leaves against the 31 passed here.
RefCountedPtr<BinningBVHBuilder> makeBuilder(const std::vector<AABBox>& boxes, int32_t max_depth = 64)
{
	RefCountedPtr<BinningBVHBuilder> b = new BinningBVHBuilder(1, 31, max_depth, 1.0f, (int32_t)boxes.size());
	for(size_t i = 0; i < boxes.size(); ++i)
	{
		b->setObject(i, boxes[i], (uint32_t)i);
		b->root_aabb.enlargeToHoldAABBox(boxes[i]);
		b->centroid_aabb.enlargeToHoldPoint(boxes[i].centroid());
	}
	return b;
}

// The builder must outlive the returned nodes where leaves are read, since the object indices that
// the leaves refer to stay in the builder.
std::vector<BVHBuilderResultNode> runBuild(BinningBVHBuilder& b, size_t num_runners)
{
	quelm::TaskManager tm(num_runners);
	DummyShouldCancelCallback cancel;
	NullPrintOutput out;
	std::vector<BVHBuilderResultNode> nodes;
	b.build(tm, cancel, out, nodes);
	return nodes;
}

AABBox cube(float x, float y, float z, float size)
{
	return AABBox(Vec4f(x, y, z, 1), Vec4f(x + size, y + size, z + size, 1));
}

// Equal sides count as contained, because a tight parent box shares sides with its children.
bool boxContains(const AABBox& outer, const AABBox& inner)
{
	return outer.min_.x <= inner.min_.x && outer.min_.y <= inner.min_.y && outer.min_.z <= inner.min_.z &&
	       outer.max_.x >= inner.max_.x && outer.max_.y >= inner.max_.y && outer.max_.z >= inner.max_.z;
}

// Checks the tree's invariants and returns a canonical text of its shape and leaf contents.
std::string walk(const std::vector<BVHBuilderResultNode>& nodes, const std::vector<int32_t>& indices,
                 const std::vector<AABBox>& boxes, int node, int depth, std::vector<int>& seen)
{
	// left and right have two meanings: in a leaf they are a half-open range of the index array,
	// in an interior node they are the numbers of the two children.
	const BVHBuilderResultNode& n = nodes[node];
	EXPECT_EQ(n.depth, depth);
	if(!n.interior)
	{
		EXPECT_LE(n.right - n.left, 31);
		std::string s = "(";
		for(int i = n.left; i < n.right; ++i)
		{
			// Only counts here; the caller checks that each object was seen exactly once, which
			// catches both lost and repeated objects.
			seen[indices[i]]++;
			EXPECT_TRUE(boxContains(n.aabb, boxes[indices[i]]));
			s += std::to_string(indices[i]) + ",";
		}
		return s + ")";
	}
	EXPECT_TRUE(boxContains(n.aabb, nodes[n.left].aabb));
	EXPECT_TRUE(boxContains(n.aabb, nodes[n.right].aabb));
	// Two single-object leaves under a root give "[(0,)(1,)]". Node numbers are left out, so trees
	// stored in a different node order still compare equal. The two calls may run in either order,
	// which is harmless because they only add to seen.
	return "[" + walk(nodes, indices, boxes, n.left, depth + 1, seen) +
	       walk(nodes, indices, boxes, n.right, depth + 1, seen) + "]";
}

} // namespace

TEST(BinningBVHBuilderTest, NoObjectsGiveOneEmptyLeaf)
{
	RefCountedPtr<BinningBVHBuilder> b = makeBuilder({});
	const auto nodes = runBuild(*b, 0);
	ASSERT_EQ(nodes.size(), 1u);
	EXPECT_EQ(nodes[0].interior, 0);
	EXPECT_EQ(nodes[0].left, 0);
	EXPECT_EQ(nodes[0].right, 0);
	EXPECT_TRUE(nodes[0].aabb.isEmpty());
	EXPECT_EQ(b->getMaxLeafDepth(), 0);
}

TEST(BinningBVHBuilderTest, SmallCasesGiveTheExpectedShapes)
{
	struct Case
	{
		const char* what;
		std::vector<AABBox> boxes;
		size_t num_nodes;
		int max_leaf_depth;
	};
	// The distant cubes have a surface of 6 each in a parent of 46, so a split pays and gives a
	// root with two leaves. The overlapping ones have 600 each in a parent of 640, so a split
	// gains almost nothing and they stay in one leaf.
	const Case cases[] = {
	    {"one object", {cube(0, 0, 0, 1)}, 1, 0},
	    {"two cubes 10 apart", {cube(0, 0, 0, 1), cube(10, 0, 0, 1)}, 3, 1},
	    {"overlapping large cubes", {cube(0, 0, 0, 10), cube(1, 0, 0, 10)}, 1, 0},
	};
	for(const Case& c : cases)
	{
		RefCountedPtr<BinningBVHBuilder> b = makeBuilder(c.boxes);
		const auto nodes = runBuild(*b, 0);
		EXPECT_EQ(nodes.size(), c.num_nodes) << c.what;
		EXPECT_EQ(b->getMaxLeafDepth(), c.max_leaf_depth) << c.what;
		EXPECT_EQ(b->getRootAABB(), nodes[0].aabb) << c.what;
	}
}

TEST(BinningBVHBuilderTest, EqualCentresAreSplitInTheMiddle)
{
	// 20 nested boxes with one centre: no finite-cost split, so the range halves although a leaf
	// could hold it.
	std::vector<AABBox> boxes;
	// Box i reaches from -1-i to 1+i in x, so the centres all lie at the origin.
	for(int i = 0; i < 20; ++i)
		boxes.push_back(AABBox(Vec4f(-1.f - i, -1, -1, 1), Vec4f(1.f + i, 1, 1, 1)));
	RefCountedPtr<BinningBVHBuilder> b = makeBuilder(boxes);
	const auto nodes = runBuild(*b, 0);
	ASSERT_GT(nodes.size(), 1u);
	ASSERT_EQ(nodes[0].interior, 1);
	// Every split is in the middle, down to single objects.
	EXPECT_EQ(nodes.size(), 39u);
	// 39 nodes in a binary tree are 19 interior nodes and 20 leaves, one for each box.
	for(const BVHBuilderResultNode& n : nodes)
		if(!n.interior)
		{
			EXPECT_EQ(n.right - n.left, 1);
		}
}

TEST(BinningBVHBuilderTest, RandomBoxesGiveAValidTreeOfTheSameShapeWithAndWithoutRunners)
{
	// The fixed seed gives the same boxes on each run.
	PCG32 rng = PCG32::fromSeed(1234, 5);
	std::vector<AABBox> boxes;
	for(int i = 0; i < 100000; ++i)
	{
		const float x = rng.unitRandom() * 100, y = rng.unitRandom() * 100, z = rng.unitRandom() * 100;
		const float s = rng.unitRandom() * 2;
		boxes.push_back(AABBox(Vec4f(x, y, z, 1), Vec4f(x + s, y + s * 0.5f, z + s * 0.25f, 1)));
	}
	std::string shapes[2];
	const size_t runners[2] = {0, 7};
	for(int k = 0; k < 2; ++k)
	{
		RefCountedPtr<BinningBVHBuilder> b = makeBuilder(boxes);
		const auto nodes = runBuild(*b, runners[k]);
		std::vector<int> seen(boxes.size(), 0);
		shapes[k] = walk(nodes, b->getLeafObjectIndices(), boxes, 0, 0, seen);
		for(size_t i = 0; i < seen.size(); ++i)
			ASSERT_EQ(seen[i], 1) << i;
		EXPECT_LT(b->getMaxLeafDepth(), 64);
	}
	// EXPECT_EQ would print both texts, each listing 100000 objects, on a failure.
	EXPECT_TRUE(shapes[0] == shapes[1]);
}

TEST(BinningBVHBuilderTest, CancelFromTheStartThrowsCancelled)
{
	std::vector<AABBox> boxes;
	for(int i = 0; i < 2000; ++i)
		boxes.push_back(cube((float)i, 0, 0, 1));
	// Cancelling must surface as the same exception with and without runners.
	for(size_t runners : {0, 3})
	{
		RefCountedPtr<BinningBVHBuilder> b = makeBuilder(boxes);
		quelm::TaskManager tm(runners);
		AlwaysCancel cancel;
		NullPrintOutput out;
		std::vector<BVHBuilderResultNode> nodes;
		EXPECT_THROW(b->build(tm, cancel, out, nodes), quelm::CancelledException) << runners;
	}
}

// Depth 2 allows at most four leaves, and 4 * 31 = 124 objects is fewer than the 200 given, so no
// valid tree exists.
TEST(BinningBVHBuilderTest, DepthLimitTooSmallForTheObjectsFails)
{
	std::vector<AABBox> boxes;
	for(int i = 0; i < 200; ++i)
		boxes.push_back(cube((float)i, 0, 0, 1));
	RefCountedPtr<BinningBVHBuilder> b = makeBuilder(boxes, 2);
	try
	{
		runBuild(*b, 0);
		FAIL() << "no exception";
	}
	catch(quelm::CancelledException&)
	{
		FAIL() << "cancelled";
	}
	catch(quelm::Exception& e)
	{
		EXPECT_EQ(e.what(), "Build failed.");
	}
}

namespace
{
// Records the float control register of whichever thread runs the task. The value is atomic
// because one thread writes it and another reads it.
struct CsrReadTask : quelm::Task
{
	void run(size_t) override { csr = _mm_getcsr(); }
	std::atomic<unsigned> csr{0};
};
} // namespace

TEST(BinningBVHBuilderTest, FloatModeIsRestoredOnTheCallerAndTheRunners)
{
	std::vector<AABBox> boxes;
	PCG32 rng = PCG32::fromSeed(7, 1);
	// The order in which the three coordinates are drawn within one call is unspecified, which
	// does not matter here because the tree's shape is not compared.
	for(int i = 0; i < 70000; ++i) // above the parallel-binning threshold
		boxes.push_back(cube(rng.unitRandom() * 50, rng.unitRandom() * 50, rng.unitRandom() * 50, 0.5f));
	// Start from flush-to-zero and denormals-are-zero off, so the test does not depend on what
	// ran before on this thread; runners inherit the mode of the thread that starts them.
	const unsigned saved = _mm_getcsr();
	_mm_setcsr(saved & ~(_MM_FLUSH_ZERO_ON | 0x0040u));
	const unsigned before = _mm_getcsr();
	quelm::TaskManager tm(7);
	RefCountedPtr<BinningBVHBuilder> b = makeBuilder(boxes);
	DummyShouldCancelCallback cancel;
	NullPrintOutput out;
	std::vector<BVHBuilderResultNode> nodes;
	b->build(tm, cancel, out, nodes);
	EXPECT_EQ(_mm_getcsr(), before);
	// 64 tasks for seven runners make it likely that each runner reports its mode. The references
	// kept here let the values be read after the tasks have run.
	std::vector<RefCountedPtr<CsrReadTask>> tasks;
	for(int i = 0; i < 64; ++i)
	{
		tasks.push_back(new CsrReadTask());
		tm.submitTask(tasks.back());
	}
	tm.waitUntilAllTasksDone();
	for(const auto& t : tasks)
		EXPECT_EQ(t->csr.load(), before);
	// Puts the thread's own mode back for later tests. The checks above are EXPECT, which carry on
	// after a failure, so this line is still reached.
	_mm_setcsr(saved);
}
