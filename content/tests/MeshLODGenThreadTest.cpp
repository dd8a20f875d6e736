/*
 * Exercises the background generation of missing LOD meshes and textures, first through the job
 * collectors alone and then through passes of a running MeshLODGenThread. A World couples a
 * temporary resource directory with the world state store that the test and the thread share, so
 * changes made while the thread runs go through the store mutex. The thread's progress is followed
 * through its console lines: the capture has to exist before the launch, and the waits on those
 * lines put the test's steps in order. Results are then read from resource records, the directory
 * listing and the files themselves.
 */
#include "content/MeshLODGenThread.h"
#include "content/CheckGenResourcesForObject.h"
#include "content/LODGeneration.h"
#include "content/tests/ContentTestSupport.h"
#include "foundation/ThreadSet.h"
#include "foundation/tests/TempDir.h"
#include "graphics/image/JPEGDecoder.h"
#include "graphics/image/PNGDecoder.h"
#include "graphics/mesh/BatchedMesh.h"
#include "server/tests/support/ConsoleCapture.h"
#include "world/PerWorldState.h"
#include "world/Resource.h"
#include "world/ResourceManager.h"
#include "world/WorldMaterial.h"
#include "world/WorldObject.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

using content_test::readBackWithPIL;
using foundation_test::TempDir;
using foundation_test::writeRawFile;

namespace
{
constexpr double wait_s = 300; // generous: the tests run beside many others under the sanitizer
// Given to the uploaded resources, so that the tests can see jobs and generated resources take
// over the owner of their source.
constexpr UserID owner = 17;

// A small closed pyramid: five vertices, a square base of two triangles and four sides that meet
// at vertex 5. OBJ indices count from 1.
const char* good_obj = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\n"
                       "f 1 2 3\nf 1 3 4\nf 1 2 5\nf 2 3 5\nf 3 4 5\nf 4 1 5\n";

struct World
{
	// The resource manager works directly in the temporary directory, so files written there under
	// the right name are the resource's files.
	World() : store(new WorldStateStore()) { store->resource_manager = new ResourceManager(dir.path); }

	// A present resource for URL holding the bytes.
	void addResourceFile(const std::string& URL, const std::string& bytes)
	{
		// The name must be the manager's escaped form of the URL, or the record marked present
		// next would point at no file.
		writeRawFile(dir.path + "/" + ResourceManager::escapeURLForFileName(URL), bytes);
		addResource(URL);
	}
	void addResourceCopy(const std::string& URL, const std::string& source_path)
	{
		store->resource_manager->copyFileIntoResourceDir(source_path, URL);
		addResource(URL);
	}
	// Takes the store mutex itself, because uploads are also added while the thread is running.
	// The file should be in place first, since the thread may pick up a resource as soon as it is
	// present.
	void addResource(const std::string& URL)
	{
		WorldStateLock lock(store->mutex);
		// Marking comes before the lookup, whose result is dereferenced without a null check.
		store->resource_manager->markResourcePresentForURL(URL);
		store->resource_manager->findResourceForURL(URL)->owner_id = owner;
	}

	// Takes no lock, so the tests call it before they launch the thread. With the default world
	// name the object lands in the root world state, where a later test looks it up again by UID.
	WorldObjectRef addObject(UID uid, const std::string& model_url, int max_lod,
	                         std::vector<RefCountedPtr<WorldMaterial>> materials = {}, const std::string& world = "")
	{
		WorldObjectRef ob = new WorldObject();
		ob->uid = uid;
		ob->object_type = 0;
		ob->model_url = model_url;
		ob->max_model_lod_level = max_lod;
		ob->materials = std::move(materials);
		store->getOrCreateWorldState(world)->objects[uid] = ob;
		return ob;
	}

	bool present(const std::string& URL) { return store->resource_manager->isResourcePresentForURL(URL); }

	// Sorted, so a test can compare the whole directory with a fixed list and notice stray or
	// partial output.
	std::vector<std::string> files() { return foundation_test::sortedFileNames(dir.path); }

