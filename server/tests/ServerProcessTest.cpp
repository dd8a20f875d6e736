// The whole morlevant_server process: start-up lines, the web ports, shut-down on SIGTERM and
// SIGINT, the start-up failures and the sanitised-copy mode. Each server runs in a private network
// namespace with its own XDG_DATA_HOME, its state directory made by scripts/prepare-state-dir.
#include "foundation/FileUtils.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "server/tests/ServerProcessRunner.h"
#include "world/WorldObject.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using server_test::ServerProcessRunner;

namespace
{

// Generous: the machine may be heavily loaded, and the test build runs under the sanitizers.
constexpr double START_TIMEOUT_S = 180;
constexpr double STOP_TIMEOUT_S = 120;

// The line startAndWait waits for by default. A server with scripts disabled prints
// NO_SCRIPTS_LINE instead, so such a test has to pass that one.
const std::string READY_LINE = "Creating Lua scripts for objects...";
const std::string NO_SCRIPTS_LINE =
    "Not creating any Lua scripts for objects, server-side script execution is disabled.";
const std::string DEFAULT_AVATAR = "xbot_glb_3242545562312850498.bmesh";
const std::string TEST_PEPPER = "pepperpepper14";

// A file that cannot be opened gives an empty string, not a failure, so a caller comparing two
// contents should first make sure that one of them is not empty.
std::string readFile(const std::string& path)
{
	std::ifstream f(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Replaces what the file held. A failed assertion marks the test as failed but returns only from
// this helper; the caller goes on.
void writeFile(const std::string& path, const std::string& text)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f << text;
	ASSERT_TRUE(f.good()) << path;
}

// The error_code overload makes a failed lookup count as absent instead of throwing out of the
// test.
bool exists(const std::string& path)
{
	std::error_code ec;
	return std::filesystem::exists(path, ec);
}

size_t countLinesStartingWith(const std::vector<std::string>& lines, const std::string& prefix)
{
	size_t n = 0;
	for(const std::string& l : lines)
		n += l.starts_with(prefix) ? 1 : 0;
	return n;
}

// An expected line: the whole line, or its start.
struct Expected
{
	std::string text;
	bool prefix = false;
};

// Expects the lines to appear in this order (other lines may come between them).
void expectInOrder(const std::vector<std::string>& lines, const std::vector<Expected>& expected)
{
	size_t i = 0;
	for(const Expected& e : expected)
	{
		while(i < lines.size() && !(e.prefix ? lines[i].starts_with(e.text) : lines[i] == e.text))
			++i;
		ASSERT_LT(i, lines.size()) << "missing, or out of order: '" << e.text << "'";
		++i;
	}
}

// Gives each test a temporary data home of its own. All servers a test starts through start()
// share that home and so the same state directory, which is what the restart tests and the
// two-server test build on.
class ServerProcessTest : public testing::Test
{
protected:
	void SetUp() override
	{
		const std::string reason = server_test::namespaceUnavailableReason();
		// The skip returns from this function only. GoogleTest then leaves out the test body, but
		// a derived SetUp carries on and has to ask IsSkipped() itself.
		if(!reason.empty()) GTEST_SKIP() << reason;
		xdg = NetTest::makeTempDir();
		// Must match the directory the server derives from XDG_DATA_HOME; startUpLines checks that
		// the server reports this very path.
		state_dir = xdg + "/Morlevant/server_data";
	}

	// The state directory as scripts/run makes it.
	void prepareStateDir()
	{
		// Only the parent is made here; the script is given the path of the state directory
		// itself.
		std::filesystem::create_directories(xdg + "/Morlevant");
		std::string output;
		ASSERT_EQ(NetTest::runProgram({std::string(MORLEVANT_SOURCE_DIR) + "/scripts/prepare-state-dir", state_dir},
		                              60.0, output),
		          0)
		    << output;
	}

	// Returns without waiting for any output, which suits servers that are expected to exit by
	// themselves.
	std::unique_ptr<ServerProcessRunner> start(const std::vector<std::string>& options = {})
	{
		return std::make_unique<ServerProcessRunner>(xdg, options);
	}

	// Starts, waits for the line that ends start-up and for both web listeners.
	std::unique_ptr<ServerProcessRunner> startAndWait(const std::vector<std::string>& options = {},
	                                                  const std::string& ready_line = READY_LINE)
	{
		// The wait is for ready_line alone; a test that uses a port also waits for the line saying
		// that the port is bound. A missing line is a non-fatal failure, so the caller still gets
		// the server and can stop it.
		auto server = start(options);
		EXPECT_TRUE(server->waitForLine(ready_line, START_TIMEOUT_S)) << "no '" << ready_line << "'\n"
		                                                              << server->output() << server->errorOutput();
		return server;
	}

	// SIGTERM (or another signal) and the exit status.
	int stop(ServerProcessRunner& server, int signal = SIGTERM)
	{
		// A result of 0 means the server handled the signal and exited normally; death by the
		// signal itself, or a timeout, gives -1.
		server.sendSignal(signal);
		return server.waitForExit(STOP_TIMEOUT_S);
	}

	// A world-state database made by the world library itself, changed by fill before it is saved.
	void makeDatabase(const std::string& path, const std::function<void(WorldStateStore&)>& fill)
	{
		// fill runs with the store's mutex held and has to mark what it changes as dirty, as its
		// callers here do. The lock is declared after the store, so it is released before the
		// store reference goes, and both are gone before the test starts a server on the file.
		RefCountedPtr<WorldStateStore> store = new WorldStateStore();
		store->resource_manager = new ResourceManager(xdg + "/db_resources");
		store->createNewDatabase(path);
		WorldStateLock lock(store->mutex);
		fill(*store);
		store->serialiseToDisk();
	}

	std::string xdg, state_dir;
};

std::vector<Expected> startUpLines(const std::string& state_dir)
{
	// Entries without true must equal the whole line, so a new version number or a reworded
	// message has to be changed here too. The prefix entries are those whose ends are not fixed
	// here, such as file sizes. The avatar warning is expected because these tests put no model
	// into dist_resources.
	return {{"Morlevant server v1.5.13"},
	        {"server_state_dir: " + state_dir},
	        {"server config not found at '" + state_dir +
	         "/morlevant_server_config.xml', using default configuration values instead."},
	        {"WARNING: file '" + state_dir + "/dist_resources/" + DEFAULT_AVATAR +
	         "' did not exist, default avatar model will be missing for webclient users."},
	        {"Creating new world state database at '" + state_dir + "/server_state.bin'..."},
	        {"Adding some parcels!"},
	        {"Added map tile screenshot: ", true},
	        {"tls_certificate_path: " + state_dir + "/MyCertificate.crt"},
	        {"tls_private_key_path: " + state_dir + "/MyKey.key"},
	        {"webserver fragments_dir: " + state_dir + "/webserver_fragments"},
	        {"webserver public_files_dir: " + state_dir + "/webserver_public_files"},
	        {"webserver webclient_dir: " + state_dir + "/webclient"},
	        {"WebDataStore::loadAndCompressFiles"},
	        {"Loading fragment from '" + state_dir + "/webserver_fragments/about_this_server.htmlfrag'..."},
	        {"Compressed file '" + state_dir + "/webserver_public_files/main.css' from ", true},
	        {"Compressed file '" + state_dir + "/webclient/webclient.html' from ", true},
	        {"Launching ListenerThread..."},
	        {"Done."},
	        {READY_LINE}};
}

// "Saved " stands here twice on purpose: one save must be reported before the threads are stopped
// and another after it. As expectInOrder uses up a line per entry, a single save would fail.
const std::vector<Expected> SHUT_DOWN_LINES = {{"Closing..."},
                                               {"Saving world state to disk before program quits..."},
                                               {"Saved ", true},
                                               {"Stopping threads..."},
                                               {"Stopping Server threads..."},
                                               {"Saved ", true}};

// Puts an object of user 7 with script into the root world, marked for saving.
void addRootObjectWithScript(WorldStateStore& store, UID uid, const std::string& script)
{
	// The root world is the one with the empty name and must already exist in the store, as root
	// is used at once. The object goes both into the world's map and into its dirty set.
	WorldObjectRef ob = new WorldObject();
	ob->uid = uid;
	ob->creator_id = 7;
	ob->script = script;
	RefCountedPtr<PerWorldState> root = store.world_states[""];
	root->objects[ob->uid] = ob;
	root->addWorldObjectAsDBDirty(ob);
}

} // namespace

// Runs two servers in turn on one state directory. The first creates the database, serves the
// ports and stops on SIGTERM; the second must find the saved data, create nothing and stop in the
// same way on SIGINT.
TEST_F(ServerProcessTest, FreshStartServesTheWebPortsAndStopsCleanlyOnSigtermThenSigint)
{
	prepareStateDir();
	{
		auto server = startAndWait();
		const std::vector<std::string> lines = server->outputLines();
		expectInOrder(lines, startUpLines(state_dir));
		// The same number has to come back as " 215 tiles" in the second start's "Loaded " line.
		EXPECT_EQ(countLinesStartingWith(lines, "Added map tile screenshot: "), 215u);
		// Sanitizer reports go to standard error by default, so in a sanitized build this also
		// shows that none has been printed so far.
		EXPECT_EQ(server->errorOutput(), "");

		// The ready line says nothing about the ports, so each one is waited for before curl
		// connects to it.
		ASSERT_TRUE(server->waitForLine("WebListenerThread: Bound socket to port 443 successfully.", START_TIMEOUT_S));
		ASSERT_TRUE(server->waitForLine("WebListenerThread: Bound socket to port 80 successfully.", START_TIMEOUT_S));
		// The default web data: 443 serves it, 80 redirects a host other than "localhost".
		const std::string main_css =
		    FileUtils::readEntireFile(std::string(MORLEVANT_SOURCE_DIR) + "/webdata/webserver_public_files/main.css");
		const std::string webclient_html =
		    FileUtils::readEntireFile(std::string(MORLEVANT_SOURCE_DIR) + "/webdata/webclient/webclient.html");
		struct Fetch
		{
			// The complete curl command. It ends in the URL, "-w" and the format, an order the
			// failure message below relies on.
			std::vector<std::string> curl;
			std::string expected;
		};
		const std::string https = "https://localhost";
		// curl checks the server's certificate against the one in the state directory, so a server
		// that presents another certificate fails the request.
		const std::vector<std::string> tls = {"/usr/bin/curl", "-sS", "--cacert", state_dir + "/MyCertificate.crt"};
		const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b)
		{
			a.insert(a.end(), b.begin(), b.end());
			return a;
		};
		// curl writes the -w text straight after the body, so a page "abc" with status 200 reads
		// "abc\n200". With --compressed curl unpacks the reply, which must then equal the plain
		// file. curl does not follow redirects unless told to, so the port 80 request shows the
		// 301 itself and its target, from which the query "?x=1" is gone.
		for(const Fetch& f :
		    {Fetch{with(tls, {https + "/files/main.css", "-w", "\n%{http_code}"}), main_css + "\n200"},
		     Fetch{with(tls, {"--compressed", "-H", "Accept-Encoding: zstd", https + "/files/main.css", "-w",
		                      "\n%{http_code}"}),
		           main_css + "\n200"},
		     Fetch{with(tls, {https + "/webclient", "-w", "\n%{http_code}"}), webclient_html + "\n200"},
		     Fetch{with(tls, {https + "/nothing_here", "-w", "\n%{http_code}"}), "Unknown page\n404"},
		     Fetch{
		         {"/usr/bin/curl", "-sS", "http://127.0.0.1/files/main.css?x=1", "-w", "%{http_code} %{redirect_url}"},
		         "301 https://127.0.0.1/files/main.css"},
		     Fetch{{"/usr/bin/curl", "-sS", "http://localhost/files/main.css", "-w", "\n%{http_code}"},
		           main_css + "\n200"}})
		{
			std::string reply;
			EXPECT_EQ(server->runInNamespace(f.curl, 60.0, reply), 0) << reply;
			// The third argument from the end is the URL, which names the failing request.
			EXPECT_EQ(reply, f.expected) << f.curl[f.curl.size() - 3];
		}

		// The client port and the UDP relay; a client connection is accepted and served by a worker.
		ASSERT_TRUE(
		    server->waitForLine("ListenerThread: Successfully bound and listening on port 7600", START_TIMEOUT_S));
		ASSERT_TRUE(server->waitForLine("UDPHandlerThread: Bound to port 7601", START_TIMEOUT_S));
		std::string connect_output;
		// /dev/tcp is a feature of bash, not of every sh. Opening descriptor 3 makes the
		// connection, and the exit of bash closes it with nothing sent, which causes the socket
		// error awaited below.
		EXPECT_EQ(server->runInNamespace({"/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/7600"}, 60.0, connect_output),
		          0)
		    << connect_output;
		EXPECT_TRUE(server->waitForLineStart("Client connected from ", START_TIMEOUT_S));
		// A client worker takes it; the peer closes without a TLS handshake, and the worker cleans up.
		EXPECT_TRUE(server->waitForLineStart("WorkerThread: Socket error: ", START_TIMEOUT_S));
		EXPECT_TRUE(server->waitForLineStart("Server::clientDisconnected(): worker_thread: 0x", START_TIMEOUT_S));

		EXPECT_EQ(stop(*server), 0) << server->output() << server->errorOutput();
		const std::vector<std::string> all = server->outputLines();
		const auto closing = std::find(all.begin(), all.end(), "Closing...");
		ASSERT_NE(closing, all.end());
		expectInOrder(std::vector<std::string>(closing, all.end()), SHUT_DOWN_LINES);
		// expectInOrder would let a repeated line pass, so the count shows that the server threads
		// were stopped just once.
		EXPECT_EQ(std::count(all.begin(), all.end(), "Stopping Server threads..."), 1);
		EXPECT_EQ(server->errorOutput(), "");
	}
	{
		// The second start loads what the first saved and adds nothing.
		auto server = startAndWait();
		const std::vector<std::string> lines = server->outputLines();
		// Exactly one such line must exist; the assertion also makes it sound to dereference the
		// result of find_if below.
		ASSERT_EQ(countLinesStartingWith(lines, "Loaded "), 1u) << server->output();
		const std::string loaded =
		    *std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Loaded "); });
		// The leading space is part of the check: "1448 parcel(s)," contains "448 parcel(s)," but
		// not " 448 parcel(s),".
		EXPECT_NE(loaded.find(" 448 parcel(s),"), std::string::npos) << loaded;
		EXPECT_NE(loaded.find(" 215 tiles"), std::string::npos) << loaded;
		EXPECT_EQ(countLinesStartingWith(lines, "Added map tile screenshot: "), 0u);
		EXPECT_EQ(countLinesStartingWith(lines, "Adding "), 0u);
		EXPECT_EQ(countLinesStartingWith(lines, "Added hillside parcel"), 0u);
		EXPECT_EQ(countLinesStartingWith(lines, "Creating new world state database"), 0u);

		EXPECT_EQ(stop(*server, SIGINT), 0) << server->output() << server->errorOutput();
		const std::vector<std::string> all = server->outputLines();
		const auto closing = std::find(all.begin(), all.end(), "Closing...");
		ASSERT_NE(closing, all.end());
		expectInOrder(std::vector<std::string>(closing, all.end()), SHUT_DOWN_LINES);
	}
}

