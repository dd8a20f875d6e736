/*
 * Holds the services that the server's threads share: the ordered stop of the thread sets, the
 * table of client UDP endpoints, the users' script logs and the launch of client workers. An
 * endpoint is registered with the address of its TCP connection and an avatar UID, gets its port
 * once a datagram with that UID comes from the same address, and is erased on disconnection.
 * Script output goes to the console and then to the log of the object's creator. The endpoint
 * table, the world state and each log have separate mutexes.
 */
#include "server/Server.h"

#include "server/WorkerThread.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "foundation/TimeStamp.h"
#include "scripting/LuaScript.h"
#include "world/WorldObject.h"

#include <cstring>

namespace
{
// An IPv4-mapped IPv6 address as the IPv4 address it carries; any other address unchanged.
IPAddress withoutIPv4Mapping(const IPAddress& a)
{
	// Ten zero bytes and two of 0xFF mark a mapped address; bytes 12 to 15 then hold the IPv4
	// address.
	static const uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
	if(a.version != IPAddress::Version_6 || std::memcmp(a.address, mapped_prefix, 12) != 0) return a;
	IPAddress v4;
	std::memcpy(v4.address, a.address + 12, 4);
	// The unused 12 bytes are cleared so that equal IPv4 addresses hold equal bytes throughout.
	std::memset(v4.address + 4, 0, 12);
	v4.version = IPAddress::Version_4;
	return v4;
}

// Formatting can throw; the fallback text keeps a mere log line from aborting the endpoint update
// around it.
std::string addressText(const IPAddress& a)
{
	try
	{
		return a.toString();
	}
	catch(quelm::Exception&)
	{
		return "[invalid address]";
	}
}

// The object's uid and creator; none when the script has no object.
void scriptObjectIds(LuaScript* script, UID& ob_uid, UserID& creator_id)
{
	const WorldObject* ob = script ? script->getWorldObject() : nullptr;
	ob_uid = ob ? ob->uid : INVALID_UID;
	creator_id = ob ? ob->creator_id : INVALID_USER_ID;
}
} // namespace

bool isSameClientAddress(const IPAddress& connection, const IPAddress& sender)
{
	// Both sides are reduced, because a dual-stack socket reports an IPv4 peer in mapped form
	// while an IPv4 socket does not.
	return withoutIPv4Mapping(connection) == withoutIPv4Mapping(sender);
}

bool isFeatureFlagSet(WorldStateStore& world_state, uint64_t mask)
{
	WorldStateLock lock(world_state.mutex);
	return (world_state.feature_flag_info.feature_flags & mask) != 0;
}

Server::Server() : world_state(new WorldStateStore()) {}

Server::~Server()
{
	// The client workers hold a raw pointer to this Server, so they must end before anything below
	// is freed.
	stopServerThreads();

	{
		Lock lock(message_queue.getMutex());
		while(!message_queue.unlockedEmpty())
			message_queue.unlockedDequeue();
	}
	script_timer_queue.clear();
	// The objects' evaluators live in script_env's VM, but the store may outlive this: a stopped
	// thread drops its reference to it only as its thread ends. So they go first, here.
	if(world_state)
	{
		WorldStateLock lock(world_state->mutex);
		for(auto& world : world_state->world_states)
			if(world.second)
				for(auto& ob : world.second->objects)
				{
					ob.second->script_evaluator = nullptr;
					ob.second->event_handlers = nullptr;
				}
	}
	world_state = nullptr;
	script_env.reset();
}

void Server::stopServerThreads()
{
	// The flag guards the message alone. The stops run on every call, as when
	// ServerProcess::shutDown has called this and the destructor calls it again.
	if(!server_threads_stopped)
	{
		server_threads_stopped = true;
		conPrint("Stopping Server threads...");
	}
	// This thread is given a pointer to mesh_lod_gen_threads at start-up, so it ends before that
	// set is stopped.
	dyn_tex_updater_threads.stopAllAndWait();
	udp_handler_threads.stopAllAndWait();
	mesh_lod_gen_threads.stopAllAndWait();
	client_worker_threads.stopAllAndWait();
	// Released after the client workers have ended: a worker can start a script, and
	// enqueueLuaHTTPRequest reads this pointer without a lock.
	lua_http_request_manager = nullptr;
}

void Server::enqueueMessage(const RefCountedPtr<ThreadMessage>& message)
{
	message_queue.enqueue(message);
}

void Server::enqueueLuaHTTPRequest(const LuaHTTPRequestRef& request)
{
	// Without a manager, before start-up creates it or after stopServerThreads, the request is
	// dropped silently.
	if(lua_http_request_manager) lua_http_request_manager->enqueueHTTPRequest(request);
}

double Server::getCurrentGlobalTime()
{
	return Clock::secondsSinceInit();
}

