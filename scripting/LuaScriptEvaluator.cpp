/*
 * Runs the script of one world object, from its main chunk through its later timer and event
 * calls. The public calls push a function and its argument tables on the script's thread and end
 * in callScript, which lends the caller's lock to the bindings, restarts the interrupt count and
 * turns an exception into a report and a release. After such an error hit_error is set and
 * lua_script is null, and both are checked before anything is pushed. Registry references are kept
 * in registry_refs, so they can go back one by one or together with the script.
 */
#include "scripting/LuaScriptEvaluator.h"

#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "scripting/LuaScript.h"
#include "scripting/LuaScriptOutputHandler.h"
#include "scripting/LuaUtils.h"
#include "scripting/ServerLuaEnvironment.h"
#include "world/ObjectEventHandlers.h"
#include "world/PerWorldState.h"
#include "world/WorldObject.h"

namespace
{

// The global functions registered on the object at creation, in registration order.
constexpr std::pair<const char*, ScriptEventKind> auto_registered_events[] = {
    {"onUserTouchedObject", ScriptEvent_onUserTouchedObject},
    {"onUserUsedObject", ScriptEvent_onUserUsedObject},
    {"onUserMovedNearToObject", ScriptEvent_onUserMovedNearToObject},
    {"onUserMovedAwayFromObject", ScriptEvent_onUserMovedAwayFromObject},
    {"onUserEnteredParcel", ScriptEvent_onUserEnteredParcel},
    {"onUserExitedParcel", ScriptEvent_onUserExitedParcel},
};

void pushClassTable(luau::State* L, int32_t metatable_ref, UID uid)
{
	luau::createtable(L, 0, 1);
	// Lua numbers are doubles, so a uid is exact only up to 2^53.
	luau::pushnumber(L, double(uid));
	luau::rawsetfield(L, -2, "uid");
	luau::getref(L, metatable_ref);
	luau::setmetatable(L, -2);
}

// Clears the evaluator's lock field on every way out of a call.
struct CurrentLockScope
{
	CurrentLockScope(LuaScriptEvaluator& ev_, WorldStateLock& lock) : ev(ev_) { ev.cur_world_state_lock = &lock; }
	~CurrentLockScope() { ev.cur_world_state_lock = nullptr; }
	LuaScriptEvaluator& ev;
};

} // namespace

LuaScriptEvaluator::LuaScriptEvaluator(ServerLuaEnvironment* env, LuaScriptOutputHandler* output_handler,
                                       const std::string& script_src, WorldObject* world_object_,
                                       PerWorldState* world_state_, WorldStateLock& lock)
    : alive_flag(new ScriptAliveFlag()), server_lua_env(env), script_output_handler(output_handler),
      world_object(world_object_), world_state(world_state_)
{
	try
	{
		LuaScriptOptions options;
		options.max_num_interrupts = 10000;
		options.script_output_handler = output_handler;
		// Lets the bindings get from the script to its evaluator.
		options.userdata = this;
		lua_script = std::make_unique<LuaScript>(env->lua_vm.get(), options, script_src, world_object);

		luau::State* T = lua_script->thread;
		// These globals are set before exec, so the main chunk can already use them.
		pushWorldObjectTable(T, *env, world_object->uid);
		luau::setfield(T, luau::GLOBALSINDEX, "this_object");
		luau::pushboolean(T, true);
		luau::setfield(T, luau::GLOBALSINDEX, "IS_SERVER");
		luau::pushboolean(T, false);
		luau::setfield(T, luau::GLOBALSINDEX, "IS_CLIENT");

		{
			// The lock is lent for the main chunk only; the registration below runs without it.
			CurrentLockScope scope(*this, lock);
			lua_script->num_interrupts = 0;
			lua_script->exec();
		}

		for(const auto& [name, kind] : auto_registered_events)
		{
			const auto [ref, identity] = LuaUtils::getGlobalFunctionRef(T, name);
			if(ref == luau::NOREF) continue;
			// Recorded before the handler is added, so a failure from here on still gives the
			// reference back.
			addRegistryRef(ref);
			ScriptEventHandler handler;
			handler.evaluator = this;
			// The handler shares the flag because it holds a bare evaluator pointer: the flag
			// remains readable after the evaluator is gone.
			handler.alive_flag = alive_flag;
			handler.func_ref = ref;
			handler.func_ptr = identity;
			world_object->getOrCreateEventHandlers()->addHandler(kind, handler);
		}
	}
	catch(const quelm::Exception&)
	{
		// What the main chunk registered must see a dead evaluator from now on.
		alive_flag->alive = false;
		releaseScript();
		throw;
	}
	catch(const std::exception& e)
	{
		alive_flag->alive = false;
		releaseScript();
		throw quelm::Exception(e.what());
	}
}

LuaScriptEvaluator::~LuaScriptEvaluator()
{
	alive_flag->alive = false;
	releaseScript();
}

void LuaScriptEvaluator::releaseScript()
{
	// Read before both are cleared. When the destructor follows an earlier release, it is false
	// and a second full collection is avoided.
	const bool had_script = lua_script != nullptr || !registry_refs.empty();
	luau::State* L = server_lua_env->lua_vm->lua_state;
	// All threads of the VM share one registry, so the main state can release what the script's
	// thread registered.
	for(int32_t ref : registry_refs)
		luau::unref(L, ref);
	registry_refs.clear();
	// The references have just been given back, so a later removeTimer must find none in the
	// slots.
	for(TimerSlot& slot : timers)
		slot.func_ref = luau::NOREF;
	lua_script.reset();
	// One collection, so that a failed script's memory is there for the others at once.
	if(had_script) luau::collectgarbage(L);
}

