// Upload and download connections over the TLS test client, against a Server whose main loop runs.
#include "server/WorkerThread.h"

#include "content/CheckGenResourcesForObject.h"
#include "content/ChunkGenThread.h"
#include "content/MeshLODGenThread.h"
#include "foundation/FileChecksum.h"
#include "foundation/FileUtils.h"
#include "foundation/MessageableThread.h"
#include "foundation/ThreadMessage.h"
#include "graphics/image/BasisTool.h"
#include "graphics/mesh/BatchedMesh.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "server/tests/support/WorkerTestFixture.h"
#include "server/tests/support/WorldUpdatesTestServer.h"
#include "world/DependencyURLs.h"
#include "world/LODChunk.h"
#include "world/LODChunkCoords.h"
#include "world/PerWorldState.h"
#include "world/ResourceManager.h"
#include "world/WorldMaterial.h"
#include "world/WorldObject.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace
{

// Sends files to the server over upload connections and fetches them back over download
// connections, checking the bytes, the stored record, its owner and the files on disk. Upload and
// Download write the protocol's fields step by step, so that a test can stop, cut or interleave a
// transfer; upload() runs a whole one and returns once the server has closed. An upload connection
// carries one file, while a download connection answers request after request. The store is shared
// with the server's threads, so the tests lock its mutex to read or change records and worlds
// directly. The level-of-detail generator is either replaced by a recorder or run for real.
constexpr double T = WORLD_UPDATES_TEST_TIMEOUT_S;

using WorkerTest::awaitBytes;
using WorkerTest::closesWithin;

// Takes the place of the level-of-detail generator: records the objects it is asked about.
class RecordingLODThread : public MessageableThread
{
public:
	// Runs on the set's own thread. Messages of other types are taken off the queue and dropped.
	void threadMain() override
	{
		for(;;) // ends with the kill message the set sends when stopping
		{
			// The reference keeps the message alive for the whole pass, since the casts below give
			// plain pointers into it.
			RefCountedPtr<ThreadMessage> m = getMessageQueue().dequeue();
			if(dynamic_cast<KillThreadMessage*>(m.ptr())) return;
			if(auto* check = dynamic_cast<CheckGenResourcesForObject*>(m.ptr()))
			{
				std::lock_guard<std::mutex> lock(mutex);
				uids.push_back(check->ob_uid);
			}
		}
	}
	// Returns a copy made under the lock, so a test can poll it while the thread is still adding
	// to the list.
	std::vector<UID> recorded()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return uids;
	}

private:
	// Guards uids, which the recorder's thread writes and the test's thread reads.
	std::mutex mutex;
	std::vector<UID> uids;
};

// The same seed gives the same bytes on each run, and different seeds tell two contents apart, as
// 7 and 8 do for the old and new file of the re-upload test.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed)
{
	std::mt19937 rng(seed);
	std::vector<uint8_t> v(n);
	for(uint8_t& b : v)
		b = (uint8_t)rng();
	return v;
}

// The hash sha256sum prints for the file.
std::string sha256sumOf(const std::string& path)
{
	std::string out;
	EXPECT_EQ(NetTest::runProgram({"sha256sum", path}, T, out), 0);
	// A SHA-256 is 256 bits, or 64 hex digits; the file name printed after them is cut off, so
	// that copies under different names compare equal.
	return out.substr(0, 64);
}

std::string sha256sumOfBytes(const std::string& dir, const std::vector<uint8_t>& bytes)
{
	// Gives each call its own file name, hash_input_0, then hash_input_1, so no call overwrites
	// the input of an earlier one.
	static int n = 0;
	const std::string path = dir + "/hash_input_" + std::to_string(n++);
	FileUtils::writeEntireFile(path, bytes);
	return sha256sumOf(path);
}

// What the server answers to an upload. The text stays empty for UploadAllowed, so comparing two
// replies checks the code and the exact wording of a refusal.
struct Reply
{
	uint32_t code = 0;
	std::string text;
	bool operator==(const Reply& o) const { return code == o.code && text == o.text; }
};
// Lets a failed EXPECT_EQ print the code and text in place of raw bytes.
std::ostream& operator<<(std::ostream& os, const Reply& r)
{
	return os << r.code << " '" << r.text << "'";
}

// An upload connection that sends each field only once the server will read it: the fields up to
// the expected reply, so that no unread byte makes the server's close a reset.
class Upload
{
public:
	Upload(WorldUpdatesTestServer& s) : client(s.connect(Protocol::ConnectionTypeResourceUpload, worker)) {}

	SocketInterface& socket() { return client->getSocket(); }
	void logIn(const std::string& user, const std::string& password)
	{
		Protocol::writeString(socket(), user);
		Protocol::writeString(socket(), password);
		socket().flush();
	}
	void url(const std::string& URL)
	{
		Protocol::writeString(socket(), URL);
		socket().flush();
	}
	void length(uint64_t n)
	{
		Protocol::writeUInt64(socket(), n);
		socket().flush();
	}
	// Call it once the fields the server needs for its decision are sent; before that both sides
	// would wait for each other.
	Reply reply()
	{
		Reply r;
		awaitBytes(socket());
		r.code = Protocol::readUInt32(socket());
		// A text follows refusals alone. After UploadAllowed the server waits for the file, so
		// reading a string here would wait for bytes that never come.
		if(r.code != Protocol::UploadAllowed) r.text = Protocol::readString(socket(), 100000);
		return r;
	}
	void bytes(const std::vector<uint8_t>& data)
	{
		socket().writeData(data.data(), data.size());
		socket().flush();
	}
	// Whether the server ends the connection with nothing more sent (after a file, once the upload
	// is committed).
	bool waitForServerClose() { return closesWithin(socket()); }

