#pragma once

#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "world/ScriptAliveFlag.h"

#include <cstdint>
#include <vector>

class LuaScriptEvaluator;

// One script function registered for an event of an object. The evaluator is held weakly: the
// pointer may only be used while alive_flag says the evaluator exists.
struct ScriptEventHandler
{
	LuaScriptEvaluator* evaluator = nullptr;
	RefCountedPtr<ScriptAliveFlag> alive_flag;
	int32_t func_ref = -1;          // registry reference of the function; -1: none
	const void* func_ptr = nullptr; // identity of the function, only to refuse duplicates
};

// The kinds of script event an object can have handlers for, in list order.
enum ScriptEventKind
{
	ScriptEvent_onUserUsedObject = 0,
	ScriptEvent_onUserTouchedObject = 1,
	ScriptEvent_onUserMovedNearToObject = 2,
	ScriptEvent_onUserMovedAwayFromObject = 3,
	ScriptEvent_onUserEnteredParcel = 4,
	ScriptEvent_onUserExitedParcel = 5,
	ScriptEvent_onUserEnteredVehicle = 6,
	ScriptEvent_onUserExitedVehicle = 7,
	NUM_SCRIPT_EVENT_KINDS = 8
};

// The script event handler lists of one world object, made empty on first use
// (WorldObject::getOrCreateEventHandlers) and filled by the scripting library. The count is atomic;
// the lists themselves are guarded by the world-state mutex.
class ObjectEventHandlers : public ThreadSafeRefCounted
{
public:
	std::vector<ScriptEventHandler>& handlers(ScriptEventKind kind) { return handler_lists[kind]; }
	const std::vector<ScriptEventHandler>& handlers(ScriptEventKind kind) const { return handler_lists[kind]; }

	// Appends handler unless the list already holds the same function of the same evaluator.
	// Returns whether it was added.
	bool addHandler(ScriptEventKind kind, const ScriptEventHandler& handler)
	{
		for(const ScriptEventHandler& h : handler_lists[kind])
			if(h.evaluator == handler.evaluator && h.func_ptr == handler.func_ptr) return false;
		handler_lists[kind].push_back(handler);
		return true;
	}

	std::vector<ScriptEventHandler> handler_lists[NUM_SCRIPT_EVENT_KINDS];
};
