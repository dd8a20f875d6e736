/*
 * Runs updateWorldLODChunks over small hand-built worlds and checks what the pass leaves behind:
 * object flags, chunk rebuild marks, the two dirty sets, the store's changed value and the printed
 * lines. Each row of one table becomes a Fixture holding its own store, so no state passes from
 * row to row. A row with a between_passes step runs the pass twice, because a chunk that an object
 * has left can only be noticed against what an earlier pass recorded. The results of the first
 * pass are then wiped, so the expectations describe the second pass alone.
 */
#include "content/LODChunkMembership.h"

#include "server/tests/support/ConsoleCapture.h"
#include "world/PerWorldState.h"
#include "world/WorldObject.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace
{
constexpr float f_nan = std::numeric_limits<float>::quiet_NaN();
constexpr uint32_t excl = WorldObject::EXCLUDE_FROM_LOD_CHUNK_MESH;

// Rows fill this by position, so the order of the fields is part of the table's format. A row may
// stop early: {1, mid} gives a 2 x 2 x 2 object with no script, content or flags.
struct Ob
{
	UID uid;
	Vec3f centre;
	Vec3f half_size{1, 1, 1};
	std::string script = "";
	std::string content = "";
	uint32_t flags = 0;
};

// A chunk reduced to the two values the table checks. EXPECT_EQ on vectors needs the comparison,
// and the stream operator below makes a failed row readable.
struct ChunkState
{
	Vec3i coords;
	bool needs_rebuild;
	bool operator==(const ChunkState& b) const { return coords == b.coords && needs_rebuild == b.needs_rebuild; }
};

std::ostream& operator<<(std::ostream& os, const ChunkState& c)
{
	return os << c.coords.toString() << (c.needs_rebuild ? " rebuild" : " built");
}

// The box is symmetric about the object's own origin, so half_size is the reach to either side of
// the centre: 70 on x spans -70 to 70, a width of 140.
void place(WorldObject& ob, const Vec3f& centre, const Vec3f& half_size)
{
	ob.pos = Vec3d(centre.x, centre.y, centre.z);
	setAABBOSAndDerivedValues(ob, Vec3f(-half_size.x, -half_size.y, -half_size.z), half_size);
}

struct Fixture
{
	// Chunks are put straight into the map, already built and absent from the dirty set, so a mark
	// or dirty entry seen later comes from a pass or from the row's own step.
	explicit Fixture(const std::vector<Ob>& obs, const std::vector<Vec3i>& chunks) : store(new WorldStateStore())
	{
		world = store->getRootWorldState();
		for(const Ob& o : obs)
		{
			WorldObjectRef ob = new WorldObject();
			ob->uid = o.uid;
			ob->script = o.script;
			ob->content = o.content;
			ob->flags = o.flags;
			place(*ob, o.centre, o.half_size);
			world->objects[o.uid] = ob;
		}
		for(const Vec3i& coords : chunks)
		{
			LODChunkRef chunk = new LODChunk();
			chunk->coords = coords;
			chunk->needs_rebuild = false;
			world->lod_chunks[coords] = chunk;
		}
	}

	// Forgets what earlier passes and moves left in the flags and sets.
	void resetObservations()
	{
		// The flags, chunks and whatever the pass recorded about membership stay; only the signals
		// are cleared. Clearing more would lose the state that the second pass has to compare
		// with.
		for(auto& [coords, chunk] : world->lod_chunks)
			chunk->needs_rebuild = false;
		world->db_dirty_lod_chunks.clear();
		world->db_dirty_world_objects.clear();
		store->changed.store(0);
	}

	// The lines the pass printed.
	std::vector<std::string> pass()
	{
		// The capture has to be alive before the pass prints. The inner scope releases the store's
		// mutex before the captured lines are read.
		ConsoleCapture console;
		{
			WorldStateLock lock(store->mutex);
			updateWorldLODChunks(*store, "", *world, lock);
		}
		return console.lines();
	}

	// Keeps the map's own iteration order, unlike the two functions below, so chunks_after has to
	// be written in that order: (-1,2,0) stands before (0,0,0).
	std::vector<ChunkState> chunks()
	{
		std::vector<ChunkState> out;
		for(const auto& [coords, chunk] : world->lod_chunks)
			out.push_back({coords, chunk->needs_rebuild});
		return out;
	}
	// Sorted by coordinates, so that the expected list does not depend on how the set orders its
	// references.
	std::vector<Vec3i> dirtyChunks()
	{
		std::vector<Vec3i> out;
		for(const LODChunkRef& c : world->db_dirty_lod_chunks)
			out.push_back(c->coords);
		std::sort(out.begin(), out.end());
		return out;
	}
	std::vector<UID> dirtyObjects()
	{
		std::vector<UID> out;
		for(const WorldObjectRef& o : world->db_dirty_world_objects)
			out.push_back(o->uid);
		std::sort(out.begin(), out.end());
		return out;
	}

	WorldStateStoreRef store;
	RefCountedPtr<PerWorldState> world;
};

// The line expected when an object's flag flips while its chunk exists. The coordinates are given
// as text and must match the printed form exactly, without spaces: "(0,0,0)".
std::string marking(UID uid, bool excluded, const std::string& coords)
{
	return "Object " + std::to_string(uid) + " exclude-from-chunk changed to " + (excluded ? "true" : "false") +
	       ", marking chunk " + coords + " as needs-rebuild.";
}
const std::string flag_to_1 = "Updating EXCLUDE_FROM_LOD_CHUNK_MESH flag for ob to 1";
const std::string flag_to_0 = "Updating EXCLUDE_FROM_LOD_CHUNK_MESH flag for ob to 0";
} // namespace

