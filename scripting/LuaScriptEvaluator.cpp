#include "scripting/LuaScriptEvaluator.h"

#include "foundation/Exception.h"

LuaScriptEvaluator::LuaScriptEvaluator(ServerLuaEnvironment* /*env*/, LuaScriptOutputHandler* /*output_handler*/,
                                       const std::string& /*script_src*/, WorldObject* /*world_object*/,
                                       PerWorldState* /*world_state*/, WorldStateLock& /*lock*/)
    : alive_flag(new ScriptAliveFlag())
{
	for(int32_t& id : timer_ids)
		id = -1;
	throw quelm::Exception("Server-side scripting is not built yet.");
}

LuaScriptEvaluator::~LuaScriptEvaluator()
{
	alive_flag->alive = false;
}

void LuaScriptEvaluator::callTimerFunction(uint32_t /*func_ref*/, WorldStateLock& /*lock*/)
{
	// No script runs until scripting is built.
}

void LuaScriptEvaluator::removeTimer(int32_t timer_index)
{
	if(timer_index >= 0 && timer_index < LUA_SCRIPT_MAX_NUM_TIMERS) timer_ids[timer_index] = -1;
}
