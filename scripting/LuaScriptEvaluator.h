// The running script of one world object: the only door through which the server calls into it.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "scripting/LuauAPI.h"
#include "world/ObjectScriptEvaluator.h"
#include "world/ScriptAliveFlag.h"
#include "world/UID.h"
#include "world/WorldStateStore.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class LuaScript;
class LuaScriptOutputHandler;
class PerWorldState;
class ServerLuaEnvironment;
class WorldObject;

inline constexpr int LUA_SCRIPT_MAX_NUM_TIMERS = 4;

// Used only with the world-state mutex held.
class LuaScriptEvaluator : public ObjectScriptEvaluator
{
public:
	// Compiles the object's script and runs its main chunk, then registers its global event
	// functions on the object. Throws LuaScriptExcepWithLocation for a parse error and
	// quelm::Exception for any other failure; a failure clears the alive flag first and gives back
	// everything the script took. REQUIRES: lock holds the world-state mutex; env, output_handler,
	// world_object and world_state outlive the evaluator.
	LuaScriptEvaluator(ServerLuaEnvironment* env, LuaScriptOutputHandler* output_handler, const std::string& script_src,
	                   WorldObject* world_object, PerWorldState* world_state, WorldStateLock& lock);
	// Clears the alive flag first, which ends the script for its timers, handlers and requests.
	~LuaScriptEvaluator() override;

	// Calls into the script. After the first error nothing runs: the error goes once to the output
	// handler and the script's thread and references are given back.
	void callTimerFunction(int32_t func_ref, WorldStateLock& lock);
	// Event handlers get the avatar and object tables (and a plain parcel table); a func_ref of -1
	// calls nothing.
	void callAvatarObjectEventHandler(int32_t func_ref, UID avatar_uid, UID ob_uid, WorldStateLock& lock);
	void callTouchedEventHandler(int32_t func_ref, UID avatar_uid, UID ob_uid, WorldStateLock& lock);
	void callParcelEventHandler(int32_t func_ref, UID avatar_uid, UID ob_uid, ParcelID parcel_id, WorldStateLock& lock);

	// Frees timer slot index (its id becomes -1) and gives back its function's reference. The
	// queued timer stays and is dropped when it comes due.
	void removeTimer(int32_t timer_index);

	// The evaluator's own object for its own UID (no lock needed); otherwise the object of that UID
	// in its world. Throws quelm::Exception when there is none.
	WorldObject* getObjectForUID(UID uid);

	// Push a table {uid = uid} with the class metatable on L.
	static void pushWorldObjectTable(luau::State* L, const ServerLuaEnvironment& env, UID uid);
	static void pushAvatarTable(luau::State* L, const ServerLuaEnvironment& env, UID uid);

	// Records a registry reference the script holds, to be given back with the script.
	void addRegistryRef(int32_t ref) { registry_refs.push_back(ref); }
	// Gives back one reference that addRegistryRef recorded.
	void releaseRegistryRef(int32_t ref);

	RefCountedPtr<ScriptAliveFlag> alive_flag;
	ServerLuaEnvironment* server_lua_env = nullptr;
	std::unique_ptr<LuaScript> lua_script; // null once the script is released
	LuaScriptOutputHandler* script_output_handler = nullptr;
	bool hit_error = false;
	WorldObject* world_object = nullptr;
	PerWorldState* world_state = nullptr;
	WorldStateLock* cur_world_state_lock = nullptr; // the caller's lock, only during a call

	struct TimerSlot
	{
		int32_t id = -1; // -1: free
		int32_t func_ref = luau::NOREF;
	};
	TimerSlot timers[LUA_SCRIPT_MAX_NUM_TIMERS];
	int32_t next_timer_id = 0;
	int32_t num_event_listeners = 0;

private:
	// Runs the function below nargs arguments on the script's thread with the caller's lock.
	void callScript(int nargs, WorldStateLock& lock);
	// Pushes the function and the avatar and object tables; false when nothing may be called.
	bool pushEventCall(int32_t func_ref, UID avatar_uid, UID ob_uid);
	void reportErrorAndRelease(const std::string& message);
	// Gives back the script's thread and every reference it made, then collects once.
	void releaseScript();

	std::vector<int32_t> registry_refs;
};
