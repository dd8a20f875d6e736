// The load and the measurements of the soak (bench/soak runs it; see there for what it proves).
// It starts the real morlevant_server beside it in a network namespace of its own on a fresh state
// directory, and for SOAK_MINUTES keeps up:
//  - SOAK_CLIENTS game clients in the root world, each signed up with an avatar, moving
//    SOAK_MOVES_PER_S times a second and saying a chat line every SOAK_CHAT_PERIOD_S seconds,
//    reading everything they receive;
//  - a builder, the administrator, creating an object every SOAK_CREATE_PERIOD_S seconds; every
//    third one uses a new model or texture URL, which the server asks for and the builder uploads,
//    and stands in a chunk of its own;
//  - the browser flow in a loop (bench/soak_browser.py), SOAK_BROWSER_PAUSE_S seconds between rounds;
//  - every SOAK_SAMPLE_S seconds the server's VmRSS and open descriptors;
//  - every save of the world state, seen as writes to its database file (inotify).
// Then SIGKILL while all of that runs, a restart on the same state directory, and a count of the
// objects and uploads that came back, against the time each was made before the kill.
//
// usage: soak_driver OUT_DIR SOURCE_DIR
// Writes into OUT_DIR: samples.csv, objects.csv, resources.csv, saves.csv, server.log (the
// soaked server's output), restart.log (the restarted server's), browser.log, clients.log (client
// failures) and driver.txt (counts, one "key: value" a line). Exit status 0 when the run itself
// went through; the goals are judged by bench/soak from these files.
#include "foundation/Exception.h"
#include "foundation/FileUtils.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "server/ClientProtocolMessages.h"
#include "server/tests/ServerProcessClients.h"
#include "server/tests/ServerProcessRunner.h"
#include "world/LODChunkCoords.h"
#include "world/WorldMaterial.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace server_test;