// Shows that data reaches the disk without an orderly stop: the first server is killed after its
// first save, and a second one must load the full set of parcels and tiles.
TEST_F(ServerProcessTest, PeriodicSaveBeforeAnySignalSurvivesSigkill)
{
	prepareStateDir();
	{
		auto server = startAndWait();
		// The fresh database's parcels and tiles are saved by the main loop, more than 10 s in.
		ASSERT_TRUE(server->waitForLineStart("Saved ", START_TIMEOUT_S)) << server->output();
		// SIGKILL cannot be caught, so the server has no chance to save on its way out. What the
		// next start loads was written before this point.
		server->sendSignal(SIGKILL);
		// waitForExit also returns -1 after a timeout; the missing "Closing..." below shows that
		// no orderly stop had begun.
		EXPECT_EQ(server->waitForExit(STOP_TIMEOUT_S), -1);
		EXPECT_EQ(server->output().find("Closing..."), std::string::npos);
	}
	auto server = startAndWait();
	const std::vector<std::string> lines = server->outputLines();
	ASSERT_EQ(countLinesStartingWith(lines, "Loaded "), 1u) << server->output();
	const std::string loaded =
	    *std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Loaded "); });
	EXPECT_NE(loaded.find(" 448 parcel(s),"), std::string::npos) << loaded;
	EXPECT_NE(loaded.find(" 215 tiles"), std::string::npos) << loaded;
	EXPECT_EQ(stop(*server), 0);
}

