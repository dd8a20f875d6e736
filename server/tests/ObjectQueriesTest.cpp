// The area queries' selections: the cell lookup against the rule itself, the box query's order,
// and the cutting of an answer into writes.
#include "server/ObjectQueries.h"

#include "foundation/BufferInStream.h"
#include "foundation/SocketBufferOutStream.h"
#include "networking/tests/MemorySocket.h"
#include "server/ClientProtocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace
{

constexpr double d_inf = std::numeric_limits<double>::infinity();
constexpr double d_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double big = 200.0 * 2147483647.0; // the far face of the last cell

struct TestWorld
{
	WorldObject* add(UID uid, const Vec3d& pos)
	{
		WorldObjectRef ob = new WorldObject();
		ob->uid = uid;
		ob->pos = pos;
		world.objects[uid] = ob;
		return ob.ptr();
	}
	PerWorldState world;
};

std::vector<UID> uids(const std::vector<WorldObject*>& obs)
{
	std::vector<UID> r;
	for(WorldObject* ob : obs)
		r.push_back(ob->uid);
	return r;
}

std::string cellsText(const std::vector<Vec3i>& cells)
{
	std::string s;
	for(const Vec3i& c : cells)
		s += c.toString() + " ";
	return s;
}

// Positions on and around faces, at 0 and -0.0, far out, and not finite.
TestWorld edgeWorld()
{
	TestWorld w;
	UID uid = 1;
	for(const Vec3d& p : {Vec3d(0, 0, 0),          Vec3d(-0.0, -0.0, -0.0), Vec3d(200, 0, 0),
	                      Vec3d(200, 200, 200),    Vec3d(100, 100, 100),    Vec3d(200.0001, 5, 5),
	                      Vec3d(-0.0001, 5, 5),    Vec3d(-200, -100, -1),   Vec3d(-200.0001, -100, -1),
	                      Vec3d(-400, -400, -400), Vec3d(big, 0, 0),        Vec3d(-big, 0, 0),
	                      Vec3d(-big - 200, 0, 0), Vec3d(1e30, 0, 0),       Vec3d(d_nan, 0, 0),
	                      Vec3d(0, d_nan, 0),      Vec3d(d_inf, 0, 0),      Vec3d(0, 0, -d_inf),
	                      Vec3d(16777216, 0, 0),   Vec3d(16777217, 0, 0),   Vec3d(1e300, 0, 0)})
		w.add(uid++, p);
	return w;
}

} // namespace

TEST(ObjectQueriesTest, CellLookupGivesTheDirectRuleOnEdgeCases)
{
	struct Case
	{
		std::vector<Vec3i> cells;
		std::vector<UID> expected;
	};
	const int32_t mx = INT32_MAX, mn = INT32_MIN;
	for(const Case& c : {
	        Case{{}, {}},
	        Case{{Vec3i(0, 0, 0)}, {1, 2, 3, 4, 5}},
	        // A shared face: the object at x = 200 is in both cells and comes once.
	        Case{{Vec3i(0, 0, 0), Vec3i(1, 0, 0)}, {1, 2, 3, 4, 5, 6}},
	        Case{{Vec3i(1, 0, 0), Vec3i(0, 0, 0)}, {1, 2, 3, 4, 5, 6}},
	        // Duplicates count once.
	        Case{{Vec3i(0, 0, 0), Vec3i(0, 0, 0), Vec3i(0, 0, 0)}, {1, 2, 3, 4, 5}},
	        // Negative cells: -0.0 lies on the face shared with cell -1.
	        Case{{Vec3i(-1, 0, 0)}, {1, 2, 7}},
	        Case{{Vec3i(-1, -1, -1)}, {1, 2, 8}},
	        Case{{Vec3i(-2, -1, -1)}, {8, 9}},
	        Case{{Vec3i(-2, -2, -2)}, {10}},
	        // Near +-2^31 the float32 bounds collapse: both faces of cells mx - 1 and mx round to
	        // 200 * 2^31, where the objects at +-200 * (2^31 - 1) also lie as float32.
	        Case{{Vec3i(mx, 0, 0)}, {11}},
	        Case{{Vec3i(mx - 1, 0, 0)}, {11}},
	        Case{{Vec3i(mn, 0, 0)}, {12, 13}},
	        Case{{Vec3i(mn + 1, 0, 0), Vec3i(mn, 0, 0)}, {12, 13}},
	        Case{{Vec3i(83886, 0, 0)}, {19, 20}},
	        Case{{Vec3i(83885, 0, 0)}, {}},
	        Case{{Vec3i(mx, mx, mx), Vec3i(mn, mn, mn), Vec3i(0, mx, 0)}, {}},
	    })
	{
		TestWorld w = edgeWorld();
		const std::vector<UID> direct = uids(findObjectsInCellsDirect(w.world, c.cells));
		EXPECT_EQ(direct, c.expected) << cellsText(c.cells);
		EXPECT_EQ(uids(findObjectsInCells(w.world, c.cells)), direct) << cellsText(c.cells);
	}
}

TEST(ObjectQueriesTest, CellLookupGivesTheDirectRuleOnRandomWorlds)
{
	std::mt19937 rng(12345);
	for(int round = 0; round < 200; ++round)
	{
		TestWorld w;
		// Positions on a 50-unit grid hit faces often; some are jittered off them.
		std::uniform_int_distribution<int> grid(-20, 20);
		std::uniform_int_distribution<int> pick(0, 9);
		for(UID uid = 0; uid < 60; ++uid)
		{
			auto coord = [&]
			{
				double v = grid(rng) * 50.0;
				if(pick(rng) == 0) v = std::nextafter((float)v, 1e9f);
				if(pick(rng) == 1) v = -0.0;
				return v;
			};
			w.add(uid, Vec3d(coord(), coord(), coord()));
		}
		std::uniform_int_distribution<int> cell(-5, 5);
		std::vector<Vec3i> cells(std::uniform_int_distribution<int>(0, 12)(rng));
		for(Vec3i& c : cells)
			c = Vec3i(cell(rng), cell(rng), cell(rng));
		EXPECT_EQ(uids(findObjectsInCells(w.world, cells)), uids(findObjectsInCellsDirect(w.world, cells)))
		    << "round " << round << ": " << cellsText(cells);
	}
}

