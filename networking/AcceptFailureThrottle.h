// Paces a listener's accept loop while accept keeps failing (out of descriptors or memory).
// Without it the loop retries at once: one core at 100 % and a log line per try, enough to fill
// the disk in minutes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

class MessageableThread;

// Used by the one listener thread that owns it.
class AcceptFailureThrottle
{
public:
	using Clock = std::chrono::steady_clock;

	// The wait after each failure, and the least time between two failure lines printed.
	static constexpr double PAUSE_S = 0.1;
	static constexpr double PRINT_INTERVAL_S = 1.0;

	// On the listener's thread after a failed accept: prints lineToPrint's line, if any, then waits
	// PAUSE_S on thread's message queue, returning early when a kill message arrives or
	// keep_running is cleared.
	void acceptFailed(const std::string& line, MessageableThread& thread, std::atomic<bool>& keep_running);

	// What to print for a failure at `now`: line, with the count of the failures held back since
	// the last line printed appended; empty (the failure is counted) when a line was printed less
	// than PRINT_INTERVAL_S ago.
	std::string lineToPrint(const std::string& line, Clock::time_point now);

private:
	bool printed_any = false;
	Clock::time_point last_printed;
	uint64_t not_printed = 0;
};