// The server must become ready although its client port is taken, and SIGTERM must cut short the
// pause between two attempts to bind it.
TEST_F(ServerProcessTest, BusyClientPortDoesNotDelaySigterm)
{
	prepareStateDir();
	// Something else holds 7600 in the server's namespace until the server has gone.
	const std::string flag = xdg + "/port_held";
	// The flag file is made after listen(), so its presence means that the port is taken. The
	// holder's parent is the shell that later becomes the server under the same pid; when that
	// process is gone the holder gets a new parent, and its loop ends.
	const std::string holder = "import socket, os, sys, time\n"
	                           "s = socket.socket(socket.AF_INET6)\n"
	                           "s.bind(('::', 7600))\n"
	                           "s.listen(1)\n"
	                           "open(sys.argv[1], 'w').close()\n"
	                           "parent = os.getppid()\n"
	                           "while os.getppid() == parent: time.sleep(0.2)\n";
	// The holder's code stands in double quotes for the shell, so it must contain no double quote,
	// dollar sign or backquote. Its output goes to /dev/null because otherwise it would hold the
	// server's pipes open and waitForExit could not see them close. The loop waits at most 1200
	// times 0.1 s, about 120 s; the last test fails the prelude if the flag is still absent, and
	// then the server is not started.
	const std::string prelude = "/usr/bin/python3 -c \"" + holder + "\" " + flag +
	                            " >/dev/null 2>&1 & i=0; while [ ! -e " + flag +
	                            " ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done; [ -e " + flag + " ]";
	// Built directly, because start() has no parameter for a prelude.
	auto server = std::make_unique<ServerProcessRunner>(xdg, std::vector<std::string>{}, prelude);
	ASSERT_TRUE(server->waitForLine(READY_LINE, START_TIMEOUT_S)) << server->output() << server->errorOutput();
	ASSERT_TRUE(server->waitForLineStart("bindAndListen failed: ", START_TIMEOUT_S)) << server->output();
	EXPECT_EQ(stop(*server), 0) << server->output();
	const std::vector<std::string> all = server->outputLines();
	// Failed attempts before the stop are expected, so only the lines from here on are examined.
	const auto stopping = std::find(all.begin(), all.end(), "Stopping threads...");
	ASSERT_NE(stopping, all.end());
	// kill ended the 5 s wait: no further attempt after the stop began.
	EXPECT_EQ(countLinesStartingWith(std::vector<std::string>(stopping, all.end()), "bindAndListen failed: "), 0u)
	    << server->output();
	expectInOrder(std::vector<std::string>(stopping, all.end()),
	              {{"ListenerThread: Failed to bind and listen."}, {"ListenerThread terminating."}});
}

