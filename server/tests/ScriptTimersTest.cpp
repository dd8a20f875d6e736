// Script timers through createTimer, the server's timer queue and the main loop's timer pass on a
// test clock.
#include "foundation/Clock.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "scripting/LuaScript.h"
#include "scripting/LuaScriptEvaluator.h"
#include "scripting/ObjectEventHandlerCalls.h"
#include "scripting/ServerLuaEnvironment.h"
#include "server/MainLoop.h"
#include "server/Server.h"
#include "world/ObjectEventHandlers.h"
#include "world/ResourceManager.h"
#include "world/UserScriptLog.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace
{

constexpr UserID Creator = 8;
constexpr UID ObUID = 500;

// Scripts and the timer pass read the same clock, here the test's.
struct TestClockServer : Server
{
	// Reads through the pointer at each call, so a new value in the test's clock takes effect at
	// once. The pointer starts null and must be set before anything asks for the time.
	double getCurrentGlobalTime() override { return *now; }
	const double* now = nullptr;
};

class ScriptTimersTest : public testing::Test
{
protected:
	ScriptTimersTest()
	{
		dir = NetTest::makeTempDir();
		server.world_state->resource_manager = new ResourceManager(dir + "/res");
		server.world_state->createNewDatabase(dir + "/server_state.bin");
		loop.save_clock = [] { return 0.0; };
		// The address is kept, not the value: when passAt changes script_s, scripts see the new
		// time without further wiring. script_clock below reads the same variable, so creation and
		// expiry of timers agree on the time.
		server.now = &script_s;
		server.script_env = std::make_unique<ServerLuaEnvironment>();
		server.script_env->server = &server;
		server.world_state->feature_flag_info.feature_flags = SERVER_SCRIPT_EXEC_FEATURE_FLAG;
		loop.script_clock = [this] { return script_s; };
		ob = new WorldObject();
		ob->uid = ObUID;
		ob->creator_id = Creator;
		// Held to the end of the constructor, because the object map is shared world state guarded
		// by this mutex.
		WorldStateLock lock(server.world_state->mutex);
		server.world_state->getRootWorldState()->objects[ObUID] = ob;
	}

	// Drops the evaluator under the world lock while the server and its script environment are
	// still whole. The server's object map also refers to ob, so otherwise the evaluator could
	// outlive the fixture's own reference and go down during the server's destruction, although it
	// was given pointers to both.
	~ScriptTimersTest() override
	{
		WorldStateLock lock(server.world_state->mutex);
		ob->script_evaluator = nullptr;
	}

	// The object's evaluator for script, or null with the error in creation_error.
	LuaScriptEvaluator* start(const std::string& script)
	{
		WorldStateLock lock(server.world_state->mutex);
		try
		{
			// If the constructor throws, the assignment does not happen and an evaluator from an
			// earlier start stays on the object. The raw pointer returned below is owned by the
			// object, so a later successful start can make it invalid.
			ob->script_evaluator = new LuaScriptEvaluator(server.script_env.get(), &server, script, ob.ptr(),
			                                              server.world_state->getRootWorldState().ptr(), lock);
		}
		catch(const quelm::Exception& e)
		{
			creation_error = e.what();
			return nullptr;
		}
		return static_cast<LuaScriptEvaluator*>(ob->script_evaluator.ptr());
	}

	// Sets the clock first, then runs one pass of the main loop, so timers are judged against t.
	// Script output is added to console, which gathers lines over all passes of a test.
	void passAt(double t)
	{
		script_s = t;
		testing::internal::CaptureStdout();
		loop.runPass();
		const std::string out = testing::internal::GetCapturedStdout();
		// Only the scripts' lines: a pass prints other things too.
		size_t start = 0;
		while(start < out.size())
		{
			size_t end = out.find('\n', start);
			// A last line without a newline still counts: end becomes the size, start moves past
			// it and the loop stops.
			if(end == std::string::npos) end = out.size();
			const std::string line = out.substr(start, end - start);
			// Matching at position 0 keeps both "LUA: " and "LUA ERROR: " lines.
			if(line.rfind("LUA", 0) == 0) console += line + "\n";
			start = end + 1;
		}
	}

	// A number global of the script, or -1.
	double global(LuaScriptEvaluator& ev, const char* name)
	{
		WorldStateLock lock(server.world_state->mutex);
		luau::State* T = ev.lua_script->thread;
		luau::getfield(T, luau::GLOBALSINDEX, name);
		const double v = luau::type(T, -1) == luau::TNUMBER ? luau::tonumber(T, -1) : -1;
		// Removes the value getfield pushed, leaving the script's stack as it was.
		luau::pop(T, 1);
		return v;
	}

	// Looks into the queue by popping with a time far beyond any used here, then pushing the
	// timers back so that later passes still find them.
	std::vector<LuaTimer> queued()
	{
		WorldStateLock lock(server.world_state->mutex);
		std::vector<LuaTimer> all;
		server.script_timer_queue.popExpiredTimers(1e300, all);
		for(const LuaTimer& t : all)
			server.script_timer_queue.push(t);
		return all;
	}

	std::string dir;
	TestClockServer server;
	std::atomic<int> never_stop{0};
	MainLoop loop{server, never_stop};
	// Scripts are created at 100, so a period of 0.5 is first due at 100.5 and a pass at 1000 is
	// well past it.
	double script_s = 100;
	WorldObjectRef ob;
	std::string creation_error, console;
};

// Ids keep rising while slots are reused, so an id does not give its slot: the fifth timer gets id
// 4 but sits in slot 2.
TEST_F(ScriptTimersTest, IdsCountUpAndAFifthTimerFails)
{
	LuaScriptEvaluator* ev = start("--lua\n"
	                               "local f = function() end\n"
	                               "for i = 1, 4 do createTimer(f, 1, false) end\n"
	                               "destroyTimer(2)\n"
	                               "n = createTimer(f, 1, false)\n");
	ASSERT_TRUE(ev) << creation_error;
	const int32_t ids[] = {0, 1, 4, 3}; // slot 2 was freed and taken by the next id
	for(int i = 0; i < 4; ++i)
		EXPECT_EQ(ev->timers[i].id, ids[i]) << i;
	EXPECT_EQ(global(*ev, "n"), 4);
	EXPECT_EQ(queued().size(), 5u); // the destroyed timer stays queued until due

	EXPECT_FALSE(start("--lua\nfor i = 1, 5 do createTimer(function() end, 1, false) end"));
	// Compared as a prefix, since the call stack follows the message.
	EXPECT_EQ(creation_error.rfind(
	              "createTimer(): Could not create timer, 4 timers already created.\n----------- Call stack", 0),
	          0u)
	    << creation_error;
	EXPECT_FALSE(start("--lua\ncreateTimer(1, 1, false)"));
	EXPECT_EQ(creation_error.rfind("createTimer(): arg 1 must be a function\n", 0), 0u) << creation_error;
}

TEST_F(ScriptTimersTest, ShortAndNaNPeriodsCountAsATenthOfASecond)
{
	ASSERT_TRUE(
	    start("--lua\nlocal f = function() end\n"
	          "createTimer(f, 0, true) createTimer(f, -1, true) createTimer(f, 0/0, true) createTimer(f, 0.25, true)"))
	    << creation_error;
	const std::vector<LuaTimer> timers = queued();
	ASSERT_EQ(timers.size(), 4u);
	for(const LuaTimer& t : timers)
	{
		EXPECT_EQ(t.period, t.timer_id == 3 ? 0.25 : 0.1) << t.timer_id;
		// NaN compares false with every number, so a timer with such a time could not be ordered
		// or found due.
		EXPECT_FALSE(std::isnan(t.trigger_time));
	}
}

// The function adds the uid of the object it is given, so n tells both the argument and the number
// of calls: 500 after one, 1000 after two.
TEST_F(ScriptTimersTest, AOneShotTimerFiresOnceAndFreesItsSlot)
{
	LuaScriptEvaluator* ev = start("--lua\nn = 0\ncreateTimer(function(o) n = n + rawget(o, 'uid') end, 0.5, false)");
	ASSERT_TRUE(ev) << creation_error;
	passAt(1000);
	EXPECT_EQ(global(*ev, "n"), double(ObUID));
	EXPECT_EQ(ev->timers[0].id, -1);
	EXPECT_EQ(ev->timers[0].func_ref, luau::NOREF);
	EXPECT_TRUE(queued().empty());
	passAt(2000);
	EXPECT_EQ(global(*ev, "n"), double(ObUID));
}

TEST_F(ScriptTimersTest, ARepeatingTimerIsReArmedFromThePassTime)
{
	LuaScriptEvaluator* ev = start("--lua\nn = 0\ncreateTimer(function() n = n + 1 end, 0.5, true)");
	ASSERT_TRUE(ev) << creation_error;
	passAt(1000); // long after it was due: fires once
	EXPECT_EQ(global(*ev, "n"), 1);
	ASSERT_EQ(queued().size(), 1u);
	// Counted from the pass, 1000 + 0.5, not from the missed due time, 100.5 + 0.5 = 101. These
	// values are exact in binary, so plain equality works.
	EXPECT_EQ(queued()[0].trigger_time, 1000.5);
	passAt(1000.25);
	EXPECT_EQ(global(*ev, "n"), 1);
	// A timer whose time equals the pass time is due.
	passAt(1000.5);
	EXPECT_EQ(global(*ev, "n"), 2);
	EXPECT_EQ(ev->timers[0].id, 0);
}

// Both timers are due by 1000, at about 100.1 and 100.2, and the earlier one destroys the later.
// The repeating timer must neither run nor be armed again, hence the empty queue.
TEST_F(ScriptTimersTest, ATimerDestroyedEarlierInTheSamePassDoesNotFire)
{
	LuaScriptEvaluator* ev = start("--lua\na = 0 b = 0\n"
	                               "createTimer(function() a = a + 1 destroyTimer(1) end, 0.1, false)\n"
	                               "createTimer(function() b = b + 1 end, 0.2, true)\n");
	ASSERT_TRUE(ev) << creation_error;
	passAt(1000);
	EXPECT_EQ(global(*ev, "a"), 1);
	EXPECT_EQ(global(*ev, "b"), 0);
	EXPECT_TRUE(queued().empty());
}

TEST_F(ScriptTimersTest, AfterATimerFunctionFailsNothingOfTheScriptRuns)
{
	LuaScriptEvaluator* ev = start("--lua\n"
	                               "function onUserUsedObject() print('handler ran') end\n"
	                               "createTimer(function() print('timer ran') error('boom', 0) end, 0.1, true)\n");
	ASSERT_TRUE(ev) << creation_error;
	passAt(1000);
	passAt(1001);
	{
		// The inner block releases the world lock before it is taken again below.
		WorldStateLock lock(server.world_state->mutex);
		executeOnUserUsedObjectHandlers(*ob->event_handlers, 1, ObUID, lock);
	}
	EXPECT_EQ(console, "LUA: timer ran\nLUA ERROR: boom\n");
	EXPECT_TRUE(ev->hit_error);
	WorldStateLock lock(server.world_state->mutex);
	ASSERT_EQ(server.world_state->user_script_logs.count(Creator), 1u);
	UserScriptLog& log = *server.world_state->user_script_logs[Creator];
	Lock log_lock(log.mutex);
	// The handler was called outside passAt, so a print from it would miss console. It would show
	// here as an extra message.
	ASSERT_EQ(log.messages.size(), 2u);
	// popFront removes what it returns, so these two checks depend on their order.
	EXPECT_EQ(log.messages.popFront().msg, "timer ran");
	EXPECT_EQ(log.messages.popFront().msg, "Error: boom\nScript will be disabled.");
}

} // namespace
