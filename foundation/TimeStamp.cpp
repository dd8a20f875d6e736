/*
 * Converts a count of seconds to and from calendar fields, stream bytes and English phrases. The
 * formatters that build text from calendar fields go through calendarFields, which enforces the
 * upper limit, while the relative phrases start from secondsAfterNow, which clamps. The describe
 * functions then turn a plain number of seconds into words without reading the clock.
 */
#include "foundation/TimeStamp.h"

#include "foundation/Clock.h"
#include "foundation/Exception.h"
#include "foundation/InStream.h"
#include "foundation/OutStream.h"
#include "foundation/StringUtils.h"

#include <climits>
#include <ctime>
#include <time.h>

namespace
{

std::string twoDigits(int x)
{
	return (x < 10 ? "0" : "") + std::to_string(x);
}

// Calendar fields of t in UTC (or local time); glibc converts any time, so the range the stored
// dates were always limited to is checked here.
tm calendarFields(uint64_t t, bool local)
{
	// Compared as unsigned, so a value too large for int64 is rejected here and not turned
	// negative by the cast to time_t.
	if(t > (uint64_t)Clock::max_formattable_time) throw quelm::Exception("time formatting failed");
	const time_t tt = (time_t)t;
	tm fields;
	// The _r variants fill the local struct, so threads formatting at the same time share no
	// buffer.
	if((local ? ::localtime_r(&tt, &fields) : ::gmtime_r(&tt, &fields)) == nullptr)
		throw quelm::Exception("time formatting failed");
	return fields;
}

// time - now without overflow: a stored time may be any uint64, far beyond what int64 holds.
int64_t secondsAfterNow(uint64_t time)
{
	const uint64_t now = (uint64_t)Clock::secondsSince1970();
	// The subtraction is unsigned and always larger minus smaller, so it cannot wrap. A time of
	// UINT64_MAX gives INT64_MAX.
	if(time >= now) return time - now > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)(time - now);
	return -(int64_t)(now - time);
}

} // namespace

TimeStamp TimeStamp::now()
{
	return TimeStamp((uint64_t)Clock::secondsSince1970());
}

TimeStamp TimeStamp::fromComponents(int year, int month, int day, int hour, int minute, int second)
{
	// Far beyond the accepted range anyway; checked first so that year - 1900 cannot overflow.
	if(year < -1000000 || year > 1000000)
		throw quelm::Exception("TimeStamp::fromComponents(): Failed to convert to time_t");
	tm fields = {};
	fields.tm_year = year - 1900;
	// tm_mon also counts from 0, so month passes unchanged, unlike the year, which tm counts from
	// 1900.
	fields.tm_mon = month;
	fields.tm_mday = day;
	fields.tm_hour = hour;
	fields.tm_min = minute;
	fields.tm_sec = second;
	// timegm reads the fields as UTC whatever the machine's zone and normalises them: month 12 of
	// 2023 becomes January 2024.
	const time_t t = ::timegm(&fields);
	// A negative result would otherwise become a far-future unsigned time stamp.
	if(t < 0 || (int64_t)t > Clock::max_formattable_time)
		throw quelm::Exception("TimeStamp::fromComponents(): Failed to convert to time_t");
	return TimeStamp((uint64_t)t);
}

int64_t TimeStamp::ageSeconds() const
{
	// The negation cannot overflow, since secondsAfterNow returns at most INT64_MAX.
	return -secondsAfterNow(time);
}

void TimeStamp::writeToStream(OutStream& stream) const
{
	stream.writeUInt32(1);
	stream.writeData(&time, sizeof(time));
}

void TimeStamp::readFromStream(InStream& stream)
{
	const uint32_t version = stream.readUInt32();
	// Checked before time is assigned, so an unknown version leaves the old value in place.
	if(version != 1) throw quelm::Exception("Unhandled version " + uint32ToString(version) + ", expected " + "1" + ".");
	time = stream.readUInt64();
}

std::string TimeStamp::toRFC822DateString() const
{
	try
	{
		// Above INT64_MAX the cast below would give a negative time. The throw lands in the
		// handler below, so this case yields the same text as a failure inside Clock.
		if(time > (uint64_t)INT64_MAX) throw quelm::Exception("time formatting failed");
		return Clock::formatRFC822Date((int64_t)time);
	}
	catch(quelm::Exception&)
	{
		return "[String formatting failed]";
	}
}

