// The object that ties the running server together: the world state, the thread sets of the
// client workers and of three service threads, the main loop's event queue, the table of client
// UDP endpoints, the script environment with its timers, and the script HTTP request manager.
// It is also the output handler and host of every object script, and the launcher of client
// connections.
#pragma once

#include "foundation/BlockingQueue.h"
#include "foundation/Clock.h"
#include "foundation/MessageableThread.h"
#include "foundation/Mutex.h"
#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadMessage.h"
#include "foundation/ThreadSet.h"
#include "networking/IPAddress.h"
#include "scripting/LuaHTTPRequestManager.h"
#include "scripting/LuaScriptOutputHandler.h"
#include "scripting/LuaTimerQueue.h"
#include "scripting/ScriptHost.h"
#include "scripting/ServerLuaEnvironment.h"
#include "website/ClientConnectionLauncher.h"
#include "world/ServerConfig.h"
#include "world/UID.h"
#include "world/WorldStateStore.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct ClientUDPInfo
{
	IPAddress ip_addr; // of the client's TCP connection
	UID client_avatar_uid = INVALID_UID;
	int32_t udp_port = -1; // -1 until the client's first registration packet arrives
};

// Whether a UDP datagram from `sender` can come from the client whose TCP connection came from
// `connection`: the same address, where an IPv4-mapped IPv6 address equals its IPv4 address.
bool isSameClientAddress(const IPAddress& connection, const IPAddress& sender);

class Server : public LuaScriptOutputHandler, public ScriptHost, public ClientConnectionLauncher
{
public:
	// Empty thread sets, queue, table and timer queue; the script clock started; the default
	// configuration; a new empty WorldStateStore.
	Server();
	// stopServerThreads, then frees the queue, the timers, the world state and the environment.
	~Server();
	Server(const Server&) = delete;
	Server& operator=(const Server&) = delete;

	// Prints "Stopping Server threads..." (the first time only), stops the dynamic-texture,
	// UDP, level-of-detail and client-worker thread sets in that order, then releases the HTTP
	// request manager, whose destructor stops its workers. Safe to call again.
	void stopServerThreads();

	// Appends to message_queue and wakes one waiter.
	void enqueueMessage(const RefCountedPtr<ThreadMessage>& message);

	// Registers a connection's UDP endpoint; a second call for the same worker changes nothing.
	void clientUDPPortOpen(MessageableThread* worker_thread, const IPAddress& ip_addr, UID client_avatar_uid);
	// Records the UDP port of the clients of that avatar whose connection came from the sender's
	// address: every client learns every avatar UID, so the UID alone must not move a port.
	void clientUDPPortBecameKnown(UID client_avatar_uid, const IPAddress& sender_ip_addr, int sender_port);
	// Forgets a connection's UDP endpoint.
	void clientDisconnected(MessageableThread* worker_thread);

	// Appends text + "\nScript will be disabled." as an error to the user's script log.
	void logLuaError(const std::string& text, UID ob_uid, UserID user_id);
	// Appends one entry to the user's script log (created on first use), dropping the oldest
	// beyond MaxUserScriptLogMessages.
	void logLuaMessage(const std::string& text, int32_t kind, UID ob_uid, UserID user_id);

	// LuaScriptOutputHandler: "LUA: " / "LUA ERROR: " on the console, and the creator's log.
	void handleScriptPrint(LuaScript* script, const char* text, size_t length) override;
	void handleScriptError(LuaScript* script, const std::string& message) override;

	// ScriptHost
	double getCurrentGlobalTime() override;
	WorldStateStore& getWorldStateStore() override { return *world_state; }
	LuaTimerQueue& getScriptTimerQueue() override { return script_timer_queue; }
	void enqueueLuaHTTPRequest(const LuaHTTPRequestRef& request) override;
	const ServerConfig& getServerConfig() override { return config; }

	// ClientConnectionLauncher: a new WorkerThread over the socket, with a copy of the upgrade request
	// when there is one (its header views dropped), added to and launched in client_worker_threads.
	void launchClientConnection(const RefCountedPtr<SocketInterface>& socket,
	                            const web::ParsedRequest* websocket_upgrade_request) override;

	WorldStateStoreRef world_state;

	ThreadSet client_worker_threads;
	ThreadSet mesh_lod_gen_threads;
	ThreadSet udp_handler_threads;
	ThreadSet dyn_tex_updater_threads;

	// Event messages from the client workers; drained by the main loop only.
	BlockingQueue<RefCountedPtr<ThreadMessage>> message_queue;

	std::string screenshot_dir; // set by start-up
	ServerConfig config;        // set by start-up

	Mutex mutex; // guards client_udp_info
	std::map<MessageableThread*, ClientUDPInfo> client_udp_info;
	// Raised whenever client_udp_info changes; the UDP relay clears it when it re-reads the table.
	std::atomic<bool> client_udp_info_changed{false};

	std::unique_ptr<ServerLuaEnvironment> script_env; // set by start-up
	StopWatch script_clock;
	LuaTimerQueue script_timer_queue;     // used with the world-state mutex held
	std::vector<LuaTimer> expired_timers; // used with the world-state mutex held

	LuaHTTPRequestManagerRef lua_http_request_manager; // set by start-up; null until then

private:
	bool server_threads_stopped = false;
};

// Under the world-state mutex: whether any bit of mask is set in the store's feature flags.
bool isFeatureFlagSet(WorldStateStore& world_state, uint64_t mask);
