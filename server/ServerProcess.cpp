/*
 * Brings the server up in a fixed order, runs the main loop and takes everything down again.
 * startUp reads the arguments, configuration and credentials, loads or creates the database,
 * prepares TLS and the website files, and only then launches threads. A negative result tells
 * runServerProcess to build the MainLoop; other results end the process. Threads and the request
 * handler work through raw pointers to the Server, the world state and the TLS configurations, so
 * the thread sets are stopped before those are freed.
 */
#include "server/ServerProcess.h"

#include "content/ChunkGenThread.h"
#include "content/DynamicTextureUpdaterThread.h"
#include "content/MeshLODGenThread.h"
#include "foundation/Clock.h"
#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/FileUtils.h"
#include "foundation/PlatformUtils.h"
#include "foundation/StringUtils.h"
#include "graphics/image/BasisDecoder.h"
#include "graphics/image/BasisTool.h"
#include "networking/Networking.h"
#include "networking/TLSSocket.h"
#include "networking/web/WebListenerThread.h"
#include "sales/CoinbasePollerThread.h"
#include "sales/OpenSeaPollerThread.h"
#include "scripting/LuaScriptEvaluator.h"
#include "scripting/LuaScriptExcepWithLocation.h"
#include "server/ListenerThread.h"
#include "server/MapTiles.h"
#include "server/ObjectScripts.h"
#include "server/StopSignal.h"
#include "server/UDPHandlerThread.h"
#include "website/WebDataFileWatcherThread.h"
#include "world/RootWorldParcels.h"
#include "world/User.h"

#include <tls.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