TEST_F(ServerProcessTest, DevelopmentModeRunsTwoThreadsFewer)
{
	prepareStateDir();
	// Index 0 is the normal server, index 1 the one in development mode.
	int counts[2] = {-1, -1};
	for(int dev = 0; dev < 2; ++dev)
	{
		auto server = startAndWait(dev ? std::vector<std::string>{"--enable_dev_mode"} : std::vector<std::string>{});
		// The fewest seen over a second: short-lived threads (a task manager's runners, say) may
		// be up at any one look, the long-lived ones never go.
		counts[dev] = server->threadCount();
		// Twenty looks 50 ms apart make up the second. Taking the minimum drops threads that come
		// and go: looks of 14, 12 and 13 give 12.
		for(int i = 0; i < 20; ++i)
		{
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
			const int n = server->threadCount();
			// A failed look returns -1 and would otherwise become the minimum.
			if(n > 0) counts[dev] = std::min(counts[dev], n);
		}
		EXPECT_EQ(stop(*server), 0) << server->output() << server->errorOutput();
	}
	// Shows that the count for development mode was really read and is not the initial -1.
	EXPECT_GT(counts[1], 1);
	EXPECT_EQ(counts[0] - counts[1], 2) << "without: " << counts[0] << ", with --enable_dev_mode: " << counts[1];
}