namespace
{

using Clock = std::chrono::steady_clock;

constexpr double START_TIMEOUT_S = 300;
constexpr double T = PROCESS_REPLY_TIMEOUT_S;
const std::string READY_LINE = "Creating Lua scripts for objects...";
const std::string LISTENING_LINE = "ListenerThread: Successfully bound and listening on port 7600";
const std::string MODEL_SOURCE = "/usr/share/glmark2/models/bunny.obj";
const std::string TEXTURE_SOURCE = "/usr/share/glmark2/textures/terrain-grasslight-512.jpg";
// The browser's users'; signUp gives each game client NAME's password.
const std::string PASSWORD = "soak password, long enough";

double envNumber(const char* name, double fallback)
{
	const char* v = getenv(name);
	if(!v || !*v) return fallback;
	char* end = nullptr;
	const double d = strtod(v, &end);
	if(*end != 0 || !(d > 0))
		throw std::runtime_error(std::string(name) + " must be a positive number, not '" + v + "'");
	return d;
}

struct Settings
{
	double seconds = envNumber("SOAK_MINUTES", 30) * 60;
	int clients = (int)envNumber("SOAK_CLIENTS", 100);
	double moves_per_s = envNumber("SOAK_MOVES_PER_S", 4);
	double chat_period_s = envNumber("SOAK_CHAT_PERIOD_S", 5);
	double create_period_s = envNumber("SOAK_CREATE_PERIOD_S", 2);
	double sample_s = envNumber("SOAK_SAMPLE_S", 10);
	double browser_pause_s = envNumber("SOAK_BROWSER_PAUSE_S", 5);
};

double secondsSince(Clock::time_point t0)
{
	return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Messages a client waits on; the others are counted as they go by.
const std::vector<uint32_t> WATCHED = {Protocol::ObjectCreated, Protocol::GetFile, Protocol::ChatMessage,
                                       Protocol::ErrorMessage};

// Everything the load does, counted.
struct Counts
{
	std::atomic<uint64_t> clients_up{0}, client_failures{0}, moves{0}, chats{0}, chats_received{0}, frames{0},
	    error_messages{0}, objects{0}, uploads{0}, upload_failures{0}, saves{0};
};

// The soaked server's output, copied into a file as it grows.
class LogCopier
{
public:
	LogCopier(ServerProcessRunner& s, const std::string& path) : server(s), file(path) {}
	void copy()
	{
		const std::string out = server.output();
		file << out.substr(std::min(done, out.size()));
		file.flush();
		done = out.size();
	}
	void finish()
	{
		copy();
		const std::string err = server.errorOutput();
		if(!err.empty()) file << "--- standard error ---\n" << err;
		file.flush();
	}

private:
	ServerProcessRunner& server;
	std::ofstream file;
	size_t done = 0;
};

struct Soak
{
	Settings settings;
	std::string out_dir, source_dir, xdg, state_dir, ca;
	std::unique_ptr<ServerProcessRunner> server;
	Clock::time_point t0;
	Counts counts;
	std::atomic<bool> stop{false};   // the load ends
	std::atomic<bool> killed{false}; // the server was killed on purpose: connection ends are expected

	std::mutex mutex; // guards the records below and client_log
	struct Made
	{
		double at_s; // when the server's ObjectCreated came back
	};
	std::map<UID, Made> objects;
	std::map<std::string, double> uploaded;       // URL, when the server had all of it
	std::map<std::string, std::string> requested; // URL asked for by the server, its source file
	std::vector<double> saves;                    // when each save began
	std::ofstream client_log;

	std::string name(int i) const { return "soak" + std::to_string(i); }
	// As signUp sets it.
	std::string password(int i) const { return name(i) + "'s password"; }

	void clientFailed(const std::string& who, const std::string& what)
	{
		if(killed) return;
		counts.client_failures++;
		std::lock_guard<std::mutex> lock(mutex);
		client_log << secondsSince(t0) << " s: " << who << ": " << what << "\n";
		client_log.flush();
	}
};

std::unique_ptr<ServerProcessRunner> startServer(Soak& s)
{
	// As scripts/run starts it.
	auto server = std::make_unique<ServerProcessRunner>(s.xdg, std::vector<std::string>{"--enable_dev_mode"});
	if(!server->waitForLine(READY_LINE, START_TIMEOUT_S) || !server->waitForLine(LISTENING_LINE, START_TIMEOUT_S))
		throw std::runtime_error("the server did not start:\n" + server->output() + server->errorOutput());
	return server;
}

// Handles each watched message that arrives before until, counting every frame; throws when the
// connection ends.
void pump(Soak& s, Client& c, Clock::time_point until, const std::function<void(uint32_t, BufferInStream&)>& handle)
{
	for(int i = 0; i < 1000000; ++i)
	{
		const double left = std::chrono::duration<double>(until - Clock::now()).count();
		if(left <= 0 || s.stop) return;
		uint32_t id = 0;
		BufferInStream* m = nullptr;
		try
		{
			m = &c.c->waitForMessageOf(WATCHED, std::min(left, 1.0), id);
		}
		catch(quelm::Exception& e)
		{
			s.counts.frames += c.c->skipped_ids.size();
			c.c->skipped_ids.clear();
			if(e.what().find("within the deadline") != std::string::npos) continue;
			throw;
		}
		s.counts.frames += c.c->skipped_ids.size() + 1;
		c.c->skipped_ids.clear();
		if(id == Protocol::ChatMessage) s.counts.chats_received++;
		if(id == Protocol::ErrorMessage)
		{
			ProtocolMsg::ErrorMessage e;
			e.read(*m, c.c->protocolVersion());
			s.counts.error_messages++;
			s.clientFailed(c.name, "the server sent an error message: " + e.text);
			continue;
		}
		if(handle) handle(id, *m);
	}
}

// One game client: signs up, makes its avatar, then walks in a circle and chats until the end.
void walker(Soak& s, int index, std::promise<void>* admin_ready, std::shared_future<void> admin_done)
{
	const std::string who = s.name(index);
	try
	{
		Client c = joinWorld(s.server->pid(), s.ca, "");
		if(index != 0) admin_done.wait_for(std::chrono::seconds(300));
		signUp(c, who);
		if(admin_ready) std::exchange(admin_ready, nullptr)->set_value();
		createAvatar(c);
		s.counts.clients_up++;

		const Vec3d home(-60.0 + 12.0 * (index % 10), -60.0 + 12.0 * (index / 10 % 10), 1);
		const auto move_period =
		    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / s.settings.moves_per_s));
		const auto chat_period =
		    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.settings.chat_period_s));
		auto next_move = Clock::now();
		// Spread the chat lines over the period.
		auto next_chat = next_move + chat_period * (index % 10 + 1) / 10;
		uint64_t step = 0, line = 0;
		for(uint64_t round = 0; round < 100000000 && !s.stop; ++round)
		{
			const auto now = Clock::now();
			if(now >= next_move)
			{
				ProtocolMsg::AvatarTransformUpdate m;
				m.avatar_uid = c.avatar_uid;
				const double a = 0.05 * (double)step++;
				m.pos = home + Vec3d(3 * std::cos(a), 3 * std::sin(a), 0);
				m.rotation = Vec3f(0, 0, (float)a);
				m.anim_state = (uint32_t)(step % 2);
				c.c->send(m);
				s.counts.moves++;
				next_move += move_period;
				if(next_move < now) next_move = now + move_period; // behind: do not burst
			}
			if(now >= next_chat)
			{
				ProtocolMsg::ChatMessageFromClient m;
				m.text = "line " + std::to_string(++line) + " from " + who;
				c.c->send(m);
				s.counts.chats++;
				next_chat += chat_period;
			}
			pump(s, c, std::min(next_move, next_chat), nullptr);
		}
	}
	catch(std::exception& e)
	{
		// The others go on; the failure is counted.
		if(admin_ready) admin_ready->set_value();
		s.clientFailed(who, e.what());
	}
	catch(quelm::Exception& e)
	{
		if(admin_ready) admin_ready->set_value();
		s.clientFailed(who, e.what());
	}
}

