/*
 * Runs small Lua scripts on objects of a test world and checks what they print, how they fail and
 * what state they leave behind. makeEvaluator runs a script's main chunk at once: on failure it
 * gives a null reference and leaves the text in creation_error, otherwise the tests go on to call
 * the script's functions by global name or by registry reference. The calls by reference take a
 * held world state lock. Printed text and errors gather in f.output for the fixture's whole life,
 * so a later expectation includes earlier prints unless they are cleared.
 */
#include "scripting/LuaScriptEvaluator.h"
#include "scripting/LuaHTTPRequest.h"
#include "scripting/LuaHTTPResultCalls.h"

#include "scripting/tests/ServerScriptTestSupport.h"
#include "world/ObjectEventHandlers.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

const std::string CallStackEnd = "----------------------------------";

TEST(LuaScriptEvaluatorTest, CreationRunsTheMainChunk)
{
	ServerScriptFixture f;
	RefCountedPtr<LuaScriptEvaluator> ev = f.makeEvaluator(*f.alice_ob, "--lua\nprint('x')");
	ASSERT_TRUE(ev) << f.creation_error;
	EXPECT_EQ(f.output.printed, "x");
	EXPECT_TRUE(f.output.errors.empty());
	EXPECT_TRUE(ev->alive_flag->alive);
	// The lock pointer is null again between calls, which is what makes the lookup of another
	// object throw in GetObjectForUID.
	EXPECT_EQ(ev->cur_world_state_lock, nullptr);
}

TEST(LuaScriptEvaluatorTest, GlobalEventFunctionsAreRegisteredWithoutAddEventListener)
{
	ServerScriptFixture f;
	RefCountedPtr<LuaScriptEvaluator> ev = f.makeEvaluator(
	    *f.alice_ob, "--lua\nfunction onUserUsedObject(av, ob) print('used') end\nfunction onUserEnteredVehicle() end");
	ASSERT_TRUE(ev) << f.creation_error;
	ASSERT_TRUE(f.alice_ob->event_handlers);
	const std::vector<ScriptEventHandler>& used = f.alice_ob->event_handlers->handlers(ScriptEvent_onUserUsedObject);
	ASSERT_EQ(used.size(), 1u);
	EXPECT_EQ(used[0].evaluator, ev.ptr());
	// The handler shares the evaluator's flag object, not just its value, so clearing the flag
	// through the evaluator is seen through the handler too.
	EXPECT_EQ(used[0].alive_flag.ptr(), ev->alive_flag.ptr());
	// The count leaves out functions found by their global names, so it stays 0 although a handler
	// exists.
	EXPECT_EQ(ev->num_event_listeners, 0);
	// The vehicle events are never registered this way.
	EXPECT_TRUE(f.alice_ob->event_handlers->handlers(ScriptEvent_onUserEnteredVehicle).empty());
	WorldStateLock lock(f.host.store->mutex);
	// The Lua function ignores its parameters, so running it through its bare registry reference
	// is enough to prove that the reference names the right function.
	ev->callTimerFunction(used[0].func_ref, lock);
	EXPECT_EQ(f.output.printed, "used");
}

TEST(LuaScriptEvaluatorTest, AScriptWithoutEventFunctionsAddsNoHandlers)
{
	ServerScriptFixture f;
	// The global has an event's name but holds a number, so it must not be registered. With
	// nothing to register, event_handlers stays null rather than becoming an empty set.
	RefCountedPtr<LuaScriptEvaluator> ev = f.makeEvaluator(*f.alice_ob, "--lua\nonUserUsedObject = 3");
	ASSERT_TRUE(ev) << f.creation_error;
	EXPECT_FALSE(f.alice_ob->event_handlers);
}

