// Monotonic and wall-clock time, RFC 822 dates, and the stop watch.
#pragma once

#include <cstdint>
#include <string>

namespace Clock
{

// Records the start of the server's time base; the first thing main does, before any thread
// starts. The other functions read its value without locking.
void init();

// Seconds on a monotonic scale of arbitrary origin (CLOCK_MONOTONIC).
double currentTimeSeconds();
// Seconds since init(): the server's time base.
double secondsSinceInit();
// Wall-clock whole seconds since 1970 UTC (CLOCK_REALTIME).
int64_t secondsSince1970();

// "Www, D Mon YYYY HH:MM:SS GMT". A negative time, or one after the year 3000, throws
// quelm::Exception "time formatting failed".
std::string formatRFC822Date(int64_t seconds_since_1970);
std::string currentRFC822DateString();

// 0..6 -> "Sun".."Sat", 0..11 -> "Jan".."Dec"; "" for any other value.
std::string dayOfWeekAbbreviation(int day);
std::string monthAbbreviation(int month);

// The last second that calendar formatting accepts: 3000-12-31 23:59:59 UTC.
inline constexpr int64_t max_formattable_time = 32535215999LL;

} // namespace Clock

// Measures elapsed time on the monotonic clock; started when made. A plain value.
class StopWatch
{
public:
	StopWatch();

	// Seconds: accumulated when paused, else now - start + accumulated.
	double elapsed() const;
	// elapsed() with exactly num_decimals decimal places, then " s".
	std::string elapsedStringFixed(int num_decimals) const;
	// elapsed() with num_sig_figs significant figures, then " s".
	std::string elapsedStringSigFigs(int num_sig_figs) const;

	// Stops the watch, keeping the time so far in accumulated; unpause runs it on from there.
	void pause();
	void unpause();

	double start;
	double accumulated;
	bool paused;
};
