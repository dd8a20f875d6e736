// The running script of one world object.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "world/ObjectScriptEvaluator.h"
#include "world/ScriptAliveFlag.h"
#include "world/WorldStateStore.h"

#include <cstdint>
#include <string>

class LuaScriptOutputHandler;
class PerWorldState;
class ServerLuaEnvironment;
class WorldObject;

inline constexpr int LUA_SCRIPT_MAX_NUM_TIMERS = 4;

// Server-side scripting is not built yet: the constructor refuses every script, so that objects
// keep no evaluator.
class LuaScriptEvaluator : public ObjectScriptEvaluator
{
public:
	// Compiles and starts the object's script. Throws LuaScriptExcepWithLocation for errors in the
	// script and quelm::Exception for any other failure. REQUIRES: lock holds the world-state mutex.
	LuaScriptEvaluator(ServerLuaEnvironment* env, LuaScriptOutputHandler* output_handler, const std::string& script_src,
	                   WorldObject* world_object, PerWorldState* world_state, WorldStateLock& lock);
	// Clears the alive flag first, which ends the script for its timers, handlers and requests.
	~LuaScriptEvaluator() override;

	// Calls a timer's function with the object; script errors go to the output handler.
	void callTimerFunction(uint32_t func_ref, WorldStateLock& lock);

	// Frees timer slot index (its id becomes -1).
	void removeTimer(int32_t timer_index);

	RefCountedPtr<ScriptAliveFlag> alive_flag;
	int32_t timer_ids[LUA_SCRIPT_MAX_NUM_TIMERS]; // the id of the timer owning each slot; -1: free
};