// Each server has a network namespace of its own, so their ports cannot clash; the shared database
// file is what turns the second one away.
TEST_F(ServerProcessTest, SecondServerOnTheSameDirectoryRefusesToStart)
{
	prepareStateDir();
	auto first = startAndWait();
	auto second = start();
	// The second server has to give up by itself with status 1; the -1 of a timeout would fail
	// here.
	EXPECT_EQ(second->waitForExit(START_TIMEOUT_S), 1);
	const std::string err = second->errorOutput();
	EXPECT_TRUE(err.starts_with("quelm::Exception: ")) << err;
	EXPECT_NE(err.find("Database file '" + state_dir + "/server_state.bin' is in use by another process."),
	          std::string::npos)
	    << err;
	// The refused start must not have disturbed the server that holds the file.
	EXPECT_EQ(stop(*first), 0);
}

// Checks both sides of the option: the named file is created, and the default database in the
// state directory is not.
TEST_F(ServerProcessTest, DbPathOptionUsesThatFileAndMakesNoDefaultOne)
{
	prepareStateDir();
	const std::string db = xdg + "/elsewhere.bin";
	auto server = startAndWait({"--db_path", db});
	EXPECT_NE(server->output().find("Creating new world state database at '" + db + "'..."), std::string::npos);
	EXPECT_EQ(stop(*server), 0);
	EXPECT_TRUE(exists(db));
	EXPECT_FALSE(exists(state_dir + "/server_state.bin"));
}

// A script stores a value; after SIGTERM and a new start the same object's script reads it back.
TEST_F(ServerProcessTest, StoredScriptValueSurvivesSigtermAndRestart)
{
	prepareStateDir();
	makeDatabase(state_dir + "/server_state.bin",
	             [](WorldStateStore& store)
	             {
		             // The first run finds nothing under the key and stores a table; the second
		             // prints its parts. n gives 1.5. The Lua string 'a\0b' has three bytes, so
		             // its length 3 shows that the zero byte did not cut it short. v.z gives 3,
		             // and adding Vec3d(1, 1, 1) gives 4, so v came back as a vector that can
		             // still be added. Together that is "read 1.5 3 3 4".
		             addRootObjectWithScript(
		                 store, 4242,
		                 "--lua\n"
		                 "local t = objectstorage.getItem('kept')\n"
		                 "if t == nil then\n"
		                 "  objectstorage.setItem('kept', {n = 1.5, s = 'a\\0b', v = Vec3d(1, 2, 3)})\n"
		                 "  print('stored')\n"
		                 "else\n"
		                 "  print('read ' .. tostring(t.n) .. ' ' .. #t.s .. ' ' .. tostring(t.v.z) .. ' ' ..\n"
		                 "        tostring((t.v + Vec3d(1, 1, 1)).z))\n"
		                 "end\n");
	             });
	{
		auto server = startAndWait();
		ASSERT_TRUE(server->waitForLine("LUA: stored", START_TIMEOUT_S)) << server->output() << server->errorOutput();
		EXPECT_EQ(stop(*server), 0) << server->output() << server->errorOutput();
	}
	auto server = startAndWait();
	EXPECT_TRUE(server->waitForLine("LUA: read 1.5 3 3 4", START_TIMEOUT_S))
	    << server->output() << server->errorOutput();
	EXPECT_EQ(stop(*server), 0);
	// The restarted server must not have taken the storing branch, which would mean that the value
	// was lost.
	EXPECT_EQ(countLinesStartingWith(server->outputLines(), "LUA: stored"), 0u) << server->output();
}

namespace
{
// A start-up that fails: what the state directory holds and what the server says.
struct FailingStartCase
{
	// Becomes part of the test's name, so it must be unique within the suite and made of letters
	// and digits.
	const char* name;
	// Called after prepare-state-dir (unless prepare is false) with the state directory.
	std::function<void(const std::string& state_dir)> setup;
	// When false, the server starts with no state directory made for it and so without a
	// certificate.
	bool prepare;
	std::string expected_err_start; // "$STATE" stands for the state directory
};

// GoogleTest finds this overload through the type's namespace and prints the case by its name
// instead of as raw bytes.
void PrintTo(const FailingStartCase& c, std::ostream* os)
{
	*os << c.name;
}

// Replaces the first "$STATE" only; 6 is the length of that token. With the directory /t/s,
// "$STATE/a.crt" becomes "/t/s/a.crt", and text without the token comes back unchanged. It lets
// the tables name paths that are known only once SetUp has made the directory.
std::string substituteState(std::string text, const std::string& state_dir)
{
	const size_t pos = text.find("$STATE");
	if(pos != std::string::npos) text.replace(pos, 6, state_dir);
	return text;
}

// body is inserted as it stands, so it must be well-formed XML with any special characters already
// escaped.
void writeConfig(const std::string& state_dir, const std::string& body)
{
	writeFile(state_dir + "/morlevant_server_config.xml", "<?xml version=\"1.0\"?>\n<config>" + body + "</config>\n");
}
} // namespace