	// Declared before store because the constructor body uses its path, and because members are
	// destroyed in reverse order, which drops this store reference before the directory object.
	TempDir dir;
	WorldStateStoreRef store;
};

// The flags decide which levels and formats are generated: one adds level 0 to the output, another
// turns JPEG output into PNG.
RefCountedPtr<WorldMaterial> material(const std::string& colour_url, uint32_t flags = 0)
{
	RefCountedPtr<WorldMaterial> m = new WorldMaterial();
	m->colour_texture_url = colour_url;
	m->flags = flags;
	return m;
}

// Flattens jobs to strings such as "tex_lod1.jpg@1", so one comparison covers URL, level and
// order.
std::vector<std::string> urlsOf(const std::vector<LODGenJob>& jobs)
{
	std::vector<std::string> urls;
	for(const LODGenJob& j : jobs)
		urls.push_back(j.url + "@" + std::to_string(j.lod_level));
	return urls;
}

// Rebuilds the count line from its first comma on, which is what passCountLines keeps. For
// example, (2, 0, 0) gives ", meshes_to_gen: 2, lod_textures_to_gen: 0, ktx_textures_to_gen: 0".
std::string passCounts(size_t meshes, size_t textures, size_t ktx)
{
	return ", meshes_to_gen: " + std::to_string(meshes) + ", lod_textures_to_gen: " + std::to_string(textures) +
	       ", ktx_textures_to_gen: " + std::to_string(ktx);
}

// The "Iterating over objects took" lines with their elapsed time cut away.
std::vector<std::string> passCountLines(ConsoleCapture& console)
{
	// One entry per scan, in the order printed. The cut at the first comma relies on the elapsed
	// time containing none.
	std::vector<std::string> out;
	for(const std::string& line : console.lines())
		if(line.rfind("MeshLODGenThread: Iterating over objects took ", 0) == 0)
			out.push_back(line.substr(line.find(',')));
	return out;
}

// With a start position of 0, rfind can match only at the beginning of the line, which makes it a
// prefix test.
size_t countLinesStarting(ConsoleCapture& console, const std::string& prefix)
{
	size_t n = 0;
	for(const std::string& line : console.lines())
		n += line.rfind(prefix, 0) == 0;
	return n;
}

// Printed when a pass runs to its end and absent when a kill cuts it short. Only the start is
// matched because the elapsed time varies. Waits on it count from the start of the capture, so a
// later wait asks for the running total.
const std::string pass_done = "MeshLODGenThread: Done generating LOD textures. (Elapsed: ";
} // namespace

