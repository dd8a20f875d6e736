/*
 * Pins the stored form, texts and limits of TimeStamp, along with the clock functions and
 * StopWatch beside it. Most expectations are fixed strings for fixed times. Where the current time
 * matters, a helper passes it in and repeats the call if the second changed meanwhile, so exact
 * texts can be compared. Local dates depend on the process-wide TZ variable, which a scope object
 * replaces and then restores.
 */
#include "foundation/TimeStamp.h"
#include "foundation/BufferOutStream.h"
#include "foundation/BufferViewInStream.h"
#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/tests/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace
{

using foundation_test::messageOf;

// Runs f until the wall-clock second did not change during the call (so f saw a stable "now").
std::string atStableSecond(const std::function<std::string(int64_t now)>& f)
{
	// If all five attempts straddle a change of second, the last result is returned anyway and the
	// comparison decides.
	std::string result;
	for(int attempt = 0; attempt < 5; ++attempt)
	{
		const int64_t before = Clock::secondsSince1970();
		result = f(before);
		if(Clock::secondsSince1970() == before) break;
	}
	return result;
}

// Sets TZ for the scope of the object.
struct ScopedTimeZone
{
	// Changes the environment of the whole process, so no other thread should be using local time
	// meanwhile. The C library picks up the new TZ through tzset.
	explicit ScopedTimeZone(const char* tz)
	{
		if(const char* old_tz = std::getenv("TZ")) old = old_tz;
		setenv("TZ", tz, 1);
		tzset();
	}
	~ScopedTimeZone()
	{
		if(old)
			setenv("TZ", old->c_str(), 1);
		else
			unsetenv("TZ");
		tzset();
	}
	// Holds no value when TZ was unset, so the destructor can tell unsetting it from restoring a
	// value.
	std::optional<std::string> old;
};

const int64_t max_time = 32535215999LL; // 3000-12-31 23:59:59 UTC

} // namespace

TEST(TimeStampTest, StreamFormIsVersionOneThenEightBytes)
{
	BufferOutStream out;
	TimeStamp(0).writeToStream(out);
	// Both numbers are written low byte first: the version as 1, 0, 0, 0 in four bytes, then the
	// time as 8, 7, down to 1 in eight.
	TimeStamp(0x0102030405060708ull).writeToStream(out);
	EXPECT_EQ(std::vector<uint8_t>(out.buf.begin(), out.buf.end()),
	          (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}));

	BufferViewInStream in(out.buf.data(), out.buf.size());
	// Starting at 99 shows that reading a zero really overwrites the old value. Reading two stamps
	// in a row shows that each read takes exactly its 12 bytes.
	TimeStamp a(99), b;
	a.readFromStream(in);
	b.readFromStream(in);
	EXPECT_EQ(a.time, 0u);
	EXPECT_EQ(b.time, 0x0102030405060708ull);

	// Full length, so the version is the only thing that can be refused.
	const uint8_t v2[] = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	BufferViewInStream in2(v2, sizeof(v2));
	EXPECT_EQ(messageOf([&] { TimeStamp().readFromStream(in2); }), "Unhandled version 2, expected 1.");

	// The version is accepted but only three of the eight time bytes follow.
	const uint8_t short_form[] = {1, 0, 0, 0, 5, 0, 0};
	BufferViewInStream in3(short_form, sizeof(short_form));
	EXPECT_EQ(messageOf([&] { TimeStamp().readFromStream(in3); }), "Read past end of buffer.");
}

TEST(TimeStampTest, DescribeSecondsAgo)
{
	// Pairs on both sides of each unit change. Units are whole and rounded down: 119 s is 1
	// minute, 7199 s is 1 hour. Negative ages stay in seconds.
	const struct
	{
		int64_t s;
		const char* text;
	} cases[] = {
	    {1, "1 second ago"},  {0, "0 seconds ago"},  {-5, "-5 seconds ago"}, {59, "59 seconds ago"},
	    {60, "1 minute ago"}, {119, "1 minute ago"}, {120, "2 minutes ago"}, {3599, "59 minutes ago"},
	    {3600, "1 hour ago"}, {7199, "1 hour ago"},  {7200, "2 hours ago"},  {86399, "23 hours ago"},
	    {86400, "1 day ago"}, {172799, "1 day ago"}, {172800, "2 days ago"},
	};
	for(const auto& c : cases)
		EXPECT_EQ(TimeStamp::describeSecondsAgo(c.s), c.text) << c.s;
}