TEST(LuaScriptEvaluatorTest, GetObjectForUID)
{
	ServerScriptFixture f;
	// rawget bypasses metatables, so the 11 shows that uid is stored in the returned table itself.
	RefCountedPtr<LuaScriptEvaluator> ev = f.makeEvaluator(
	    *f.alice_ob, "--lua\nprint(getObjectForUID(11).uid == nil, rawget(getObjectForUID(11), 'uid'))");
	ASSERT_TRUE(ev) << f.creation_error;
	EXPECT_EQ(f.output.printed, "false\t11");
	// The own object needs no lock; any other does.
	EXPECT_EQ(ev->getObjectForUID(10), f.alice_ob.ptr());
	try
	{
		// Creation has ended, so no lock is set. The same lookup worked from the main chunk above.
		ev->getObjectForUID(11);
		ADD_FAILURE() << "no exception";
	}
	catch(const quelm::Exception& e)
	{
		EXPECT_EQ(std::string(e.what()), "Internal error: cur_world_state_lock was null");
	}

	// NaN (0/0) and negative numbers both become 18446744073709551615, which is 2^64 - 1. A
	// negative number is not wrapped: -5 would then give 18446744073709551611.
	const std::pair<std::string, std::string> failures[] = {
	    {"getObjectForUID(99)", "getObjectForUID(): No object with UID 99"},
	    // Object 20 lives in the other world.
	    {"getObjectForUID(20)", "getObjectForUID(): No object with UID 20"},
	    {"getObjectForUID(0/0)", "getObjectForUID(): No object with UID 18446744073709551615"},
	    {"getObjectForUID(-5)", "getObjectForUID(): No object with UID 18446744073709551615"},
	};
	for(const auto& [call, message] : failures)
	{
		// A fresh fixture per case keeps the error text of one script from being taken for that of
		// the next.
		ServerScriptFixture g;
		EXPECT_FALSE(g.makeEvaluator(*g.alice_ob, "--lua\n" + call));
		EXPECT_EQ(g.creation_error, message);
	}
}

TEST(LuaScriptEvaluatorTest, GetSecretReadsTheCreatorsSecretsOnly)
{
	ServerScriptFixture f;
	RefCountedPtr<LuaScriptEvaluator> ev =
	    f.makeEvaluator(*f.alice_ob, "--lua\nprint(getSecret('key'), getSecret('bobkey'), getSecret('nothing'))");
	ASSERT_TRUE(ev) << f.creation_error;
	// Another user's secret gives nil just as an unknown name does, so a script cannot tell the
	// two apart.
	EXPECT_EQ(f.output.printed, "alice-secret\tnil\tnil");
	RefCountedPtr<LuaScriptEvaluator> bobs = f.makeEvaluator(*f.bob_ob, "--lua\nprint(getSecret('bobkey'))");
	ASSERT_TRUE(bobs) << f.creation_error;
	// Two scripts printed into the same string and nothing separates the fragments, hence "nil"
	// directly followed by "bob-secret".
	EXPECT_EQ(f.output.printed, "alice-secret\tnil\tnilbob-secret");
}

TEST(LuaScriptEvaluatorTest, ParseJSON)
{
	ServerScriptFixture f;
	// The null at index 4 leaves a hole, and Lua lets # return either 3 or 5 for such a table; the
	// test pins 5, the length of the JSON array. Of the two values for key "a" the last one wins,
	// giving 3.
	RefCountedPtr<LuaScriptEvaluator> ev =
	    f.makeEvaluator(*f.alice_ob, "--lua\n"
	                                 "local t = parseJSON('[1, \"a\", true, null, {\"k\": 2}]')\n"
	                                 "print(t[1], t[2], t[3], t[4], t[5].k, #t)\n"
	                                 "local o = parseJSON('{\"a\": 1, \"b\": [], \"a\": 3}')\n"
	                                 "print(o.a, #o.b, parseJSON('\"s\"'), parseJSON('false'))\n");
	ASSERT_TRUE(ev) << f.creation_error;
	EXPECT_EQ(f.output.printed, "1\ta\ttrue\tnil\t2\t5"
	                            "3\t0\ts\tfalse");

	ServerScriptFixture g;
	EXPECT_FALSE(g.makeEvaluator(*g.alice_ob, "--lua\nparseJSON('[1,')"));
	// rfind with position 0 can match only at the start, so this is a prefix test. The parser's
	// own wording is left open and the next check just requires that there is some.
	EXPECT_EQ(g.creation_error.rfind("Error while parsing JSON: ", 0), 0u) << g.creation_error;
	EXPECT_GT(g.creation_error.size(), std::string("Error while parsing JSON: ").size());
}

