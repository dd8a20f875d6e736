// At most max_num_events accepted events in any period seconds.
#pragma once

#include "foundation/ThreadSafeRefCounted.h"

#include <cstdint>
#include <vector>

// Not thread-safe: its user holds a lock around every call.
class RateLimiter : public ThreadSafeRefCounted
{
public:
	RateLimiter(double period, uint64_t max_num_events);

	// Drops the times more than period before now (one exactly period old stays), then accepts
	// now when fewer than max_num_events times remain. Refused events are not stored.
	bool checkAndAdd(double now);

	uint64_t numStoredEvents() const { return count; }

private:
	double period;
	uint64_t max_num_events;
	// A ring buffer of the accepted times, oldest at head; at least 4 slots, doubled when full.
	std::vector<double> times;
	size_t head = 0;
	size_t count = 0;
};