// The administrator on a second connection: objects at regular times, some with new resources,
// which it uploads when the server asks for them.
void builder(Soak& s, std::shared_future<void> admin_done)
{
	try
	{
		admin_done.wait_for(std::chrono::seconds(300));
		Client c = joinWorld(s.server->pid(), s.ca, "");
		logIn(c, s.name(0), s.password(0));
		const auto period =
		    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.settings.create_period_s));
		auto next = Clock::now();
		std::vector<std::string> to_upload;
		auto handle = [&](uint32_t id, BufferInStream& m)
		{
			if(id == Protocol::ObjectCreated)
			{
				ProtocolMsg::ObjectCreated made;
				made.read(m, c.c->protocolVersion());
				if(made.object->creator_name != s.name(0)) return;
				s.counts.objects++;
				std::lock_guard<std::mutex> lock(s.mutex);
				s.objects[made.object->uid] = {secondsSince(s.t0)};
			}
			else if(id == Protocol::GetFile)
			{
				ProtocolMsg::GetFile get;
				get.read(m, c.c->protocolVersion());
				to_upload.push_back(get.text);
			}
		};
		for(uint64_t k = 0; k < 100000000 && !s.stop; ++k)
		{
			std::string model_url, texture_url;
			if(k % 3 == 1)
			{
				// Alternately a new model and a new texture, each under a URL of its own.
				if(k / 3 % 2 == 0)
					model_url = "soak_model_" + std::to_string(k) + ".obj";
				else
					texture_url = "soak_texture_" + std::to_string(k) + ".jpg";
			}
			// The plain objects on a grid of 40 by 40 places 3 m apart. Each object with a resource in a
			// chunk of its own (20 by 20 chunks): every chunk build loads each distinct model of its chunk,
			// so a chunk that gained model after model would make each build bigger than the last, a
			// load that grows rather than a steady one.
			const uint64_t r = k / 3;
			const Vec3d pos = (k % 3 == 1)
			                      ? Vec3d(LOD_CHUNK_WIDTH * ((double)(r % 20) - 10) + 64,
			                              LOD_CHUNK_WIDTH * ((double)(r / 20 % 20) - 10) + 64, 1.0 + (double)(r / 400))
			                      : Vec3d(-60.0 + 3.0 * (double)(k % 40), -60.0 + 3.0 * (double)(k / 40 % 40),
			                              1.0 + (double)(k / 1600));
			ProtocolMsg::CreateObject create = newObject(pos, model_url);
			create.object->content = "soak object " + std::to_string(k);
			if(!model_url.empty()) create.object->max_model_lod_level = 2;
			if(!texture_url.empty())
			{
				RefCountedPtr<WorldMaterial> material = new WorldMaterial();
				material->colour_texture_url = texture_url;
				create.object->materials = {material};
			}
			{
				std::lock_guard<std::mutex> lock(s.mutex);
				if(!model_url.empty()) s.requested[model_url] = MODEL_SOURCE;
				if(!texture_url.empty()) s.requested[texture_url] = TEXTURE_SOURCE;
			}
			c.c->send(create);
			next += period;
			pump(s, c, next, handle);
			for(const std::string& URL : to_upload)
			{
				std::string source;
				{
					std::lock_guard<std::mutex> lock(s.mutex);
					const auto it = s.requested.find(URL);
					if(it != s.requested.end()) source = it->second;
				}
				if(source.empty())
				{
					s.clientFailed("builder", "the server asked for " + URL + ", which no object of the soak uses");
					continue;
				}
				if(upload(s.server->pid(), s.ca, s.name(0), s.password(0), URL, source))
				{
					s.counts.uploads++;
					std::lock_guard<std::mutex> lock(s.mutex);
					s.uploaded[URL] = secondsSince(s.t0);
				}
				else if(!s.killed)
				{
					s.counts.upload_failures++;
					s.clientFailed("builder", "the upload of " + URL + " failed");
				}
			}
			to_upload.clear();
		}
	}
	catch(std::exception& e)
	{
		s.clientFailed("builder", e.what());
	}
	catch(quelm::Exception& e)
	{
		s.clientFailed("builder", e.what());
	}
}

