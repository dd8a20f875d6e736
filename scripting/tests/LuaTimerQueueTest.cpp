/*
 * Checks that the queue gives out due timers by trigger time, that a timer yields its evaluator
 * only while the alive flag is set, and how compile error locations become text. No Lua VM is
 * needed: timers are told apart by their ids alone.
 */
#include "scripting/LuaTimerQueue.h"
#include "scripting/LuaScriptExcepWithLocation.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
LuaTimer timerAt(double t, int32_t id)
{
	// The ids used below follow the times, 25 standing for 2.5 and 45 for 4.5, so an expected id
	// list reads as a list of times.
	LuaTimer timer;
	timer.trigger_time = t;
	timer.timer_id = id;
	return timer;
}

std::vector<int32_t> ids(const std::vector<LuaTimer>& timers)
{
	std::vector<int32_t> out;
	for(const LuaTimer& t : timers)
		out.push_back(t.timer_id);
	return out;
}
} // namespace

TEST(LuaTimerQueueTest, PopsDueTimersEarliestFirstAndKeepsTheRest)
{
	LuaTimerQueue queue;
	// Pushed out of order, so that a queue that kept insertion order fails.
	for(const LuaTimer& t :
	    {timerAt(5.0, 5), timerAt(1.0, 1), timerAt(9.0, 9), timerAt(3.0, 3), timerAt(2.5, 25), timerAt(7.0, 7)})
		queue.push(t);

	std::vector<LuaTimer> expired = {timerAt(100, 100)}; // emptied first
	queue.popExpiredTimers(3.0, expired);                // at most now: 3.0 itself is due
	// 1.0, 2.5 and 3.0 are due, in that order whatever the order of pushing; 5.0, 7.0 and 9.0
	// stay.
	EXPECT_EQ(ids(expired), (std::vector<int32_t>{1, 25, 3}));
	EXPECT_EQ(queue.size(), 3u);

	queue.popExpiredTimers(4.0, expired);
	EXPECT_TRUE(expired.empty());

	// Pushed after earlier pops, this timer must still come out before the 5.0 already waiting.
	queue.push(timerAt(4.5, 45));
	queue.popExpiredTimers(100.0, expired);
	EXPECT_EQ(ids(expired), (std::vector<int32_t>{45, 5, 7, 9}));
	EXPECT_EQ(queue.size(), 0u);
}

TEST(LuaTimerQueueTest, ClearRemovesEveryTimer)
{
	LuaTimerQueue queue;
	queue.push(timerAt(1.0, 1));
	queue.push(timerAt(2.0, 2));
	queue.clear();
	std::vector<LuaTimer> expired;
	// The time lies far past both timers, so any that survived clear() would come out here.
	queue.popExpiredTimers(1e9, expired);
	EXPECT_TRUE(expired.empty());
}

TEST(LuaTimerQueueTest, TimerGivesNoEvaluatorOnceItsAliveFlagIsCleared)
{
	LuaTimer timer;
	auto* fake_evaluator = reinterpret_cast<LuaScriptEvaluator*>(uintptr_t(0x1000)); // never dereferenced
	timer.evaluator = fake_evaluator;
	EXPECT_EQ(timer.getEvaluator(), nullptr); // no flag at all
	// A new flag starts out alive, so the evaluator is available at once.
	timer.alive_flag = new ScriptAliveFlag();
	EXPECT_EQ(timer.getEvaluator(), fake_evaluator);
	timer.alive_flag->alive = false;
	EXPECT_EQ(timer.getEvaluator(), nullptr);
}

TEST(LuaScriptExcepWithLocationTest, MessageWithLocationsAddsOneLinePerLocation)
{
	const LuaScriptExcepWithLocation e("Compile error", {{3, 14, "unexpected symbol"}, {10, 1, "here"}});
	EXPECT_EQ(e.what(), "Compile error");
	EXPECT_EQ(e.messageWithLocations(), "Line 4, col 15: unexpected symbol\nLine 11, col 2: here\n");
	// Without locations the text is empty; the message itself is not used as a fallback.
	EXPECT_EQ(LuaScriptExcepWithLocation("plain", {}).messageWithLocations(), "");
}