	// Must be declared before client: members are initialised in this order, and client's
	// initialiser has connect fill in worker. The other way round, worker's own construction would
	// come afterwards and lose the pointer.
	RefCountedPtr<WorkerThread> worker;
	std::unique_ptr<ProtocolTestClient> client;
};

struct UploadResult
{
	Reply reply;
	// Stays false when the upload is refused, as well as when the server does not close in time
	// after the file.
	bool committed = false;
};

// Sends log-in, URL and length before it reads the reply, so it suits uploads that get as far as
// the length. A refusal that comes sooner would leave unread fields behind; the refusal test uses
// Upload's separate steps for that.
UploadResult upload(WorldUpdatesTestServer& s, const std::string& user, const std::string& password,
                    const std::string& URL, const std::vector<uint8_t>& data)
{
	Upload u(s);
	u.logIn(user, password);
	u.url(URL);
	u.length(data.size());
	UploadResult r;
	r.reply = u.reply();
	if(r.reply.code == Protocol::UploadAllowed)
	{
		u.bytes(data);
		// The close comes after the commit, so when this is true the caller can look at the record
		// or download the file without waiting further.
		r.committed = u.waitForServerClose();
	}
	return r;
}

// One file of a GetFiles answer: nullopt for the "not there" answer 1.
using Answer = std::optional<std::vector<uint8_t>>;

// A download connection that stays open over several requests. Answers carry no URL, so they have
// to be read completely and in the order asked; a skipped body would be taken for the next header.
struct Download
{
	Download(WorldUpdatesTestServer& s) : client(s.connect(Protocol::ConnectionTypeResourceDownload, worker)) {}
	SocketInterface& socket() { return client->getSocket(); }
	void request(const std::vector<std::string>& urls)
	{
		// A request is the message id, a 64-bit count and that many strings. A count of zero is
		// valid and brings no answer.
		Protocol::writeUInt32(socket(), Protocol::GetFiles);
		Protocol::writeUInt64(socket(), urls.size());
		for(const std::string& u : urls)
			Protocol::writeString(socket(), u);
		socket().flush();
	}
	// The answer's header; the size when the file is there.
	std::optional<uint64_t> answerHeader()
	{
		awaitBytes(socket());
		const uint32_t present = Protocol::readUInt32(socket());
		// Nothing follows a 1, so the next answer starts right after it, whereas a 0 is followed
		// by the 64-bit size and the body.
		if(present == 1) return std::nullopt;
		EXPECT_EQ(present, 0u);
		return Protocol::readUInt64(socket());
	}
	std::vector<uint8_t> body(uint64_t size)
	{
		std::vector<uint8_t> data(size);
		// An empty file has no body to read, and data() of an empty vector may be null.
		if(size) socket().readData(data.data(), size);
		return data;
	}
	Answer answer()
	{
		const auto size = answerHeader();
		if(!size) return std::nullopt;
		return body(*size);
	}
	// Declared before client for the same reason as in Upload: connect fills it in while client is
	// being initialised.
	RefCountedPtr<WorkerThread> worker;
	std::unique_ptr<ProtocolTestClient> client;
};

ResourceRef findResource(WorldUpdatesTestServer& s, const std::string& URL)
{
	return s.store().resource_manager->findResourceForURL(URL);
}

// A present resource without an owner, as start-up makes for the default avatar model.
void addOwnerlessResource(WorldUpdatesTestServer& s, const std::string& URL, const std::string& content)
{
	// No upload may have made the directory yet. The file is written before the record is marked
	// present, so the record is never present without its content.
	std::filesystem::create_directories(s.dir + "/res");
	FileUtils::writeEntireFile(s.dir + "/res/" + s.store().resource_manager->computeLocalPathForURL(URL), content);
	s.store().resource_manager->markResourcePresentForURL(URL);
}

std::vector<std::string> tempFilesIn(const std::string& dir)
{
	std::vector<std::string> found;
	// The directory may not exist when no file was stored, and directory_iterator would throw on
	// it.
	if(!std::filesystem::exists(dir)) return found;
	for(const auto& e : std::filesystem::directory_iterator(dir))
		if(e.path().filename().string().find('~') != std::string::npos) found.push_back(e.path().string());
	return found;
}

} // namespace