class FailingStartTest : public ServerProcessTest, public testing::WithParamInterface<FailingStartCase>
{
};

TEST_P(FailingStartTest, EndsWithStatus1AndTheError)
{
	const FailingStartCase& c = GetParam();
	if(c.prepare) prepareStateDir();
	// An empty std::function tests false, so a case with nothing to arrange can give nullptr.
	if(c.setup) c.setup(state_dir);
	auto server = start();
	EXPECT_EQ(server->waitForExit(START_TIMEOUT_S), 1) << server->output();
	const std::string expected = substituteState(c.expected_err_start, state_dir);
	// The error must be the very first thing on standard error. Only its beginning is compared, as
	// several cases leave out the detail that follows.
	EXPECT_TRUE(server->errorOutput().starts_with(expected))
	    << "expected: " << expected << "\nbut got: " << server->errorOutput();
}

// Each case breaks one thing, and the expected text shows how far the start-up got: reading the
// configuration, finding the certificate and key files, or loading them into TLS. In the first
// case "True" is refused because only lower-case 'true' and 'false' are accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailingStartTest,
    testing::Values(
        FailingStartCase{"MalformedConfiguration",
                         [](const std::string& dir)
                         { writeConfig(dir, "<update_parcel_sales>True</update_parcel_sales>"); },
                         true, "quelm::Exception: Invalid boolean value (Should be 'true' or 'false')."},
        FailingStartCase{
            "UnclosedConfigurationDocument",
            [](const std::string& dir) { writeFile(dir + "/morlevant_server_config.xml", "<config><webclient_dir>x"); },
            true, "quelm::Exception: Failed to open XML doc from path '$STATE/morlevant_server_config.xml': "},
        FailingStartCase{"NoCertificate", nullptr, false,
                         "quelm::Exception: ERROR: No file found at TLS certificate path '$STATE/MyCertificate.crt'\n"},
        FailingStartCase{"CertificateWithoutKey",
                         [](const std::string& dir) {
	                         // Only the certificate's path is configured. The expected error shows
	                         // an empty key path, so the server does not fall back to MyKey.key in
	                         // the state directory.
	                         writeConfig(dir,
	                                     "<tls_certificate_path>" + dir + "/MyCertificate.crt</tls_certificate_path>");
                         },
                         true, "quelm::Exception: ERROR: No file found at TLS private key path ''\n"},
        FailingStartCase{"AnotherCertificatesKey",
                         [](const std::string& dir)
                         {
	                         // Both files exist, so the checks for missing files pass; the key
	                         // belongs to another certificate, and the mismatch comes to light in
	                         // tls_configure.
	                         writeConfig(dir, "<tls_certificate_path>" + dir +
	                                              "/MyCertificate.crt</tls_certificate_path><tls_private_key_path>" +
	                                              NetTest::getTestCertificates().other_ca_server_key +
	                                              "</tls_private_key_path>");
                         },
                         true, "quelm::Exception: tls_configure failed: "},
        FailingStartCase{"GarbageKey", [](const std::string& dir) { writeFile(dir + "/MyKey.key", "not a key\n"); },
                         true, "quelm::Exception: tls_configure failed: "}),
    [](const testing::TestParamInfo<FailingStartCase>& info) { return std::string(info.param.name); });

// prepareStateDir is left out on purpose, so the directory examined here is one the server made
// itself before it failed for want of a certificate.
TEST_F(ServerProcessTest, WithoutCertificateTheStateDirectoryItMadeIsPrivate)
{
	auto server = start();
	EXPECT_EQ(server->waitForExit(START_TIMEOUT_S), 1);
	struct stat st;
	ASSERT_EQ(::stat(state_dir.c_str(), &st), 0);
	// The mask keeps the permission bits and drops the file type. 0700 means access for the owner
	// alone.
	EXPECT_EQ(st.st_mode & 0777, 0700u);
	EXPECT_NE(server->output().find("WARNING: Error while loading server credentials: "), std::string::npos);
}

namespace
{
// A start-up that succeeds in some particular state directory.
struct StartingCase
{
	const char* name;
	// Takes the test as well as the directory, because a case that needs a database has to reach
	// makeDatabase through it.
	std::function<void(ServerProcessTest& test, const std::string& state_dir)> setup;
	std::vector<std::string> options;
	// The line that ends the wait for start-up. A case may name a later line than READY_LINE, such
	// as a script's output, so that the server is not stopped before it appears.
	std::string ready_line;
	std::vector<std::string> output_has;   // substrings of standard output
	std::vector<std::string> output_lacks; // in neither output
	// Runs after the server has exited, so it sees the files in their final state.
	std::function<void(const std::string& state_dir)> check_after;
};

void PrintTo(const StartingCase& c, std::ostream* os)
{
	*os << c.name;
}
} // namespace