TEST(MeshLODGenThreadTest, CollectorsChooseWhatIsMissing)
{
	// One-byte contents are enough for the sources: the collectors choose by name, flags and
	// presence, without decoding an image.
	World w;
	w.addResourceFile("m.obj", good_obj);
	w.addResourceFile("tex.jpg", "x");
	w.addResourceFile("clip.mp4", "x");
	w.addResourceFile("anim.gif", "x");
	w.addResourceFile("m_lod1.bmesh", "x"); // already made

	// The expected output of the three collectors for one object. LOD jobs are compared by name
	// and order, KTX2 jobs only by number.
	struct Case
	{
		const char* name;
		uint32_t object_type;
		std::string model_url;
		int max_lod;
		std::vector<RefCountedPtr<WorldMaterial>> materials;
		std::vector<std::string> mesh_jobs;
		std::vector<std::string> texture_jobs;
		size_t ktx_jobs;
	};
	// The upload itself serves as the lowest level, so LOD texture jobs start one above it: levels
	// 1 and 2 normally, and 0, 1 and 2 when the minimum is -1. KTX2 jobs number one more, 3 and 4.
	// A model gets its jobs even before it is uploaded, whereas an absent texture gets none.
	const Case cases[] = {
	    {"model with LOD levels", 0, "m.obj", 2, {}, {"m_lod2.bmesh@2"}, {}, 0},
	    {"voxel group", 2, "m.obj", 2, {}, {}, {}, 0},
	    {"empty model URL", 0, "", 2, {}, {}, {}, 0},
	    {"max LOD level 0", 0, "m.obj", 0, {}, {}, {}, 0},
	    {"model not uploaded yet", 0, "other.obj", 2, {}, {"other_lod1.bmesh@1", "other_lod2.bmesh@2"}, {}, 0},
	    {"texture", 0, "", 0, {material("tex.jpg")}, {}, {"tex_lod1.jpg@1", "tex_lod2.jpg@2"}, 3},
	    {"texture with level -1",
	     0,
	     "",
	     0,
	     {material("tex.jpg", WorldMaterial::MIN_LOD_LEVEL_IS_NEGATIVE_1)},
	     {},
	     {"tex_lod0.jpg@0", "tex_lod1.jpg@1", "tex_lod2.jpg@2"},
	     4},
	    {"colour texture with alpha",
	     0,
	     "",
	     0,
	     {material("tex.jpg", WorldMaterial::COLOUR_TEX_HAS_ALPHA_FLAG)},
	     {},
	     {"tex_lod1.png@1", "tex_lod2.png@2"},
	     3},
	    {"gif keeps its kind, no KTX2",
	     0,
	     "",
	     0,
	     {material("anim.gif")},
	     {},
	     {"anim_lod1.gif@1", "anim_lod2.gif@2"},
	     0},
	    {"video", 0, "", 0, {material("clip.mp4")}, {}, {}, 0},
	    {"web URL", 0, "", 0, {material("https://example.com/t.jpg")}, {}, {}, 0},
	    {"texture not present", 0, "", 0, {material("absent.jpg")}, {}, {}, 0},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		WorldObject ob;
		ob.object_type = c.object_type;
		ob.model_url = c.model_url;
		ob.max_model_lod_level = c.max_lod;
		ob.materials = c.materials;
		// Fresh for each case, because a URL already in the set would suppress the job that the
		// case expects.
		std::unordered_set<std::string> urls;
		std::vector<LODGenJob> mesh_jobs, texture_jobs;
		std::vector<KTXTextureJob> ktx_jobs;
		// Held while the collectors read the store, and released at the end of each iteration,
		// before the lock taken further down.
		WorldStateLock lock(w.store->mutex);
		collectLODMeshJobs(*w.store, ob, urls, mesh_jobs);
		collectLODTextureJobs(*w.store, ob, urls, texture_jobs);
		collectKTXTextureJobs(*w.store, ob, urls, ktx_jobs);
		EXPECT_EQ(urlsOf(mesh_jobs), c.mesh_jobs);
		EXPECT_EQ(urlsOf(texture_jobs), c.texture_jobs);
		EXPECT_EQ(ktx_jobs.size(), c.ktx_jobs);
		for(const LODGenJob& j : texture_jobs)
		{
			EXPECT_EQ(j.owner_id, owner);
			// A case has at most one material, so index 0 is the source of its texture jobs. The
			// URLs used here need no escaping, so they equal the file names.
			EXPECT_EQ(j.source_path, w.dir.path + "/" + c.materials[0]->colour_texture_url);
			EXPECT_EQ(j.dest_path, w.store->resource_manager->localPathForURL(j.url));
		}
		for(const LODGenJob& j : mesh_jobs)
			EXPECT_EQ(j.dest_path, w.dir.path + "/" + j.url);
	}

	// One job per URL and pass, however many objects use it; the emission and other maps count too.
	RefCountedPtr<WorldMaterial> two_maps = material("tex.jpg");
	two_maps->normal_map_url = "tex.jpg";
	two_maps->emission_texture_url = "anim.gif";
	WorldObject a, b;
	a.object_type = b.object_type = 0;
	a.model_url = b.model_url = "other.obj";
	a.max_model_lod_level = b.max_model_lod_level = 2;
	a.materials = b.materials = {two_maps};
	std::unordered_set<std::string> urls;
	std::vector<LODGenJob> mesh_jobs, texture_jobs;
	WorldStateLock lock(w.store->mutex);
	// The set and the job lists are kept across both objects, so the second object finds its URLs
	// taken and adds nothing.
	for(const WorldObject* ob : {&a, &b})
	{
		collectLODMeshJobs(*w.store, *ob, urls, mesh_jobs);
		collectLODTextureJobs(*w.store, *ob, urls, texture_jobs);
	}
	EXPECT_EQ(urlsOf(mesh_jobs), (std::vector<std::string>{"other_lod1.bmesh@1", "other_lod2.bmesh@2"}));
	// The order is level by level and, within a level, map by map. tex.jpg appears once per level
	// although two maps name it.
	EXPECT_EQ(urlsOf(texture_jobs),
	          (std::vector<std::string>{"tex_lod1.jpg@1", "anim_lod1.gif@1", "tex_lod2.jpg@2", "anim_lod2.gif@2"}));
}