// Follows one upload through its effects: the announcement in two worlds, the download, the
// record, the generator's messages and the saved state. The five objects are set up first, so that
// the server finds them when the file arrives.
TEST(WorkerThreadResourceHandlersTest, UploadedFileDownloadsWithTheSameHashAndIsAnnouncedAndSaved)
{
	WorldUpdatesTestServer s;
	s.addUser(0, "admin", "admin password");
	s.addUser(7, "alice", "alice password");
	RefCountedPtr<RecordingLODThread> lod = new RecordingLODThread();
	s.server.mesh_lod_gen_threads.addAndLaunch(lod);

	const std::string URL = "house_model.glb";
	std::vector<UID> using_url;
	{
		WorldStateLock lock(s.store().mutex);
		auto add = [&](const std::string& world, uint64_t uid, const std::string& model, int lod_levels)
		{
			// A reference into the map, so that a world created here is stored there;
			// world_states[world] leaves a null entry for a new name.
			RefCountedPtr<PerWorldState>& w = s.store().world_states[world];
			if(w.isNull()) w = new PerWorldState();
			WorldObjectRef ob = new WorldObject();
			ob->uid = UID(uid);
			ob->model_url = model;
			ob->max_model_lod_level = lod_levels;
			w->objects[ob->uid] = ob;
		};
		add("", 1, URL, 0);                          // the model itself
		add("alice", 2, "other.glb", 0);             // another model
		add("alice", 3, makeLODModelURL(URL, 2), 0); // not the URL
		add("", 4, "house_model.glb", 2);            // the URL at level 0 of a model with levels
		add("", 5, "unrelated.bmesh", 2);
		// In ascending order, to compare directly with the sorted list of recorded UIDs.
		using_url = {UID(1), UID(4)};
	}
	// Both clients join before the upload, one in each world, so that they are there to be told of
	// the new file.
	JoinedClient root = s.join("");
	JoinedClient alices_world = s.join("alice");

	const std::vector<uint8_t> data = randomBytes(300000, 1);
	const std::string source = s.dir + "/source.glb";
	FileUtils::writeEntireFile(source, data);

	const UploadResult r = upload(s, "alice", "alice password", URL, data);
	EXPECT_EQ(r.reply.code, Protocol::UploadAllowed);
	EXPECT_TRUE(r.committed);

	EXPECT_EQ(root.waitFor<ProtocolMsg::NewResourceOnServer>().text, URL);
	EXPECT_EQ(alices_world.waitFor<ProtocolMsg::NewResourceOnServer>().text, URL);

	Download d(s);
	d.request({URL});
	const Answer got = d.answer();
	ASSERT_TRUE(got.has_value());
	// Compares through the sha256sum program, so the check does not lean on the project's own
	// checksum code.
	EXPECT_EQ(sha256sumOfBytes(s.dir, *got), sha256sumOf(source));

	const ResourceRef res = findResource(s, URL);
	ASSERT_TRUE(res.nonNull());
	{
		WorldStateLock lock(s.store().mutex);
		EXPECT_EQ(res->owner_id, 7u);
		EXPECT_TRUE(res->isPresent());
		// The record is marked for saving; saveAndWait further down writes it out.
		EXPECT_EQ(s.store().db_dirty_resources.count(res), 1u);
	}
	EXPECT_TRUE(tempFilesIn(s.dir + "/res").empty());

	ASSERT_TRUE(waitForCondition([&] { return lod->recorded().size() >= using_url.size(); }));
	std::vector<UID> recorded = lod->recorded();
	// The order in which worlds and objects are visited is not part of the check, so the UIDs are
	// sorted first. The full comparison then also fails on an extra object, such as 3 with its
	// level 2 URL.
	std::sort(recorded.begin(), recorded.end());
	EXPECT_EQ(recorded, using_url);

	ASSERT_TRUE(s.saveAndWait());
	// Reads the saved state into a second store, so owner and presence are checked as stored and
	// not as still held in memory.
	WorldStateStoreRef loaded = s.loadSavedCopy();
	const ResourceRef saved = loaded->resource_manager->findResourceForURL(URL);
	ASSERT_TRUE(saved.nonNull());
	EXPECT_EQ(saved->owner_id, 7u);
	EXPECT_TRUE(saved->isPresent());
}

// The usual road: the client creates the object, the server asks it for the model, and the
// model arrives after the chunk's last build, which had to leave the object out.
TEST(WorkerThreadResourceHandlersTest, UploadMarksTheChunksOfTheObjectsUsingTheFileForRebuilding)
{
	WorldUpdatesTestServer s;
	s.addUser(7, "alice", "alice password");
	RefCountedPtr<RecordingLODThread> lod = new RecordingLODThread();
	s.server.mesh_lod_gen_threads.addAndLaunch(lod);

	const std::string URL = "late_model.glb";
	// An object and the chunk it falls in. The chunk is filled in by the loop below and kept here,
	// so that its flag can be read after the upload.
	struct Placed
	{
		Vec4f centre;
		std::string model;
		LODChunkRef chunk;
	};
	std::vector<Placed> placed = {{Vec4f(3, 4, 5, 1), URL, nullptr}, {Vec4f(1000, 1000, 0, 1), "other.glb", nullptr}};
	{
		WorldStateLock lock(s.store().mutex);
		const RefCountedPtr<PerWorldState> world = s.store().getRootWorldState();
		for(size_t i = 0; i < placed.size(); ++i)
		{
			WorldObjectRef ob = new WorldObject();
			ob->uid = UID(i + 1);
			ob->model_url = placed[i].model;
			ob->centre_ws = placed[i].centre;
			world->objects[ob->uid] = ob;
			// The chunk is found from x and y alone; a point without valid chunk coordinates gives
			// no value and ends the test.
			const std::optional<Vec3i> coords = lodChunkCoordsForPoint(placed[i].centre.x, placed[i].centre.y);
			ASSERT_TRUE(coords.has_value());
			placed[i].chunk = new LODChunk();
			placed[i].chunk->coords = *coords;
			placed[i].chunk->needs_rebuild = false; // built, without the missing model
			world->lod_chunks[*coords] = placed[i].chunk;
		}
		// With both objects in one chunk, the check that the second stays unmarked would be
		// meaningless.
		ASSERT_NE(placed[0].chunk->coords, placed[1].chunk->coords);
	}

	ASSERT_TRUE(upload(s, "alice", "alice password", URL, randomBytes(1000, 4)).committed);
	// The marks come before the generator's messages.
	ASSERT_TRUE(waitForCondition([&] { return !lod->recorded().empty(); }));
	// Declared after the server object, so it is released before that object is destroyed at the
	// end of the test.
	WorldStateLock lock(s.store().mutex);
	EXPECT_TRUE(placed[0].chunk->needs_rebuild);
	EXPECT_FALSE(placed[1].chunk->needs_rebuild);
}

