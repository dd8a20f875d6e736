/*
 * Runs createParcels on root worlds in different starting states and compares the parcels, the
 * queue for saving and the printed log with values worked out independently. A test either starts
 * from an empty store or puts one parcel into the root world first, because the largest id already
 * there decides which part of the layout is added. Sizes and left-out cells come from a generator
 * that repeats the same sequence in each run, which is why exact numbers can be expected. The last
 * test saves a layout and loads it again to show that further starts change nothing.
 */
#include "world/RootWorldParcels.h"

#include "world/WorldStateStore.h"
#include "world/tests/WorldStateTestSupport.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace
{
// Corners are in the same index order as Parcel::verts, so a shape that is right but starts at
// another corner does not match.
struct Quad
{
	Vec2d v[4];
};

// Runs createParcels and returns what it printed.
std::string createParcelsAndCapture(WorldStateStore& store)
{
	// gtest allows one stdout capture at a time, so this must not be called while another capture
	// is open.
	testing::internal::CaptureStdout();
	createParcels(store);
	return testing::internal::GetCapturedStdout();
}

size_t countOccurrences(const std::string& text, const std::string& what)
{
	// The search moves on by one character after a match, not by the length of the text, so
	// overlapping matches would be counted too.
	size_t n = 0;
	for(size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
		++n;
	return n;
}

std::set<ParcelID> idsOf(const PerWorldState& world)
{
	// The ids are the map's keys; that they agree with the id inside the parcel is checked
	// separately in the first test.
	std::set<ParcelID> ids;
	for(const auto& [id, parcel] : world.parcels)
		ids.insert(id);
	return ids;
}

std::set<ParcelID> idRange(ParcelID first, ParcelID last)
{
	// Both ends are included: idRange(426, 429) holds four ids.
	std::set<ParcelID> ids;
	for(ParcelID id = first; id <= last; ++id)
		ids.insert(id);
	return ids;
}

std::set<ParcelID> unionOf(std::initializer_list<std::set<ParcelID>> sets)
{
	// Overlapping sets merge silently, so a test that cares about the number of parcels has to
	// check the size as well.
	std::set<ParcelID> all;
	for(const auto& s : sets)
		all.insert(s.begin(), s.end());
	return all;
}

void expectVerts(const Parcel& parcel, const Quad& expected)
{
	for(int i = 0; i < 4; ++i)
	{
		// Compared exactly, without a tolerance, so expected values must follow the same float32
		// and float64 rounding as the layout code.
		EXPECT_EQ(parcel.verts[i].x, expected.v[i].x) << "parcel " << parcel.id << " vertex " << i;
		EXPECT_EQ(parcel.verts[i].y, expected.v[i].y) << "parcel " << parcel.id << " vertex " << i;
	}
}

// A parcel with one vertex and a pretend owner, for root worlds that are not empty.
ParcelRef userParcel(ParcelID id, UserID owner)
{
	ParcelRef p = new Parcel();
	p->id = id;
	p->owner_id = owner;
	p->verts[0] = Vec2d(1, 2);
	p->verts[1] = Vec2d(3, 2);
	p->verts[2] = Vec2d(3, 9);
	p->verts[3] = Vec2d(1, 9);
	p->zbounds = Vec2d(-5, 5);
	p->description = "mine";
	// The box is derived from the vertices and zbounds, so it has to be computed after both are
	// set.
	p->computeAABB();
	return p;
}

// The base shapes, copied from the layout's definition.
const int shape_points[10][4][2] = {
    {{5, 50}, {25, 50}, {25, 70}, {5, 70}},       {{25, 50}, {45, 50}, {45, 70}, {25, 70}},
    {{45, 50}, {45, 50}, {65, 70}, {45, 70}},     {{5, 70}, {25, 70}, {25, 90}, {5, 90}},
    {{25, 70}, {45, 70}, {45, 90}, {25, 90}},     {{45, 70}, {65, 70}, {65, 90}, {45, 90}},
    {{45, 90}, {65, 90}, {65, 115}, {45, 115}},   {{5, 115}, {25, 115}, {25, 135}, {5, 135}},
    {{25, 115}, {45, 115}, {45, 135}, {25, 135}}, {{45, 115}, {65, 115}, {65, 135}, {45, 135}},
};

// The eight transforms written out by hand as maps of a point (a, b).
Vec2d applyHandTransform(int t, int a, int b)
{
	// The four numbers in each comment are the matrix rows: x = m0 a + m1 b and y = m2 a + m3 b.
	// For t = 3, (0, 1, -1, 0) sends (45, 90) to (90, -45), the first corner of parcel 46. The
	// default branch serves t = 7.
	switch(t)
	{
	case 0:
		return Vec2d(a, b); // (1, 0, 0, 1)
	case 1:
		return Vec2d(-a, b); // (-1, 0, 0, 1)
	case 2:
		return Vec2d(b, a); // (0, 1, 1, 0)
	case 3:
		return Vec2d(b, -a); // (0, 1, -1, 0)
	case 4:
		return Vec2d(a, -b); // (1, 0, 0, -1)
	case 5:
		return Vec2d(-a, -b); // (-1, 0, 0, -1)
	case 6:
		return Vec2d(-b, -a); // (0, -1, -1, 0)
	default:
		return Vec2d(-b, a); // (0, -1, 1, 0)
	}
}

// The missing middle edge cell of each of the 48 blocks of the initial layout, in block order,
// from the first 48 unit values of the layout generator (worked out separately).
const int initial_block_r[48] = {3, 0, 3, 2, 2, 1, 0, 2, 3, 2, 3, 2, 3, 2, 2, 0, 2, 3, 3, 0, 1, 0, 2, 3,
                                 0, 3, 0, 1, 2, 3, 1, 3, 3, 1, 2, 0, 2, 2, 0, 3, 3, 2, 0, 0, 0, 3, 3, 3};

RefCountedPtr<WorldStateStore> storeWithEmptyLayout(std::string* log_out = nullptr)
{
	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	const std::string log = createParcelsAndCapture(*store);
	if(log_out) *log_out = log;
	// Callers must hold on to the returned reference, since the worlds they look at belong to the
	// store.
	return store;
}
} // namespace

TEST(RootWorldParcelsTest, EmptyRootWorldGetsTheWholeLayoutQueuedForSaving)
{
	std::string log;
	RefCountedPtr<WorldStateStore> store = storeWithEmptyLayout(&log);
	const PerWorldState& world = *store->world_states.at("");

	// Ids 10 to 89 are the 8 x 10 transformed shapes and 90 to 425 are 48 blocks of 7 cells. With
	// the 4 central and 28 hillside parcels that makes 80 + 336 + 4 + 28 = 448.
	EXPECT_EQ(idsOf(world), unionOf({idRange(10, 425), idRange(426, 429), idRange(1386, 1413)}));
	EXPECT_EQ(world.parcels.size(), 448u);

	// Every generated parcel is queued, the central ones included.
	EXPECT_EQ(world.db_dirty_parcels.size(), 448u);
	for(const auto& [id, parcel] : world.parcels)
	{
		EXPECT_TRUE(world.db_dirty_parcels.count(parcel)) << id;
		EXPECT_EQ(parcel->id, id);
		EXPECT_EQ(parcel->owner_id, 0u);
		EXPECT_EQ(parcel->admin_ids, std::vector<UserID>{0});
		EXPECT_EQ(parcel->writer_ids, std::vector<UserID>{0});
		EXPECT_TRUE(parcel->description.empty());
		EXPECT_FALSE(parcel->all_writeable);
		EXPECT_EQ(parcel->flags, 0u);
		EXPECT_TRUE(parcel->parcel_auction_ids.empty());
		EXPECT_GT(parcel->created_time.time, 0u);
		// zbounds holds the bottom in x and the top in y, and the box takes its z range from
		// there.
		EXPECT_EQ(parcel->aabb_min.z, parcel->zbounds.x);
		EXPECT_EQ(parcel->aabb_max.z, parcel->zbounds.y);
	}
	EXPECT_NE(store->changed.load(), 0u);

	// rfind with position 0 can match only at the very start, so this says that the log begins
	// with the line.
	EXPECT_EQ(log.rfind("Adding some parcels!\n", 0), 0u);
	EXPECT_EQ(countOccurrences(log, "Added hillside parcel with UID "), 28u);
	EXPECT_NE(log.find("Added hillside parcel with UID 1386\n"), std::string::npos);
	EXPECT_NE(log.find("Added hillside parcel with UID 1413\n"), std::string::npos);
	EXPECT_EQ(log.find("Num parcels added: "), std::string::npos);
	EXPECT_EQ(log.find("north district"), std::string::npos);
}

TEST(RootWorldParcelsTest, TransformedParcelsMatchTheBaseShapesUnderEachTransform)
{
	RefCountedPtr<WorldStateStore> store = storeWithEmptyLayout();
	const PerWorldState& world = *store->world_states.at("");

	for(int t = 0; t < 8; ++t)
		for(int s = 0; s < 10; ++s)
		{
			// Ids run through the ten shapes before the next transform starts: t = 2, s = 2 gives
			// 10 + 20 + 2 = 32, the triangle whose first two corners coincide.
			const ParcelID id = 10 + 10 * t + s;
			Quad expected;
			for(int v = 0; v < 4; ++v)
				expected.v[v] = applyHandTransform(t, shape_points[s][v][0], shape_points[s][v][1]);
			const Parcel& parcel = *world.parcels.at(id);
			expectVerts(parcel, expected);
			EXPECT_EQ(parcel.zbounds, Vec2d(-1, 10)) << id;
		}

	// A few written out in full.
	expectVerts(*world.parcels.at(10), {{{5, 50}, {25, 50}, {25, 70}, {5, 70}}});
	expectVerts(*world.parcels.at(32), {{{50, 45}, {50, 45}, {70, 65}, {70, 45}}}); // the triangle, swapped
	expectVerts(*world.parcels.at(46), {{{90, -45}, {90, -65}, {115, -65}, {115, -45}}});
	expectVerts(*world.parcels.at(89), {{{-115, 45}, {-115, 65}, {-135, 65}, {-135, 45}}});
	expectVerts(*world.parcels.at(65), {{{-45, -70}, {-65, -70}, {-65, -90}, {-45, -90}}});
	const Parcel& p55 = *world.parcels.at(55);
	expectVerts(p55, {{{45, -70}, {65, -70}, {65, -90}, {45, -90}}});
	// Parcel 55 is shape 5 under transform 4, which negates y. Its first corner then has the
	// larger y, -70, so the lower bound of -90 shows that the box is a true minimum and not a copy
	// of the first corner.
	EXPECT_EQ(p55.aabb_min, Vec3d(45, -90, -1));
	EXPECT_EQ(p55.aabb_max, Vec3d(65, -70, 10));
}

TEST(RootWorldParcelsTest, CentralParcelsFillTheOpenMiddle)
{
	RefCountedPtr<WorldStateStore> store = storeWithEmptyLayout();
	const PerWorldState& world = *store->world_states.at("");

	// These 60 x 60 squares start at the corner with the largest x and y, whereas the grid cells
	// start at the smallest. The index k picks the side: odd k has positive x, and k of 2 or more
	// has positive y.
	const Quad expected[4] = {
	    {{{-75, -75}, {-135, -75}, {-135, -135}, {-75, -135}}},
	    {{{135, -75}, {75, -75}, {75, -135}, {135, -135}}},
	    {{{-75, 135}, {-135, 135}, {-135, 75}, {-75, 75}}},
	    {{{135, 135}, {75, 135}, {75, 75}, {135, 75}}},
	};
	for(int k = 0; k < 4; ++k)
	{
		const Parcel& parcel = *world.parcels.at(426 + k);
		expectVerts(parcel, expected[k]);
		EXPECT_EQ(parcel.zbounds, Vec2d(-2, 20)) << parcel.id;
	}
}

TEST(RootWorldParcelsTest, BlocksLeaveOutTheCellPickedByTheGenerator)
{
	RefCountedPtr<WorldStateStore> store = storeWithEmptyLayout();
	const PerWorldState& world = *store->world_states.at("");

	// The first block, origin (-275, -275), r = 3: cell (0, 1) is left out.
	expectVerts(*world.parcels.at(90), {{{-275, -275}, {-255, -275}, {-255, -255}, {-275, -255}}});
	// With (0, 1) left out, id 91 is cell (0, 2), at y = -275 + 2 * 20 = -235. The first block
	// then runs on through (1, 0) as 92 to (2, 2) as 96, and the second block starts at 97.
	expectVerts(*world.parcels.at(91), {{{-275, -235}, {-255, -235}, {-255, -215}, {-275, -215}}});
	expectVerts(*world.parcels.at(92), {{{-255, -275}, {-235, -275}, {-235, -255}, {-255, -255}}});
	expectVerts(*world.parcels.at(96), {{{-235, -235}, {-215, -235}, {-215, -215}, {-235, -215}}});
	// The second, origin (-275, -205), r = 0: cell (1, 0) is left out, so id 100 is cell (1, 2).
	expectVerts(*world.parcels.at(99), {{{-275, -165}, {-255, -165}, {-255, -145}, {-275, -145}}});
	expectVerts(*world.parcels.at(100), {{{-255, -165}, {-235, -165}, {-235, -145}, {-255, -145}}});
	// The last, origin (215, 215).
	expectVerts(*world.parcels.at(425), {{{255, 255}, {275, 255}, {275, 275}, {255, 275}}});

	// Every block: seven cells in order, the centre and the picked edge cell left out.
	ParcelID id = 90;
	int block = 0;
	for(int bi = -4; bi <= 3; ++bi)
		for(int bj = -4; bj <= 3; ++bj)
		{
			// Skips the middle 4 x 4 of the 8 x 8 blocks, the area from -135 to 135 where the
			// transformed and central parcels lie. The skip comes before block is advanced, so 64
			// - 16 = 48 blocks use up the table exactly.
			if(bi >= -2 && bi <= 1 && bj >= -2 && bj <= 1) continue;
			// Blocks repeat every 70 units: three cells of 20 and a gap of 10.
			const double ox = -275 + 70 * (bi + 4), oy = -275 + 70 * (bj + 4);
			// Indexed by the generated r, this lists the middle cell of each side of the block; r
			// = 3 stands for (0, 1).
			const int left_out[4][2] = {{1, 0}, {2, 1}, {1, 2}, {0, 1}};
			const int r = initial_block_r[block++];
			for(int i = 0; i < 3; ++i)
				for(int j = 0; j < 3; ++j)
				{
					if((i == 1 && j == 1) || (i == left_out[r][0] && j == left_out[r][1])) continue;
					const double x0 = ox + 20 * i, y0 = oy + 20 * j;
					// The id advances only for cells that are kept, so ids have no gaps. The 336
					// kept cells end at 90 + 336 = 426, which is checked after the loops.
					const Parcel& parcel = *world.parcels.at(id++);
					expectVerts(parcel, {{{x0, y0}, {x0 + 20, y0}, {x0 + 20, y0 + 20}, {x0, y0 + 20}}});
					EXPECT_EQ(parcel.zbounds, Vec2d(-1, 10)) << parcel.id;
				}
		}
	EXPECT_EQ(block, 48);
	EXPECT_EQ(id, 426u);
}

TEST(RootWorldParcelsTest, HillsideParcelsTakeTheirSizesFromTheGenerator)
{
	RefCountedPtr<WorldStateStore> store = storeWithEmptyLayout();
	const PerWorldState& world = *store->world_states.at("");

	// 1386: x = -794.1f, y - 7 = -256, size from the first unit value 28.297188f, z = 109.06f;
	// the additions of the size in float64.
	const Parcel& first = *world.parcels.at(1386);
	// Hex literals pin the exact bits. The corner -794.1f is a float32 value, and adding
	// 28.297188f to it in float64 gives about -765.8028; a sum rounded to float32 would not match.
	expectVerts(first, {{{-0x1.8d0cccp+9, -256},
	                     {-0x1.7ee6c1cp+9, -256},
	                     {-0x1.7ee6c1cp+9, -0x1.c767d7p+7},
	                     {-0x1.8d0cccp+9, -0x1.c767d7p+7}}});
	// The bounds are 20 below and 8 above z = 109.06f, which gives the height of 28 checked for
	// the whole range below.
	EXPECT_EQ(first.zbounds, Vec2d(0x1.643d7p+6, 0x1.d43d7p+6)); // 89.06f, 117.06f in float32

	for(ParcelID id = 1386; id <= 1413; ++id)
	{
		const Parcel& p = *world.parcels.at(id);
		// Sizes lie in [22, 30), which fits 22 + 8 u for a unit value u: the first size,
		// 28.297188, corresponds to u = 0.787148.
		const double size = p.verts[1].x - p.verts[0].x;
		EXPECT_GE(size, 22.0) << id;
		EXPECT_LT(size, 30.0) << id;
		EXPECT_EQ(p.verts[2].y - p.verts[1].y, size) << id;
		EXPECT_EQ(p.zbounds.y - p.zbounds.x, 28.0) << id;
	}
}

TEST(RootWorldParcelsTest, ExistingHillsideParcelIsKeptAndDrawsNoNumber)
{
	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	RefCountedPtr<PerWorldState> root = store->getRootWorldState();
	ParcelRef mine = userParcel(1386, 7);
	// The parcel must be in the world before createParcels runs, as that is what makes the code
	// treat id 1386 as taken.
	root->parcels[1386] = mine;

	const std::string log = createParcelsAndCapture(*store);

	// Comparing pointers shows that the parcel object itself was left in place, not replaced by an
	// equal one.
	EXPECT_EQ(root->parcels.at(1386).ptr(), mine.ptr());
	EXPECT_EQ(mine->owner_id, 7u);
	EXPECT_EQ(mine->verts[2], Vec2d(3, 9));
	EXPECT_FALSE(root->db_dirty_parcels.count(mine));
	EXPECT_EQ(log.find("Added hillside parcel with UID 1386\n"), std::string::npos);
	EXPECT_EQ(countOccurrences(log, "Added hillside parcel with UID "), 27u);

	// 1387 now gets the first size, 28.297188f: x = -756.4f, y - 7 = -219.
	expectVerts(*root->parcels.at(1387), {{{-0x1.7a3334p+9, -219},
	                                       {-0x1.6c0d29cp+9, -219},
	                                       {-0x1.6c0d29cp+9, -0x1.7d67d7p+7},
	                                       {-0x1.7a3334p+9, -0x1.7d67d7p+7}}});
	// Not empty, largest id 1413: no initial layout and no extension.
	EXPECT_EQ(idsOf(*root), idRange(1386, 1413));
	// Both layout messages begin with "Adding", so this one search rules out the initial layout
	// and the north district. The hillside lines say "Added" and do not match.
	EXPECT_EQ(log.find("Adding"), std::string::npos);
}

TEST(RootWorldParcelsTest, TwoEmptyWorldsGetIdenticalLayouts)
{
	RefCountedPtr<WorldStateStore> a = storeWithEmptyLayout();
	RefCountedPtr<WorldStateStore> b = storeWithEmptyLayout();
	const PerWorldState& wa = *a->world_states.at("");
	const PerWorldState& wb = *b->world_states.at("");
	// Asserted before the loop, because at() would throw on an id that the second world lacks.
	ASSERT_EQ(idsOf(wa), idsOf(wb));
	for(const auto& [id, pa] : wa.parcels)
	{
		const Parcel& pb = *wb.parcels.at(id);
		for(int i = 0; i < 4; ++i)
			EXPECT_EQ(pa->verts[i], pb.verts[i]) << id;
		EXPECT_EQ(pa->zbounds, pb.zbounds) << id;
	}
}

// Root worlds in the known states between layout extensions.
TEST(RootWorldParcelsTest, LargestIdSelectsTheExtension)
{
	struct Case
	{
		ParcelID largest_id;
		std::set<ParcelID> added; // besides the hillside parcels
		const char* extra_log;    // a line that must appear, or nullptr
	};
	std::set<ParcelID> north;
	const std::set<ParcelID> north_dropped = {
	    965, 969, 970, 971, 972, 973, 974,  975,  976,  977,  978,  979,  980,  981,  982,  983,  991,  992, 993,
	    994, 995, 996, 997, 998, 999, 1000, 1001, 1002, 1003, 1004, 1013, 1019, 1020, 1021, 1026, 1027, 1028};
	// The range covers 266 ids, of which 37 are dropped, leaving 229.
	for(ParcelID id = 956; id <= 1221; ++id)
		if(!north_dropped.count(id)) north.insert(id);
	ASSERT_EQ(north.size(), 229u);

	// An extension is added only when the largest id is exactly the one before it: 425 brings 426
	// to 429, while 424 and 956 bring nothing. The north district's log line counts 266 although
	// only 229 parcels stay in the world.
	const Case cases[] = {
	    {424, {}, nullptr},         {425, idRange(426, 429), nullptr},
	    {953, {954, 955}, nullptr}, {955, north, "Adding north district parcels!\nNum parcels added: 266\n"},
	    {956, {}, nullptr},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE("largest id " + std::to_string(c.largest_id));
		RefCountedPtr<WorldStateStore> store = new WorldStateStore();
		RefCountedPtr<PerWorldState> root = store->getRootWorldState();
		ParcelRef mine = userParcel(c.largest_id, 3);
		root->parcels[c.largest_id] = mine;

		const std::string log = createParcelsAndCapture(*store);

		// The hillside ids from 1386 up are added in these runs too, yet do not hide the smaller
		// largest id. Nor does one extension set off the next: starting at 953 adds 954 and 955
		// but leaves the north district for a later start.
		EXPECT_EQ(idsOf(*root), unionOf({{c.largest_id}, c.added, idRange(1386, 1413)}));
		EXPECT_EQ(root->parcels.at(c.largest_id).ptr(), mine.ptr());
		EXPECT_EQ(mine->owner_id, 3u);
		// Only new parcels are queued, so the count leaves out the one that was already there.
		EXPECT_EQ(root->db_dirty_parcels.size(), c.added.size() + 28);
		EXPECT_EQ(log.find("Adding some parcels!"), std::string::npos);
		if(c.extra_log)
			EXPECT_NE(log.find(c.extra_log), std::string::npos) << log;
		else
			EXPECT_EQ(log.find("Num parcels added: "), std::string::npos);
	}
}

TEST(RootWorldParcelsTest, ParcelsNextToTheNorthDistrict)
{
	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	RefCountedPtr<PerWorldState> root = store->getRootWorldState();
	root->parcels[953] = userParcel(953, 3);
	createParcelsAndCapture(*store);

	const Parcel& p954 = *root->parcels.at(954);
	// The two parcels share the strip from x = -275 to -170, each 105 / 2 = 52.5 wide and 105
	// deep.
	expectVerts(p954, {{{-275, 415}, {-222.5, 415}, {-222.5, 520}, {-275, 520}}});
	EXPECT_EQ(p954.zbounds, Vec2d(-2, 50));
	const Parcel& p955 = *root->parcels.at(955);
	expectVerts(p955, {{{-222.5, 415}, {-170, 415}, {-170, 520}, {-222.5, 520}}});
	EXPECT_EQ(p955.zbounds, Vec2d(-2, 50));
	EXPECT_EQ(p955.owner_id, 0u);
}

TEST(RootWorldParcelsTest, NorthDistrictBlocks)
{
	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	RefCountedPtr<PerWorldState> root = store->getRootWorldState();
	root->parcels[955] = userParcel(955, 3);
	createParcelsAndCapture(*store);

	// The first block: origin (-275, 335), cell size 14, top 15 + 8 u = 21.297188f.
	const Parcel& first = *root->parcels.at(956);
	expectVerts(first, {{{-275, 335}, {-261, 335}, {-261, 349}, {-275, 349}}});
	// The top is computed in float32 and then widened, so the expected value is written as a float
	// and cast; the double literal would differ in its last digits.
	EXPECT_EQ(first.zbounds, Vec2d(-1, (double)21.29718780517578f));

	for(ParcelID id = 956; id <= 1221; ++id)
	{
		auto it = root->parcels.find(id);
		// Dropped cells leave gaps in the ids, so a missing id is expected here and not an error.
		if(it == root->parcels.end()) continue;
		const Parcel& p = *it->second;
		EXPECT_EQ(p.verts[1].x - p.verts[0].x, 14.0) << id;
		// This corner belongs to parcels 954 and 955, which begin at y = 415; a cell remaining
		// here could overlap them.
		EXPECT_FALSE(p.verts[0].x < -170 && p.verts[0].y >= 405) << id;
		EXPECT_GE(p.zbounds.y, 15.0) << id;
		EXPECT_LT(p.zbounds.y, 23.0) << id;
	}
}

TEST(RootWorldParcelsTest, SecondStartOnTheSavedLayoutAddsAndLosesNothing)
{
	WorldStateTestDir dir;
	const std::string path = dir.file("state.bin");
	std::set<ParcelID> first_ids;
	{
		// The inner scope ends the first store before the file is opened again, so first_ids is
		// kept outside it.
		RefCountedPtr<WorldStateStore> store = makeTestStore(dir);
		store->createNewDatabase(path);
		createParcelsAndCapture(*store);
		first_ids = idsOf(*store->getRootWorldState());
		// The lock is taken once createParcels is done and is held for the save. Being declared
		// after the store, it is released before the store and its mutex go away.
		Lock lock(store->mutex);
		store->serialiseToDisk();
		releaseDatabase(*store);
	}
	ASSERT_EQ(first_ids.size(), 448u);

	// The third start reads what the second one saved, so a change that slips in only through
	// loading and saving again is caught too.
	for(int start = 2; start <= 3; ++start)
	{
		SCOPED_TRACE("start " + std::to_string(start));
		RefCountedPtr<WorldStateStore> store = makeTestStore(dir);
		store->readFromDisk(path);
		RefCountedPtr<PerWorldState> root = store->getRootWorldState();
		ASSERT_EQ(idsOf(*root), first_ids);

		const std::string log = createParcelsAndCapture(*store);
		// With the 28 hillside parcels in place and a largest id of 1413, which selects no
		// extension, there is nothing to add and so nothing to print.
		EXPECT_EQ(log, "");
		EXPECT_EQ(idsOf(*root), first_ids);
		EXPECT_TRUE(root->db_dirty_parcels.empty());
		expectVerts(*root->parcels.at(427), {{{135, -75}, {75, -75}, {75, -135}, {135, -135}}});

		Lock lock(store->mutex);
		store->serialiseToDisk();
		releaseDatabase(*store);
	}
}
