// What the tests of object scripts share: a script host over a real world-state store with two
// worlds, and an output handler that records prints and errors.
#pragma once

#include "scripting/LuaHTTPRequestManager.h"
#include "scripting/LuaScript.h"
#include "scripting/LuaScriptEvaluator.h"
#include "scripting/LuaScriptExcepWithLocation.h"
#include "scripting/LuaScriptOutputHandler.h"
#include "scripting/LuaTimerQueue.h"
#include "scripting/LuaUtils.h"
#include "scripting/ScriptHost.h"
#include "scripting/ServerLuaEnvironment.h"
#include "world/PerWorldState.h"
#include "world/ServerConfig.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

struct RecordingScriptOutput : LuaScriptOutputHandler
{
	void handleScriptPrint(LuaScript*, const char* text, size_t length) override
	{
		printed += std::string(text, length);
	}
	void handleScriptError(LuaScript* script, const std::string& message) override
	{
		errors.push_back(message);
		error_objects.push_back(script ? script->getWorldObject() : nullptr);
	}

	std::string printed;
	std::vector<std::string> errors;
	std::vector<WorldObject*> error_objects; // whose script reported each error
};

struct TestScriptHost : ScriptHost
{
	double getCurrentGlobalTime() override
	{
		if(on_get_time) on_get_time();
		return now;
	}
	WorldStateStore& getWorldStateStore() override { return *store; }
	LuaTimerQueue& getScriptTimerQueue() override { return timer_queue; }
	void enqueueLuaHTTPRequest(const LuaHTTPRequestRef& request) override
	{
		if(http_request_manager) http_request_manager->enqueueHTTPRequest(request);
	}
	const ServerConfig& getServerConfig() override { return config; }

	WorldStateStoreRef store = new WorldStateStore();
	LuaTimerQueue timer_queue;
	ServerConfig config;
	double now = 12.5;
	LuaHTTPRequestManager* http_request_manager = nullptr; // not owned
	std::function<void()> on_get_time;
};

inline constexpr UserID ALICE = 5, BOB = 6;

// Two worlds: the root with Alice's object 10 and Bob's object 11, world "other" with object 20.
struct ServerScriptFixture
{
	ServerScriptFixture()
	{
		env.server = &host;
		root = host.store->getRootWorldState();
		other = host.store->getOrCreateWorldState("other");
		alice_ob = addObject(*root, 10, ALICE);
		bob_ob = addObject(*root, 11, BOB);
		other_ob = addObject(*other, 20, ALICE);
		addSecret(ALICE, "key", "alice-secret");
		addSecret(BOB, "bobkey", "bob-secret");
	}

	static WorldObjectRef addObject(PerWorldState& world, UID uid, UserID creator)
	{
		WorldObjectRef ob = new WorldObject();
		ob->uid = uid;
		ob->creator_id = creator;
		world.objects[uid] = ob;
		return ob;
	}

	void addSecret(UserID user, const std::string& name, const std::string& value)
	{
		UserSecretRef s = new UserSecret();
		s->key = UserSecretKey{user, name};
		s->value = value;
		host.store->user_secrets[s->key] = s;
	}

	// The evaluator for the script on ob, or null with the error text in creation_error.
	RefCountedPtr<LuaScriptEvaluator> makeEvaluator(WorldObject& ob, const std::string& script,
	                                                PerWorldState* world = nullptr)
	{
		WorldStateLock lock(host.store->mutex);
		creation_error.clear();
		ob.script = script;
		try
		{
			return new LuaScriptEvaluator(&env, &output, script, &ob, world ? world : root.ptr(), lock);
		}
		catch(const LuaScriptExcepWithLocation& e)
		{
			creation_error = "located: " + e.messageWithLocations();
		}
		catch(const quelm::Exception& e)
		{
			creation_error = e.what();
		}
		return nullptr;
	}

	// Calls the script's global function name as a timer function would be called.
	void callGlobal(LuaScriptEvaluator& ev, const char* name)
	{
		WorldStateLock lock(host.store->mutex);
		const auto [ref, identity] = LuaUtils::getGlobalFunctionRef(ev.lua_script->thread, name);
		ASSERT_NE(ref, luau::NOREF) << name;
		ev.addRegistryRef(ref);
		ev.callTimerFunction(ref, lock);
	}

	TestScriptHost host;
	ServerLuaEnvironment env;
	RecordingScriptOutput output;
	PerWorldStateRef root, other;
	WorldObjectRef alice_ob, bob_ob, other_ob;
	std::string creation_error;
};