TEST(WorkerThreadResourceHandlersTest, RefusedUploadsAnswerTheirCodeAndLeaveNoRecord)
{
	const std::string other_users =
	    "Not allowed to upload resource to URL '%, someone else created a resource at this URL "
	    "already.";
	struct Case
	{
		const char* what;
		std::string user, password, URL;
		uint64_t length;
		Reply expected;
		// Last and defaulted, so that entries which do not need read-only mode can leave it out.
		bool read_only = false;
	};
	auto refused = [&](const std::string& URL)
	{
		std::string t = other_users;
		// Puts the URL in the place of the one '%' of the text: refused("bobs.glb") expects "...
		// to URL 'bobs.glb, someone else ...".
		t.replace(t.find('%'), 1, URL);
		return Reply{Protocol::NoWritePermissions, t};
	};
	// Each entry is wrong in one respect, so the code shows which check refused it. The length
	// 1000000001 is the first one refused, as the cut-upload test is allowed 1000000000.
	const Case cases[] = {
	    {"unknown user", "nobody", "x", "a.glb", 10, {Protocol::LogInFailed, "Login failed."}},
	    {"wrong password", "alice", "bob password", "a.glb", 10, {Protocol::LogInFailed, "Login failed."}},
	    {"empty password", "alice", "", "a.glb", 10, {Protocol::LogInFailed, "Login failed."}},
	    {"read-only",
	     "alice",
	     "alice password",
	     "a.glb",
	     10,
	     {Protocol::ServerIsInReadOnlyMode, "Server is in read-only mode, can't upload files."},
	     true},
	    {"another user's URL", "alice", "alice password", "bobs.glb", 10, refused("bobs.glb")},
	    {"the default avatar model", "alice", "alice password", "xbot_glb_3242545562312850498.bmesh", 10,
	     refused("xbot_glb_3242545562312850498.bmesh")},
	    {"a map tile", "bob", "bob password", "screenshot_0123456789abcdef0123456789abcdef.jpg", 10,
	     refused("screenshot_0123456789abcdef0123456789abcdef.jpg")},
	    {"unsupported extension",
	     "alice",
	     "alice password",
	     "script.exe",
	     10,
	     {Protocol::InvalidFileType, "Invalid file extension."}},
	    {"no extension",
	     "alice",
	     "alice password",
	     "noext",
	     10,
	     {Protocol::InvalidFileType, "Invalid file extension."}},
	    {"length zero",
	     "alice",
	     "alice password",
	     "a.glb",
	     0,
	     {Protocol::InvalidFileSize, "Invalid file len of zero."}},
	    {"one byte too long",
	     "alice",
	     "alice password",
	     "a.glb",
	     1000000001,
	     {Protocol::InvalidFileSize, "uploaded file too large."}},
	};
	WorldUpdatesTestServer s;
	s.addUser(0, "admin", "admin password");
	s.addUser(1, "alice", "alice password");
	s.addUser(2, "bob", "bob password");
	// Gives bobs.glb an owner, user 2, so that alice's attempt on it is refused.
	ASSERT_EQ(upload(s, "bob", "bob password", "bobs.glb", {1, 2, 3}).reply.code, Protocol::UploadAllowed);
	addOwnerlessResource(s, "xbot_glb_3242545562312850498.bmesh", "default model");
	addOwnerlessResource(s, "screenshot_0123456789abcdef0123456789abcdef.jpg", "tile");

	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		{
			WorldStateLock lock(s.store().mutex);
			// Set for each entry and not just switched on, so the mode is off again for the one
			// after "read-only". The lock ends with this block, before the worker has to serve the
			// upload.
			s.store().read_only_mode = c.read_only;
		}
		Upload u(s);
		u.logIn(c.user, c.password);
		// Sends just what the server reads before it refuses. A failed log-in or read-only mode is
		// answered after the password, a forbidden URL or file type after the URL, and a bad size
		// after the length: "wrong password" sends two fields, "unsupported extension" three and
		// "length zero" four.
		if(c.expected.code != Protocol::LogInFailed && c.expected.code != Protocol::ServerIsInReadOnlyMode)
		{
			u.url(c.URL);
			if(c.expected.code != Protocol::NoWritePermissions && c.expected.code != Protocol::InvalidFileType)
				u.length(c.length);
		}
		EXPECT_EQ(u.reply(), c.expected);
		EXPECT_TRUE(u.waitForServerClose());
		// Looked up after the close, when the server is done with the upload; a refusal must not
		// leave an empty record behind.
		EXPECT_TRUE(findResource(s, "a.glb").isNull());
		EXPECT_TRUE(findResource(s, "script.exe").isNull());
	}
	EXPECT_TRUE(tempFilesIn(s.dir + "/res").empty());
	for(const char* url : {"bobs.glb", "xbot_glb_3242545562312850498.bmesh"})
	{
		const ResourceRef r = findResource(s, url);
		ASSERT_TRUE(r.nonNull());
		// The refused attempts must leave the owners as they were: bob's id 2, and no owner for
		// the default model.
		EXPECT_EQ(r->owner_id, std::string(url) == "bobs.glb" ? 2u : INVALID_USER_ID);
	}
	EXPECT_FALSE(s.console.text().find("bob password") != std::string::npos) << "a password reached the console";
}