// Each save writes the database file; writes less than 2 s apart belong to one save.
void saveWatcher(Soak& s)
{
	const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	if(fd < 0 || inotify_add_watch(fd, s.state_dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) < 0)
	{
		s.clientFailed("save watcher", "inotify failed");
		if(fd >= 0) close(fd);
		return;
	}
	double last_write = -1e9;
	alignas(inotify_event) char buf[8192];
	for(int i = 0; i < 100000000 && !s.stop; ++i)
	{
		pollfd p{fd, POLLIN, 0};
		if(poll(&p, 1, 500) <= 0) continue;
		const ssize_t n = read(fd, buf, sizeof(buf));
		for(ssize_t off = 0; off < n;)
		{
			const inotify_event* e = reinterpret_cast<const inotify_event*>(buf + off);
			off += (ssize_t)(sizeof(inotify_event) + e->len);
			if(e->len == 0 || std::string(e->name).rfind("server_state", 0) != 0) continue;
			const double now = secondsSince(s.t0);
			if(now - last_write > 2)
			{
				s.counts.saves++;
				std::lock_guard<std::mutex> lock(s.mutex);
				s.saves.push_back(now);
			}
			last_write = now;
		}
	}
	close(fd);
}

long rssKB(pid_t pid)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	for(int i = 0; i < 1000 && std::getline(f, line); ++i)
		if(line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
	return -1;
}

int fdCount(pid_t pid)
{
	DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
	if(!dir) return -1;
	int n = 0;
	while(dirent* e = readdir(dir))
		if(e->d_name[0] != '.') ++n;
	closedir(dir);
	return n;
}

void prepare(Soak& s)
{
	std::filesystem::create_directories(s.xdg + "/Morlevant");
	std::string output;
	if(NetTest::runProgram({s.source_dir + "/scripts/prepare-state-dir", s.state_dir}, 120.0, output) != 0)
		throw std::runtime_error("prepare-state-dir failed: " + output);
	// The browser client is not part of this tree: the tests' stand-in page, which speaks the
	// client protocol up to the log-in message, takes the placeholder's place.
	FileUtils::writeEntireFile(s.state_dir + "/webclient/webclient.html",
	                           FileUtils::readEntireFile(s.source_dir + "/website/tests/browser/webclient_test.html"));
}

