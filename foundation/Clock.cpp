/*
 * Reads the two POSIX clocks and builds dates and elapsed times from them. Intervals use the
 * monotonic clock, which a change of the system time does not set back, while dates use the wall
 * clock. init() stores one monotonic reading that secondsSinceInit() later subtracts, so it has to
 * run first; a stop watch keeps its own start and does not need it.
 */
#include "foundation/Clock.h"

#include "foundation/Exception.h"
#include "foundation/StringUtils.h"

#include <ctime>
#include <time.h>

namespace Clock
{

namespace
{

// Set once by init() before any other thread starts.
double start_time = 0.0;

// Adds at most one zero, so x must not be negative: 7 gives "07", 42 gives "42".
std::string twoDigits(int x)
{
	return (x < 10 ? "0" : "") + std::to_string(x);
}

} // namespace

void init()
{
	start_time = currentTimeSeconds();
}

double currentTimeSeconds()
{
	timespec t;
	::clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + (double)t.tv_nsec * 1.0e-9;
}

double secondsSinceInit()
{
	return currentTimeSeconds() - start_time;
}

int64_t secondsSince1970()
{
	timespec t;
	::clock_gettime(CLOCK_REALTIME, &t);
	return (int64_t)t.tv_sec;
}

std::string formatRFC822Date(int64_t t)
{
	// glibc converts any time; the range is the one the server's dates were always limited to.
	if(t < 0 || t > max_formattable_time) throw quelm::Exception("time formatting failed");
	const time_t tt = (time_t)t;
	tm fields;
	if(::gmtime_r(&tt, &fields) == nullptr) throw quelm::Exception("time formatting failed");
	// tm_year counts from 1900 and tm_mon from 0. Time 0 gives "Thu, 1 Jan 1970 00:00:00 GMT",
	// with the day of the month unpadded.
	return dayOfWeekAbbreviation(fields.tm_wday) + ", " + std::to_string(fields.tm_mday) + " " +
	       monthAbbreviation(fields.tm_mon) + " " + std::to_string(fields.tm_year + 1900) + " " +
	       twoDigits(fields.tm_hour) + ":" + twoDigits(fields.tm_min) + ":" + twoDigits(fields.tm_sec) + " GMT";
}

std::string currentRFC822DateString()
{
	return formatRFC822Date(secondsSince1970());
}

std::string dayOfWeekAbbreviation(int day)
{
	static const char* const names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
	return (day >= 0 && day < 7) ? names[day] : "";
}

std::string monthAbbreviation(int month)
{
	static const char* const names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
	                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
	return (month >= 0 && month < 12) ? names[month] : "";
}

} // namespace Clock

StopWatch::StopWatch() : start(Clock::currentTimeSeconds()), accumulated(0.0), paused(false) {}

double StopWatch::elapsed() const
{
	if(paused) return accumulated;
	// With 3 s accumulated and a start 2 s ago, this gives 5.
	return Clock::currentTimeSeconds() - start + accumulated;
}

std::string StopWatch::elapsedStringFixed(int num_decimals) const
{
	return StringUtils::formatDoubleFixed(elapsed(), num_decimals) + " s";
}

std::string StopWatch::elapsedStringSigFigs(int num_sig_figs) const
{
	return StringUtils::formatDoubleSigFigs(elapsed(), num_sig_figs) + " s";
}

void StopWatch::pause()
{
	if(!paused)
	{
		// Must come before paused is set, because elapsed() would then return the old total and
		// lose the current stretch.
		accumulated = elapsed();
		paused = true;
	}
}

void StopWatch::unpause()
{
	if(paused)
	{
		// A fresh start keeps the paused time out of the total.
		start = Clock::currentTimeSeconds();
		paused = false;
	}
}