namespace
{
// Creates the state directory when missing, readable by its owner only: it holds the TLS key and
// the credentials. An existing directory keeps its mode.
void ensureStateDirectoryExists(const std::string& dir)
{
	if(FileUtils::fileExists(dir)) return;
	// The mode is set at creation, so the directory is never open to others in between. EEXIST is
	// accepted because another process may create it after the check above.
	if(::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
		throw quelm::Exception("Failed to create directory '" + dir + "': " + std::string(std::strerror(errno)));
}

// Loads a certificate and key into a new configuration, with the texts of the failing call.
std::unique_ptr<TLSConfig> makeServerTLSConfig(const std::string& cert_path, const std::string& key_path)
{
	auto config = std::make_unique<TLSConfig>();
	// On failure the error text is copied out of the configuration before unwinding frees it.
	if(tls_config_set_cert_file(config->getConfig(), cert_path.c_str()) != 0)
		throw quelm::Exception("tls_config_set_cert_file failed: " + getTLSConfigErrorString(config->getConfig()));
	if(tls_config_set_key_file(config->getConfig(), key_path.c_str()) != 0)
		throw quelm::Exception("tls_config_set_key_file failed: " + getTLSConfigErrorString(config->getConfig()));
	return config;
}

// libtls checks that the key is a key, and that it belongs to the certificate, only when a
// context is configured with it; without this a bad key would pass start-up and every TLS
// listener would fail on its first connection.
void checkServerTLSConfig(tls_config* config)
{
	tls* context = tls_server();
	if(!context) throw quelm::Exception("tls_server failed.");
	if(tls_configure(context, config) != 0)
	{
		// The text belongs to the context, so it is copied before the context is freed.
		const std::string text = getTLSErrorString(context);
		tls_free(context);
		throw quelm::Exception("tls_configure failed: " + text);
	}
	tls_free(context);
}

std::string dirOrDefault(const std::string& configured, const std::string& default_dir)
{
	return configured.empty() ? default_dir : configured;
}
} // namespace

ServerProcess::ServerProcess() = default;

// Resetting an empty member does nothing, so this suits a finished shutDown, a one-shot mode and a
// start-up that threw halfway.
ServerProcess::~ServerProcess()
{
	// Threads first: they use everything below.
	web_threads.reset();
	core_threads.reset();
	shared_request_handler = nullptr;
	web_data_store = nullptr;
	server.reset();
	// The listeners were given raw pointers from getConfig(), so the configurations outlast both
	// thread sets.
	client_tls_config.reset();
	web_tls_config.reset();
}

int ServerProcess::startUp(const std::vector<std::string>& args)
{
	// An empty list means the option takes no value; the two options with a string each take one.
	ArgumentParser::Syntax syntax;
	syntax["--enable_dev_mode"] = {};
	syntax["--test"] = {};
	syntax["--save_sanitised_database"] = {ArgumentParser::ArgumentType_String};
	syntax["--db_path"] = {ArgumentParser::ArgumentType_String};
	parsed_args = std::make_unique<ArgumentParser>(args, syntax, /*allow_unnamed_arg=*/false);
	dev_mode = parsed_args->isArgPresent("--enable_dev_mode");

	// Checked before the Server exists, whose destructor would announce stopping threads: this
	// mode ends at once.
	if(parsed_args->isArgPresent("--test"))
	{
		conPrint("BUILD_TESTS is not enabled, tests cannot be run.");
		return 1;
	}

	server = std::make_unique<Server>();
	WorldStateStore& world_state = *server->world_state;

	state_dir = PlatformUtils::ensureAppDataFolder("Morlevant") + "/server_data";
	conPrint("server_state_dir: " + state_dir);
	ensureStateDirectoryExists(state_dir);

	const std::string config_path = state_dir + "/morlevant_server_config.xml";
	if(FileUtils::fileExists(config_path))
	{
		conPrint("Parsing server config from '" + config_path + "'...");
		config = parseServerConfig(config_path);
	}
	else
		conPrint("server config not found at '" + config_path + "', using default configuration values instead.");
	// Scripts read this copy through getServerConfig, so it is set before any evaluator is
	// created.
	server->config = config;

	try
	{
		// A failure is not fatal: the assignment does not happen, the credentials stay as they
		// were, and the lookup below then warns that the pepper is missing.
		world_state.credentials = parseCredentials(state_dir);
	}
	catch(quelm::Exception& e)
	{
		conPrint("WARNING: Error while loading server credentials: " + e.what());
	}
	const auto pepper = world_state.credentials.find(PASSWORD_HASH_PEPPER_CREDENTIALS_KEY);
	if(pepper != world_state.credentials.end())
		setPasswordHashPepper(pepper->second);
	else
		conPrint(std::string("WARNING: no '") + PASSWORD_HASH_PEPPER_CREDENTIALS_KEY +
		         "' in the server credentials: password log-ins, sign-ups and password resets will be refused.");

	// createObjectScriptEvaluator passes this environment to each evaluator, so it must exist
	// before createScriptEvaluators runs.
	server->script_env = std::make_unique<ServerLuaEnvironment>();
	server->script_env->server = server.get();

	const std::string resource_dir = state_dir + "/server_resources";
	FileUtils::ensureDirectoryExists(resource_dir);
	world_state.resource_manager = new ResourceManager(resource_dir);

	if(!world_state.resource_manager->isResourcePresentForURL(DEFAULT_AVATAR_MODEL_URL))
	{
		const std::string path = state_dir + "/dist_resources/" + DEFAULT_AVATAR_MODEL_URL;
		if(FileUtils::fileExists(path))
			world_state.resource_manager->copyFileIntoResourceDir(path, DEFAULT_AVATAR_MODEL_URL);
		else
			conPrint("WARNING: file '" + path +
			         "' did not exist, default avatar model will be missing for webclient users.");
	}

	// Placed after the credentials and the resource manager are set, since the copy is made from
	// both, and before the live database is opened, so this mode ignores "--db_path".
	if(parsed_args->isArgPresent("--save_sanitised_database"))
	{
		writeSanitisedDatabase(parsed_args->getArgStringValue("--save_sanitised_database", 0));
		return 0;
	}

	server->screenshot_dir = state_dir + "/screenshots";
	FileUtils::ensureDirectoryExists(server->screenshot_dir);

	const std::string db_path = parsed_args->isArgPresent("--db_path") ? parsed_args->getArgStringValue("--db_path", 0)
	                                                                   : state_dir + "/server_state.bin";
	if(FileUtils::fileExists(db_path))
		world_state.readFromDisk(db_path);
	else
		world_state.createNewDatabase(db_path);

	// These steps work on the loaded or new database and run before this function launches a
	// thread, so no client sees a half-prepared world.
	createParcels(world_state);
	addMapTileScreenshots(world_state);
	world_state.fillInCachedUserNames();

	std::string cert_path, key_path;
	// The certificate setting decides for both files: a private key path configured without a
	// certificate path is ignored in favour of the two defaults.
	if(!config.tls_certificate_path.empty())
	{
		cert_path = config.tls_certificate_path;
		key_path = config.tls_private_key_path;
	}
	else
	{
		cert_path = state_dir + "/MyCertificate.crt";
		key_path = state_dir + "/MyKey.key";
	}
	conPrint("tls_certificate_path: " + cert_path);
	conPrint("tls_private_key_path: " + key_path);
	// Checked here so that a missing file is reported with its path.
	if(!FileUtils::fileExists(cert_path))
		throw quelm::Exception("ERROR: No file found at TLS certificate path '" + cert_path + "'");
	if(!FileUtils::fileExists(key_path))
		throw quelm::Exception("ERROR: No file found at TLS private key path '" + key_path + "'");

	web_tls_config = makeServerTLSConfig(cert_path, key_path);
	// One check covers both configurations, as client_tls_config is later made from the same two
	// files.
	checkServerTLSConfig(web_tls_config->getConfig());

	web_data_store = new WebDataStore();
	web_data_store->fragments_dir = dirOrDefault(config.webserver_fragments_dir, state_dir + "/webserver_fragments");
	web_data_store->public_files_dir =
	    dirOrDefault(config.webserver_public_files_dir, state_dir + "/webserver_public_files");
	web_data_store->webclient_dir = dirOrDefault(config.webclient_dir, state_dir + "/webclient");
	conPrint("webserver fragments_dir: " + web_data_store->fragments_dir);
	conPrint("webserver public_files_dir: " + web_data_store->public_files_dir);
	conPrint("webserver webclient_dir: " + web_data_store->webclient_dir);
	// Created before loading, so that a first run finds empty directories to list.
	FileUtils::ensureDirectoryExists(web_data_store->fragments_dir);
	FileUtils::ensureDirectoryExists(web_data_store->public_files_dir);
	FileUtils::ensureDirectoryExists(web_data_store->webclient_dir);
	server->world_state->web_data_store = web_data_store;
	try
	{
		web_data_store->loadAndCompressFiles();
	}
	catch(quelm::Exception& e)
	{
		// A directory that cannot be listed: the site serves what loaded; the watcher retries.
		conPrint("WebDataStore::loadAndCompressFiles failed: " + std::string(e.what()));
	}

	// The handler receives raw pointers to the store, the Server and the world state, so both
	// shut-down paths release it before the Server.
	shared_request_handler =
	    new WebServerSharedRequestHandler(web_data_store.ptr(), server.get(), server->world_state.ptr(), dev_mode);

	// Before any thread starts, so that every thread inherits the blocked stop signals and the
	// main thread alone takes them.
	installStopSignalHandlers();

	web_threads = std::make_unique<ThreadSet>();
	core_threads = std::make_unique<ThreadSet>();
	// A null configuration makes this the listener without TLS; the next one serves 443 with it.
	web_threads->addAndLaunch(new web::WebListenerThread(80, shared_request_handler, nullptr));
	web_threads->addAndLaunch(new web::WebListenerThread(443, shared_request_handler, web_tls_config->getConfig()));
	web_threads->addAndLaunch(new WebDataFileWatcherThread(web_data_store));
	if(!dev_mode)
	{
		web_threads->addAndLaunch(new CoinbasePollerThread(server->world_state));
		web_threads->addAndLaunch(new OpenSeaPollerThread(server->world_state));
	}

	client_tls_config = makeServerTLSConfig(cert_path, key_path);

	conPrint("Launching ListenerThread...");
	core_threads->addAndLaunch(
	    new ListenerThread(ListenerThread::ClientPort, server.get(), client_tls_config->getConfig()));
	conPrint("Done.");
	server->mesh_lod_gen_threads.addAndLaunch(new MeshLODGenThread(server->world_state));
	core_threads->addAndLaunch(new ChunkGenThread(server->world_state, BasisTool::defaultPath()));
	server->udp_handler_threads.addAndLaunch(new UDPHandlerThread(server.get()));
	// It gets the address of the level-of-detail thread set, which is why stopServerThreads stops
	// this thread first.
	server->dyn_tex_updater_threads.addAndLaunch(
	    new DynamicTextureUpdaterThread(&server->mesh_lod_gen_threads, server->world_state));

	// Created before the evaluators, because a request that a script makes while starting would be
	// dropped without a manager.
	server->lua_http_request_manager = new LuaHTTPRequestManager(server.get());

	if(isFeatureFlagSet(world_state, SERVER_SCRIPT_EXEC_FEATURE_FLAG))
		createScriptEvaluators();
	else
		conPrint("Not creating any Lua scripts for objects, server-side script execution is disabled.");
	// The one-shot modes return 0 or 1, so a negative value cannot be mistaken for an exit status.
	return -1;
}

void ServerProcess::createScriptEvaluators()
{
	conPrint("Creating Lua scripts for objects...");
	WorldStateStore& world_state = *server->world_state;
	// Held for the whole pass: createObjectScriptEvaluator requires it, and the client listener is
	// already running, so workers could otherwise change the object maps during the iteration.
	WorldStateLock lock(world_state.mutex);
	for(auto& world_entry : world_state.world_states)
	{
		PerWorldState* world = world_entry.second.ptr();
		for(auto& ob_entry : world->objects)
		{
			WorldObject* ob = ob_entry.second.ptr();
			// The marker must be the very first characters: "--lua" followed by code qualifies,
			// the same text after a space does not. A script that fails is logged and the loop
			// goes on.
			if(ob->script.starts_with("--lua")) createObjectScriptEvaluator(*server, *ob, *world, lock);
		}
	}
}

void ServerProcess::writeSanitisedDatabase(const std::string& db_path)
{
	WorldStateStore& world_state = *server->world_state;
	// No lock is taken, as this mode ends before startUp launches its threads.
	WorldStateStore::writeSanitisedCopy(db_path, world_state.credentials, world_state.resource_manager);
}

int ServerProcess::runMainLoopAndShutDown(MainLoop& loop)
{
	// The failure is remembered instead of rethrown, so that the world is still saved and the
	// threads are still stopped.
	bool loop_failed = false;
	try
	{
		loop.run();
	}
	catch(quelm::Exception& e)
	{
		printLineToStdErr("quelm::Exception: " + e.what());
		loop_failed = true;
	}
	const int status = shutDown();
	// A failed loop gives 1 even when saving worked; otherwise the save decides.
	return loop_failed ? 1 : status;
}

// Reports failure through failed_out instead of throwing, so that shutDown goes on to stop the
// threads. Each call overwrites the flag: if the first save fails and the second succeeds, the
// exit status is 0.
void ServerProcess::saveWorldState(bool& failed_out)
{
	WorldStateStore& world_state = *server->world_state;
	try
	{
		WorldStateLock lock(world_state.mutex);
		world_state.serialiseToDisk();
		failed_out = false;
	}
	catch(quelm::Exception& e)
	{
		conPrint("Warning: saving world state to disk failed: " + e.what());
		failed_out = true;
	}
}

int ServerProcess::shutDown()
{
	conPrint("Closing...");
	conPrint("Saving world state to disk before program quits...");
	bool save_failed = false;
	// Saving before the stop means that a thread that hangs while stopping costs only the changes
	// made after this point.
	saveWorldState(save_failed);

	conPrint("Stopping threads...");
	// Both sets end before the client workers do: their listeners can hand new connections to the
	// Server, which would add workers to a set already stopped. The null checks allow for a
	// start-up that never created them.
	if(core_threads) core_threads->stopAllAndWait();
	if(web_threads) web_threads->stopAllAndWait();
	core_threads.reset();
	web_threads.reset();
	shared_request_handler = nullptr;
	web_data_store = nullptr;

	// The client workers may change records as they stop; the second save keeps those changes.
	server->stopServerThreads();
	saveWorldState(save_failed);

	// The destructor calls stopServerThreads again, which finds the sets stopped and prints
	// nothing.
	server.reset();
	return save_failed ? 1 : 0;
}

int runServerProcess(int argc, char** argv)
{
	// Process-wide set-up comes before the ServerProcess exists: the clock gives scripts their
	// global time, and TLS must be initialised before startUp builds its configurations.
	Clock::init();
	Networking::init();
	int status = 1;
	try
	{
		TLSSocket::initTLS();
		BasisDecoder::initTranscoder();
	}
	catch(quelm::Exception& e)
	{
		printLineToStdErr("quelm::Exception: " + e.what());
		return 1;
	}

	conPrint(std::string("Morlevant server v") + SERVER_VERSION);

	// Declared outside the try block so that it outlives start-up; on the early returns below its
	// destructor stops whatever startUp had launched.
	ServerProcess process;
	try
	{
		const int one_shot_status = process.startUp(std::vector<std::string>(argv, argv + argc));
		if(one_shot_status >= 0) return one_shot_status;
	}
	catch(ArgumentParserExcep& e)
	{
		printLineToStdErr("ArgumentParserExcep: " + e.what());
		return 1;
	}
	catch(quelm::Exception& e)
	{
		printLineToStdErr("quelm::Exception: " + e.what());
		return 1;
	}

	{
		// Built only after startUp returned -1, since it needs the Server made there.
		MainLoop loop(*process.server, stop_requested);
		status = process.runMainLoopAndShutDown(loop);
	}
	// By now shutDown has stopped the threads and freed the Server, so their sockets no longer
	// need the library.
	Networking::destroy();
	return status;
}