TEST(ObjectQueriesTest, BoxQueryIsNearestFirstAndSkipsNonFinitePositions)
{
	TestWorld w;
	w.add(1, Vec3d(10, 0, 0));
	w.add(2, Vec3d(-3, 0, 0));
	w.add(3, Vec3d(0, 5, 0));
	w.add(4, Vec3d(3, 0, 0)); // as near as 2: UID order
	w.add(5, Vec3d(d_nan, 0, 0));
	w.add(6, Vec3d(1e300, 0, 0));   // infinite as float32
	w.add(7, Vec3d(100, 100, 100)); // on the box's corner
	w.add(8, Vec3d(100.01, 0, 0));  // outside
	const Vec3f min(-100, -100, -100), max(100, 100, 100);
	EXPECT_EQ(uids(findObjectsInAABBByDistance(w.world, min, max, Vec3d(0, 0, 0))), (std::vector<UID>{2, 4, 3, 1, 7}));
	EXPECT_EQ(uids(findObjectsInAABBByDistance(w.world, min, max, Vec3d(10, 0, 0))), (std::vector<UID>{1, 4, 3, 2, 7}));

	// Infinite box bounds still never let a non-finite position in.
	const float finf = std::numeric_limits<float>::infinity();
	EXPECT_EQ(
	    uids(findObjectsInAABBByDistance(w.world, Vec3f(-finf, -finf, -finf), Vec3f(finf, finf, finf), Vec3d(0, 0, 0))),
	    (std::vector<UID>{2, 4, 3, 1, 8, 7}));

	// Min above max on one axis holds nothing.
	EXPECT_TRUE(
	    findObjectsInAABBByDistance(w.world, Vec3f(-100, 1, -100), Vec3f(100, -1, 100), Vec3d(0, 0, 0)).empty());
}

namespace
{

// Records every write's size and whether a flush followed it.
class RecordingSocket : public MemorySocket
{
public:
	void writeData(const void* src, size_t num_bytes) override
	{
		MemorySocket::writeData(src, num_bytes);
		write_sizes.push_back(num_bytes);
		flushed.push_back(false);
	}
	void flush() override
	{
		if(!flushed.empty()) flushed.back() = true;
	}
	std::vector<size_t> write_sizes;
	std::vector<bool> flushed;
};

// The frame lengths in bytes, read back from the header of each.
std::vector<size_t> frameLengths(const uint8_t* data, size_t size)
{
	std::vector<size_t> lengths;
	size_t pos = 0;
	while(pos + 8 <= size && lengths.size() < 100000)
	{
		uint32_t len;
		std::memcpy(&len, data + pos + 4, 4);
		if(len < 8) break;
		lengths.push_back(len);
		pos += len;
	}
	return lengths;
}

} // namespace

TEST(ObjectQueriesTest, TenKilobyteAnswerLeavesAsThreeWritesOfWholeMessages)
{
	TestWorld w;
	for(UID uid = 0; uid < 24; ++uid)
		w.add(uid, Vec3d(uid, 0, 0))->content = std::string(200, 'c'); // 420 bytes a message
	std::vector<WorldObject*> obs =
	    findObjectsInAABBByDistance(w.world, Vec3f(-1, -1, -1), Vec3f(100, 1, 1), Vec3d(0, 0, 0));
	SocketBufferOutStream out(true);
	const std::vector<size_t> starts = appendObjectInitialSends(obs, Protocol::ServerProtocolVersion, out);
	ASSERT_GT(out.buf.size(), 9000u);
	ASSERT_LT(out.buf.size(), 12288u);

	RecordingSocket socket;
	writeInSegments(socket, out.buf, starts);
	ASSERT_EQ(socket.write_sizes.size(), 3u);
	EXPECT_EQ(socket.output, out.buf);
	size_t pos = 0;
	size_t messages = 0;
	for(size_t i = 0; i < socket.write_sizes.size(); ++i)
	{
		EXPECT_TRUE(socket.flushed[i]) << i;
		if(i + 1 < socket.write_sizes.size())
		{
			EXPECT_GE(socket.write_sizes[i], 4096u) << i;
		}
		// Each write is whole messages: its frames' lengths add up to it exactly.
		size_t sum = 0;
		for(size_t len : frameLengths(out.buf.data() + pos, socket.write_sizes[i]))
			sum += len, ++messages;
		EXPECT_EQ(sum, socket.write_sizes[i]) << i;
		pos += socket.write_sizes[i];
	}
	EXPECT_EQ(messages, 24u);

	// A message that alone passes 4095 bytes closes its write.
	SocketBufferOutStream one(true);
	w.world.objects[0]->content = std::string(5000, 'x');
	const std::vector<size_t> one_starts =
	    appendObjectInitialSends({w.world.objects[0].ptr(), w.world.objects[1].ptr()}, 40, one);
	const std::vector<size_t> one_lengths = frameLengths(one.buf.data(), one.buf.size());
	ASSERT_EQ(one_lengths.size(), 2u);
	EXPECT_EQ(one_starts, (std::vector<size_t>{0, one_lengths[0]}));
}