// After the restart: every object and resource the server has now, and whether the
// administrator can still log in (a user lost with the kill could not).
void checkAfterRestart(Soak& s, double kill_s, std::ofstream& driver)
{
	bool logged_in = false;
	try
	{
		Client admin = joinWorld(s.server->pid(), s.ca, "");
		logIn(admin, s.name(0), s.password(0));
		logged_in = true;
	}
	catch(quelm::Exception& e)
	{
		s.clientFailed("after the restart", e.what());
	}
	driver << "logged in after the restart: " << (logged_in ? "yes" : "no") << "\n";

	std::set<UID> found;
	Client c = joinWorld(s.server->pid(), s.ca, "");
	c.c->send(ProtocolMsg::GetAllObjects{});
	for(int i = 0; i < 10000000; ++i)
	{
		uint32_t id = 0;
		BufferInStream& m = c.c->waitForMessageOf({Protocol::ObjectInitialSend, Protocol::AllObjectsSent}, T, id);
		if(id == Protocol::AllObjectsSent) break;
		ProtocolMsg::ObjectInitialSend sent;
		sent.read(m, c.c->protocolVersion());
		found.insert(sent.object->uid);
		c.c->skipped_ids.clear();
	}
	driver << "objects after the restart: " << found.size() << "\n";

	std::lock_guard<std::mutex> lock(s.mutex);
	std::ofstream objects(s.out_dir + "/objects.csv");
	objects << "uid,created_s,age_at_kill_s,kept\n";
	for(const auto& [uid, made] : s.objects)
		objects << uid << "," << made.at_s << "," << kill_s - made.at_s << "," << (found.count(uid) ? 1 : 0) << "\n";
	std::ofstream resources(s.out_dir + "/resources.csv");
	resources << "url,uploaded_s,age_at_kill_s,kept\n";
	for(const auto& [URL, at] : s.uploaded)
	{
		// Kept when the server serves all of it again, as a client downloads it.
		const std::vector<uint8_t> bytes = download(s.server->pid(), s.ca, URL);
		const bool kept = !bytes.empty() && bytes.size() == std::filesystem::file_size(s.requested[URL]);
		resources << URL << "," << at << "," << kill_s - at << "," << (kept ? 1 : 0) << "\n";
	}
}