TEST(WorkerThreadResourceHandlersTest, OnlyTheAdministratorReplacesAPresentOwnerlessResource)
{
	WorldUpdatesTestServer s;
	s.addUser(0, "admin", "admin password");
	const std::string URL = "xbot_glb_3242545562312850498.bmesh";
	addOwnerlessResource(s, URL, "default model");
	const std::vector<uint8_t> data = randomBytes(1000, 2);
	const UploadResult r = upload(s, "admin", "admin password", URL, data);
	EXPECT_EQ(r.reply.code, Protocol::UploadAllowed);
	EXPECT_TRUE(r.committed);
	// The upload also takes ownership: 0 is the administrator's id, not the absence of an owner,
	// which is INVALID_USER_ID.
	EXPECT_EQ(findResource(s, URL)->owner_id, 0u);

	// A generated name not yet present goes to its first uploader.
	s.addUser(3, "carol", "carol password");
	const std::string generated = ResourceManager::makeHashedResourceURL("tree", "glb", 99);
	// Makes a record with neither owner nor file. That it is not present sets it apart from
	// addOwnerlessResource, and lets an ordinary user such as carol upload to it.
	s.store().resource_manager->findOrCreateResourceForURL(generated);
	EXPECT_EQ(upload(s, "carol", "carol password", generated, data).reply.code, Protocol::UploadAllowed);
	EXPECT_EQ(findResource(s, generated)->owner_id, 3u);
}

TEST(WorkerThreadResourceHandlersTest, CutUploadLeavesTheOldFileOwnerAndStateAndNoRecordForANewURL)
{
	WorldUpdatesTestServer s;
	s.addUser(1, "alice", "alice password");
	const std::vector<uint8_t> old_data = randomBytes(5000, 3);
	ASSERT_TRUE(upload(s, "alice", "alice password", "kept.glb", old_data).committed);
	// Taken before the cuts, so that the final comparison reads the file the committed upload
	// left.
	const std::string kept_path = s.store().resource_manager->localPathForURL("kept.glb");

	for(const std::string URL : {"kept.glb", "new.glb"})
	{
		SCOPED_TRACE(URL);
		Upload u(s);
		u.logIn("alice", "alice password");
		u.url(URL);
		// Announces 1000000000 bytes while 100000 are sent below, so the server is still waiting
		// for the rest when the connection goes.
		u.length(1000000000);
		ASSERT_EQ(u.reply().code, Protocol::UploadAllowed);
		u.bytes(randomBytes(100000, 4));
		s.console.waitForLine("WorkerThread: \tStreaming to disk at '" + s.store().resource_manager->getResourceDir() +
		                          "/" + s.store().resource_manager->computeLocalPathForURL(URL) + "'...",
		                      T);
		RefCountedPtr<WorkerThread> worker = u.worker;
		u.client.reset(); // the cut
		// No workers left means the interrupted one has finished its clean-up, so the checks after
		// the loop do not race with it.
		ASSERT_TRUE(waitForCondition([&] { return s.workerCount() == 0; }));
	}
	EXPECT_TRUE(findResource(s, "new.glb").isNull());
	const ResourceRef kept = findResource(s, "kept.glb");
	ASSERT_TRUE(kept.nonNull());
	EXPECT_EQ(kept->owner_id, 1u);
	EXPECT_TRUE(kept->isPresent());
	// The file is still the 5000 bytes of the first upload: the partial data never took its place.
	EXPECT_EQ(FileUtils::readEntireFile(kept_path), std::string(old_data.begin(), old_data.end()));
	EXPECT_TRUE(tempFilesIn(s.dir + "/res").empty());
	EXPECT_FALSE(std::filesystem::exists(s.store().resource_manager->getResourceDir() + "/new.glb"));
}