TEST(MeshLODGenThreadTest, PassesMakeTheFilesAndRecordThem)
{
	const std::string bunny = content_test::glmarkFile("models/bunny.obj");
	// The helper returns an empty path when the data package is absent. Only this first path is
	// checked, as the textures come from the same package.
	if(bunny.empty()) GTEST_SKIP() << "glmark2-data is not installed (scripts/install-deps installs it)";
	World w;
	w.addResourceCopy("bunny.obj", bunny);
	w.addResourceCopy("terrain-grasslight-512.jpg", content_test::glmarkFile("textures/terrain-grasslight-512.jpg"));
	w.addResourceCopy("effect-2d.png", content_test::glmarkFile("textures/effect-2d.png"));
	w.addResourceCopy("desktop-window.png", content_test::glmarkFile("textures/desktop-window.png"));
	// Expected work: two mesh levels; 2 + 3 + 2 = 7 LOD textures, the second material having level
	// 0 as well; and 3 + 4 + 3 = 10 KTX2 jobs.
	w.addObject(1, "bunny.obj", 2,
	            {material("terrain-grasslight-512.jpg"),
	             material("effect-2d.png", WorldMaterial::MIN_LOD_LEVEL_IS_NEGATIVE_1),
	             material("desktop-window.png", WorldMaterial::COLOUR_TEX_HAS_ALPHA_FLAG)});
	w.addObject(2, "bunny.obj", 2, {}, "another world"); // same model: no second job

	// Created before the launch, so that the lines of the first pass are captured.
	ConsoleCapture console;
	{
		ThreadSet threads;
		threads.addAndLaunch(new MeshLODGenThread(w.store));
		// The thread makes a first pass on starting, without being sent a message.
		ASSERT_TRUE(console.waitForLinesStarting(pass_done, 1, wait_s));
		threads.broadcastMessage(new CheckGenResourcesForObject(1));
		// The next message waits until this one has been received, which keeps the two scans apart
		// and their count lines in a known order.
		ASSERT_TRUE(console.waitForLine("MeshLODGenThread: Received message to scan object with UID 1", wait_s));
		// No object has this UID; the thread still completes a pass, with nothing to do.
		threads.broadcastMessage(new CheckGenResourcesForObject(123456));
		ASSERT_TRUE(console.waitForLinesStarting(pass_done, 3, wait_s));
		threads.stopAllAndWait();
	}
	// The second pass finds the LOD files made, but still counts 10 KTX2 jobs because no .ktx2
	// file was written. The third scans an unknown UID and counts nothing.
	EXPECT_EQ(passCountLines(console),
	          (std::vector<std::string>{passCounts(2, 7, 10), passCounts(0, 0, 10), passCounts(0, 0, 0)}));
	// Progress counts from 0, so 6 / 7 is the last of the seven textures.
	EXPECT_EQ(countLinesStarting(console, "MeshLODGenThread:  (LOD tex 6 / 7): Generating LOD texture with URL "), 1u);

	struct Expected
	{
		const char* url;
		const char* format;
		int width, height;
		const char* mode;
	};
	// Level 1 fits the longer side to 256 and level 2 to 64, keeping the aspect ratio: 800 x 600
	// becomes 256 x 192 and 64 x 48. A PNG source is written as JPEG unless its material has the
	// alpha flag, which keeps PNG and RGBA.
	const Expected textures[] = {
	    {"terrain-grasslight-512_lod1.jpg", "JPEG", 256, 256, "RGB"},
	    {"terrain-grasslight-512_lod2.jpg", "JPEG", 64, 64, "RGB"},
	    {"effect-2d_lod0.jpg", "JPEG", 800, 600, "RGB"},
	    {"effect-2d_lod1.jpg", "JPEG", 256, 192, "RGB"},
	    {"effect-2d_lod2.jpg", "JPEG", 64, 48, "RGB"},
	    {"desktop-window_lod1.png", "PNG", 256, 256, "RGBA"},
	    {"desktop-window_lod2.png", "PNG", 64, 64, "RGBA"},
	};
	WorldStateLock lock(w.store->mutex);
	for(const Expected& e : textures)
	{
		SCOPED_TRACE(e.url);
		EXPECT_TRUE(w.present(e.url));
		// Read back with PIL, so that the check does not depend on the project's own decoders.
		const content_test::ReadBackImage im = readBackWithPIL(w.store->resource_manager->localPathForURL(e.url));
		ASSERT_TRUE(im.ok) << im.error;
		EXPECT_EQ(im.format, e.format);
		EXPECT_EQ(im.width, e.width);
		EXPECT_EQ(im.height, e.height);
		EXPECT_EQ(im.mode, e.mode);
	}
	for(const char* url : {"bunny_lod1.bmesh", "bunny_lod2.bmesh"})
	{
		EXPECT_TRUE(w.present(url)) << url;
		const RefCountedPtr<BatchedMesh> mesh = readBatchedMeshFromFile(w.dir.path + "/" + url);
		// Simplification must leave some geometry; an empty mesh would make the model vanish at
		// that level.
		EXPECT_GT(mesh->numIndices(), 0u);
	}
	std::vector<std::string> saved;
	// Resources in this set are waiting to be saved to the database. Generated ones must be there,
	// or their records would be lost on a restart.
	for(const ResourceRef& r : w.store->db_dirty_resources)
	{
		// Uploaded sources may be in the set too; only generated names contain "_lod".
		if(r->URL.find("_lod") == std::string::npos) continue;
		saved.push_back(r->URL);
		EXPECT_EQ(r->owner_id, owner) << r->URL;
		EXPECT_EQ(r->local_path, ResourceManager::escapeURLForFileName(r->URL));
		EXPECT_TRUE(r->isPresent());
	}
	// Seven textures and two meshes.
	EXPECT_EQ(saved.size(), 9u);
	for(const std::string& name : w.files())
		EXPECT_EQ(name.find(".ktx2"), std::string::npos) << name;
}

