#include "content/DynamicTextureUpdaterThread.h"

#include "content/CheckGenResourcesForObject.h"
#include "content/MeshLODGenThread.h"
#include "foundation/StringUtils.h"
#include "foundation/ThreadSet.h"
#include "foundation/tests/TempDir.h"
#include "networking/IPAddress.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "networking/tests/TestHTTPServer.h"
#include "server/tests/support/ConsoleCapture.h"
#include "world/PerWorldState.h"
#include "world/Resource.h"
#include "world/ResourceManager.h"
#include "world/User.h"
#include "world/WorldMaterial.h"
#include "world/WorldObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using foundation_test::TempDir;
using NetTest::exceptionText;
using NetTest::ReceivedRequest;
using NetTest::TestHTTPServer;

namespace
{
constexpr double wait_s = 300; // generous: the tests run beside many others under the sanitizer

// Two 8 x 8 RGB PNG files and their XXH64 (seed 1), as computed by python3-xxhash.
const char* const png_a_hex =
    "89504e470d0a1a0a0000000d49484452000000080000000808020000004b6d29dc0000006c4944415478da15cd41150051084251"
    "a3188528467951884214a2cc1f975c0ece0c3b68b881c143860e33cb2e5a6e61f192a5fb40ac903881b088a81e1c7be8b883c347"
    "8ede837fe0555ff89f21d0f76ecc1a99f31fdbc4d40fc20685cb5f7648681e942d2ad77fc225a5e503c67b5801573936f2000000"
    "0049454e44ae426082";
const char* const png_a_hash = "12592286816726352471";
const char* const png_b_hex =
    "89504e470d0a1a0a0000000d49484452000000080000000808020000004b6d29dc000000754944415478da0dc941010011000"
    "0b035a1094d6842139ad0842677f69d8fc362d0282402bee8442b1a518b4a94a2105f64275bd9c85a56b29485fca23ad5aa46d5"
    "aa52a52ad417dde95637bad6952e75a1bf98ceb4a631b5a94c690af3c576b6b58dad6d654b5bd82fae73ad6b5ced2a57bac2f503"
    "70c33fc1b556ffcc0000000049454e44ae426082";
const char* const png_b_hash = "7306809810900660179";

std::string bytesFromHex(const char* hex)
{
	const std::vector<uint8_t> bytes = StringUtils::hexToBytes(hex);
	return std::string(bytes.begin(), bytes.end());
}

const std::string png_a = bytesFromHex(png_a_hex);
const std::string png_b = bytesFromHex(png_b_hex);
const std::string jpeg_start = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(200, 'j');

const std::string line_prefix = "\tDynamicTextureUpdaterThread: ";
const std::string pass_done = "DynamicTextureUpdaterThread: Done checking for image updates textures. (Elapsed: ";

constexpr UserID allowed_user = 1;
constexpr UserID other_user = 2; // without ALLOW_DYN_TEX_UPDATE_CHECKING
constexpr UserID gone_user = 99; // not in the store

std::string httpReply(const std::string& status, const std::string& content_type, const std::string& body)
{
	std::string reply = "HTTP/1.1 " + status + "\r\n";
	if(!content_type.empty()) reply += "Content-Type: " + content_type + "\r\n";
	return reply + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string script(const std::string& url, const std::string& extra = "")
{
	return "<script><dynamic_texture_update><base_url>" + url + "</base_url>" + extra +
	       "</dynamic_texture_update></script>";
}

bool loopbackOnly(const IPAddress& address)
{
	return address == NetTest::parseIP("127.0.0.1");
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to)
{
	for(size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
		s.replace(at, from.size(), to);
	return s;
}

// A store with a resource directory and the three kinds of creator.
struct World
{
	World() : store(new WorldStateStore())
	{
		store->resource_manager = new ResourceManager(dir.path);
		addUser(allowed_user, "alice", User::ALLOW_DYN_TEX_UPDATE_CHECKING);
		addUser(other_user, "bob", User::WORLD_GARDENER);
	}

	void addUser(UserID id, const std::string& name, uint32_t flags)
	{
		UserRef user = new User();
		user->id = id;
		user->name = name;
		user->flags = flags;
		store->user_id_to_users[id] = user;
	}

	WorldObjectRef addObject(UID uid, UserID creator, const std::string& script_text, size_t num_materials = 1,
	                         const std::string& world = "")
	{
		WorldObjectRef ob = new WorldObject();
		ob->uid = uid;
		ob->creator_id = creator;
		ob->script = script_text;
		ob->state = WorldObject::State_Alive;
		for(size_t i = 0; i < num_materials; ++i)
		{
			RefCountedPtr<WorldMaterial> mat = new WorldMaterial();
			mat->colour_texture_url = "old.png";
			ob->materials.push_back(mat);
		}
		store->getOrCreateWorldState(world)->objects[uid] = ob;
		return ob;
	}

	WorldObjectRef object(UID uid, const std::string& world = "")
	{
		WorldStateLock lock(store->mutex);
		return store->getOrCreateWorldState(world)->objects.at(uid);
	}

	std::vector<std::string> files() { return foundation_test::sortedFileNames(dir.path); }

	TempDir dir;
	WorldStateStoreRef store;
};

// Records the CheckGenResourcesForObject messages that reach the level-of-detail thread set.
class MessageRecorder : public MessageableThread
{
public:
	struct Marker : public ThreadMessage
	{
	};

	void threadMain() override
	{
		for(;;)
		{
			const RefCountedPtr<ThreadMessage> msg = queue.dequeue();
			if(msg.isType<KillThreadMessage>()) return;
			std::lock_guard<std::mutex> lock(mutex);
			if(const auto* check = dynamic_cast<const CheckGenResourcesForObject*>(msg.ptr()))
				uids.push_back(check->ob_uid);
			else if(msg.isType<Marker>())
				++markers;
			cond.notify_all();
		}
	}

	// The UIDs of every message queued before the call: a marker queued behind them is awaited.
	std::vector<UID> received(ThreadSet& set)
	{
		std::unique_lock<std::mutex> lock(mutex);
		const int target = ++markers_sent;
		lock.unlock();
		set.broadcastMessage(new Marker());
		lock.lock();
		EXPECT_TRUE(cond.wait_for(lock, std::chrono::duration<double>(wait_s), [&] { return markers >= target; }));
		return uids;
	}

private:
	std::mutex mutex; // guards the members below
	std::condition_variable cond;
	std::vector<UID> uids;
	int markers = 0;
	int markers_sent = 0;
};

// The updater over a world, with a recorder in its level-of-detail set.
struct Updater
{
	Updater(World& w_, HTTPClient::AddressFilter policy = loopbackOnly, double deadline_s = wait_s) : w(w_)
	{
		recorder = new MessageRecorder();
		lod_threads.addAndLaunch(recorder);
		threads.addAndLaunch(new DynamicTextureUpdaterThread(&lod_threads, w.store, policy, deadline_s));
	}

	// Raises the force flag and wakes the thread; true once the pass has ended.
	bool runPass(ConsoleCapture& console)
	{
		{
			WorldStateLock lock(w.store->mutex);
			w.store->force_dyn_tex_update = true;
		}
		threads.broadcastMessage(new ThreadMessage());
		return console.waitForLinesStarting(pass_done, ++passes, wait_s);
	}

	std::vector<UID> messagesToLODThread() { return recorder->received(lod_threads); }

	World& w;
	size_t passes = 0;
	RefCountedPtr<MessageRecorder> recorder;
	ThreadSet lod_threads; // before threads: the updater uses it until it ends
	ThreadSet threads;
};

// The lines of one item of a pass, those beginning with a tab.
std::vector<std::string> itemLines(ConsoleCapture& console)
{
	std::vector<std::string> out;
	for(const std::string& line : console.lines())
		if(line.rfind(line_prefix, 0) == 0) out.push_back(line);
	return out;
}

// Serves fixed replies by request target and counts what was asked.
struct ImageServer
{
	explicit ImageServer(std::map<std::string, std::string> replies_,
	                     std::function<void(const std::string& target)> on_request_ = nullptr)
	    : replies(std::move(replies_)), on_request(std::move(on_request_)),
	      server(
	          [this](const ReceivedRequest& r, SocketInterface& conn)
	          {
		          const size_t start = r.head.find(' ') + 1;
		          const std::string target = r.head.substr(start, r.head.find(' ', start) - start);
		          if(on_request) on_request(target);
		          const auto it = replies.find(target);
		          const std::string reply =
		              it != replies.end() ? it->second : httpReply("500 Unexpected", "text/plain", "");
		          conn.writeData(reply.data(), reply.size());
	          })
	{
	}

	std::string port() const { return std::to_string(server.port); }
	std::string base() const { return "http://127.0.0.1:" + port(); }
	size_t requests() { return server.requests().size(); }

	const std::map<std::string, std::string> replies;
	const std::function<void(const std::string&)> on_request;
	TestHTTPServer server;
};

// Answers nothing: each request is held until the client goes away or the test lets go (after a
// failure, so that the client's request ends), at most twice the tests' wait.
struct SilentServer
{
	SilentServer()
	    : server(
	          [this](const ReceivedRequest&, SocketInterface& conn)
	          {
		          {
			          std::lock_guard<std::mutex> lock(mutex);
			          ++asked;
		          }
		          cond.notify_all();
		          for(int slice = 0; slice < (int)(2 * wait_s / 0.2) && !released; ++slice)
			          if(conn.isReadable(0.2)) return;
	          })
	{
	}
	~SilentServer() { released = true; }

	bool waitUntilAsked()
	{
		std::unique_lock<std::mutex> lock(mutex);
		return cond.wait_for(lock, std::chrono::duration<double>(wait_s), [&] { return asked > 0; });
	}

	std::mutex mutex; // guards asked
	std::condition_variable cond;
	int asked = 0;
	std::atomic<bool> released{false};
	TestHTTPServer server; // last: its thread uses the members above
};

// Runs f on another thread; false, after letting the silent server go, when f has not ended
// within the tests' wait.
bool endsWithinWait(SilentServer& silent, const std::function<void()>& f)
{
	std::future<void> done = std::async(std::launch::async, f);
	if(done.wait_for(std::chrono::duration<double>(wait_s)) == std::future_status::ready) return true;
	silent.released = true;
	done.wait();
	return false;
}
} // namespace

class DynamicTextureUpdaterTest : public ::testing::Test
{
protected:
	void SetUp() override { NetTest::initNetworking(); }
};

TEST_F(DynamicTextureUpdaterTest, ThePassCases)
{
	struct ObjectSpec
	{
		UserID creator;
		std::string script; // {base}: the server's "http://127.0.0.1:<port>"
		size_t num_materials = 1;
	};
	struct Case
	{
		const char* name;
		std::vector<ObjectSpec> objects; // UIDs 1, 2, ...
		std::vector<std::string> lines;  // {base}, {port} expanded; a final '*' matches any rest
		size_t requests;
		std::string colour_1;   // object 1's colour texture afterwards
		std::string emission_1; // and its emission texture
		std::vector<UID> lod_messages;
		bool delete_object_1_on_request = false;
		std::string last_material_colour = ""; // when it has more than one: its last one's
	};
	const std::string got_a = "\tDynamicTextureUpdaterThread: Got HTTP 200 response, file size: 165 B";
	const std::string a_url = "http___127_0_0_1_{port}_a_" + std::string(png_a_hash) + ".png";
	const std::string stored =
	    "\tDynamicTextureUpdaterThread: Resource not already present, adding to resource_manager...";
	const std::string updating =
	    "\tDynamicTextureUpdaterThread: Texture is different from existing texture, updating object...";
	auto requesting = [](const std::string& path)
	{ return "\tDynamicTextureUpdaterThread: Requesting file at URL '{base}" + path + "'..."; };
	auto fetch_failed = [](const std::string& path, const std::string& message)
	{ return "\tDynamicTextureUpdaterThread: Excep fetching URL '{base}" + path + "': " + message; };
	auto skipping = [](const std::string& path)
	{ return "\tDynamicTextureUpdaterThread: Fetch for URL '{base}" + path + "' failed, skipping"; };
	const std::string new_url_a = "\tDynamicTextureUpdaterThread: current/new URL: " + a_url;

	std::vector<ObjectSpec> ten_good, ten_missing;
	std::vector<std::string> ten_good_lines = {requesting("/a.png"), got_a, new_url_a, stored};
	std::vector<std::string> ten_missing_lines = {
	    requesting("/missing.png"), fetch_failed("/missing.png", "Non 200 HTTP return code: 404, msg: ' Not Found'")};
	for(int i = 0; i < 10; ++i)
	{
		ten_good.push_back({allowed_user, script("{base}/a.png")});
		ten_good_lines.push_back(updating);
		ten_missing.push_back({allowed_user, script("{base}/missing.png")});
		ten_missing_lines.push_back(skipping("/missing.png"));
	}
	// 127.0.0.1 written as one number: a host without a '.'.
	const std::string dotless = "http://2130706433:{port}/image";
	const std::string long_path = "/" + std::string(980, 'p') + ".png";

	const Case cases[] = {
	    {"a Lua script",
	     {{allowed_user, "--lua\nfunction onUserUsedObject() end"}},
	     {"\tDynamicTextureUpdaterThread: Excep while parsing XML script: *"},
	     0,
	     "old.png",
	     "",
	     {}},
	    {"an XML script without the element", {{allowed_user, "<script><other/></script>"}}, {}, 0, "old.png", "", {}},
	    {"a creator without the flag",
	     {{other_user, script("{base}/a.png")}},
	     {"\tDynamicTextureUpdaterThread: User 'bob' must have ALLOW_DYN_TEX_UPDATE_CHECKING flag set to allow "
	      "checking for dynamic textures."},
	     0,
	     "old.png",
	     "",
	     {}},
	    {"a creator who no longer exists", {{gone_user, script("{base}/a.png")}}, {}, 0, "old.png", "", {}},
	    {"a new image",
	     {{allowed_user, script("{base}/a.png")}},
	     {requesting("/a.png"), got_a, new_url_a, stored, updating},
	     1,
	     a_url,
	     "",
	     {1}},
	    {"the emission texture",
	     {{allowed_user, script("{base}/a.png", "<material_texture>emission</material_texture>")}},
	     {requesting("/a.png"), got_a, new_url_a, stored, updating},
	     1,
	     "old.png",
	     a_url,
	     {1}},
	    {"the second material",
	     {{allowed_user, script("{base}/a.png", "<material_index>1</material_index>"), 2}},
	     {requesting("/a.png"), got_a, new_url_a, stored, updating},
	     1,
	     "old.png",
	     "",
	     {1},
	     false,
	     a_url},
	    {"a material index beyond the materials",
	     {{allowed_user, script("{base}/a.png", "<material_index>1</material_index>")}},
	     {requesting("/a.png"), got_a, new_url_a, stored},
	     1,
	     "old.png",
	     "",
	     {}},
	    {"an unknown material texture",
	     {{allowed_user, script("{base}/a.png", "<material_texture>roughness</material_texture>")}},
	     {requesting("/a.png"), got_a, new_url_a, stored,
	      "\tDynamicTextureUpdaterThread: quelm::Exception while checking dynamic texture changes: Invalid "
	      "material_texture type"},
	     1,
	     "old.png",
	     "",
	     {}},
	    {"an object deleted during the fetch",
	     {{allowed_user, script("{base}/a.png")}},
	     {requesting("/a.png"), got_a, new_url_a, stored},
	     1,
	     "",
	     "",
	     {},
	     true},
	    {"ten objects, one URL", ten_good, ten_good_lines, 1, a_url, "", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
	    {"ten objects, one failing URL", ten_missing, ten_missing_lines, 1, "old.png", "", {}},
	    {"no '.', PNG by its MIME type",
	     {{allowed_user, script(dotless)}},
	     {"\tDynamicTextureUpdaterThread: Requesting file at URL '" + dotless + "'...", got_a,
	      "\tDynamicTextureUpdaterThread: current/new URL: http___2130706433_{port}_image_" + std::string(png_a_hash) +
	          ".png",
	      stored, updating},
	     1,
	     "http___2130706433_{port}_image_" + std::string(png_a_hash) + ".png",
	     "",
	     {1}},
	    {"no '.', an unsupported MIME type",
	     {{allowed_user, script("http://2130706433:{port}/webp")}},
	     {"\tDynamicTextureUpdaterThread: Requesting file at URL 'http://2130706433:{port}/webp'...",
	      "\tDynamicTextureUpdaterThread: Got HTTP 200 response, file size: 165 B",
	      "\tDynamicTextureUpdaterThread: Excep fetching URL 'http://2130706433:{port}/webp': Unknown MIME type for "
	      "image or unsupported MIME type: 'image/webp'",
	      "\tDynamicTextureUpdaterThread: Fetch for URL 'http://2130706433:{port}/webp' failed, skipping"},
	     1,
	     "old.png",
	     "",
	     {}},
	    {"the last '.' in the host name",
	     {{allowed_user, script("{base}/image")}},
	     {requesting("/image"), got_a, fetch_failed("/image", "Image type extension not supported: '1_{port}_image'."),
	      skipping("/image")},
	     1,
	     "old.png",
	     "",
	     {}},
	    {"a JPEG body at a .png URL",
	     {{allowed_user, script("{base}/photo.png")}},
	     {requesting("/photo.png"), "\tDynamicTextureUpdaterThread: Got HTTP 200 response, file size: 204 B",
	      fetch_failed("/photo.png", "Image magic bytes are not valid for extension 'png'."), skipping("/photo.png")},
	     1,
	     "old.png",
	     "",
	     {}},
	    {"a 404",
	     {{allowed_user, script("{base}/missing.png")}},
	     {requesting("/missing.png"), fetch_failed("/missing.png", "Non 200 HTTP return code: 404, msg: ' Not Found'"),
	      skipping("/missing.png")},
	     1,
	     "old.png",
	     "",
	     {}},
	    {"a resource URL over 1000 characters",
	     {{allowed_user, script("{base}" + long_path)}},
	     {requesting(long_path), got_a,
	      "\tDynamicTextureUpdaterThread: current/new URL: http___127_0_0_1_{port}_" + std::string(980, 'p') + "_" +
	          png_a_hash + ".png",
	      fetch_failed(long_path, "URL too long."), skipping(long_path)},
	     1,
	     "old.png",
	     "",
	     {}},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		World w;
		const std::map<std::string, std::string> replies = {
		    {"/a.png", httpReply("200 OK", "image/png", png_a)},
		    {long_path, httpReply("200 OK", "image/png", png_a)},
		    {"/image", httpReply("200 OK", "image/png", png_a)},
		    {"/webp", httpReply("200 OK", "image/webp", png_a)},
		    {"/photo.png", httpReply("200 OK", "image/png", jpeg_start)},
		    {"/missing.png", httpReply("404 Not Found", "text/html", "gone")},
		};
		ImageServer server(replies,
		                   [&](const std::string&)
		                   {
			                   if(!c.delete_object_1_on_request) return;
			                   WorldStateLock lock(w.store->mutex);
			                   w.store->getRootWorldState()->objects.erase(1);
		                   });
		auto expand = [&](const std::string& s)
		{ return replaceAll(replaceAll(s, "{base}", server.base()), "{port}", server.port()); };
		for(size_t i = 0; i < c.objects.size(); ++i)
			w.addObject(i + 1, c.objects[i].creator, expand(c.objects[i].script), c.objects[i].num_materials);
		const WorldObjectRef ob_1 = w.object(1);

		ConsoleCapture console;
		Updater updater(w);
		ASSERT_TRUE(updater.runPass(console));
		const std::vector<UID> lod_messages = updater.messagesToLODThread();
		updater.threads.stopAllAndWait();

		std::vector<std::string> expected, actual = itemLines(console);
		for(const std::string& line : c.lines)
		{
			expected.push_back(expand(line));
			if(line.back() != '*') continue;
			const std::string prefix = expected.back().substr(0, expected.back().size() - 1);
			for(std::string& a : actual)
				if(a.rfind(prefix, 0) == 0) a = expected.back();
		}
		EXPECT_EQ(actual, expected);
		EXPECT_EQ(server.requests(), c.requests);
		EXPECT_EQ(lod_messages, c.lod_messages);

		WorldStateLock lock(w.store->mutex);
		PerWorldState& world = *w.store->getRootWorldState();
		const RefCountedPtr<WorldMaterial> last_material = ob_1->materials.back();
		if(!c.delete_object_1_on_request)
		{
			EXPECT_EQ(ob_1->materials[0]->colour_texture_url, expand(c.colour_1));
			EXPECT_EQ(ob_1->materials[0]->emission_texture_url, expand(c.emission_1));
		}
		if(!c.delete_object_1_on_request)
		{
			EXPECT_EQ(last_material->colour_texture_url,
			          expand(c.last_material_colour.empty() ? c.colour_1 : c.last_material_colour));
		}
		const bool changed = !c.lod_messages.empty();
		EXPECT_EQ(world.changed_objects.size(), c.lod_messages.size());
		EXPECT_EQ(world.db_dirty_world_objects.size(), c.lod_messages.size());
		for(const WorldObjectRef& ob : world.changed_objects)
			EXPECT_TRUE(ob->other_dirty);
		if(!changed)
		{
			EXPECT_FALSE(ob_1->other_dirty);
		}

		// Whatever was fetched and good is stored once, whether or not an object took it.
		const bool stored_a = std::find(c.lines.begin(), c.lines.end(), stored) != c.lines.end();
		EXPECT_EQ(w.store->db_dirty_resources.size(), stored_a ? 1u : 0u);
		EXPECT_EQ(w.files().size(), stored_a ? 1u : 0u);
		EXPECT_EQ(w.store->changed.load() != 0, stored_a);
		for(const ResourceRef& r : w.store->db_dirty_resources)
		{
			EXPECT_TRUE(r->isPresent());
			EXPECT_EQ(foundation_test::readRawFile(w.store->resource_manager->localPathForResource(*r)), png_a);
		}
	}
}

TEST_F(DynamicTextureUpdaterTest, AChangedImageIsStoredSavedSentAndGetsItsLODs)
{
	World w;
	std::string served = png_a;
	std::mutex served_mutex;
	TestHTTPServer server(
	    [&](const ReceivedRequest&, SocketInterface& conn)
	    {
		    std::lock_guard<std::mutex> lock(served_mutex);
		    const std::string reply = httpReply("200 OK", "image/png", served);
		    conn.writeData(reply.data(), reply.size());
	    });
	const std::string port = std::to_string(server.port);
	const std::string url_a = "http___127_0_0_1_" + port + "_sign_" + png_a_hash + ".png";
	const std::string url_b = "http___127_0_0_1_" + port + "_sign_" + png_b_hash + ".png";
	const WorldObjectRef ob = w.addObject(7, allowed_user, script(server.url("/sign.png")), 1, "a world");

	ConsoleCapture console;
	ThreadSet lod_threads;
	lod_threads.addAndLaunch(new MeshLODGenThread(w.store));
	ThreadSet threads;
	threads.addAndLaunch(new DynamicTextureUpdaterThread(&lod_threads, w.store, loopbackOnly, wait_s));
	size_t passes = 0;
	auto runPass = [&]
	{
		{
			WorldStateLock lock(w.store->mutex);
			w.store->force_dyn_tex_update = true;
		}
		threads.broadcastMessage(new ThreadMessage());
		return console.waitForLinesStarting(pass_done, ++passes, wait_s);
	};
	// Takes what the pass marked, so that the next pass is seen to mark it again or not.
	auto takeMarks = [&](bool& other_dirty, size_t& changed, size_t& to_save, std::vector<std::string>& resources)
	{
		WorldStateLock lock(w.store->mutex);
		PerWorldState& world = *w.store->world_states.at("a world");
		other_dirty = ob->other_dirty;
		changed = world.changed_objects.count(ob);
		to_save = world.db_dirty_world_objects.count(ob);
		resources.clear();
		for(const ResourceRef& r : w.store->db_dirty_resources)
			resources.push_back(r->URL);
		std::sort(resources.begin(), resources.end());
		ob->other_dirty = false;
		world.changed_objects.clear();
		world.db_dirty_world_objects.clear();
		w.store->db_dirty_resources.clear();
		w.store->changed.store(0);
	};
	const std::string lod_done = "MeshLODGenThread: Done generating LOD textures. (Elapsed: ";
	ASSERT_TRUE(console.waitForLinesStarting(lod_done, 1, wait_s)); // its start-up pass

	bool other_dirty;
	size_t changed, to_save;
	std::vector<std::string> resources;
	// The URL and its level-of-detail URLs, which the level-of-detail thread records.
	auto withLODs = [&](const std::string& url)
	{
		std::vector<std::string> urls = {url, ob->materials[0]->makeLODTextureURL(url, 1, false),
		                                 ob->materials[0]->makeLODTextureURL(url, 2, false)};
		std::sort(urls.begin(), urls.end());
		return urls;
	};
	ASSERT_TRUE(runPass());
	EXPECT_NE(w.store->changed.load(), 0u);
	ASSERT_TRUE(console.waitForLine("MeshLODGenThread: Received message to scan object with UID 7", wait_s));
	ASSERT_TRUE(console.waitForLinesStarting(lod_done, 2, wait_s));
	EXPECT_EQ(ob->materials[0]->colour_texture_url, url_a);
	EXPECT_EQ(foundation_test::readRawFile(w.dir.file(url_a)), png_a);
	takeMarks(other_dirty, changed, to_save, resources);
	EXPECT_TRUE(other_dirty);
	EXPECT_EQ(changed, 1u);
	EXPECT_EQ(to_save, 1u);
	EXPECT_EQ(resources, withLODs(url_a));
	for(const std::string& url : withLODs(url_a))
	{
		WorldStateLock lock(w.store->mutex);
		EXPECT_TRUE(w.store->resource_manager->isResourcePresentForURL(url)) << url;
		EXPECT_TRUE(std::filesystem::exists(w.store->resource_manager->localPathForURL(url))) << url;
	}

	// The same bytes again: found present, nothing marked, no message.
	ASSERT_TRUE(runPass());
	const std::vector<std::string> lines = itemLines(console);
	ASSERT_GE(lines.size(), 2u);
	EXPECT_EQ(lines[lines.size() - 2], "\tDynamicTextureUpdaterThread: texture is already present as a resource.");
	EXPECT_EQ(lines.back(), "\tDynamicTextureUpdaterThread: Texture is the same as existing texture on object.");
	EXPECT_EQ(w.store->changed.load(), 0u);
	takeMarks(other_dirty, changed, to_save, resources);
	EXPECT_FALSE(other_dirty);
	EXPECT_EQ(changed + to_save + resources.size(), 0u);

	// Changed bytes: a new name, and the old file stays for whoever still has it.
	{
		std::lock_guard<std::mutex> lock(served_mutex);
		served = png_b;
	}
	ASSERT_TRUE(runPass());
	ASSERT_TRUE(
	    console.waitForLinesStarting("MeshLODGenThread: Received message to scan object with UID 7", 2, wait_s));
	ASSERT_TRUE(console.waitForLinesStarting(lod_done, 3, wait_s));
	EXPECT_EQ(ob->materials[0]->colour_texture_url, url_b);
	EXPECT_EQ(foundation_test::readRawFile(w.dir.file(url_b)), png_b);
	EXPECT_EQ(foundation_test::readRawFile(w.dir.file(url_a)), png_a);
	takeMarks(other_dirty, changed, to_save, resources);
	EXPECT_TRUE(other_dirty);
	EXPECT_EQ(changed, 1u);
	EXPECT_EQ(resources, withLODs(url_b));
	threads.stopAllAndWait();
	lod_threads.stopAllAndWait();
	size_t scans = 0;
	for(const std::string& line : console.lines())
		scans += line == "MeshLODGenThread: Received message to scan object with UID 7";
	EXPECT_EQ(scans, 2u);
	EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(DynamicTextureUpdaterTest, TheDownloadLimitIs32MiB)
{
	struct Case
	{
		const char* name;
		size_t size;
		bool with_length;  // else the body ends where the server closes
		std::string error; // "" when stored
	};
	const Case cases[] = {
	    {"exactly 32 MiB", 32u << 20, true, ""},
	    {"exactly 32 MiB, no length", 32u << 20, false, ""},
	    {"32 MiB and 1 byte", (32u << 20) + 1, true, "Content length (33554433 B) exceeded max data size (33554432 B)"},
	    {"32 MiB and 1 byte, no length", (32u << 20) + 1, false,
	     "Data size (33554433 B) exceeded max data size (33554432 B)"},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		World w;
		std::string body = png_a;
		body.resize(c.size, '\0');
		const std::string reply = c.with_length ? httpReply("200 OK", "image/png", body)
		                                        : "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n" + body;
		body.clear();
		TestHTTPServer server([&](const ReceivedRequest&, SocketInterface& conn)
		                      { conn.writeData(reply.data(), reply.size()); });
		RefCountedPtr<DynamicTextureUpdaterThread> updater =
		    new DynamicTextureUpdaterThread(nullptr, w.store, loopbackOnly, wait_s);
		std::string url;
		const std::string error =
		    exceptionText([&] { url = updater->fetchDynamicTextureResource(server.url("/big.png")); });
		if(c.error.empty())
		{
			EXPECT_EQ(error, "[no exception]");
			EXPECT_EQ(w.files(), std::vector<std::string>{url});
			EXPECT_EQ(std::filesystem::file_size(w.dir.file(url)), c.size);
			EXPECT_EQ(w.store->db_dirty_resources.size(), 1u);
		}
		else
		{
			EXPECT_EQ(error, c.error);
			EXPECT_EQ(w.files(), std::vector<std::string>{});
			EXPECT_EQ(w.store->db_dirty_resources.size(), 0u);
			EXPECT_EQ(w.store->changed.load(), 0u);
		}
	}
}

TEST_F(DynamicTextureUpdaterTest, TheDefaultPolicyRefusesTheServersOwnNetwork)
{
	World w;
	TestHTTPServer server(
	    [](const ReceivedRequest&, SocketInterface& conn)
	    {
		    const std::string reply = httpReply("200 OK", "image/png", png_a);
		    conn.writeData(reply.data(), reply.size());
	    });
	RefCountedPtr<DynamicTextureUpdaterThread> updater = new DynamicTextureUpdaterThread(nullptr, w.store);
	for(const std::string host : {"127.0.0.1", "localhost"})
	{
		SCOPED_TRACE(host);
		const std::string error = exceptionText(
		    [&]
		    { updater->fetchDynamicTextureResource("http://" + host + ":" + std::to_string(server.port) + "/a.png"); });
		EXPECT_EQ(error.rfind("Refusing to connect to non-public address ", 0), 0u) << error;
	}
	EXPECT_EQ(server.numConnections(), 0);
	EXPECT_EQ(w.files(), std::vector<std::string>{});
}

TEST_F(DynamicTextureUpdaterTest, ASilentServerIsLeftAtTheDeadline)
{
	World w;
	SilentServer silent;
	RefCountedPtr<DynamicTextureUpdaterThread> updater =
	    new DynamicTextureUpdaterThread(nullptr, w.store, loopbackOnly, 0.5);
	std::string error;
	EXPECT_TRUE(endsWithinWait(
	    silent,
	    [&] { error = exceptionText([&] { updater->fetchDynamicTextureResource(silent.server.url("/a.png")); }); }));
	EXPECT_EQ(error, "No complete response within 0.5 s");
	EXPECT_EQ(silent.server.requests().size(), 1u);
}

TEST_F(DynamicTextureUpdaterTest, KillEndsTheFetchAndThePass)
{
	World w;
	SilentServer silent;
	const std::string first = silent.server.url("/first.png");
	w.addObject(1, allowed_user, script(first));
	w.addObject(2, allowed_user, script(silent.server.url("/second.png")));

	ConsoleCapture console;
	Updater updater(w);
	{
		WorldStateLock lock(w.store->mutex);
		w.store->force_dyn_tex_update = true;
	}
	updater.threads.broadcastMessage(new ThreadMessage());
	ASSERT_TRUE(silent.waitUntilAsked());
	EXPECT_TRUE(endsWithinWait(silent, [&] { updater.threads.stopAllAndWait(); }));
	EXPECT_EQ(silent.server.requests().size(), 1u);
	EXPECT_EQ(
	    itemLines(console),
	    (std::vector<std::string>{"\tDynamicTextureUpdaterThread: Requesting file at URL '" + first + "'...",
	                              "\tDynamicTextureUpdaterThread: Excep fetching URL '" + first +
	                                  "': DynamicTextureUpdaterThread is stopping",
	                              "\tDynamicTextureUpdaterThread: Fetch for URL '" + first + "' failed, skipping"}));
	EXPECT_EQ(console.text().find(pass_done), std::string::npos);
}

TEST_F(DynamicTextureUpdaterTest, TheForceFlagAloneStartsAPass)
{
	World w;
	ConsoleCapture console;
	Updater updater(w);
	{
		WorldStateLock lock(w.store->mutex);
		w.store->force_dyn_tex_update = true;
	}
	// No message: the thread looks at the flag between its waits.
	ASSERT_TRUE(console.waitForLine("DynamicTextureUpdaterThread: Iterating over world object(s)...", wait_s));
	ASSERT_TRUE(console.waitForLineStart(pass_done, wait_s));
	updater.threads.stopAllAndWait();
	WorldStateLock lock(w.store->mutex);
	EXPECT_FALSE(w.store->force_dyn_tex_update);
}