int run(const std::string& out_dir, const std::string& source_dir)
{
	Soak s;
	s.out_dir = out_dir;
	s.source_dir = source_dir;
	s.xdg = out_dir + "/xdg";
	s.state_dir = s.xdg + "/Morlevant/server_data";
	s.ca = s.state_dir + "/MyCertificate.crt";
	s.client_log.open(out_dir + "/clients.log");
	for(const std::string& path : {MODEL_SOURCE, TEXTURE_SOURCE})
		if(!std::filesystem::exists(path)) throw std::runtime_error(path + " is missing (glmark2-data)");
	const std::string reason = namespaceUnavailableReason();
	if(!reason.empty()) throw std::runtime_error(reason);

	prepare(s);
	s.server = startServer(s);
	s.t0 = Clock::now();
	const pid_t pid = s.server->pid();
	std::cout << "soak: server " << pid << " up; " << s.settings.clients << " clients for " << s.settings.seconds
	          << " s, output in " << out_dir << std::endl;
	LogCopier log(*s.server, out_dir + "/server.log");

	std::vector<std::thread> threads;
	// The first user to sign up is the administrator, whom the builder logs in as.
	std::promise<void> admin_ready;
	const std::shared_future<void> admin_done = admin_ready.get_future().share();
	threads.emplace_back([&] { saveWatcher(s); });
	for(int i = 0; i < s.settings.clients; ++i)
		threads.emplace_back([&, i] { walker(s, i, i == 0 ? &admin_ready : nullptr, admin_done); });
	threads.emplace_back([&] { builder(s, admin_done); });

	// The browser rounds end a little before the kill, so that none is cut off by it.
	std::string browser_output;
	int browser_status = -1;
	const double browser_s = std::max(10.0, s.settings.seconds - 30);
	std::thread browser(
	    [&]
	    {
		    browser_status = s.server->runInNamespace(
		        {"/usr/bin/python3", source_dir + "/bench/soak_browser.py", "https://localhost", s.ca, "browser",
		         PASSWORD, std::to_string(browser_s), std::to_string(s.settings.browser_pause_s)},
		        browser_s + 600, browser_output);
	    });

	std::ofstream samples(out_dir + "/samples.csv");
	samples << "t_s,rss_kb,fds,threads,clients_up,client_failures,moves,chats,chats_received,frames,objects,uploads,"
	           "saves\n";
	auto sample = [&]
	{
		const Counts& n = s.counts;
		samples << (long)std::lround(secondsSince(s.t0)) << "," << rssKB(pid) << "," << fdCount(pid) << ","
		        << s.server->threadCount() << "," << n.clients_up << "," << n.client_failures << "," << n.moves << ","
		        << n.chats << "," << n.chats_received << "," << n.frames << "," << n.objects << "," << n.uploads << ","
		        << n.saves << std::endl;
	};
	sample();
	const auto end =
	    s.t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.settings.seconds));
	auto next_sample = s.t0;
	for(int i = 0; i < 10000000 && Clock::now() < end; ++i)
	{
		next_sample += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.settings.sample_s));
		// The samples are the soak's clock: nothing to wait on but the time.
		std::this_thread::sleep_until(std::min(next_sample, end));
		sample();
		log.copy();
		if(i % 6 == 5)
			std::cout << "soak: " << (long)secondsSince(s.t0) << " s, RSS " << rssKB(pid) << " kB, " << fdCount(pid)
			          << " fds, " << s.counts.clients_up << " clients up, " << s.counts.client_failures
			          << " client failures, " << s.counts.objects << " objects, " << s.counts.uploads << " uploads, "
			          << s.counts.saves << " saves" << std::endl;
	}
	// The browser finishes its round first.
	browser.join();
	sample();

	s.killed = true;
	const double kill_s = secondsSince(s.t0);
	s.server->sendSignal(SIGKILL);
	s.server->waitForExit(120);
	s.stop = true;
	for(std::thread& t : threads)
		t.join();
	log.finish();
	FileUtils::writeEntireFile(out_dir + "/browser.log", browser_output);

	std::ofstream driver(out_dir + "/driver.txt");
	{
		std::lock_guard<std::mutex> lock(s.mutex);
		std::ofstream saves(out_dir + "/saves.csv");
		saves << "t_s\n";
		for(double t : s.saves)
			saves << t << "\n";
	}
	const Counts& n = s.counts;
	driver << "seconds: " << kill_s << "\nclients: " << s.settings.clients << "\nclients up: " << n.clients_up
	       << "\nclient failures: " << n.client_failures << "\nerror messages to clients: " << n.error_messages
	       << "\nmoves sent: " << n.moves << "\nchat lines sent: " << n.chats
	       << "\nchat lines received: " << n.chats_received << "\nframes received: " << n.frames
	       << "\nobjects created: " << n.objects << "\nuploads: " << n.uploads
	       << "\nupload failures: " << n.upload_failures << "\nsaves: " << n.saves
	       << "\nbrowser exit status: " << browser_status << "\n";
	driver.flush();

	// The restart on the same state directory.
	s.killed = false;
	s.server = startServer(s);
	LogCopier restart_log(*s.server, out_dir + "/restart.log");
	try
	{
		checkAfterRestart(s, kill_s, driver);
	}
	catch(...)
	{
		restart_log.finish();
		throw;
	}
	s.killed = true;
	s.server->sendSignal(SIGKILL);
	s.server->waitForExit(120);
	restart_log.finish();
	return 0;
}

} // namespace

int main(int argc, char** argv)
{
	if(argc != 3)
	{
		std::cerr << "usage: soak_driver OUT_DIR SOURCE_DIR (settings through the environment, see bench/soak)\n";
		return 2;
	}
	try
	{
		return run(argv[1], argv[2]);
	}
	catch(std::exception& e)
	{
		std::cerr << "soak_driver: " << e.what() << std::endl;
	}
	catch(quelm::Exception& e)
	{
		std::cerr << "soak_driver: " << e.what() << std::endl;
	}
	return 1;
}
