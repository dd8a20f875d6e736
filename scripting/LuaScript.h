// One compiled object script, as the output handler and the script engine see it.
#pragma once

#include <cstdint>

class LuaScriptOutputHandler;
class WorldObject;

class LuaScript
{
public:
	explicit LuaScript(WorldObject* world_object_) : world_object(world_object_) {}

	// The object whose script this is: its uid and creator_id select the script log. Not owned:
	// the object holds the evaluator that holds this script.
	WorldObject* getWorldObject() const { return world_object; }

	// Read by the engine's callbacks through the thread data of the running thread. Used only
	// with the world-state mutex held.
	uint64_t num_interrupts = 0;                             // interrupts counted in the current invocation
	uint64_t max_num_interrupts = 0;                         // the limit per invocation
	LuaScriptOutputHandler* script_output_handler = nullptr; // may be null; not owned
	void* userdata = nullptr;                                // for the bindings
	int32_t vec3d_metatable_ref = -1;                        // copied from the LuaVM

private:
	WorldObject* world_object;
};