TEST(TimeStampTest, DescribeDuration)
{
	// Unlike the "ago" texts, 1 keeps the plural "seconds". From a minute up, leftover seconds are
	// dropped. "and" comes only before minutes, so 90000 = 86400 + 3600 gives "1 day, 1 hour",
	// while 86460 gives "1 day and 1 minute".
	const struct
	{
		int32_t s;
		const char* text;
	} cases[] = {
	    {0, "0 seconds"},
	    {1, "1 seconds"},
	    {59, "59 seconds"},
	    {60, "1 minute"},
	    {119, "1 minute"},
	    {120, "2 minutes"},
	    {3600, "1 hour"},
	    {3660, "1 hour and 1 minute"},
	    {7320, "2 hours and 2 minutes"},
	    {86400, "1 day"},
	    {90000, "1 day, 1 hour"},
	    {86460, "1 day and 1 minute"},
	    {2 * 86400 + 2 * 3600 + 2 * 60, "2 days, 2 hours and 2 minutes"},
	    {2 * 86400 + 2 * 3600 + 2 * 60 + 59, "2 days, 2 hours and 2 minutes"},
	};
	for(const auto& c : cases)
		EXPECT_EQ(TimeStamp::describeDuration(c.s), c.text) << c.s;
	EXPECT_EQ(TimeStamp::describeTimeUntil(3660), "in 1 hour and 1 minute");
}

TEST(TimeStampTest, DescribeRelativeToNow)
{
	// A difference of zero is worded as future, not past.
	EXPECT_EQ(atStableSecond([](int64_t now) { return TimeStamp((uint64_t)now).describeRelativeToNow(); }),
	          "in 0 seconds");
	EXPECT_EQ(atStableSecond([](int64_t now) { return TimeStamp((uint64_t)now - 1).describeRelativeToNow(); }),
	          "1 second ago");
	EXPECT_EQ(atStableSecond([](int64_t now) { return TimeStamp((uint64_t)now + 3660).describeRelativeToNow(); }),
	          "in 1 hour and 1 minute");
	EXPECT_EQ(atStableSecond([](int64_t now) { return TimeStamp((uint64_t)now - 7200).describeTimeAgo(); }),
	          "2 hours ago");
	// Age is now minus the stored time, so a stamp 10 s ahead gives -10.
	EXPECT_EQ(atStableSecond([](int64_t now) { return std::to_string(TimeStamp((uint64_t)now + 10).ageSeconds()); }),
	          "-10");

	// A stored time may be any uint64: far-future times are capped, not wrapped into the past.
	const std::string far_future = "in 24855 days, 3 hours and 14 minutes"; // INT32_MAX seconds
	for(const uint64_t t : {(uint64_t)INT64_MAX + 1, UINT64_MAX})
		EXPECT_EQ(TimeStamp(t).describeRelativeToNow(), far_future) << t;
	// The age stops at -INT64_MAX, and describeTimeAgo prints that value in full, without the
	// 32-bit cap of the relative text.
	EXPECT_EQ(TimeStamp(UINT64_MAX).ageSeconds(), -INT64_MAX);
	EXPECT_EQ(TimeStamp(UINT64_MAX).describeTimeAgo(), "-9223372036854775807 seconds ago");
	// The exact age depends on the current clock, so only a loose bound is checked: it must stay
	// hugely negative and not wrap to a positive age.
	EXPECT_LT(TimeStamp((uint64_t)INT64_MAX + 1).ageSeconds(), -(INT64_MAX / 2));
}