TEST(LODChunkMembershipTest, FlagsChunksAndLogLines)
{
	// The middle of chunk (0,0,0), which covers 0 to 128 on x and y. An object here has the same
	// room on both sides, which keeps the size limits in the table easy to work out.
	const Vec3f mid(64, 64, 0);
	struct Case
	{
		const char* name;
		std::vector<Ob> obs;
		// Chunks that exist before the first pass. Leaving this empty shows whether the pass
		// creates one itself.
		std::vector<Vec3i> chunks_before;
		// Applied after a first pass (which is then forgotten); the checks are of the second pass.
		std::function<void(PerWorldState&)> between_passes;
		std::vector<uint32_t> flags_after; // per object, in the order of obs
		std::vector<UID> dirty_objects;
		// True when a flag was changed or a chunk was added. Marking an existing chunk because an
		// object left it does not count, as the row moved by a client shows.
		bool changed;
		std::vector<ChunkState> chunks_after;
		// In these rows only newly created chunks get here. An existing chunk that is merely
		// marked for rebuild appears in chunks_after with true, but not in this list.
		std::vector<Vec3i> dirty_chunks;
		// Compared in order: for one object the flag change comes first, then a new chunk, then
		// the marking. Chunks that were left are reported at the end.
		std::vector<std::string> lines;
	};
	const Vec3i c00(0, 0, 0);
	// Chunk coordinates are the centre divided by 128 and rounded down: -0.5 gives -1, 128 gives
	// 1, and (-100, 300) gives (-1, 2). An object may reach 6 past its chunk: with half size 70
	// around 64 it spans -6 to 134 and is included, while 70.01 is excluded. Upwards the last
	// included half size is 2006. A centre that is NaN or 1e30 is skipped before the exclusion is
	// decided, so even the scripted object at 1e30 keeps flag 0.
	const Case cases[] = {
	    {"small scripted object, no chunk",
	     {{1, mid, {1, 1, 1}, "--lua"}},
	     {},
	     {},
	     {excl},
	     {1},
	     true,
	     {},
	     {},
	     {flag_to_1}},
	    {"scripted object marks its existing chunk",
	     {{1, mid, {1, 1, 1}, "<script/>"}},
	     {c00},
	     {},
	     {excl},
	     {1},
	     true,
	     {{c00, true}},
	     {},
	     {flag_to_1, marking(1, true, "(0,0,0)")}},
	    {"park content exactly",
	     {{1, mid, {1, 1, 1}, "", "biome: park"}},
	     {},
	     {},
	     {excl},
	     {1},
	     true,
	     {},
	     {},
	     {flag_to_1}},
	    {"park content with more text",
	     {{1, mid, {1, 1, 1}, "", "biome: park trees=4"}},
	     {},
	     {},
	     {excl},
	     {1},
	     true,
	     {},
	     {},
	     {flag_to_1}},
	    {"capital B is not a park",
	     {{1, mid, {1, 1, 1}, "", "Biome: park"}},
	     {},
	     {},
	     {0},
	     {},
	     true,
	     {{c00, true}},
	     {c00},
	     {"Adding new LODChunk with coords (0,0,0)"}},
	    {"reaches exactly 6 beyond: included",
	     {{1, mid, {70, 1, 1}}},
	     {c00},
	     {},
	     {0},
	     {},
	     false,
	     {{c00, false}},
	     {},
	     {}},
	    {"reaches 6.01 beyond: excluded",
	     {{1, mid, {70.01f, 1, 1}}},
	     {c00},
	     {},
	     {excl},
	     {1},
	     true,
	     {{c00, true}},
	     {},
	     {flag_to_1, marking(1, true, "(0,0,0)")}},
	    {"2006 tall: included", {{1, mid, {1, 1, 2006}}}, {c00}, {}, {0}, {}, false, {{c00, false}}, {}, {}},
	    {"2006.01 tall: excluded",
	     {{1, mid, {1, 1, 2006.01f}}},
	     {c00},
	     {},
	     {excl},
	     {1},
	     true,
	     {{c00, true}},
	     {},
	     {flag_to_1, marking(1, true, "(0,0,0)")}},
	    {"centre at x = -0.5",
	     {{1, {-0.5f, 5, 0}}},
	     {},
	     {},
	     {0},
	     {},
	     true,
	     {{Vec3i(-1, 0, 0), true}},
	     {Vec3i(-1, 0, 0)},
	     {"Adding new LODChunk with coords (-1,0,0)"}},
	    {"centre at x = 128",
	     {{1, {128, 5, 0}}},
	     {},
	     {},
	     {0},
	     {},
	     true,
	     {{Vec3i(1, 0, 0), true}},
	     {Vec3i(1, 0, 0)},
	     {"Adding new LODChunk with coords (1,0,0)"}},
	    {"first pass: one chunk per occupied area, in UID order",
	     {{7, {-100, 300, 0}}, {3, {10, 10, 0}}, {5, {100, 20, 0}}},
	     {},
	     {},
	     {0, 0, 0},
	     {},
	     true,
	     {{Vec3i(-1, 2, 0), true}, {c00, true}},
	     {Vec3i(-1, 2, 0), c00},
	     {"Adding new LODChunk with coords (0,0,0)", "Adding new LODChunk with coords (-1,2,0)"}},
	    {"NaN centre is skipped", {{1, {f_nan, 5, 0}}}, {c00}, {}, {0}, {}, false, {{c00, false}}, {}, {}},
	    {"1e30 centre is skipped",
	     {{1, {1e30f, 5, 0}, {1, 1, 1}, "--lua"}},
	     {c00},
	     {},
	     {0},
	     {},
	     false,
	     {{c00, false}},
	     {},
	     {}},
	    {"staying excluded touches nothing",
	     {{1, mid, {1, 1, 1}, "--lua", "", excl}},
	     {},
	     {},
	     {excl},
	     {},
	     false,
	     {},
	     {},
	     {}},
	    {"becoming included creates and marks its chunk",
	     {{1, mid, {1, 1, 1}, "", "", excl}},
	     {},
	     {},
	     {0},
	     {1},
	     true,
	     {{c00, true}},
	     {c00},
	     {flag_to_0, "Adding new LODChunk with coords (0,0,0)", marking(1, false, "(0,0,0)")}},
	    {"becoming excluded does not create a chunk",
	     {{1, {300, 5, 0}, {1, 1, 1}, "--lua"}},
	     {c00},
	     {},
	     {excl},
	     {1},
	     true,
	     {{c00, false}},
	     {},
	     {flag_to_1}},
	    {"staying included in an existing chunk touches nothing",
	     {{1, mid}},
	     {c00, Vec3i(1, 0, 0)},
	     {},
	     {0},
	     {},
	     false,
	     {{c00, false}, {Vec3i(1, 0, 0), false}},
	     {},
	     {}},
	    {"moved to another area by a client: both chunks",
	     {{1, mid}},
	     {c00, Vec3i(1, 0, 0)},
	     [](PerWorldState& w)
	     {
		     // From x = 64 to x = 200 the object goes from chunk (0,0,0) to (1,0,0), since 200 /
		     // 128 rounds down to 1.
		     place(*w.objects[1], Vec3f(200, 64, 0), Vec3f(1, 1, 1));
		     // This marks only the chunk at the new position. The old one is left for the pass,
		     // which therefore prints a line for (0,0,0) alone.
		     w.setLODChunkNeedsRebuildForObject(*w.objects[1]); // what the client worker marks
	     },
	     {0},
	     {},
	     false,
	     {{c00, true}, {Vec3i(1, 0, 0), true}},
	     {},
	     {"Marking LODChunk (0,0,0) as needs_rebuild=true"}},
	    {"moved into an area without a chunk",
	     {{1, mid}},
	     {c00},
	     [](PerWorldState& w) { place(*w.objects[1], Vec3f(64, -64, 0), Vec3f(1, 1, 1)); },
	     {0},
	     {},
	     true,
	     {{Vec3i(0, -1, 0), true}, {c00, true}},
	     {Vec3i(0, -1, 0)},
	     {"Adding new LODChunk with coords (0,-1,0)", "Marking LODChunk (0,0,0) as needs_rebuild=true"}},
	    {"moved and given a script: both chunks",
	     {{1, mid}},
	     {c00, Vec3i(1, 0, 0)},
	     [](PerWorldState& w)
	     {
		     // Both changes meet in one pass: the flag change marks the chunk at the new position,
		     // and (0,0,0) is marked because it still holds the object's old contribution. Looking
		     // at the new position alone would leave the old chunk stale.
		     place(*w.objects[1], Vec3f(200, 64, 0), Vec3f(1, 1, 1));
		     w.objects[1]->script = "--lua";
	     },
	     {excl},
	     {1},
	     true,
	     {{c00, true}, {Vec3i(1, 0, 0), true}},
	     {},
	     {flag_to_1, marking(1, true, "(1,0,0)"), "Marking LODChunk (0,0,0) as needs_rebuild=true"}},
	    {"moved to a NaN centre: the chunk it left",
	     {{1, mid}},
	     {c00},
	     [](PerWorldState& w) { place(*w.objects[1], Vec3f(f_nan, 64, 0), Vec3f(1, 1, 1)); },
	     {0},
	     {},
	     false,
	     {{c00, true}},
	     {},
	     {"Marking LODChunk (0,0,0) as needs_rebuild=true"}},
	    {"excluded, then moved: nothing was counted",
	     {{1, mid, {1, 1, 1}, "--lua"}},
	     {c00, Vec3i(1, 0, 0)},
	     [](PerWorldState& w) { place(*w.objects[1], Vec3f(200, 64, 0), Vec3f(1, 1, 1)); },
	     {excl},
	     {},
	     false,
	     {{c00, false}, {Vec3i(1, 0, 0), false}},
	     {},
	     {}},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Fixture f(c.obs, c.chunks_before);
		// An empty function means that the row checks the very first pass. Otherwise this first
		// run only records which chunk each object belongs to.
		if(c.between_passes)
		{
			f.pass();
			f.resetObservations();
			c.between_passes(*f.world); // its own marking stays: the pass adds to it
		}
		const std::vector<std::string> lines = f.pass();
		std::vector<uint32_t> flags;
		// Looked up by UID in the order of obs, so flags_after follows the row and not the order
		// of the world's object map.
		for(const Ob& o : c.obs)
			flags.push_back(f.world->objects[o.uid]->flags);
		EXPECT_EQ(flags, c.flags_after);
		EXPECT_EQ(f.dirtyObjects(), c.dirty_objects);
		EXPECT_EQ(f.store->changed.load() != 0, c.changed);
		EXPECT_EQ(f.chunks(), c.chunks_after);
		EXPECT_EQ(f.dirtyChunks(), c.dirty_chunks);
		EXPECT_EQ(lines, c.lines);
	}
}