TEST(LuaScriptEvaluatorTest, ParseJSONRefusesTextsOverOneMebibyte)
{
	// The limit is inclusive: 1048576 bytes (1024 * 1024) still parse and one byte more is
	// refused. The expected error is empty for the accepted length, because creation_error stays
	// empty on success.
	for(const auto& [length, error] :
	    {std::pair<int, std::string>{1048576, ""},
	     {1048577, "Error while parsing JSON: text of 1048577 bytes is longer than 1048576"}})
	{
		ServerScriptFixture f;
		// A string of the length whose JSON value is a number followed by spaces.
		RefCountedPtr<LuaScriptEvaluator> ev = f.makeEvaluator(
		    *f.alice_ob, "--lua\nprint(parseJSON('7' .. string.rep(' ', " + std::to_string(length - 1) + ")))");
		EXPECT_EQ(f.creation_error, error);
		if(error.empty())
		{
			EXPECT_EQ(f.output.printed, "7");
		}
	}
}

TEST(LuaScriptEvaluatorTest, ShowMessageToUserChecksItsArguments)
{
	ServerScriptFixture f;
	// A plain table with a uid field passes as the user argument, while the bare number below does
	// not. The message does not go to the print output.
	RefCountedPtr<LuaScriptEvaluator> ev = f.makeEvaluator(*f.alice_ob, "--lua\nshowMessageToUser('hi', {uid = 3})");
	ASSERT_TRUE(ev) << f.creation_error;
	EXPECT_TRUE(f.output.printed.empty());

	ServerScriptFixture g;
	EXPECT_FALSE(g.makeEvaluator(*g.alice_ob, "--lua\nshowMessageToUser('hi', 3)"));
	EXPECT_EQ(g.creation_error.rfind("Value was not a table (had type number)\n----------- Call stack", 0), 0u)
	    << g.creation_error;
}

TEST(LuaScriptEvaluatorTest, ParseErrorsAreLocated)
{
	ServerScriptFixture f;
	EXPECT_FALSE(f.makeEvaluator(*f.alice_ob, "--lua\nlocal x = = 1"));
	EXPECT_EQ(f.creation_error, "located: Line 2, col 11: Expected identifier when parsing expression, got '='\n");
}

TEST(LuaScriptEvaluatorTest, AfterTheFirstErrorNothingOfTheScriptRuns)
{
	ServerScriptFixture f;
	// Level 0 keeps error() from putting a source position in front, so the recorded text is
	// exactly "boom".
	RefCountedPtr<LuaScriptEvaluator> ev = f.makeEvaluator(
	    *f.alice_ob, "--lua\nfunction bad() error('boom', 0) end\nfunction onUserUsedObject() print('ran') end");
	ASSERT_TRUE(ev) << f.creation_error;
	// The reference is copied while the script still works, so that the call below can try it
	// after the failure.
	const int32_t handler_ref = f.alice_ob->event_handlers->handlers(ScriptEvent_onUserUsedObject)[0].func_ref;
	f.callGlobal(*ev, "bad");
	ASSERT_EQ(f.output.errors, std::vector<std::string>{"boom"});
	EXPECT_EQ(f.output.error_objects[0], f.alice_ob.ptr());
	EXPECT_TRUE(ev->hit_error);
	EXPECT_FALSE(ev->lua_script); // the thread is given back at once
	// The flag tells whether the evaluator object exists, not whether its script works; hit_error
	// tells the latter. Code that checks only the flag can therefore still reach a failed script.
	EXPECT_TRUE(ev->alive_flag->alive);
	WorldStateLock lock(f.host.store->mutex);
	// The Lua thread is gone by now, so this call must return before touching it: no second error
	// and no print.
	ev->callTimerFunction(handler_ref, lock);
	EXPECT_EQ(f.output.errors.size(), 1u);
	EXPECT_EQ(f.output.printed, "");
}