TEST(WorkerThreadResourceHandlersTest, GetFilesAnswersEachURLInOrder)
{
	WorldUpdatesTestServer s;
	s.addUser(1, "alice", "alice password");
	const std::vector<uint8_t> a = randomBytes(70000, 5), c = randomBytes(1, 6);
	ASSERT_TRUE(upload(s, "alice", "alice password", "a.glb", a).committed);
	ASSERT_TRUE(upload(s, "alice", "alice password", "c.png", c).committed);
	addOwnerlessResource(s, "empty.glb", "");
	// A record without a file has to be answered like an unknown URL.
	s.store().resource_manager->findOrCreateResourceForURL("recorded_not_present.glb");

	Download d(s);
	// The missing file stands between two present ones, to show that its short answer does not put
	// the next one out of step.
	d.request({"a.glb", "missing.glb", "c.png"});
	EXPECT_EQ(d.answer(), Answer(a));
	EXPECT_EQ(d.answer(), Answer());
	EXPECT_EQ(d.answer(), Answer(c));
	d.request({"empty.glb", "recorded_not_present.glb"});
	// An empty file is present with size 0, which is not the same answer as a missing one. No body
	// follows, so body() is not needed.
	EXPECT_EQ(d.answerHeader(), std::optional<uint64_t>(0));
	EXPECT_EQ(d.answer(), Answer());
	// Asking for nothing brings no answer, so the next bytes to arrive must belong to the request
	// after it.
	d.request({});
	d.request({"a.glb"});
	EXPECT_EQ(d.answer(), Answer(a));

	// A graceful goodbye: the server ends its side and waits for ours.
	Protocol::writeUInt32(d.socket(), Protocol::VindraloreGoodbye);
	d.socket().flush();
	uint8_t b;
	// A read of 0 bytes is the end of the stream: the server has closed its side and sent nothing
	// more.
	EXPECT_EQ(d.socket().readSomeBytes(&b, 1), 0u);
}

TEST(WorkerThreadResourceHandlersTest, UnknownRequestIdEndsTheDownloadConnection)
{
	WorldUpdatesTestServer s;
	Download d(s);
	// Just the id is sent, with nothing after it, so no unread bytes disturb the server's close.
	Protocol::writeUInt32(d.socket(), 4002);
	d.socket().flush();
	EXPECT_TRUE(s.console.waitForLine("WorkerThread: handleResourceDownloadConnection(): Unhandled msg type: 4002", T));
	EXPECT_TRUE(closesWithin(d.socket()));
	EXPECT_TRUE(waitForCondition([&] { return s.workerCount() == 0; }));
}

TEST(WorkerThreadResourceHandlersTest, ReUploadDuringADownloadServesTheWholeOldFile)
{
	WorldUpdatesTestServer s;
	s.addUser(1, "alice", "alice password");
	// 6 << 20 is 6291456 bytes for each file. The sizes are equal, so a mix of old and new content
	// would show in the bytes alone.
	const std::vector<uint8_t> old_data = randomBytes(6 << 20, 7), new_data = randomBytes(6 << 20, 8);
	ASSERT_TRUE(upload(s, "alice", "alice password", "big.glb", old_data).committed);

	Download d(s);
	d.request({"big.glb"});
	const auto size = d.answerHeader(); // the file is mapped before the header is sent
	ASSERT_EQ(size, std::optional<uint64_t>(old_data.size()));
	std::vector<uint8_t> first(1000);
	d.socket().readData(first.data(), first.size());

	// Commits the new file while the download stands at byte 1000. The old file's bytes must not
	// be written over, since the open transfer still reads them.
	ASSERT_TRUE(upload(s, "alice", "alice password", "big.glb", new_data).committed);

	// 6291456 - 1000 = 6290456 bytes remain; joined to the first 1000 they must be the old file
	// throughout.
	std::vector<uint8_t> rest = d.body(*size - first.size());
	first.insert(first.end(), rest.begin(), rest.end());
	EXPECT_TRUE(first == old_data);

	// A new request on the same connection looks the file up again and gets the new content.
	d.request({"big.glb"});
	EXPECT_TRUE(d.answer() == Answer(new_data));
}

namespace
{
std::vector<uint8_t> fileBytes(const std::string& path)
{
	const std::string s = FileUtils::readEntireFile(path);
	return std::vector<uint8_t>(s.begin(), s.end());
}

// "FORMAT WIDTH HEIGHT MODE" as Python's imaging library reads the image file.
std::string imageSummaryWithPIL(const std::string& path)
{
	// im.load() makes the library decode the pixels, so a file with a good header but broken data
	// fails too. A failure is returned as text, which matches no expected summary and appears in
	// the test's message.
	std::string output;
	const int status =
	    NetTest::runProgram({"/usr/bin/python3", "-c",
	                         "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nim.load()\n"
	                         "print(im.format, im.size[0], im.size[1], im.mode)\n",
	                         path},
	                        60, output);
	if(status != 0) return "python3 failed: " + output;
	// Takes off the line end that print adds, so the result compares equal to a summary such as
	// "JPEG 256 256 RGB".
	while(!output.empty() && (output.back() == '\n' || output.back() == '\r'))
		output.pop_back();
	return output;
}
} // namespace