TEST(MeshLODGenThreadTest, BadFilesLeaveNoResourceAndTheNextUploadStillWorks)
{
	World w;
	// A fixed formula gives the same noise on every run. Byte 0 is 0, whereas a JPEG starts with
	// 0xFF.
	std::string random_bytes(4000, '\0');
	for(size_t i = 0; i < random_bytes.size(); ++i)
		random_bytes[i] = (char)((i * 2654435761u) >> 11);
	// The face refers to vertex 7 although only three exist.
	w.addResourceFile("beyond.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nf 1 2 7\n");
	w.addResourceFile("noise.jpg", random_bytes);
	w.addObject(1, "beyond.obj", 2, {material("noise.jpg")});

	// A bmesh cut short, a PNG cut in half and one claiming 60,000 x 60,000 pixels.
	World scratch;
	// The whole files are made in a second world, because the listing of the first is compared
	// exactly further down.
	scratch.addResourceFile("whole.obj", good_obj);
	generateLODMeshFile(scratch.dir.path + "/whole.obj", 1, scratch.dir.path + "/whole.bmesh");
	const std::string bmesh = foundation_test::readRawFile(scratch.dir.path + "/whole.bmesh");
	PNGDecoder::writeImageMap(*content_test::makePatternMap(64, 64, 3, 4), scratch.dir.path + "/whole.png");
	const std::string png = foundation_test::readRawFile(scratch.dir.path + "/whole.png");
	std::string huge = png;
	const unsigned char sides[8] = {0, 0, 0xEA, 0x60, 0, 0, 0xEA, 0x60}; // IHDR width and height
	// The width starts at byte 16, after the 8-byte signature and the chunk's 4-byte length and
	// 4-byte type. PNG stores it big-endian, so 0xEA60 is 60,000.
	huge.replace(16, 8, reinterpret_cast<const char*>(sides), 8);
	w.addResourceFile("cut.bmesh", bmesh.substr(0, bmesh.size() / 2));
	w.addResourceFile("half.png", png.substr(0, png.size() / 2));
	w.addResourceFile("huge.png", huge);
	w.addObject(2, "cut.bmesh", 2, {material("half.png"), material("huge.png")});

	ConsoleCapture console;
	ThreadSet threads;
	threads.addAndLaunch(new MeshLODGenThread(w.store));
	// The pass must reach its end although none of its jobs succeeds.
	ASSERT_TRUE(console.waitForLinesStarting(pass_done, 1, wait_s));
	// Each failed job logs one line: two models with two levels make 4, three textures with two
	// levels make 6.
	EXPECT_EQ(countLinesStarting(console, "\tMeshLODGenThread: quelm::Exception while generating LOD model: "), 4u);
	EXPECT_EQ(countLinesStarting(console, "\tMeshLODGenThread: excep while generating LOD texture: "), 6u);
	// Only the uploads remain, so a failed job leaves no partial file behind.
	EXPECT_EQ(w.files(), (std::vector<std::string>{"beyond.obj", "cut.bmesh", "half.png", "huge.png", "noise.jpg"}));
	for(const char* url :
	    {"beyond_lod1.bmesh", "beyond_lod2.bmesh", "noise_lod1.jpg", "noise_lod2.jpg", "cut_lod1.bmesh",
	     "cut_lod2.bmesh", "half_lod1.jpg", "half_lod2.jpg", "huge_lod1.jpg", "huge_lod2.jpg"})
		EXPECT_FALSE(w.present(url)) << url;

	// The same object after good uploads: the next message gets its files made.
	w.addResourceFile("good.obj", good_obj);
	JPEGDecoder::write(*content_test::makePatternMap(300, 200, 3, 1), w.dir.path + "/fine.jpg",
	                   JPEGDecoder::SaveOptions());
	w.addResource("fine.jpg");
	{
		// The thread is still running, so the object is changed under the mutex. The block
		// releases it before the message is sent and waited for.
		WorldStateLock lock(w.store->mutex);
		WorldObjectRef ob = w.store->getRootWorldState()->objects[1];
		ob->model_url = "good.obj";
		ob->materials = {material("fine.jpg")};
	}
	threads.broadcastMessage(new CheckGenResourcesForObject(1));
	// Two in total: the failed first pass and this one.
	ASSERT_TRUE(console.waitForLinesStarting(pass_done, 2, wait_s));
	threads.stopAllAndWait();
	for(const char* url : {"good_lod1.bmesh", "good_lod2.bmesh", "fine_lod1.jpg", "fine_lod2.jpg"})
		EXPECT_TRUE(w.present(url)) << url;
}

