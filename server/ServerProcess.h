// The server process as main runs it: start-up in a fixed order, the one-shot modes, the wait for
// the stop signal and the shut-down, as separate steps so that tests can call them.
#pragma once

#include "foundation/ArgumentParser.h"
#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSet.h"
#include "networking/TLSConfig.h"
#include "server/MainLoop.h"
#include "server/Server.h"
#include "website/WebDataStore.h"
#include "website/WebServerSharedRequestHandler.h"
#include "world/ServerConfig.h"

#include <memory>
#include <string>
#include <vector>

inline constexpr const char* SERVER_VERSION = "1.5.13";

// The resource that the browser client uses as the default avatar; copied from the state
// directory's "dist_resources" folder when the resource directory lacks it.
inline constexpr const char* DEFAULT_AVATAR_MODEL_URL = "xbot_glb_3242545562312850498.bmesh";

// What main owns for the life of the process.
class ServerProcess
{
public:
	ServerProcess();
	// Stops whatever threads are still running (after a failed start-up), then frees the objects
	// in shut-down order.
	~ServerProcess();
	ServerProcess(const ServerProcess&) = delete;
	ServerProcess& operator=(const ServerProcess&) = delete;

	// Everything after the banner up to the start of the main loop. args is argv whole. Returns
	// -1 when the server is up and its threads run, else the exit status of a one-shot mode
	// ("--test": 1, "--save_sanitised_database": 0). Throws ArgumentParserExcep for a bad command
	// line and quelm::Exception for any other start-up failure.
	int startUp(const std::vector<std::string>& args);

	// The loop given (tests configure its jobs and clocks), then the shut-down. An exception out of
	// the loop prints "quelm::Exception: " + message to standard error and gives status 1 after
	// the shut-down. Returns the exit status.
	int runMainLoopAndShutDown(MainLoop& loop);

	// Saves the world state, stops main's thread sets, then the Server's thread sets and its HTTP
	// request manager, and saves again, so that what the client workers changed while stopping is
	// kept. Returns 0, or 1 when the last save failed.
	int shutDown();

	// The state directory: the application-data folder's "Morlevant/server_data".
	std::string state_dir;
	bool dev_mode = false;

	std::unique_ptr<ArgumentParser> parsed_args;
	std::unique_ptr<Server> server;
	ServerConfig config;
	std::unique_ptr<TLSConfig> web_tls_config;    // for ports 80/443's listener on 443
	std::unique_ptr<TLSConfig> client_tls_config; // for the client port
	WebDataStoreRef web_data_store;
	RefCountedPtr<WebServerSharedRequestHandler> shared_request_handler;
	// The two web listeners, the web data file watcher and the two payment pollers.
	std::unique_ptr<ThreadSet> web_threads;
	// The client listener and the chunk generator.
	std::unique_ptr<ThreadSet> core_threads;

private:
	void saveWorldState(bool& failed_out);
	void writeSanitisedDatabase(const std::string& db_path);
	void createScriptEvaluators();
};

// The whole of main: the process-wide libraries, the banner, start-up, the main loop and the
// shut-down. Returns the exit status.
int runServerProcess(int argc, char** argv);
