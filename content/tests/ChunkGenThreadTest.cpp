/*
 * Tests how ChunkGenThread sorts world objects into chunks, builds the chunks marked for
 * rebuilding and records the results for saving. Most tests fill a ChunkWorld in a temporary
 * folder, run the thread directly through runPass or launch it in a ThreadSet, and then compare
 * console lines, chunk fields and the store's save sets. The store is shared with the thread and
 * guarded by its mutex. GatedTool stops a build at its external tool, so that a test can change
 * the world in the middle of it. Tests that need the real basisu are skipped where it is not
 * installed.
 */
#include "content/ChunkGenThread.h"

#include "content/tests/ContentTestSupport.h"
#include "foundation/FileChecksum.h"
#include "foundation/ThreadSet.h"
#include "foundation/tests/TempDir.h"
#include "graphics/image/PNGDecoder.h"
#include "server/tests/support/ConsoleCapture.h"
#include "world/PerWorldState.h"
#include "world/Resource.h"
#include "world/ResourceManager.h"
#include "world/WorldMaterial.h"
#include "world/WorldObject.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using foundation_test::TempDir;
using foundation_test::writeRawFile;

namespace
{
constexpr double wait_s = 300; // generous: the tests run beside many others under the sanitizer

// A closed unit cube.
const char* cube_obj = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\nv 1 0 1\nv 1 1 1\nv 0 1 1\n"
                       "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
                       "f 1/1 3/3 2/2\nf 1/1 4/4 3/3\nf 5/1 6/2 7/3\nf 5/1 7/3 8/4\n"
                       "f 1/1 2/2 6/3\nf 1/1 6/3 5/4\nf 2/1 3/2 7/3\nf 2/1 7/3 6/4\n"
                       "f 3/1 4/2 8/3\nf 3/1 8/3 7/4\nf 4/1 1/2 5/3\nf 4/1 5/3 8/4\n";

// Gives an empty string when the default path is not an executable file; the tests that need the
// tool skip on that.
std::string basisuPath()
{
	const std::string path = BasisTool::defaultPath();
	return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

void writeScript(const std::string& path, const std::string& body)
{
	// The execute permission is set after writing, since the thread has to run the file as a
	// program.
	writeRawFile(path, "#!/bin/sh\n" + body);
	::chmod(path.c_str(), 0755);
}

// A store with a resource folder, and objects made of the cube, each scaled to 4 units.
struct ChunkWorld
{
	ChunkWorld() : store(new WorldStateStore())
	{
		// The folder and the manager must exist before the first resource is added:
		// addResourceFile writes into the folder and then has the manager mark the URL as present.
		std::filesystem::create_directories(dir.path + "/res");
		store->resource_manager = new ResourceManager(dir.path + "/res");
		addResourceFile("cube.obj", cube_obj);
		PNGDecoder::writeImageMap(*content_test::makePatternMap(64, 64, 3, 5), dir.path + "/res/t.png");
		addResource("t.png");
	}

	void addResourceFile(const std::string& URL, const std::string& bytes)
	{
		// The file gets the name the manager's own escaping makes of the URL, so a URL with
		// characters unfit for a file name can be used as well.
		writeRawFile(dir.path + "/res/" + ResourceManager::escapeURLForFileName(URL), bytes);
		addResource(URL);
	}
	void addResource(const std::string& URL)
	{
		WorldStateLock lock(store->mutex);
		store->resource_manager->markResourcePresentForURL(URL);
	}

	// An object whose centre is (x, y, 2); textured objects use t.png.
	WorldObjectRef addObject(UID uid, float x, float y, bool textured)
	{
		WorldObjectRef ob = new WorldObject();
		ob->uid = uid;
		ob->object_type = 0;
		ob->model_url = "cube.obj";
		// The cube runs from 0 to 1 and is scaled by 4, so its corner goes 2 units before the
		// centre: x = 40 gives a cube from 38 to 42.
		ob->pos = Vec3d(x - 2, y - 2, 0);
		ob->scale = Vec3f(4, 4, 4);
		RefCountedPtr<WorldMaterial> mat = new WorldMaterial();
		if(textured) mat->colour_texture_url = "t.png";
		ob->materials = {mat};
		setAABBOSAndDerivedValues(*ob, Vec3f(0, 0, 0), Vec3f(1, 1, 1));
		// Locked only now, because no other thread can reach the object until it is in the map.
		WorldStateLock lock(store->mutex);
		store->getRootWorldState()->objects[uid] = ob;
		return ob;
	}

	// Gives null for a chunk that does not exist. It takes the store's lock itself, and tests also
	// call it while they hold that lock, so the mutex has to let one thread lock it repeatedly.
	LODChunkRef chunk(int x, int y)
	{
		WorldStateLock lock(store->mutex);
		auto& chunks = store->getRootWorldState()->lod_chunks;
		const auto it = chunks.find(Vec3i(x, y, 0));
		return it == chunks.end() ? nullptr : it->second;
	}

	// The chunk must exist already, so a pass has to have created it first. The reference keeps it
	// alive between the two locks.
	void markChunk(int x, int y)
	{
		LODChunkRef c = chunk(x, y);
		WorldStateLock lock(store->mutex);
		c->markNeedsRebuild();
	}

	// Empties the save sets and the changed flag.
	void forgetSaves()
	{
		// Clearing all of these together lets a later check see just what the next pass adds.
		WorldStateLock lock(store->mutex);
		store->db_dirty_resources.clear();
		store->getRootWorldState()->db_dirty_lod_chunks.clear();
		store->getRootWorldState()->db_dirty_world_objects.clear();
		store->changed.store(0);
	}

	std::vector<std::string> dirtyResourceURLs()
	{
		WorldStateLock lock(store->mutex);
		std::vector<std::string> urls;
		for(const ResourceRef& r : store->db_dirty_resources)
			urls.push_back(r->URL);
		// Sorted so that a test can compare with a fixed list, whatever order the set has.
		std::sort(urls.begin(), urls.end());
		return urls;
	}

	bool chunkToSave(int x, int y)
	{
		LODChunkRef c = chunk(x, y);
		WorldStateLock lock(store->mutex);
		return store->getRootWorldState()->db_dirty_lod_chunks.count(c) == 1;
	}
	std::vector<UID> objectsToSave()
	{
		WorldStateLock lock(store->mutex);
		std::vector<UID> uids;
		for(const WorldObjectRef& ob : store->getRootWorldState()->db_dirty_world_objects)
			uids.push_back(ob->uid);
		std::sort(uids.begin(), uids.end());
		return uids;
	}

	std::string resourcePath(const std::string& URL) { return store->resource_manager->localPathForURL(URL); }

	TempDir dir;
	WorldStateStoreRef store;
};

// Sets TMPDIR to a folder of its own while it exists, so a test sees what a build leaves there.
struct PrivateTmpDir
{
	// The old value is copied in the initialiser, before the body replaces it. A copy is needed
	// because the pointer from getenv need not stay valid after setenv.
	PrivateTmpDir() : old(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "")
	{
		::setenv("TMPDIR", dir.path.c_str(), 1);
	}
	~PrivateTmpDir()
	{
		if(old.empty())
			::unsetenv("TMPDIR");
		else
			::setenv("TMPDIR", old.c_str(), 1);
	}
	std::vector<std::string> entries()
	{
		std::vector<std::string> names;
		for(const auto& e : std::filesystem::directory_iterator(dir.path))
			names.push_back(e.path().filename().string());
		return names;
	}
	TempDir dir;
	std::string old;
};

// Needs the content size in the frame header to size its buffer, and throws if it is absent or
// above 100,000,000 bytes. A frame of an empty table has size 0 and gives an empty vector, whereas
// input of no bytes at all is an error.
std::vector<uint8_t> decompress(const std::vector<uint8_t>& frame)
{
	const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
	if(size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > 100000000)
		throw std::runtime_error("not a zstd frame with its size");
	std::vector<uint8_t> out(size);
	const size_t got = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
	if(ZSTD_isError(got) || got != size) throw std::runtime_error("zstd frame does not decompress");
	return out;
}

std::vector<std::string> linesStarting(ConsoleCapture& console, const std::string& prefix)
{
	std::vector<std::string> out;
	// rfind with position 0 can match only at the start of the line, so this is a prefix test that
	// does not search the rest.
	for(const std::string& line : console.lines())
		if(line.rfind(prefix, 0) == 0) out.push_back(line);
	return out;
}

// The tests compare whole lines, so this text and that of built must equal the thread's output to
// the character.
std::string building(const std::string& xy)
{
	return "================================= Building chunk " + xy + " =================================";
}
std::string built(const std::string& xy)
{
	return "================================= chunk " + xy + " built. =================================";
}

// A basisu that reports its start on a FIFO and then waits for a lock the test holds, so that the
// test acts while a chunk is being built.
struct GatedTool
{
	explicit GatedTool(const std::string& real_tool)
	{
		const std::string fifo = dir.file("started");
		if(::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
		// Opened first without blocking, so the tool's write never waits for a reader.
		started_fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		// The lock belongs to the open file, and a child process that inherited the descriptor
		// would keep it held after release. O_CLOEXEC stops a started tool from doing so.
		gate_fd = ::open(dir.file("gate").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
		if(started_fd < 0 || gate_fd < 0 || ::flock(gate_fd, LOCK_EX) != 0)
			throw std::runtime_error("gate set-up failed");
		path = dir.file("gated_basisu");
		// The script reports its start, then asks for a shared lock, which it cannot get while the
		// test holds the exclusive one. After release it becomes the real tool with the same
		// arguments, and later runs pass the gate at once.
		writeScript(path, "echo started > '" + fifo + "'\nflock -s '" + dir.file("gate") + "' true\nexec '" +
		                      real_tool + "' \"$@\"\n");
	}
	~GatedTool()
	{
		release();
		::close(started_fd);
	}
	// Whether the tool has started within the deadline.
	bool waitForStart()
	{
		// Waits for data to read, up to 300,000 ms. A hang-up without any data does not count as a
		// start.
		pollfd p{started_fd, POLLIN, 0};
		return ::poll(&p, 1, (int)(wait_s * 1000)) == 1 && (p.revents & POLLIN) != 0;
	}
	void release()
	{
		// Closing the descriptor gives up the lock. The -1 makes a second call, such as the one
		// from the destructor after a test has released the gate, do nothing.
		if(gate_fd >= 0) ::close(gate_fd);
		gate_fd = -1;
	}
	TempDir dir;
	std::string path;
	int started_fd = -1;
	int gate_fd = -1;
};

bool waitForNoThreads(ThreadSet& threads)
{
	// A steady clock keeps the deadline unaffected by changes to the system time. The count is
	// polled every 2 ms.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_s);
	while(threads.threadCount() != 0)
	{
		if(std::chrono::steady_clock::now() > deadline) return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	return true;
}
} // namespace

TEST(ChunkGenThreadTest, ChunkAtNegativeCoordinatesIsStoredUnderEscapedURLs)
{
	const std::string tool = basisuPath();
	if(tool.empty()) GTEST_SKIP() << "basisu is not installed (scripts/install-deps installs it)";
	ChunkWorld w;
	// Chunks are 128 units wide, so x = -3 * 128 + 40 = -344 belongs to chunk -3, which spans -384
	// to -256. Division truncating toward zero would give -2, so this position tells rounding down
	// from truncating.
	w.addObject(1, -3 * 128 + 40, 4 * 128 + 40, true);
	w.addObject(2, -3 * 128 + 80, 4 * 128 + 80, false);
	{
		// A chunk without objects (they all left it).
		WorldStateLock lock(w.store->mutex);
		LODChunkRef empty = new LODChunk();
		empty->coords = Vec3i(5, 5, 0);
		// A leftover URL, so that finding it empty later proves the build cleared it.
		empty->mesh_url = "old.bmesh";
		w.store->getRootWorldState()->lod_chunks[empty->coords] = empty;
	}

	// Set after the world is made and before the pass, so whatever is found in the folder
	// afterwards was left by the pass.
	PrivateTmpDir tmp;
	ConsoleCapture console;
	ChunkGenThread thread(w.store, tool);
	thread.runPass();

	EXPECT_EQ(linesStarting(console, "================================="),
	          (std::vector<std::string>{building("-3, 4"), built("-3, 4"), building("5, 5"), built("5, 5")}));
	EXPECT_EQ(linesStarting(console, "ChunkGenThread: "), std::vector<std::string>{});
	EXPECT_EQ(tmp.entries(), std::vector<std::string>{}) << "the work folders are removed";

	const LODChunkRef c = w.chunk(-3, 4);
	ASSERT_TRUE(c.nonNull());
	WorldStateLock lock(w.store->mutex);
	EXPECT_FALSE(c->needs_rebuild);
	// The minus sign appears as an underscore in these URLs, so -3 shows as a second underscore
	// before the 3.
	const std::string mesh_prefix = "chunk_128__3_4_bmesh_";
	const std::string texture_prefix = "chunk_array_texture__3_4_basis_";
	ASSERT_EQ(c->mesh_url.rfind(mesh_prefix, 0), 0u) << c->mesh_url;
	ASSERT_EQ(c->combined_array_texture_url.rfind(texture_prefix, 0), 0u) << c->combined_array_texture_url;
	// The number in the URL is the checksum of the stored file. Computing it again from the file
	// on disk ties the name to the content.
	EXPECT_EQ(c->mesh_url, mesh_prefix + std::to_string(computeFileChecksum(w.resourcePath(c->mesh_url))) + ".bmesh");
	EXPECT_EQ(c->combined_array_texture_url,
	          texture_prefix + std::to_string(computeFileChecksum(w.resourcePath(c->combined_array_texture_url))) +
	              ".basis");
	EXPECT_TRUE(w.store->resource_manager->isResourcePresentForURL(c->mesh_url));
	EXPECT_TRUE(w.store->resource_manager->isResourcePresentForURL(c->combined_array_texture_url));
	// The textured and the plain object have different materials, hence two entries.
	EXPECT_EQ(decompress(c->compressed_mat_info).size(), 2 * sizeof(ChunkMatInfo)) << "two materials in use";
	EXPECT_EQ(w.store->changed.load(), 1u);

	// Both objects have triangles in the opaque batch, one after the other in UID order.
	const WorldObjectRef a = w.store->getRootWorldState()->objects[1];
	const WorldObjectRef b = w.store->getRootWorldState()->objects[2];
	EXPECT_EQ(a->chunk_batch0_start, 0u);
	EXPECT_GT(a->chunk_batch0_end, a->chunk_batch0_start);
	EXPECT_EQ(b->chunk_batch0_start, a->chunk_batch0_end);
	EXPECT_GT(b->chunk_batch0_end, b->chunk_batch0_start);
	// Equal start and end mean an empty range: neither object has triangles in the second batch.
	EXPECT_EQ(a->chunk_batch1_start, a->chunk_batch1_end);
	EXPECT_EQ(b->chunk_batch1_start, b->chunk_batch1_end);

	const LODChunkRef e = w.store->getRootWorldState()->lod_chunks[Vec3i(5, 5, 0)];
	EXPECT_FALSE(e->needs_rebuild);
	EXPECT_EQ(e->mesh_url, "");
	EXPECT_EQ(e->combined_array_texture_url, "");
	// Even an empty table is stored as a zstd frame; decompress would throw if the field held no
	// bytes.
	EXPECT_EQ(decompress(e->compressed_mat_info).size(), 0u);
	EXPECT_TRUE(w.chunkToSave(-3, 4));
	EXPECT_TRUE(w.chunkToSave(5, 5));
	EXPECT_EQ(w.objectsToSave(), (std::vector<UID>{1, 2}));
	std::vector<std::string> urls = {c->mesh_url, c->combined_array_texture_url};
	std::sort(urls.begin(), urls.end());
	EXPECT_EQ(w.dirtyResourceURLs(), urls);
}

TEST(ChunkGenThreadTest, UnchangedRebuildKeepsItsURLsAndCopiesNothing)
{
	const std::string tool = basisuPath();
	if(tool.empty()) GTEST_SKIP() << "basisu is not installed (scripts/install-deps installs it)";
	ChunkWorld w;
	w.addObject(1, 40, 40, true);
	ChunkGenThread thread(w.store, tool);
	thread.runPass();
	const LODChunkRef c = w.chunk(0, 0);
	ASSERT_TRUE(c.nonNull());
	std::string mesh_url, texture_url;
	{
		WorldStateLock lock(w.store->mutex);
		ASSERT_FALSE(c->needs_rebuild);
		mesh_url = c->mesh_url;
		texture_url = c->combined_array_texture_url;
	}
	ASSERT_FALSE(mesh_url.empty());
	ASSERT_FALSE(texture_url.empty());
	// Equal URLs alone would not show whether the file was written again, so its modification time
	// is kept for comparison.
	const auto mesh_time = std::filesystem::last_write_time(w.resourcePath(mesh_url));

	// A pass with nothing marked builds nothing.
	w.forgetSaves();
	ConsoleCapture quiet;
	thread.runPass();
	EXPECT_EQ(linesStarting(quiet, "================================="), std::vector<std::string>{});
	EXPECT_FALSE(w.chunkToSave(0, 0));

	w.markChunk(0, 0);
	ConsoleCapture console;
	thread.runPass();
	EXPECT_EQ(linesStarting(console, "================================="),
	          (std::vector<std::string>{building("0, 0"), built("0, 0")}));
	WorldStateLock lock(w.store->mutex);
	EXPECT_FALSE(c->needs_rebuild);
	EXPECT_EQ(c->mesh_url, mesh_url);
	EXPECT_EQ(c->combined_array_texture_url, texture_url);
	EXPECT_EQ(w.dirtyResourceURLs(), std::vector<std::string>{});
	EXPECT_EQ(std::filesystem::last_write_time(w.resourcePath(mesh_url)), mesh_time);
	// The chunk and its object join the save sets although the result is the same as before; only
	// the resources stay out, since no file was added.
	EXPECT_TRUE(w.chunkToSave(0, 0));
	EXPECT_EQ(w.objectsToSave(), std::vector<UID>{1});
	EXPECT_EQ(w.store->changed.load(), 1u);
}

// What happens to a chunk when something changes while the tool of its build runs.
TEST(ChunkGenThreadTest, ChangesDuringABuild)
{
	const std::string tool = basisuPath();
	if(tool.empty()) GTEST_SKIP() << "basisu is not installed (scripts/install-deps installs it)";
	struct Case
	{
		const char* name;
		std::function<void(ChunkWorld&, ChunkGenThread&)> during;
		// True when the thread is expected to finish without being stopped. The test then waits
		// for the thread set to become empty, because the line for the second chunk would never
		// come.
		bool thread_ends_by_itself;
		bool needs_rebuild_after;
		std::vector<UID> objects_to_save;
		std::vector<std::string> chunk_lines;
	};
	// In the first case the deleted object is left out of the save set while its chunk's result is
	// still stored. In the second a mark made during the build outlives it. In the third the
	// current chunk is finished and the next one is not begun.
	const Case cases[] = {
	    {"an object deleted",
	     [](ChunkWorld& w, ChunkGenThread&)
	     {
		     // The tool is still held at the gate here, so this lock can be had only because the
		     // build does not keep it while the tool runs.
		     WorldStateLock lock(w.store->mutex);
		     w.store->getRootWorldState()->objects.erase(1);
	     },
	     false,
	     false,
	     {2, 3},
	     {building("0, 0"), built("0, 0"), building("1, 0"), built("1, 0")}},
	    {"the chunk marked again",
	     [](ChunkWorld& w, ChunkGenThread&) { w.markChunk(0, 0); },
	     false,
	     true,
	     {1, 2, 3},
	     {building("0, 0"), built("0, 0"), building("1, 0"), built("1, 0")}},
	    {"the thread killed",
	     [](ChunkWorld&, ChunkGenThread& t) { t.kill(); },
	     true,
	     false,
	     {1, 2},
	     {building("0, 0"), built("0, 0")}},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		ChunkWorld w;
		w.addObject(1, 40, 40, true);
		w.addObject(2, 80, 80, false);
		w.addObject(3, 128 + 40, 40, false); // chunk (1, 0), built after (0, 0)
		GatedTool gated(tool);
		ConsoleCapture console;
		RefCountedPtr<ChunkGenThread> thread = new ChunkGenThread(w.store, gated.path);
		ThreadSet threads;
		threads.addAndLaunch(thread);
		// From here on the build of chunk (0, 0) is waiting in its tool. The change has to come
		// before the gate is released, or the build could end first.
		ASSERT_TRUE(gated.waitForStart());
		c.during(w, *thread);
		gated.release();
		if(c.thread_ends_by_itself)
			ASSERT_TRUE(waitForNoThreads(threads));
		else
			ASSERT_TRUE(console.waitForLine(built("1, 0"), wait_s));
		// The thread is stopped before the checks, so nothing alters the chunks or adds console
		// lines while they are read.
		threads.stopAllAndWait();

		EXPECT_EQ(linesStarting(console, "================================="), c.chunk_lines);
		EXPECT_EQ(linesStarting(console, "ChunkGenThread: "), std::vector<std::string>{});
		const LODChunkRef chunk = w.chunk(0, 0);
		WorldStateLock lock(w.store->mutex);
		EXPECT_EQ(chunk->needs_rebuild, c.needs_rebuild_after);
		EXPECT_FALSE(chunk->mesh_url.empty()) << "the build's result is stored";
		EXPECT_EQ(w.objectsToSave(), c.objects_to_save);
		// Only the killed thread leaves the second chunk unbuilt, so the flag doubles as the
		// expected value.
		EXPECT_EQ(w.chunk(1, 0)->needs_rebuild, c.thread_ends_by_itself);
	}
}

TEST(ChunkGenThreadTest, FailingToolFailsItsChunkAndTheNextStillBuilds)
{
	const std::string tool = basisuPath();
	if(tool.empty()) GTEST_SKIP() << "basisu is not installed (scripts/install-deps installs it)";
	struct Case
	{
		const char* name;
		std::string script; // "": no program at all
		std::string error_line;
		// Whether the chunk builds once the link points at basisu: the builder keeps its version
		// check's answer per tool path, so a tool that was missing stays unusable until a restart.
		bool recovers;
	};
	const std::string exit_failed = "ChunkGenThread: quelm::Exception: basisCompressor.process() failed.";
	const Case cases[] = {
	    {"no program", "", "ChunkGenThread: quelm::Exception: Failed to create basisCompressor", false},
	    {"exits with 3", "exit 3\n", exit_failed, true},
	    {"writes no file", "exit 0\n", exit_failed, true},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		ChunkWorld w;
		w.addObject(1, 40, 40, true);        // chunk (0, 0): needs the tool
		w.addObject(2, 128 + 40, 40, false); // chunk (1, 0): does not
		// The thread's tool is a link, pointed at the broken program first and at basisu later.
		TempDir tools;
		const std::string path = tools.file("basisu");
		// For the first case this name is never created, so the link points at nothing.
		const std::string broken = tools.file(c.script.empty() ? "absent" : "broken");
		// It answers the version check, so that it counts as usable, and fails the work.
		if(!c.script.empty())
			writeScript(broken, "if [ \"$1\" = -version ]; then exec '" + tool + "' \"$@\"; fi\n" + c.script);
		std::filesystem::create_symlink(broken, path);
		ChunkGenThread thread(w.store, path);

		ConsoleCapture console;
		thread.runPass();
		// The failed chunk has a start line without an end line, and the next chunk still gets
		// both.
		EXPECT_EQ(linesStarting(console, "================================="),
		          (std::vector<std::string>{building("0, 0"), building("1, 0"), built("1, 0")}));
		const std::vector<std::string> errors = linesStarting(console, "ChunkGenThread: quelm::Exception: ");
		ASSERT_EQ(errors.size(), 1u);
		// Compared as a prefix, so the message may go on with further detail.
		EXPECT_EQ(errors[0].rfind(c.error_line, 0), 0u) << errors[0];
		EXPECT_EQ(linesStarting(console, "ChunkGenThread: chunk "),
		          std::vector<std::string>{"ChunkGenThread: chunk 0, 0 was not built; it keeps needs_rebuild and is "
		                                   "tried again once it is marked again."});
		{
			WorldStateLock lock(w.store->mutex);
			EXPECT_TRUE(w.chunk(0, 0)->needs_rebuild);
			EXPECT_EQ(w.chunk(0, 0)->mesh_url, "");
			EXPECT_FALSE(w.chunk(1, 0)->needs_rebuild);
			EXPECT_FALSE(w.chunk(1, 0)->mesh_url.empty());
		}

		// Not tried again until it is marked.
		ConsoleCapture second;
		// The chunk still has needs_rebuild set from the first pass, so that flag by itself must
		// not lead to another attempt.
		thread.runPass();
		EXPECT_EQ(linesStarting(second, "================================="), std::vector<std::string>{});

		// The thread keeps the path it was given, so the tool is exchanged behind that path by
		// replacing the link.
		std::filesystem::remove(path);
		std::filesystem::create_symlink(tool, path);
		w.markChunk(0, 0);
		ConsoleCapture third;
		thread.runPass();
		WorldStateLock lock(w.store->mutex);
		if(c.recovers)
		{
			EXPECT_EQ(linesStarting(third, "================================="),
			          (std::vector<std::string>{building("0, 0"), built("0, 0")}));
			EXPECT_FALSE(w.chunk(0, 0)->needs_rebuild);
			EXPECT_FALSE(w.chunk(0, 0)->combined_array_texture_url.empty());
		}
		else
		{
			// Tried again, because it was marked, and failed again.
			EXPECT_EQ(linesStarting(third, "================================="),
			          std::vector<std::string>{building("0, 0")});
			EXPECT_TRUE(w.chunk(0, 0)->needs_rebuild);
		}
	}
}

TEST(ChunkGenThreadTest, KillBeforeThePassBuildsNothing)
{
	ChunkWorld w;
	w.addObject(1, 40, 40, false);
	ConsoleCapture console;
	// The tool path need not exist, because no build is reached. That also lets this test run
	// where basisu is not installed.
	RefCountedPtr<ChunkGenThread> thread = new ChunkGenThread(w.store, "/nonexistent/basisu");
	// Called before the launch, so the thread finds the request when it starts and the outcome
	// does not depend on timing.
	thread->kill();
	ThreadSet threads;
	threads.addAndLaunch(thread);
	ASSERT_TRUE(waitForNoThreads(threads));
	EXPECT_EQ(linesStarting(console, "================================="), std::vector<std::string>{});
	// The membership pass still ran: the chunk exists, waiting for the next start.
	const LODChunkRef c = w.chunk(0, 0);
	ASSERT_TRUE(c.nonNull());
	WorldStateLock lock(w.store->mutex);
	EXPECT_TRUE(c->needs_rebuild);
}

TEST(ChunkGenThreadTest, MaterialTableIsOneZstdFrameAndMustFitTheRecord)
{
	// The fixed seed gives the same tables on each run, so the frame sizes do not vary between
	// runs.
	std::mt19937 rng(7);
	auto table = [&](size_t n)
	{
		std::vector<ChunkMatInfo> t(n);
		for(ChunkMatInfo& m : t)
		{
			// 12 words of 4 bytes make the 48 bytes of one entry. If ChunkMatInfo grows, this
			// array has to grow too, because memcpy reads sizeof(m) bytes from it.
			uint32_t words[12];
			for(uint32_t& word : words)
				word = rng();
			std::memcpy(&m, words, sizeof(m));
		}
		return t;
	};
	struct Case
	{
		size_t entries;
		bool fits;
	};
	// Random entries hardly compress: 21,000 of them (1,008,000 bytes) cannot fit in the record.
	for(const Case& c : {Case{0, true}, Case{1, true}, Case{300, true}, Case{21000, false}})
	{
		SCOPED_TRACE(c.entries);
		const std::vector<ChunkMatInfo> t = table(c.entries);
		const std::vector<uint8_t> frame = compressChunkMatInfo(t);
		EXPECT_GT(frame.size(), 0u);
		const std::vector<uint8_t> back = decompress(frame);
		ASSERT_EQ(back.size(), t.size() * sizeof(ChunkMatInfo));
		// An empty vector may have a null data pointer, which memcmp must not be given even for a
		// length of 0.
		if(!back.empty())
		{
			EXPECT_EQ(std::memcmp(back.data(), t.data(), back.size()), 0);
		}
		// The coordinates and URLs are the same short values in every case, so the size of the
		// frame alone decides whether the record fits.
		if(c.fits)
		{
			EXPECT_NO_THROW(checkChunkRecordFits(Vec3i(1, 2, 0), "m.bmesh", "t.basis", frame));
		}
		else
		{
			EXPECT_THROW(checkChunkRecordFits(Vec3i(1, 2, 0), "m.bmesh", "t.basis", frame), quelm::Exception);
		}
	}
}
