/*
 * Implements the global functions that scripts call, and two helpers shared with other script
 * code: one finds the running evaluator, the other turns a number into a UID. Functions that need
 * the world or the server reach it through that evaluator. Timers and event listeners keep a
 * registry reference to the script's function, which the evaluator is told about, together with
 * its alive flag. A table at the end pairs each function with its script name.
 */
#include "scripting/ScriptGlobalFunctions.h"

#include "foundation/Exception.h"
#include "foundation/JSONParser.h"
#include "foundation/StringUtils.h"
#include "scripting/LuaScript.h"
#include "scripting/LuaScriptEvaluator.h"
#include "scripting/LuaTimerQueue.h"
#include "scripting/LuaUtils.h"
#include "scripting/ScriptHost.h"
#include "scripting/ServerLuaEnvironment.h"
#include "world/ObjectEventHandlers.h"
#include "world/WorldObject.h"
#include "world/WorldStateStore.h"

#include <cmath>

namespace
{

int getObjectForUID(luau::State* L)
{
	LuaUtils::checkNumArgs(L, 1);
	const UID uid = uidFromScriptNumber(LuaUtils::getNumberArg(L, 1));
	LuaScriptEvaluator& ev = runningEvaluator(L);
	WorldObject* ob = ev.getObjectForUID(uid);
	LuaScriptEvaluator::pushWorldObjectTable(L, *ev.server_lua_env, ob->uid);
	return 1;
}

int getCurrentTime(luau::State* L)
{
	LuaScriptEvaluator& ev = runningEvaluator(L);
	if(ev.server_lua_env->server == nullptr) throw quelm::Exception("Internal error: no server");
	luau::pushnumber(L, ev.server_lua_env->server->getCurrentGlobalTime());
	return 1;
}

int showMessageToUser(luau::State* L)
{
	LuaUtils::checkNumArgs(L, 2);
	LuaUtils::getString(L, 1);
	LuaUtils::getNumberField(L, 2, "uid");
	return 0;
}

[[noreturn]] void failWithCallStack(luau::State* L, const std::string& message)
{
	throw quelm::Exception(message + "\n" + LuaUtils::getCallStackAsString(L));
}

inline constexpr int MAX_EVENT_LISTENERS = 100;
inline constexpr double MIN_TIMER_PERIOD_S = 0.1;

int createTimer(luau::State* L)
{
	LuaUtils::checkNumArgs(L, 3);
	if(luau::type(L, 1) != luau::TFUNCTION) failWithCallStack(L, "createTimer(): arg 1 must be a function");
	const double given_period = LuaUtils::getNumberArg(L, 2);
	const bool repeating = LuaUtils::getBool(L, 3);
	// NaN compares false here too: a NaN fire time would break the heap's order for every script.
	const double period = given_period >= MIN_TIMER_PERIOD_S ? given_period : MIN_TIMER_PERIOD_S;
	LuaScriptEvaluator& ev = runningEvaluator(L);
	if(ev.server_lua_env->server == nullptr) throw quelm::Exception("Internal error: no server");
	int slot = -1;
	// An id of -1 marks a free slot, and the loop stops at the first one.
	for(int i = 0; i < LUA_SCRIPT_MAX_NUM_TIMERS && slot < 0; ++i)
		if(ev.timers[i].id == -1) slot = i;
	if(slot < 0)
		failWithCallStack(L, "createTimer(): Could not create timer, " + std::to_string(LUA_SCRIPT_MAX_NUM_TIMERS) +
		                         " timers already created.");
	const double now = ev.server_lua_env->server->getCurrentGlobalTime();
	// Taken only after the checks above, so a refused timer leaves no reference in the registry.
	const int32_t func_ref = luau::ref(L, 1);
	ev.addRegistryRef(func_ref);
	// Slots are reused but ids count up, so a queue entry carrying both can be told from a later
	// timer in the same slot.
	const int32_t timer_id = ev.next_timer_id++;
	ev.timers[slot].id = timer_id;
	ev.timers[slot].func_ref = func_ref;

	LuaTimer timer;
	timer.trigger_time = now + period;
	timer.func_ref = func_ref;
	timer.repeating = repeating;
	timer.period = period;
	timer.timer_index = slot;
	timer.timer_id = timer_id;
	timer.evaluator = &ev;
	// The queue belongs to the server, so an entry can outlast the evaluator it points to; the
	// flag shows whether that pointer may still be used.
	timer.alive_flag = ev.alive_flag;
	ev.server_lua_env->server->getScriptTimerQueue().push(timer);
	luau::pushnumber(L, timer_id);
	return 1;
}

int destroyTimer(luau::State* L)
{
	LuaUtils::checkNumArgs(L, 1);
	const double d = LuaUtils::getNumberArg(L, 1);
	// Outside the id type (or NaN) it names no timer.
	if(!(d > -2147483649.0 && d < 2147483648.0)) return 0;
	// The cast drops the fraction, so 5.9 names timer 5. The bounds above admit just the values
	// whose whole part fits: 2147483647.9 does, 2147483648 doesn't.
	const int32_t timer_id = int32_t(d);
	LuaScriptEvaluator& ev = runningEvaluator(L);
	// Without the test for -1, destroyTimer(-1) would match the free slots. An id that isn't found
	// is ignored.
	for(int i = 0; i < LUA_SCRIPT_MAX_NUM_TIMERS; ++i)
		if(timer_id != -1 && ev.timers[i].id == timer_id) ev.removeTimer(i);
	return 0;
}

int addEventListener(luau::State* L)
{
	LuaUtils::checkNumArgs(L, 3);
	LuaUtils::checkArgIsFunction(L, 3);
	int atom = -1;
	const std::string_view name = LuaUtils::getStringAtom(L, 1, &atom);
	const UID uid = uidFromScriptNumber(LuaUtils::getNumberArg(L, 2));
	LuaScriptEvaluator& ev = runningEvaluator(L);
	WorldObject* ob = ev.getObjectForUID(uid);
	if(atom < Atom_onUserUsedObject || atom > Atom_onUserExitedVehicle)
		failWithCallStack(L, "Unknown event '" + std::string(name) + "'");
	// The event atoms must form an unbroken run in the order of ScriptEventKind: the third atom of
	// the run gives kind 2. A new event has to be added at the same place in both.
	const ScriptEventKind kind = ScriptEventKind(atom - Atom_onUserUsedObject);

	ScriptEventHandler handler;
	handler.evaluator = &ev;
	handler.alive_flag = ev.alive_flag;
	// The address identifies the function itself, as taking a reference twice gives two different
	// numbers.
	handler.func_ptr = luau::topointer(L, 3);
	handler.func_ref = luau::ref(L, 3);
	if(!ob->getOrCreateEventHandlers()->addHandler(kind, handler))
	{
		// A refused handler isn't on the list, so its reference is released here and it doesn't
		// count as a listener.
		luau::unref(L, handler.func_ref);
		return 0;
	}
	ev.addRegistryRef(handler.func_ref);
	// Counted before the test, so 100 listeners pass and the next one raises the error.
	ev.num_event_listeners++;
	if(ev.num_event_listeners > MAX_EVENT_LISTENERS)
		failWithCallStack(L, "Script added too many event listeners, max is " + std::to_string(MAX_EVENT_LISTENERS));
	return 0;
}

int getSecret(luau::State* L)
{
	LuaUtils::checkNumArgs(L, 1);
	const std::string name = LuaUtils::getStringArg(L, 1);
	LuaScriptEvaluator& ev = runningEvaluator(L);
	if(ev.cur_world_state_lock == nullptr) throw quelm::Exception("Internal error: didn't hold world state lock");
	if(ev.server_lua_env->server == nullptr) throw quelm::Exception("Internal error: no server");
	WorldStateStore& store = ev.server_lua_env->server->getWorldStateStore();
	// The key uses the creator of the script's object, not the user who set off the event, so one
	// creator's scripts share their secrets.
	const auto it = store.user_secrets.find(UserSecretKey{ev.world_object->creator_id, name});
	if(it == store.user_secrets.end())
		luau::pushnil(L);
	else
		luau::pushlstring(L, it->second->value.data(), it->second->value.size());
	return 1;
}

inline constexpr size_t PARSE_JSON_MAX_TEXT_LENGTH = 1048576;

// Recursion is bounded by the parser's nesting limit.
void pushJSONNode(luau::State* L, const JSONParser& parser, const JSONNode& node)
{
	// One slot is asked for per level, because a table stays on the stack while its children are
	// built: [[1]] needs three.
	if(!luau::checkstack(L, 1)) throw quelm::Exception("Failed to alloc lua stack space");
	switch(node.type)
	{
	case JSONNode::Type_Number:
		luau::pushnumber(L, node.value);
		break;
	case JSONNode::Type_String:
		luau::pushlstring(L, node.string_v.data(), node.string_v.size());
		break;
	case JSONNode::Type_Boolean:
		luau::pushboolean(L, node.value != 0);
		break;
	case JSONNode::Type_Array:
		luau::createtable(L, int(node.child_indices.size()), 0);
		for(size_t i = 0; i < node.child_indices.size(); ++i)
		{
			pushJSONNode(L, parser, parser.nodes[node.child_indices[i]]);
			// JSON positions count from 0 and Lua's from 1. rawseti also pops the child.
			luau::rawseti(L, -2, int(i + 1));
		}
		break;
	case JSONNode::Type_Object:
		luau::createtable(L, 0, int(node.name_val_pairs.size()));
		for(const JSONNameValuePair& pair : node.name_val_pairs)
		{
			pushJSONNode(L, parser, parser.nodes[pair.value_node_index]);
			luau::setfield(L, -2, pair.name.c_str()); // a later duplicate name wins
		}
		break;
	default:
		// As a table value, nil stores nothing: an object lacks that name, and an array has a gap
		// at that index.
		luau::pushnil(L);
		break;
	}
}

int parseJSON(luau::State* L)
{
	LuaUtils::checkNumArgs(L, 1);
	const std::string text = LuaUtils::getStringArg(L, 1);
	const int top = luau::gettop(L);
	try
	{
		// The parser's nodes take many times the text, outside the scripts' memory cap.
		if(text.size() > PARSE_JSON_MAX_TEXT_LENGTH)
			throw quelm::Exception("text of " + uint64ToString(text.size()) + " bytes is longer than " +
			                       uint64ToString(PARSE_JSON_MAX_TEXT_LENGTH));
		// One charge for each full 1024 bytes, made before the parse: 10,000 bytes cost 9, and
		// fewer than 1024 cost none.
		for(size_t i = 0; i < text.size() / 1024; ++i)
			luau::chargeinterrupt(L);
		JSONParser parser;
		const uint32_t root = parser.parseBuffer(text.data(), uint32_t(text.size()));
		pushJSONNode(L, parser, parser.nodes[root]);
	}
	catch(const quelm::Exception& e)
	{
		// A failure can come with half-built tables on the stack, so it is cut back to its height
		// at entry.
		luau::settop(L, top);
		throw quelm::Exception("Error while parsing JSON: " + std::string(e.what()));
	}
	return 1;
}

const std::vector<ScriptGlobalFunction> global_functions = {
    {"getObjectForUID", getObjectForUID},
    {"getCurrentTime", getCurrentTime},
    {"showMessageToUser", showMessageToUser},
    {"createTimer", createTimer},
    {"destroyTimer", destroyTimer},
    {"addEventListener", addEventListener},
    {"getSecret", getSecret},
    {"parseJSON", parseJSON},
};

} // namespace

const std::vector<ScriptGlobalFunction>& scriptGlobalFunctions()
{
	return global_functions;
}

UID uidFromScriptNumber(double d)
{
	// NaN fails both comparisons and so ends here too. -0.5 passes and becomes 0.
	if(!(d > -1.0 && d < 18446744073709551616.0)) return INVALID_UID;
	return UID(d);
}

LuaScriptEvaluator& runningEvaluator(luau::State* L)
{
	// The casts can't check types, so the thread data must be a LuaScript and its userdata a
	// LuaScriptEvaluator.
	LuaScript* script = static_cast<LuaScript*>(luau::getthreaddata(L));
	if(script == nullptr || script->userdata == nullptr) throw quelm::Exception("Internal error: no script evaluator");
	return *static_cast<LuaScriptEvaluator*>(script->userdata);
}