TEST(TimeStampTest, CalendarTexts)
{
	const struct
	{
		int64_t t;
		const char* rfc822;
		const char* date_time_local;
		const char* readable_utc;
	} cases[] = {
	    {0, "Thu, 1 Jan 1970 00:00:00 GMT", "1970-01-01T00:00", "1 Jan 1970, 00:00"},
	    {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT", "2023-11-14T22:13", "14 Nov 2023, 22:13"},
	    {951782400, "Tue, 29 Feb 2000 00:00:00 GMT", "2000-02-29T00:00", "29 Feb 2000, 00:00"},
	    {max_time, "Wed, 31 Dec 3000 23:59:59 GMT", "3000-12-31T23:59", "31 Dec 3000, 23:59"},
	};
	for(const auto& c : cases)
	{
		EXPECT_EQ(Clock::formatRFC822Date(c.t), c.rfc822);
		EXPECT_EQ(TimeStamp((uint64_t)c.t).toRFC822DateString(), c.rfc822);
		EXPECT_EQ(TimeStamp((uint64_t)c.t).toDateTimeLocalString(), c.date_time_local);
		EXPECT_EQ(TimeStamp((uint64_t)c.t).toReadableDateTimeUTC(), c.readable_utc);
	}

	ScopedTimeZone tz("UTC");
	EXPECT_EQ(TimeStamp(0).toReadableDateLocal(), "1 Jan 1970");
	// This object saves "UTC" as the old zone. It is destroyed before tz, so the zones unwind in
	// order back to the one the test started with.
	ScopedTimeZone tz2("America/New_York");
	if(std::string(tzname[0]) == "EST") // the zone data may be missing in a minimal system
	{
		// Midnight UTC is 19:00 of the previous day in New York.
		EXPECT_EQ(TimeStamp(0).toReadableDateLocal(), "31 Dec 1969");
	}
}

TEST(TimeStampTest, TimesOutsideTheCalendarRangeFailToFormat)
{
	EXPECT_EQ(messageOf([] { Clock::formatRFC822Date(-1); }), "time formatting failed");
	EXPECT_EQ(messageOf([] { Clock::formatRFC822Date(max_time + 1); }), "time formatting failed");
	const TimeStamp too_late((uint64_t)max_time + 1);
	// This form returns a placeholder text where Clock::formatRFC822Date throws; the other three
	// forms let the exception out.
	EXPECT_EQ(too_late.toRFC822DateString(), "[String formatting failed]");
	EXPECT_EQ(TimeStamp(UINT64_MAX).toRFC822DateString(), "[String formatting failed]");
	EXPECT_EQ(messageOf([&] { too_late.toDateTimeLocalString(); }), "time formatting failed");
	EXPECT_EQ(messageOf([&] { too_late.toReadableDateTimeUTC(); }), "time formatting failed");
	EXPECT_EQ(messageOf([&] { too_late.toReadableDateLocal(); }), "time formatting failed");
}

TEST(TimeStampTest, FromComponents)
{
	EXPECT_EQ(TimeStamp::fromComponents(1970, 0, 1, 0, 0, 0).time, 0u);
	// Months count from 0 and days from 1, so 10 and 14 mean 14 November.
	EXPECT_EQ(TimeStamp::fromComponents(2023, 10, 14, 22, 13, 20).time, 1700000000u);
	EXPECT_EQ(TimeStamp::fromComponents(2000, 12, 1, 0, 0, 0).time, 978307200u) << "month 12 is next January";
	// 86400 seconds make one full day: 946684800 for 1 January plus 86400 is 2 January.
	EXPECT_EQ(TimeStamp::fromComponents(2000, 0, 1, 0, 0, 86400).time, 946771200u) << "seconds carry into days";
	EXPECT_EQ(TimeStamp::fromComponents(3000, 11, 31, 23, 59, 59).time, (uint64_t)max_time);

	const std::string failed = "TimeStamp::fromComponents(): Failed to convert to time_t";
	// One second before the epoch, and below it one second past max_time: the nearest refused
	// values on each side.
	EXPECT_EQ(messageOf([] { TimeStamp::fromComponents(1969, 11, 31, 23, 59, 59); }), failed);
	EXPECT_EQ(messageOf([] { TimeStamp::fromComponents(3001, 0, 1, 0, 0, 0); }), failed);
	// The struct tm year counts from 1900, and INT32_MIN - 1900 does not fit in an int.
	EXPECT_EQ(messageOf([] { TimeStamp::fromComponents(INT32_MIN, 0, 1, 0, 0, 0); }), failed);
	EXPECT_EQ(messageOf([] { TimeStamp::fromComponents(INT32_MAX, 0, 1, 0, 0, 0); }), failed);
}

TEST(ClockTest, AbbreviationsAndClocks)
{
	const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
	for(int d = 0; d < 7; ++d)
		EXPECT_EQ(Clock::dayOfWeekAbbreviation(d), days[d]);
	EXPECT_EQ(Clock::dayOfWeekAbbreviation(7), "");
	EXPECT_EQ(Clock::dayOfWeekAbbreviation(-1), "");
	EXPECT_EQ(Clock::monthAbbreviation(0), "Jan");
	EXPECT_EQ(Clock::monthAbbreviation(11), "Dec");
	EXPECT_EQ(Clock::monthAbbreviation(12), "");
	EXPECT_EQ(TimeStamp::monthAbbreviation(5), "Jun");

	// Sets the starting point that secondsSinceInit measures from, so it has to run first.
	Clock::init();
	const double since_init = Clock::secondsSinceInit();
	EXPECT_GE(since_init, 0.0);
	EXPECT_LT(since_init, 5.0);
	const double a = Clock::currentTimeSeconds();
	EXPECT_GE(Clock::currentTimeSeconds(), a) << "monotonic";

	const int64_t wall =
	    (int64_t)std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
	        .count();
	// The clocks are read at different moments, so a small difference is allowed.
	EXPECT_LE(std::llabs(Clock::secondsSince1970() - wall), 2);
	EXPECT_LE(std::llabs((int64_t)TimeStamp::now().time - wall), 2);
}

TEST(StopWatchTest, PausedWatchKeepsItsTime)
{
	StopWatch w;
	w.pause();
	const double frozen = w.elapsed();
	// Wait (bounded) until the monotonic clock has visibly moved on.
	const double t0 = Clock::currentTimeSeconds();
	// The iteration limit ends the loop even if the clock never advances.
	for(int i = 0; i < 10000000 && Clock::currentTimeSeconds() < t0 + 0.002; ++i)
	{
	}
	EXPECT_EQ(w.elapsed(), frozen);

	// Set while paused, so elapsed returns just this value and the rounding is predictable: three
	// decimals give 1.235, two significant figures 1.2.
	w.accumulated = 1.23456;
	EXPECT_EQ(w.elapsedStringFixed(3), "1.235 s");
	EXPECT_EQ(w.elapsedStringSigFigs(2), "1.2 s");

	w.unpause();
	// Unpausing continues from the accumulated time instead of starting at zero.
	EXPECT_GE(w.elapsed(), 1.23456);
	EXPECT_LT(w.elapsed(), 10.0);
}
