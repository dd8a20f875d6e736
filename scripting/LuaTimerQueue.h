// The pending timers of every object script, ordered by fire time.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "world/ScriptAliveFlag.h"

#include <cstdint>
#include <vector>

class LuaScriptEvaluator;

struct LuaTimer
{
	double trigger_time = 0; // seconds of the server's script clock
	uint32_t func_ref = 0;   // the evaluator's reference to the timer function
	bool repeating = false;
	double period = 0;        // seconds, for a repeating timer
	int32_t timer_index = -1; // slot in the evaluator
	int32_t timer_id = -1;

	// The evaluator that set the timer, or null once it is gone.
	LuaScriptEvaluator* getEvaluator() const { return (alive_flag && alive_flag->alive) ? evaluator : nullptr; }

	LuaScriptEvaluator* evaluator = nullptr; // valid only while alive_flag says so
	RefCountedPtr<ScriptAliveFlag> alive_flag;
};

// Used only with the world-state mutex held.
class LuaTimerQueue
{
public:
	void push(const LuaTimer& timer);

	// Empties expired_out, then moves every timer whose fire time is at most now into it, earliest
	// first. Later timers stay queued.
	void popExpiredTimers(double now, std::vector<LuaTimer>& expired_out);

	void clear();

	size_t size() const { return heap.size(); }

private:
	std::vector<LuaTimer> heap; // a min-heap on trigger_time
};