// The using-declaration makes the inherited protected makeDatabase public, so that the free
// function writeDatabaseForState can call it.
class StartingTest : public ServerProcessTest, public testing::WithParamInterface<StartingCase>
{
public:
	using ServerProcessTest::makeDatabase;
};

TEST_P(StartingTest, StartsAndStops)
{
	const StartingCase& c = GetParam();
	prepareStateDir();
	if(c.setup) c.setup(*this, state_dir);
	std::vector<std::string> options;
	for(const std::string& o : c.options)
		options.push_back(substituteState(o, state_dir));
	auto server = startAndWait(options, c.ready_line);
	EXPECT_EQ(stop(*server), 0) << server->errorOutput();
	// Taken after the exit, once both pipes have closed, so the checks below cover the messages of
	// the shut-down too.
	const std::string out = server->output(), err = server->errorOutput();
	for(const std::string& s : c.output_has)
		EXPECT_NE(out.find(substituteState(s, state_dir)), std::string::npos) << "missing '" << s << "' in\n" << out;
	// Both streams are searched, since a secret must not show up in either of them.
	for(const std::string& s : c.output_lacks)
	{
		EXPECT_EQ(out.find(substituteState(s, state_dir)), std::string::npos) << "unexpected '" << s << "'";
		EXPECT_EQ(err.find(substituteState(s, state_dir)), std::string::npos) << "unexpected '" << s << "'";
	}
	if(c.check_after) c.check_after(state_dir);
}

namespace
{
// These are fragments of the server's messages. Some cases require them and others forbid them, so
// a reworded message could let a forbidding case pass unnoticed, while a requiring case would
// fail.
const std::string PEPPER_WARNING = "WARNING: no 'password_hash_pepper' in the server credentials";
const std::string AVATAR_WARNING = "default avatar model will be missing";
const std::string CREDENTIALS_WARNING = "WARNING: Error while loading server credentials: ";

void writeDatabaseForState(ServerProcessTest& t, const std::string& state_dir,
                           const std::function<void(WorldStateStore&)>& fill)
{
	// The cast holds because StartsAndStops, which runs the setups, passes itself and is a
	// StartingTest. A setup called from another fixture must not use this function.
	static_cast<StartingTest&>(t).makeDatabase(state_dir + "/server_state.bin", fill);
}
} // namespace

// In these cases the server must come up in spite of an unusual state directory. Missing
// credentials or a missing pepper bring warnings only, and a script that does not parse brings an
// error line while the server still becomes ready and stops with status 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartingTest,
    testing::Values(
        StartingCase{"NoCredentialsFile",
                     [](ServerProcessTest&, const std::string& dir)
                     { std::filesystem::remove(dir + "/morlevant_server_credentials.txt"); },
                     {},
                     READY_LINE,
                     {CREDENTIALS_WARNING, PEPPER_WARNING},
                     {},
                     nullptr},
        StartingCase{"CredentialsWithoutPepper",
                     [](ServerProcessTest&, const std::string& dir)
                     { writeFile(dir + "/morlevant_server_credentials.txt", "smtp_password: s3cretValue42\n"); },
                     {},
                     READY_LINE,
                     {PEPPER_WARNING},
                     {"s3cretValue42", CREDENTIALS_WARNING},
                     nullptr},
        StartingCase{"PepperIsNeverPrinted",
                     [](ServerProcessTest&, const std::string& dir) {
	                     // With the pepper present neither warning may appear, and the value
	                     // itself must not be printed on either stream.
	                     writeFile(dir + "/morlevant_server_credentials.txt",
	                               "password_hash_pepper:" + TEST_PEPPER + "\n");
                     },
                     {},
                     READY_LINE,
                     {},
                     {TEST_PEPPER, PEPPER_WARNING, CREDENTIALS_WARNING},
                     nullptr},
        StartingCase{"DefaultAvatarModelPresent",
                     [](ServerProcessTest&, const std::string& dir)
                     {
	                     // The content need not be a real model: the test only checks that the
	                     // same bytes arrive in server_resources under the same name.
	                     std::filesystem::create_directories(dir + "/dist_resources");
	                     writeFile(dir + "/dist_resources/" + DEFAULT_AVATAR, "avatar model bytes");
                     },
                     {},
                     READY_LINE,
                     {},
                     {AVATAR_WARNING},
                     [](const std::string& dir)
                     { EXPECT_EQ(readFile(dir + "/server_resources/" + DEFAULT_AVATAR), "avatar model bytes"); }},
        StartingCase{"ScriptsDisabledByFeatureFlags",
                     [](ServerProcessTest& t, const std::string& dir)
                     {
	                     // The changed flags must make the server announce that scripts are
	                     // disabled; the usual ready line belongs to the other outcome and must be
	                     // absent.
	                     writeDatabaseForState(t, dir,
	                                           [](WorldStateStore& store)
	                                           {
		                                           store.feature_flag_info.feature_flags = 6;
		                                           store.feature_flag_info.db_dirty = true;
	                                           });
                     },
                     {},
                     NO_SCRIPTS_LINE,
                     {},
                     {READY_LINE},
                     nullptr},
        StartingCase{"LuaObjectGetsAnEvaluator",
                     [](ServerProcessTest& t, const std::string& dir)
                     {
	                     // The case waits for the script's own output, which shows that the script
	                     // ran and not merely that an evaluator was made. The ready line is still
	                     // required, through output_has.
	                     writeDatabaseForState(t, dir,
	                                           [](WorldStateStore& store)
	                                           {
		                                           addRootObjectWithScript(store, 4242, "--lua\nprint('hello')");
		                                           // An XML script is no Lua: made into an evaluator it
		                                           // would fail with a parse error.
		                                           addRootObjectWithScript(
		                                               store, 4241,
		                                               "<?xml version=\"1.0\"?>\n<script><dynamic_texture_"
		                                               "update><base_url>https://example.test/a.jpg</"
		                                               "base_url></dynamic_texture_update></script>");
	                                           });
                     },
                     {},
                     "LUA: hello",
                     {READY_LINE},
                     {"Error creating LuaScriptEvaluator"},
                     nullptr},
        StartingCase{"FailingLuaScriptGetsNoEvaluator",
                     [](ServerProcessTest& t, const std::string& dir)
                     {
	                     writeDatabaseForState(t, dir,
	                                           [](WorldStateStore& store)
	                                           { addRootObjectWithScript(store, 4242, "--lua\nlocal x = = 1"); });
                     },
                     {},
                     "Error creating LuaScriptEvaluator for ob 4242: Line 2, col 11: Expected identifier when "
                     "parsing expression, got '='",
                     {READY_LINE},
                     {},
                     nullptr}),
    [](const testing::TestParamInfo<StartingCase>& info) { return std::string(info.param.name); });