// Runs the real generator on one object with a mesh and four textures, then checks the files it
// makes by record, by download and by decoding them with another library.
TEST(WorkerThreadResourceHandlersTest, UploadsGetTheirLevelOfDetailFilesMadeAndServed)
{
	const std::string glmark = "/usr/share/glmark2/";
	if(!std::filesystem::exists(glmark + "models/bunny.obj"))
		GTEST_SKIP() << "glmark2-data is not installed (scripts/install-deps installs it)";
	WorldUpdatesTestServer s;
	s.addUser(7, "alice", "alice password");
	{
		WorldStateLock lock(s.store().mutex);
		WorldObjectRef ob = new WorldObject();
		ob->uid = UID(1);
		ob->object_type = 0;
		ob->model_url = "bunny.obj";
		ob->max_model_lod_level = 2;
		auto mat = [](const std::string& url, uint32_t flags)
		{
			RefCountedPtr<WorldMaterial> m = new WorldMaterial();
			m->colour_texture_url = url;
			m->flags = flags;
			return m;
		};
		// The flags decide which files are expected: no flag gives levels 1 and 2,
		// MIN_LOD_LEVEL_IS_NEGATIVE_1 adds a level 0, and the alpha flag keeps the levels in PNG
		// where the other PNG texture becomes JPEG.
		ob->materials = {mat("terrain-grasslight-512.jpg", 0),
		                 mat("effect-2d.png", WorldMaterial::MIN_LOD_LEVEL_IS_NEGATIVE_1),
		                 mat("desktop-window.png", WorldMaterial::COLOUR_TEX_HAS_ALPHA_FLAG), mat("noise.jpg", 0)};
		s.store().getRootWorldState()->objects[ob->uid] = ob;
	}
	s.server.mesh_lod_gen_threads.addAndLaunch(new MeshLODGenThread(s.server.world_state));

	// A texture of random bytes first: its jobs fail, and the uploads after it still get theirs.
	ASSERT_TRUE(upload(s, "alice", "alice password", "noise.jpg", randomBytes(5000, 3)).committed);
	for(const char* name : {"models/bunny.obj", "textures/terrain-grasslight-512.jpg", "textures/effect-2d.png",
	                        "textures/desktop-window.png"})
	{
		const std::string path = glmark + name;
		// The URL is the bare file name, without "models/" or "textures/", because that is how the
		// object and its materials refer to the files.
		ASSERT_TRUE(
		    upload(s, "alice", "alice password", std::filesystem::path(path).filename(), fileBytes(path)).committed)
		    << name;
	}

	struct Expected
	{
		const char* url;
		const char* summary; // empty for meshes
	};
	// Sizes keep the picture's proportions: effect-2d is 800 by 600, so a width of 256 gives 600 *
	// 256 / 800 = 192 and a width of 64 gives 48.
	const Expected expected[] = {
	    {"bunny_lod1.bmesh", ""},
	    {"bunny_lod2.bmesh", ""},
	    {"terrain-grasslight-512_lod1.jpg", "JPEG 256 256 RGB"},
	    {"terrain-grasslight-512_lod2.jpg", "JPEG 64 64 RGB"},
	    {"effect-2d_lod0.jpg", "JPEG 800 600 RGB"},
	    {"effect-2d_lod1.jpg", "JPEG 256 192 RGB"},
	    {"effect-2d_lod2.jpg", "JPEG 64 48 RGB"},
	    {"desktop-window_lod1.png", "PNG 256 256 RGBA"},
	    {"desktop-window_lod2.png", "PNG 64 64 RGBA"},
	};
	ResourceManager& manager = *s.store().resource_manager;
	ASSERT_TRUE(waitForCondition(
	    [&]
	    {
		    for(const Expected& e : expected)
			    if(!manager.isResourcePresentForURL(e.url)) return false;
		    return true;
	    },
	    600))
	    << "the level-of-detail files did not all appear";

	{
		WorldStateLock lock(s.store().mutex);
		for(const Expected& e : expected)
		{
			const ResourceRef r = manager.findResourceForURL(e.url);
			// Generated files are marked for saving like uploaded ones, and belong to user 7, who
			// uploaded their sources.
			EXPECT_EQ(s.store().db_dirty_resources.count(r), 1u) << e.url;
			EXPECT_EQ(r->owner_id, 7u) << e.url;
		}
		for(const char* url : {"noise_lod1.jpg", "noise_lod2.jpg"})
			EXPECT_FALSE(manager.isResourcePresentForURL(url)) << url;
	}

	Download d(s);
	std::vector<std::string> urls;
	for(const Expected& e : expected)
		urls.push_back(e.url);
	d.request(urls);
	for(const Expected& e : expected)
	{
		SCOPED_TRACE(e.url);
		const Answer got = d.answer();
		ASSERT_TRUE(got.has_value());
		const std::string copy = s.dir + "/downloaded_" + e.url;
		FileUtils::writeEntireFile(copy, *got);
		// The empty summary marks a mesh, which is checked by reading it, validating it and asking
		// for at least one index.
		if(e.summary[0] == 0)
		{
			const RefCountedPtr<BatchedMesh> mesh = readBatchedMeshFromFile(copy);
			mesh->validateAndSanitise();
			EXPECT_GT(mesh->numIndices(), 0u);
		}
		else
			EXPECT_EQ(imageSummaryWithPIL(copy), e.summary);
	}
	// Looks at the file names on disk and not at the records, so a file left behind without a
	// record is found as well.
	for(const auto& entry : std::filesystem::directory_iterator(s.dir + "/res"))
	{
		const std::string name = entry.path().filename().string();
		EXPECT_EQ(name.find(".ktx2"), std::string::npos) << name;
		EXPECT_EQ(name.find("noise_lod"), std::string::npos) << name;
	}
}

