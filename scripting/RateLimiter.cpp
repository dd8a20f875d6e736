/*
 * Limits events over a sliding window, expiring old times before each decision.
 */
#include "scripting/RateLimiter.h"

RateLimiter::RateLimiter(double period_, uint64_t max_num_events_)
    : period(period_), max_num_events(max_num_events_), times(4)
{
}

bool RateLimiter::checkAndAdd(double now)
{
	while(count > 0 && now - period > times[head])
	{
		head = (head + 1) % times.size();
		--count;
	}
	if(count >= max_num_events) return false;
	if(count == times.size())
	{
		// Copied oldest first: with head at 3 of 4, slots 3, 0, 1, 2 become 0 to 3.
		std::vector<double> grown(times.size() * 2);
		for(size_t i = 0; i < count; ++i)
			grown[i] = times[(head + i) % times.size()];
		times.swap(grown);
		head = 0;
	}
	times[(head + count) % times.size()] = now;
	++count;
	return true;
}