TEST(MeshLODGenThreadTest, KillEndsThePassAfterTheCurrentFile)
{
	World w;
	// Lies in the directory without being a resource; it is only copied from.
	const std::string source = w.dir.path + "/source.jpg";
	JPEGDecoder::write(*content_test::makePatternMap(1500, 1500, 3, 2), source, JPEGDecoder::SaveOptions());
	std::vector<RefCountedPtr<WorldMaterial>> materials;
	// Twenty textures with levels 0, 1 and 2 give the 60 jobs seen in the progress lines. The
	// large source makes it likely that work is left when the kill arrives.
	for(int i = 0; i < 20; ++i)
	{
		const std::string url = "t" + std::to_string(i) + ".jpg";
		w.addResourceCopy(url, source);
		materials.push_back(material(url, WorldMaterial::MIN_LOD_LEVEL_IS_NEGATIVE_1));
	}
	w.addObject(1, "", 0, materials);

	ConsoleCapture console;
	ThreadSet threads;
	threads.addAndLaunch(new MeshLODGenThread(w.store));
	// Waiting for the first job's line makes sure that the kill lands inside the pass and not
	// before it.
	ASSERT_TRUE(console.waitForLineStart("MeshLODGenThread:  (LOD tex 0 / 60): ", wait_s));
	threads.stopAllAndWait(); // returns once the thread has ended
	const size_t started = countLinesStarting(console, "MeshLODGenThread:  (LOD tex ");
	EXPECT_GE(started, 1u);
	// Fewer than 60 started jobs shows that the kill is noticed between files.
	EXPECT_LT(started, 60u);
	EXPECT_EQ(countLinesStarting(console, pass_done), 0u);
}

TEST(MeshLODGenThreadTest, KillBeforeAnyFileMakesNone)
{
	World w;
	w.addResourceFile("good.obj", good_obj);
	w.addObject(1, "good.obj", 2);
	ConsoleCapture console;
	RefCountedPtr<MeshLODGenThread> thread = new MeshLODGenThread(w.store);
	// Set before the launch, so the thread starts with the kill already pending. The scan still
	// runs and counts two mesh jobs, but none is begun.
	thread->kill();
	ThreadSet threads;
	threads.addAndLaunch(thread);
	// Seeing the count line proves that the thread ran, so the missing files are due to the kill
	// and not to a thread that had not started.
	ASSERT_TRUE(console.waitForLineStart("MeshLODGenThread: Iterating over objects took ", wait_s));
	threads.stopAllAndWait();
	EXPECT_EQ(passCountLines(console), std::vector<std::string>{passCounts(2, 0, 0)});
	EXPECT_EQ(countLinesStarting(console, "MeshLODGenThread: Generating LOD mesh with URL "), 0u);
	EXPECT_FALSE(w.present("good_lod1.bmesh"));
}