std::string TimeStamp::toDateTimeLocalString() const
{
	const tm f = calendarFields(time, /*local=*/false);
	// A tm_year of 124 and a tm_mon of 0 print as "2024-01". The padding keeps month, day, hour
	// and minute at two digits.
	return std::to_string(f.tm_year + 1900) + "-" + twoDigits(f.tm_mon + 1) + "-" + twoDigits(f.tm_mday) + "T" +
	       twoDigits(f.tm_hour) + ":" + twoDigits(f.tm_min);
}

std::string TimeStamp::toReadableDateTimeUTC() const
{
	const tm f = calendarFields(time, /*local=*/false);
	return std::to_string(f.tm_mday) + " " + Clock::monthAbbreviation(f.tm_mon) + " " +
	       std::to_string(f.tm_year + 1900) + ", " + twoDigits(f.tm_hour) + ":" + twoDigits(f.tm_min);
}

std::string TimeStamp::toReadableDateLocal() const
{
	const tm f = calendarFields(time, /*local=*/true);
	return std::to_string(f.tm_mday) + " " + Clock::monthAbbreviation(f.tm_mon) + " " +
	       std::to_string(f.tm_year + 1900);
}

std::string TimeStamp::describeTimeAgo() const
{
	return describeSecondsAgo(ageSeconds());
}

std::string TimeStamp::describeRelativeToNow() const
{
	const int64_t diff = secondsAfterNow(time);
	// A difference of exactly 0 counts as the future and reads "in 0 seconds".
	if(diff < 0) return describeSecondsAgo(-diff);
	// A time further ahead than int32 seconds (68 years) is described as that far.
	return describeTimeUntil(diff > INT32_MAX ? INT32_MAX : (int32_t)diff);
}

std::string TimeStamp::describeSecondsAgo(int64_t s)
{
	// Units are cut down, not rounded: 119 gives "1 minute ago" and 7199 gives "1 hour ago". A
	// negative age, meaning a future time, stays in this first branch and keeps its sign.
	if(s < 60) return s == 1 ? "1 second ago" : int64ToDecimalString(s) + " seconds ago";
	if(s < 3600)
	{
		const int64_t m = s / 60;
		return m == 1 ? "1 minute ago" : int64ToDecimalString(m) + " minutes ago";
	}
	if(s < 86400)
	{
		const int64_t h = s / 3600;
		return h == 1 ? "1 hour ago" : int64ToDecimalString(h) + " hours ago";
	}
	const int64_t d = s / 86400;
	return d == 1 ? "1 day ago" : int64ToDecimalString(d) + " days ago";
}

std::string TimeStamp::describeTimeUntil(int32_t seconds)
{
	return "in " + describeDuration(seconds);
}

std::string TimeStamp::describeDuration(int32_t s)
{
	if(s < 60) return int32ToString(s) + " seconds";

	// Leftover seconds are dropped here. For 180120 the total is 3002 minutes: 2 days, then 122
	// minutes left over, which make 2 hours and 2 minutes.
	const int32_t total_minutes = s / 60;
	const int32_t days = total_minutes / 1440;
	const int32_t hours = (total_minutes % 1440) / 60;
	const int32_t minutes = total_minutes % 60;

	std::string text;
	if(days == 1)
		text += "1 day";
	else if(days > 1)
		text += int32ToString(days) + " days";

	if(hours > 0)
	{
		if(!text.empty()) text += ", ";
		text += hours == 1 ? "1 hour" : int32ToString(hours) + " hours";
	}

	// "and" appears only between a larger unit and the minutes: 86460 gives "1 day and 1 minute",
	// while 90000 has no minutes and gives "1 day, 1 hour".
	if(minutes > 0 && !text.empty()) text += " and ";
	if(minutes > 0 || text.empty()) text += int32ToString(minutes) + " minute" + (minutes > 1 ? "s" : "");
	return text;
}

std::string TimeStamp::monthAbbreviation(int month)
{
	return Clock::monthAbbreviation(month);
}