void LuaScriptEvaluator::reportErrorAndRelease(const std::string& message)
{
	hit_error = true;
	// The handler is given the script, so the release has to wait until it returns.
	if(script_output_handler) script_output_handler->handleScriptError(lua_script.get(), message);
	releaseScript();
}

// Expects the function and then its nargs arguments on top of the stack. On return lua_script may
// be null, so a caller must check it before using the thread again.
void LuaScriptEvaluator::callScript(int nargs, WorldStateLock& lock)
{
	try
	{
		// Declared inside the try block, so the lock field is already null when a catch below
		// reports the error.
		CurrentLockScope scope(*this, lock);
		// Each call gets the full interrupt allowance, whatever earlier calls used.
		lua_script->num_interrupts = 0;
		luau::call(lua_script->thread, nargs, 0);
	}
	catch(const quelm::Exception& e)
	{
		// Clears what the failed call left on the stack while the thread still exists.
		luau::settop(lua_script->thread, 0);
		reportErrorAndRelease(e.what());
	}
	catch(const std::exception& e)
	{
		luau::settop(lua_script->thread, 0);
		reportErrorAndRelease(e.what());
	}
}

void LuaScriptEvaluator::callTimerFunction(int32_t func_ref, WorldStateLock& lock)
{
	if(hit_error || !lua_script || func_ref == luau::NOREF) return;
	luau::State* T = lua_script->thread;
	luau::rawgeti(T, luau::REGISTRYINDEX, func_ref);
	// The function goes first and its argument above it, the order that callScript relies on.
	pushWorldObjectTable(T, *server_lua_env, world_object->uid);
	callScript(1, lock);
}

bool LuaScriptEvaluator::pushEventCall(int32_t func_ref, UID avatar_uid, UID ob_uid)
{
	// On false nothing has been pushed, so the caller can simply return.
	if(hit_error || !lua_script || func_ref == luau::NOREF) return false;
	luau::State* T = lua_script->thread;
	luau::rawgeti(T, luau::REGISTRYINDEX, func_ref);
	pushAvatarTable(T, *server_lua_env, avatar_uid);
	pushWorldObjectTable(T, *server_lua_env, ob_uid);
	return true;
}

void LuaScriptEvaluator::callAvatarObjectEventHandler(int32_t func_ref, UID avatar_uid, UID ob_uid,
                                                      WorldStateLock& lock)
{
	if(pushEventCall(func_ref, avatar_uid, ob_uid)) callScript(2, lock);
}

void LuaScriptEvaluator::callTouchedEventHandler(int32_t func_ref, UID avatar_uid, UID ob_uid, WorldStateLock& lock)
{
	if(pushEventCall(func_ref, avatar_uid, ob_uid)) callScript(2, lock);
}

void LuaScriptEvaluator::callParcelEventHandler(int32_t func_ref, UID avatar_uid, UID ob_uid, ParcelID parcel_id,
                                                WorldStateLock& lock)
{
	if(!pushEventCall(func_ref, avatar_uid, ob_uid)) return;
	luau::State* T = lua_script->thread;
	// Becomes the third argument, above the avatar and object tables; it gets no metatable, unlike
	// those two.
	luau::createtable(T, 0, 1);
	luau::pushnumber(T, double(parcel_id));
	luau::rawsetfield(T, -2, "uid");
	callScript(3, lock);
}

void LuaScriptEvaluator::removeTimer(int32_t timer_index)
{
	// Valid indices are 0 to 3; others are ignored.
	if(timer_index < 0 || timer_index >= LUA_SCRIPT_MAX_NUM_TIMERS) return;
	TimerSlot& slot = timers[timer_index];
	slot.id = -1;
	// Only a slot that still holds a function gives one back, so removing a timer twice releases
	// once.
	if(slot.func_ref != luau::NOREF) releaseRegistryRef(slot.func_ref);
	slot.func_ref = luau::NOREF;
}

void LuaScriptEvaluator::releaseRegistryRef(int32_t ref)
{
	for(size_t i = 0; i < registry_refs.size(); ++i)
		if(registry_refs[i] == ref)
		{
			// The last entry fills the gap, so the order is not kept: releasing 5 from 5, 8, 9
			// leaves 9, 8. A number that is not recorded is ignored, which callWith relies on
			// after a failed call.
			registry_refs[i] = registry_refs.back();
			registry_refs.pop_back();
			luau::unref(server_lua_env->lua_vm->lua_state, ref);
			return;
		}
}

WorldObject* LuaScriptEvaluator::getObjectForUID(UID uid)
{
	if(uid == world_object->uid) return world_object;
	// A set lock field means that a call into the script is running, the only time when the
	// world's objects may be looked up here.
	if(cur_world_state_lock == nullptr) throw quelm::Exception("Internal error: cur_world_state_lock was null");
	const auto it = world_state->objects.find(uid);
	if(it == world_state->objects.end())
		throw quelm::Exception("getObjectForUID(): No object with UID " + uint64ToString(uid));
	// The returned pointer adds no reference, so it should not be kept beyond the current call.
	return it->second.ptr();
}

void LuaScriptEvaluator::pushWorldObjectTable(luau::State* L, const ServerLuaEnvironment& env, UID uid)
{
	pushClassTable(L, env.world_object_class_metatable_ref, uid);
}

void LuaScriptEvaluator::pushAvatarTable(luau::State* L, const ServerLuaEnvironment& env, UID uid)
{
	pushClassTable(L, env.avatar_class_metatable_ref, uid);
}
