// One compiled script, running in a thread of its own inside the shared LuaVM.
#pragma once

#include "scripting/LuauAPI.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class LuaScriptOutputHandler;
class LuaVM;
class WorldObject;

struct LuaScriptOptions
{
	uint64_t max_num_interrupts = 10000;                          // per invocation
	std::vector<std::pair<luau::CFunction, std::string>> c_funcs; // installed as the script's globals
	LuaScriptOutputHandler* script_output_handler = nullptr;      // may be null; not owned
	void* userdata = nullptr;                                     // for the bindings
};

// Used only with the world-state mutex held.
class LuaScript
{
public:
	// A script without a thread: what the output handler needs to name an object's script.
	explicit LuaScript(WorldObject* world_object_) : world_object(world_object_) {}

	// Compiles source and loads it as the chunk "script" in a new sandboxed thread of vm. Throws
	// LuaScriptExcepWithLocation for a parse error, quelm::Exception for anything else. vm is not
	// owned and must outlive the script.
	LuaScript(LuaVM* vm, const LuaScriptOptions& options, const std::string& source,
	          WorldObject* world_object = nullptr);
	// Releases the thread, so that it can be collected.
	~LuaScript();
	LuaScript(const LuaScript&) = delete;
	LuaScript& operator=(const LuaScript&) = delete;

	// Runs the loaded chunk once. A Lua error becomes quelm::Exception with its text; the limits'
	// and the bindings' quelm::Exception pass unchanged. The caller resets num_interrupts first.
	void exec();

	// The object whose script this is: its uid and creator_id select the script log. Not owned:
	// the object holds the evaluator that holds this script.
	WorldObject* getWorldObject() const { return world_object; }

	LuaVM* lua_vm = nullptr;
	luau::State* thread = nullptr;
	int thread_ref = luau::NOREF;
	uint64_t num_interrupts = 0; // interrupts counted in the current invocation
	uint64_t max_num_interrupts = 0;
	std::vector<std::pair<luau::CFunction, std::string>> c_funcs;
	LuaScriptOutputHandler* script_output_handler = nullptr; // may be null; not owned
	void* userdata = nullptr;
	int32_t vec3d_metatable_ref = luau::NOREF; // copied from the LuaVM

private:
	void releaseThread();

	WorldObject* world_object = nullptr;
};
