/*
 * Keeps timers in a binary heap, so the earliest is at the front without sorting the rest.
 */
#include "scripting/LuaTimerQueue.h"

#include <algorithm>

namespace
{
// std::push_heap keeps the greatest element first; comparing with > keeps the earliest.
bool laterThan(const LuaTimer& a, const LuaTimer& b)
{
	return a.trigger_time > b.trigger_time;
}
} // namespace

void LuaTimerQueue::push(const LuaTimer& timer)
{
	heap.push_back(timer);
	std::push_heap(heap.begin(), heap.end(), laterThan);
}

void LuaTimerQueue::popExpiredTimers(double now, std::vector<LuaTimer>& expired_out)
{
	expired_out.clear();
	while(!heap.empty() && heap.front().trigger_time <= now)
	{
		// pop_heap only moves the earliest timer to the back, so it must run before back() is read
		// and removed.
		std::pop_heap(heap.begin(), heap.end(), laterThan);
		expired_out.push_back(std::move(heap.back()));
		heap.pop_back();
	}
}

void LuaTimerQueue::clear()
{
	heap.clear();
}