void Server::clientUDPPortOpen(MessageableThread* worker_thread, const IPAddress& ip_addr, UID client_avatar_uid)
{
	conPrint("Server::clientUDPPortOpen(): worker_thread: 0x" +
	         StringUtils::formatUInt64Hex((uint64_t)(uintptr_t)worker_thread) + ", ip_addr: " + addressText(ip_addr));
	Lock lock(mutex);
	if(client_udp_info.count(worker_thread) == 0)
	{
		ClientUDPInfo info;
		info.ip_addr = ip_addr;
		info.client_avatar_uid = client_avatar_uid;
		client_udp_info[worker_thread] = info;
		client_udp_info_changed = true;
	}
}

void Server::clientUDPPortBecameKnown(UID client_avatar_uid, const IPAddress& sender_ip_addr, int sender_port)
{
	bool changed = false;
	{
		Lock lock(mutex);
		for(auto& entry : client_udp_info)
		{
			ClientUDPInfo& info = entry.second;
			// There is no early exit, since several connections may match. With udp_port at -1, a
			// packet from port 5000 sets 5000; a second one from 5000 matches nothing, so neither
			// the flag nor the log line repeats; one from 5001 moves the port.
			if(info.client_avatar_uid == client_avatar_uid && info.udp_port != sender_port &&
			   isSameClientAddress(info.ip_addr, sender_ip_addr))
			{
				info.udp_port = sender_port;
				changed = true;
			}
		}
	}
	if(changed)
	{
		// Raised after the table is updated, so a reader that sees the flag and then locks the
		// table finds the new port.
		client_udp_info_changed = true;
		conPrint("Server::clientUDPPortBecameKnown(): client with client_avatar_uid " +
		         uint64ToString(client_avatar_uid) + ", ip_addr: " + addressText(sender_ip_addr) +
		         ", has port: " + int32ToString(sender_port));
	}
}

void Server::clientDisconnected(MessageableThread* worker_thread)
{
	conPrint("Server::clientDisconnected(): worker_thread: 0x" +
	         StringUtils::formatUInt64Hex((uint64_t)(uintptr_t)worker_thread));
	Lock lock(mutex);
	// Erasing a worker that never registered does nothing; the flag then costs one needless
	// re-read.
	client_udp_info.erase(worker_thread);
	client_udp_info_changed = true;
}

void Server::handleScriptPrint(LuaScript* script, const char* text, size_t length)
{
	const std::string s(text, length);
	conPrint("LUA: " + s);
	UID ob_uid;
	UserID creator_id;
	scriptObjectIds(script, ob_uid, creator_id);
	logLuaMessage(s, ScriptLogKind_Print, ob_uid, creator_id);
}

void Server::handleScriptError(LuaScript* script, const std::string& message)
{
	conPrint("LUA ERROR: " + message);
	UID ob_uid;
	UserID creator_id;
	scriptObjectIds(script, ob_uid, creator_id);
	logLuaError("Error: " + message, ob_uid, creator_id);
}

void Server::logLuaError(const std::string& text, UID ob_uid, UserID user_id)
{
	logLuaMessage(text + "\nScript will be disabled.", ScriptLogKind_Error, ob_uid, user_id);
}

void Server::logLuaMessage(const std::string& text, int32_t kind, UID ob_uid, UserID user_id)
{
	UserScriptLogRef log;
	{
		WorldStateLock lock(world_state->mutex);
		// The lookup inserts a null reference for a new user. Filling it under the same lock keeps
		// two threads from making two logs for one user.
		UserScriptLogRef& slot = world_state->user_script_logs[user_id];
		if(!slot) slot = new UserScriptLog();
		// This second reference keeps the log alive once the world-state lock is released, so the
		// append below needs only the log's own mutex.
		log = slot;
	}

	ScriptLogMessage message;
	message.time = TimeStamp::now();
	message.kind = kind;
	message.script_ob_uid = ob_uid;
	message.msg = text;

	Lock lock(log->mutex);
	log->messages.pushBack(message);
	// Each call adds one entry, so removing one is enough to hold the limit.
	if(log->messages.size() > MaxUserScriptLogMessages) log->messages.popFront();
}

void Server::launchClientConnection(const RefCountedPtr<SocketInterface>& socket,
                                    const web::ParsedRequest* websocket_upgrade_request)
{
	RefCountedPtr<WorkerThread> worker = new WorkerThread(socket, this);
	if(websocket_upgrade_request)
	{
		// Only what outlives the hand-over: the header views point into the web worker's buffer.
		worker->upgrade_request = *websocket_upgrade_request;
		worker->upgrade_request.headers.clear();
	}
	// Launched last, because the new thread may read upgrade_request as soon as it runs.
	client_worker_threads.addAndLaunch(worker);
}