TEST(LuaScriptEvaluatorTest, TheLimitsEndACallAndDisableTheScript)
{
	ServerScriptFixture f;
	// The abort must get past pcall. If pcall could swallow it, catch() would go on to print and a
	// script could loop for ever by wrapping its loops.
	RefCountedPtr<LuaScriptEvaluator> ev =
	    f.makeEvaluator(*f.alice_ob, "--lua\nfunction spin() while true do end end\n"
	                                 "function catch() pcall(spin) print('caught') end");
	ASSERT_TRUE(ev) << f.creation_error;
	f.callGlobal(*ev, "catch");
	EXPECT_EQ(f.output.errors, std::vector<std::string>{"Max num interrupts reached, aborting script"});
	EXPECT_EQ(f.output.printed, "");
}

// A failed script gives its memory back at once, or it would starve every other script.
TEST(LuaScriptEvaluatorTest, AFailedScriptsMemoryIsThereForTheOthers)
{
	ServerScriptFixture f;
	// Sixty strings of 262080 bytes make 15724800 bytes, just the bound checked below (15 MiB less
	// 60 * 64). Each string repeats a different character, so no two are equal and could share
	// storage. The global table keeps them all reachable.
	const std::string hold15 =
	    "--lua\nbig = {}\nfor i = 1, 60 do big[i] = string.rep(string.char(40 + i), 262144 - 64) end\n"
	    "function fail() error('boom', 0) end";
	RefCountedPtr<LuaScriptEvaluator> a = f.makeEvaluator(*f.alice_ob, hold15);
	ASSERT_TRUE(a) << f.creation_error;
	EXPECT_GT(f.env.lua_vm->total_allocated_B, 15 * 1048576 - 60 * 64);
	f.callGlobal(*a, "fail");
	ASSERT_EQ(f.output.errors.size(), 1u);
	// The second script needs 8 MiB for its strings. The reference a still holds the first
	// evaluator, so the memory must have come back through the failure and not through
	// destruction.
	RefCountedPtr<LuaScriptEvaluator> b = f.makeEvaluator(
	    *f.bob_ob, "--lua\nlocal t = {}\nfor i = 1, 8 do t[i] = string.rep(tostring(i), 1048576) end\nprint(#t)");
	ASSERT_TRUE(b) << f.creation_error;
	EXPECT_EQ(f.output.printed, "8");
}

TEST(LuaScriptEvaluatorTest, DestructionClearsTheAliveFlagAndGivesTheMemoryBack)
{
	ServerScriptFixture f;
	const int64_t before = f.env.lua_vm->total_allocated_B;
	RefCountedPtr<LuaScriptEvaluator> ev =
	    f.makeEvaluator(*f.alice_ob, "--lua\nbig = string.rep('a', 1048576)\nfunction onUserUsedObject() end");
	ASSERT_TRUE(ev) << f.creation_error;
	// This reference keeps the flag object in existence after the evaluator, so it can still be
	// read below.
	RefCountedPtr<ScriptAliveFlag> flag = ev->alive_flag;
	EXPECT_GT(f.env.lua_vm->total_allocated_B, before + 1048576);
	{
		// The last reference to the evaluator is dropped while the world state lock is held.
		WorldStateLock lock(f.host.store->mutex);
		ev = nullptr;
	}
	EXPECT_FALSE(flag->alive);
	// Falling below this bound proves that the 1 MiB string is gone, without asking that the total
	// return exactly to its earlier value.
	EXPECT_LT(f.env.lua_vm->total_allocated_B, before + 1048576);
}