// Builds one chunk before any client connects, then checks that a client gets it on joining and
// that both files it names can be downloaded.
TEST(WorkerThreadResourceHandlersTest, BuiltChunkReachesAClientJoiningLaterAndItsFilesDownload)
{
	const std::string texture = "/usr/share/glmark2/textures/effect-2d.png";
	if(!std::filesystem::exists(texture))
		GTEST_SKIP() << "glmark2-data is not installed (scripts/install-deps installs it)";
	const std::string basisu = BasisTool::defaultPath();
	if(::access(basisu.c_str(), X_OK) != 0)
		GTEST_SKIP() << "basisu is not installed (scripts/install-deps installs it)";
	WorldUpdatesTestServer s;
	// A unit cube from 0 to 1 on each axis: 8 vertices and 12 triangles, two for each side.
	addOwnerlessResource(s, "cube.obj",
	                     "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\nv 1 0 1\nv 1 1 1\nv 0 1 1\n"
	                     "f 1 3 2\nf 1 4 3\nf 5 6 7\nf 5 7 8\nf 1 2 6\nf 1 6 5\n"
	                     "f 2 3 7\nf 2 7 6\nf 3 4 8\nf 3 8 7\nf 4 1 5\nf 4 5 8\n");
	{
		const std::vector<uint8_t> png = fileBytes(texture);
		addOwnerlessResource(s, "effect-2d.png", std::string(png.begin(), png.end()));
		WorldStateLock lock(s.store().mutex);
		WorldObjectRef ob = new WorldObject();
		ob->uid = UID(1);
		ob->model_url = "cube.obj";
		// Scaled by 3, the cube reaches from x -90 to -87 and from y 30 to 33, which lies in the
		// chunk at (-1, 0, 0) looked up below.
		ob->pos = Vec3d(-90, 30, 0);
		ob->scale = Vec3f(3, 3, 3);
		RefCountedPtr<WorldMaterial> m = new WorldMaterial();
		m->colour_texture_url = "effect-2d.png";
		ob->materials = {m};
		// Takes the cube's bounds in its own space. It has to follow the position and scale, since
		// the derived values depend on them.
		setAABBOSAndDerivedValues(*ob, Vec3f(0, 0, 0), Vec3f(1, 1, 1));
		s.store().getRootWorldState()->objects[ob->uid] = ob;
	}
	// Runs one pass on the test's own thread, so the chunk is finished when the call returns and
	// nothing has to be waited for.
	ChunkGenThread(s.server.world_state, basisu).runPass();

	LODChunkRef built;
	{
		WorldStateLock lock(s.store().mutex);
		// at() throws if the pass made no chunk there, so a misplaced object ends the test here.
		built = s.store().getRootWorldState()->lod_chunks.at(Vec3i(-1, 0, 0));
		ASSERT_FALSE(built->needs_rebuild);
		ASSERT_FALSE(built->mesh_url.empty());
		ASSERT_FALSE(built->combined_array_texture_url.empty());
	}

	RefCountedPtr<WorkerThread> worker;
	std::unique_ptr<ProtocolTestClient> client = s.connect(Protocol::ConnectionTypeWorldUpdates, worker);
	Protocol::writeString(client->getSocket(), "");
	client->getSocket().flush();
	// The UID comes as a bare 64-bit number ahead of the framed messages, so it has to be read
	// before waitFor can find the start of a frame.
	Protocol::readUInt64(client->getSocket()); // the avatar's UID
	const ProtocolMsg::LODChunkInitialSend got = client->waitFor<ProtocolMsg::LODChunkInitialSend>(T);
	EXPECT_EQ(got.chunk->coords, Vec3i(-1, 0, 0));
	EXPECT_EQ(got.chunk->mesh_url, built->mesh_url);
	EXPECT_EQ(got.chunk->combined_array_texture_url, built->combined_array_texture_url);
	EXPECT_EQ(got.chunk->compressed_mat_info, built->compressed_mat_info);
	EXPECT_FALSE(got.chunk->needs_rebuild);

	Download d(s);
	d.request({built->mesh_url, built->combined_array_texture_url});
	// The same order as in the request, since the answers do not say which file they are.
	for(const std::string& url : {built->mesh_url, built->combined_array_texture_url})
	{
		SCOPED_TRACE(url);
		const Answer file = d.answer();
		ASSERT_TRUE(file.has_value());
		const std::string copy = s.dir + "/downloaded_" + url;
		FileUtils::writeEntireFile(copy, *file);
		// The URL names the checksum of the content.
		EXPECT_NE(url.find("_" + std::to_string(computeFileChecksum(copy)) + "."), std::string::npos);
	}
	const RefCountedPtr<BatchedMesh> mesh = readBatchedMeshFromFile(s.dir + "/downloaded_" + built->mesh_url);
	mesh->validateAndSanitise();
	EXPECT_GT(mesh->numIndices(), 0u);
	const std::vector<uint8_t> basis = fileBytes(s.dir + "/downloaded_" + built->combined_array_texture_url);
	// Ends the test on a shorter file, before the two bytes are indexed.
	ASSERT_GE(basis.size(), 2u);
	EXPECT_EQ(basis[0], 's'); // the .basis signature
	EXPECT_EQ(basis[1], 'B');
}