// --- The sanitised copy ---

class SanitisedCopyProcessTest : public ServerProcessTest
{
protected:
	void SetUp() override
	{
		ServerProcessTest::SetUp();
		// A skip in the base SetUp does not end this function; without the check the paths used
		// below would still be empty.
		if(IsSkipped()) return;
		prepareStateDir();
		db = xdg + "/x.bin";
		// The database lies outside the state directory, so the tests can tell the file named on
		// the command line from the server's default one.
		makeDatabase(db,
		             [](WorldStateStore& store)
		             {
			             store.feature_flag_info.feature_flags = 5;
			             store.feature_flag_info.db_dirty = true;
		             });
		// Byte-for-byte snapshot against which the tests check that making, or refusing, a copy
		// leaves the source alone.
		original = readFile(db);
		// readFile gives an empty string for a missing file, and two empty strings would later
		// compare as equal.
		ASSERT_FALSE(original.empty());
	}
	// Replaces the whole credentials file, so a test has to list every credential it needs.
	void writeCredentials(const std::string& text) { writeFile(state_dir + "/morlevant_server_credentials.txt", text); }

	std::string db, original;
};

// In this mode the process does its work and exits by itself with status 0, so the test sends no
// signal. The copy of x.bin appears beside it as x_sanitised.bin.
TEST_F(SanitisedCopyProcessTest, WritesTheCopyBesideTheFileAndLeavesItUnchanged)
{
	writeCredentials("password_hash_pepper:" + TEST_PEPPER + "\nsanitised_database_password:abcdefgh\n");
	auto server = start({"--save_sanitised_database", db});
	EXPECT_EQ(server->waitForExit(START_TIMEOUT_S), 0) << server->output() << server->errorOutput();
	EXPECT_EQ(server->errorOutput(), "");
	EXPECT_TRUE(exists(xdg + "/x_sanitised.bin"));
	EXPECT_EQ(readFile(db), original);
	// The mode must not create the server's default database as a side effect.
	EXPECT_FALSE(exists(state_dir + "/server_state.bin"));
}

TEST_F(SanitisedCopyProcessTest, RefusesWithoutThePasswordCredential)
{
	// The pepper is present, so the password for the copy is the only credential the two
	// neighbouring tests have that this one lacks.
	writeCredentials("password_hash_pepper:" + TEST_PEPPER + "\n");
	auto server = start({"--save_sanitised_database", db});
	EXPECT_EQ(server->waitForExit(START_TIMEOUT_S), 1);
	EXPECT_TRUE(server->errorOutput().starts_with("quelm::Exception: ")) << server->errorOutput();
	// The refusal must leave no output file behind, not even a partial one.
	EXPECT_FALSE(exists(xdg + "/x_sanitised.bin"));
	EXPECT_EQ(readFile(db), original);
}

TEST_F(SanitisedCopyProcessTest, RefusesTheFileOfARunningServer)
{
	writeCredentials("password_hash_pepper:" + TEST_PEPPER + "\nsanitised_database_password:abcdefgh\n");
	// The first server is given db as its own database and keeps it in use. Waiting for the ready
	// line makes sure that it has the file before the copier tries to open it.
	auto running = startAndWait({"--db_path", db});
	auto copier = start({"--save_sanitised_database", db});
	EXPECT_EQ(copier->waitForExit(START_TIMEOUT_S), 1);
	EXPECT_NE(copier->errorOutput().find("is in use by another process."), std::string::npos) << copier->errorOutput();
	EXPECT_FALSE(exists(xdg + "/x_sanitised.bin"));
	EXPECT_EQ(stop(*running), 0);
}