// A finished request of ev's whose done and error functions are the script's globals of those names.
LuaHTTPRequestResultRef resultFor(LuaScriptEvaluator& ev, const char* done, const char* failed)
{
	// Needs a script that has not failed, since the functions are looked up on the thread of
	// ev.lua_script. The caller ends with releaseLuaHTTPRequestFunctions when it wants the two
	// references released.
	LuaHTTPRequestResultRef result = new LuaHTTPRequestResult();
	result->request = new LuaHTTPRequest();
	result->request->evaluator = &ev;
	result->request->on_done_func_ref = LuaUtils::getGlobalFunctionRef(ev.lua_script->thread, done).first;
	result->request->on_error_func_ref = LuaUtils::getGlobalFunctionRef(ev.lua_script->thread, failed).first;
	// The references were made directly through LuaUtils, so the evaluator has to be told of them.
	ev.addRegistryRef(result->request->on_done_func_ref);
	ev.addRegistryRef(result->request->on_error_func_ref);
	return result;
}

TEST(LuaScriptEvaluatorTest, HTTPResultsReachTheDoneAndErrorFunctions)
{
	ServerScriptFixture f;
	RefCountedPtr<LuaScriptEvaluator> ev = f.makeEvaluator(
	    *f.alice_ob,
	    "--lua\n"
	    "function done(r) print(r.response_code, r.response_message, r.mime_type, buffer.len(r.body_data),\n"
	    "                      buffer.tostring(r.body_data) == 'a\\0b', r.error_code) end\n"
	    "function failed(e) print(e.error_code, e.error_description, e.response_code) end\n");
	ASSERT_TRUE(ev) << f.creation_error;
	LuaHTTPRequestResultRef result = resultFor(*ev, "done", "failed");
	result->response_info.response_code = 404;
	result->response_info.response_message = "Not Found";
	result->response_info.mime_type = "text/html";
	// The zero byte in the middle shows that the body reaches Lua by its length: 3 bytes, not cut
	// to 1. The script reads it as a buffer.
	result->body = {'a', 0, 'b'};
	WorldStateLock lock(f.host.store->mutex);
	callLuaHTTPDoneFunction(*ev, *result, lock);
	EXPECT_EQ(f.output.printed, "404\tNot Found\ttext/html\t3\ttrue\tnil");
	// Cleared so that the next comparison sees the error function's output alone.
	f.output.printed.clear();
	// The enum value reaches the script as the number 2. The error table carries no response_code,
	// although the result still holds 404, just as the done table has no error_code.
	result->error_code = LuaHTTPRequestResult::Error_RateLimited;
	result->error_description = "Rate limited: too many HTTP requests in too short a period of time.";
	callLuaHTTPErrorFunction(*ev, *result, lock);
	EXPECT_EQ(f.output.printed, "2\tRate limited: too many HTTP requests in too short a period of time.\tnil");
	EXPECT_TRUE(f.output.errors.empty());
	// One release serves both functions and comes after the last call, while the evaluator and its
	// thread still exist.
	releaseLuaHTTPRequestFunctions(*result->request);
}

TEST(LuaScriptEvaluatorTest, AFailingHTTPFunctionDisablesTheScriptAndNothingRunsAfter)
{
	ServerScriptFixture f;
	RefCountedPtr<LuaScriptEvaluator> ev =
	    f.makeEvaluator(*f.alice_ob, "--lua\nfunction done(r) error('done failed', 0) end\n"
	                                 "function failed(e) print('error function ran') end\n");
	ASSERT_TRUE(ev) << f.creation_error;
	LuaHTTPRequestResultRef result = resultFor(*ev, "done", "failed");
	WorldStateLock lock(f.host.store->mutex);
	callLuaHTTPDoneFunction(*ev, *result, lock);
	EXPECT_EQ(f.output.errors, std::vector<std::string>{"done failed"});
	EXPECT_TRUE(ev->hit_error);
	// Both functions are tried after the failure: neither the error function nor a second done
	// call may run, so the output stays empty and the error count stays at 1.
	callLuaHTTPErrorFunction(*ev, *result, lock);
	callLuaHTTPDoneFunction(*ev, *result, lock);
	EXPECT_EQ(f.output.printed, "");
	EXPECT_EQ(f.output.errors.size(), 1u);
}

} // namespace
