/*
 * Runs the script functions registered on an object for one kind of event. Each public function
 * names an event kind and ends in one template, which walks that kind's list and hands each live
 * entry's evaluator and function reference to a lambda. The lambda picks the evaluator method, and
 * with it the arguments the script function gets. Entries whose evaluator is gone are removed
 * during the same walk, so a dispatch also shrinks the list.
 */
#include "scripting/ObjectEventHandlerCalls.h"

#include "scripting/LuaScriptEvaluator.h"

namespace
{

// Calls every live handler of the list in order. The length is read at every step, so handlers that
// a handler adds are called in the same dispatch; a dead evaluator's entry is swapped out in constant
// time.
template <class Call> void dispatch(ObjectEventHandlers& handlers, ScriptEventKind kind, Call call)
{
	std::vector<ScriptEventHandler>& list = handlers.handlers(kind);
	// An index rather than an iterator, because a handler that adds to the list can make the
	// vector reallocate.
	size_t i = 0;
	while(i < list.size())
	{
		// The flag is tested before the evaluator pointer is used, since the entry can outlast the
		// evaluator. An entry without a flag counts as dead.
		if(list[i].alive_flag && list[i].alive_flag->alive)
		{
			// Copied first: the call may add to the list and move its entries.
			LuaScriptEvaluator* evaluator = list[i].evaluator;
			const int32_t func_ref = list[i].func_ref;
			call(*evaluator, func_ref);
			++i;
		}
		else
		{
			// i stays where it is, so the entry brought in from the back is tested next. With [A,
			// dead, C, D], D takes slot 1 and runs before C. The test avoids moving the last entry
			// onto itself.
			if(i + 1 != list.size()) list[i] = std::move(list.back());
			list.pop_back();
		}
	}
}

void dispatchAvatarObject(ObjectEventHandlers& handlers, ScriptEventKind kind, UID avatar_uid, UID ob_uid,
                          WorldStateLock& lock)
{
	// Capturing by reference is enough here, as dispatch runs the lambda before it returns and
	// keeps no copy.
	dispatch(handlers, kind,
	         [&](LuaScriptEvaluator& ev, int32_t func_ref)
	         { ev.callAvatarObjectEventHandler(func_ref, avatar_uid, ob_uid, lock); });
}

void dispatchParcel(ObjectEventHandlers& handlers, ScriptEventKind kind, UID avatar_uid, UID ob_uid, ParcelID parcel_id,
                    WorldStateLock& lock)
{
	dispatch(handlers, kind,
	         [&](LuaScriptEvaluator& ev, int32_t func_ref)
	         { ev.callParcelEventHandler(func_ref, avatar_uid, ob_uid, parcel_id, lock); });
}

} // namespace

void executeOnUserUsedObjectHandlers(ObjectEventHandlers& handlers, UID avatar_uid, UID ob_uid, WorldStateLock& lock)
{
	dispatchAvatarObject(handlers, ScriptEvent_onUserUsedObject, avatar_uid, ob_uid, lock);
}

void executeOnUserTouchedObjectHandlers(ObjectEventHandlers& handlers, UID avatar_uid, UID ob_uid, WorldStateLock& lock)
{
	// Touch has its own evaluator method, so it can't go through dispatchAvatarObject.
	dispatch(handlers, ScriptEvent_onUserTouchedObject,
	         [&](LuaScriptEvaluator& ev, int32_t func_ref)
	         { ev.callTouchedEventHandler(func_ref, avatar_uid, ob_uid, lock); });
}

void executeOnUserMovedNearToObjectHandlers(ObjectEventHandlers& handlers, UID avatar_uid, UID ob_uid,
                                            WorldStateLock& lock)
{
	dispatchAvatarObject(handlers, ScriptEvent_onUserMovedNearToObject, avatar_uid, ob_uid, lock);
}

void executeOnUserMovedAwayFromObjectHandlers(ObjectEventHandlers& handlers, UID avatar_uid, UID ob_uid,
                                              WorldStateLock& lock)
{
	dispatchAvatarObject(handlers, ScriptEvent_onUserMovedAwayFromObject, avatar_uid, ob_uid, lock);
}

void executeOnUserEnteredParcelHandlers(ObjectEventHandlers& handlers, UID avatar_uid, UID ob_uid, ParcelID parcel_id,
                                        WorldStateLock& lock)
{
	dispatchParcel(handlers, ScriptEvent_onUserEnteredParcel, avatar_uid, ob_uid, parcel_id, lock);
}

void executeOnUserExitedParcelHandlers(ObjectEventHandlers& handlers, UID avatar_uid, UID ob_uid, ParcelID parcel_id,
                                       WorldStateLock& lock)
{
	dispatchParcel(handlers, ScriptEvent_onUserExitedParcel, avatar_uid, ob_uid, parcel_id, lock);
}

void executeOnUserEnteredVehicleHandlers(ObjectEventHandlers& handlers, UID avatar_uid, UID vehicle_ob_uid,
                                         WorldStateLock& lock)
{
	dispatchAvatarObject(handlers, ScriptEvent_onUserEnteredVehicle, avatar_uid, vehicle_ob_uid, lock);
}

void executeOnUserExitedVehicleHandlers(ObjectEventHandlers& handlers, UID avatar_uid, UID vehicle_ob_uid,
                                        WorldStateLock& lock)
{
	dispatchAvatarObject(handlers, ScriptEvent_onUserExitedVehicle, avatar_uid, vehicle_ob_uid, lock);
}
