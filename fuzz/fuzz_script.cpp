// Script source: run as an object's script in the server's script environment over a small world
// (two objects of two creators with a material each, an avatar, a secret), so that every global
// function and every class field is reachable, under the
// object scripts' limits (16 MiB, 10,000 interrupts, 250 ms). Only quelm::Exception may leave a
// script, and what it allocated must be collectable once its evaluator is gone; whatever the front
// end accepts, LuaJIT loads unless one of its own limits is hit. Global event functions and timers
// are called once each.
#include "foundation/Exception.h"
#include "fuzz/FuzzCheck.h"
#include "scripting/LuaScript.h"
#include "scripting/LuaScriptEvaluator.h"
#include "scripting/LuaScriptExcepWithLocation.h"
#include "scripting/LuaScriptOutputHandler.h"
#include "scripting/LuaTimerQueue.h"
#include "scripting/LuaVM.h"
#include "scripting/ObjectEventHandlerCalls.h"
#include "scripting/ScriptHost.h"
#include "scripting/ServerLuaEnvironment.h"
#include "world/ObjectEventHandlers.h"
#include "world/PerWorldState.h"
#include "world/ServerConfig.h"
#include "world/WorldStateStore.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace
{

struct DiscardingOutput : LuaScriptOutputHandler
{
	void handleScriptPrint(LuaScript*, const char*, size_t) override {}
	void handleScriptError(LuaScript*, const std::string&) override {}
};

struct FuzzScriptHost : ScriptHost
{
	double getCurrentGlobalTime() override { return 1.0; }
	WorldStateStore& getWorldStateStore() override { return *store; }
	LuaTimerQueue& getScriptTimerQueue() override { return timer_queue; }
	void enqueueLuaHTTPRequest(const LuaHTTPRequestRef&) override {}
	const ServerConfig& getServerConfig() override { return config; }

	WorldStateStoreRef store = new WorldStateStore();
	LuaTimerQueue timer_queue;
	ServerConfig config;
};

WorldObjectRef addObject(PerWorldState& world, UID uid, UserID creator)
{
	WorldObjectRef ob = new WorldObject();
	ob->uid = uid;
	ob->creator_id = creator;
	ob->materials.push_back(new WorldMaterial());
	world.objects[uid] = ob;
	return ob;
}

// What LuaJIT may keep after collections: stacks and scratch buffers shrink by halves.
constexpr int64_t RETAINED_SLACK_B = 64 * 1024;

int64_t collectedTotal(LuaVM& vm)
{
	for(int i = 0; i < 40; ++i)
	{
		const int64_t before = vm.total_allocated_B;
		luau::collectgarbage(vm.lua_state);
		if(vm.total_allocated_B == before) break;
	}
	return vm.total_allocated_B;
}

// LuaJIT refuses the front end's output only at its own limits.
bool isLuaJITLimit(const std::string& message)
{
	for(const char* limit : {"has more than", "too many lines", "too many syntax levels", "too long", "too complex",
	                         "table overflow", "stack overflow", "not enough memory"})
		if(message.find(limit) != std::string::npos) return true;
	return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	static DiscardingOutput output;
	static FuzzScriptHost host;
	static ServerLuaEnvironment* env = []
	{
		ServerLuaEnvironment* e = new ServerLuaEnvironment();
		e->server = &host;
		return e;
	}();
	static PerWorldStateRef world = []
	{
		PerWorldStateRef w = host.store->getRootWorldState();
		addObject(*w, 1, 5);
		addObject(*w, 2, 6);
		AvatarRef avatar = new Avatar(); // the one the handlers are called with
		avatar->uid = 7;
		avatar->name = "avatar";
		w->avatars[avatar->uid] = avatar;
		UserSecretRef secret = new UserSecret();
		secret->key = UserSecretKey{5, "key"};
		secret->value = "value";
		host.store->user_secrets[secret->key] = secret;
		return w;
	}();
	static const int64_t baseline = collectedTotal(*env->lua_vm);

	WorldObject& ob = *world->objects[1];
	WorldStateLock lock(host.store->mutex);
	try
	{
		ob.script_evaluator = new LuaScriptEvaluator(
		    env, &output, std::string(reinterpret_cast<const char*>(data), size), &ob, world.ptr(), lock);
	}
	catch(const LuaScriptExcepWithLocation&)
	{
	}
	catch(const quelm::Exception& e)
	{
		const std::string message = e.what();
		if(message.rfind("luau_load failed", 0) == 0) FUZZ_CHECK(isLuaJITLimit(message));
	}
	// Each object's handlers once, then the due timers once; none of these may throw.
	for(const auto& [uid, o] : world->objects)
		if(o->event_handlers)
		{
			executeOnUserUsedObjectHandlers(*o->event_handlers, 7, uid, lock);
			executeOnUserEnteredParcelHandlers(*o->event_handlers, 7, uid, 3, lock);
		}
	std::vector<LuaTimer> timers;
	host.timer_queue.popExpiredTimers(1e300, timers);
	for(LuaTimer& timer : timers)
		if(LuaScriptEvaluator* ev = timer.getEvaluator()) ev->callTimerFunction(timer.func_ref, lock);
	host.timer_queue.clear();
	for(const auto& [uid, o] : world->objects)
	{
		o->script_evaluator = nullptr;
		o->event_handlers = nullptr;
	}
	FUZZ_CHECK(collectedTotal(*env->lua_vm) <= baseline + RETAINED_SLACK_B);
	return 0;
}
