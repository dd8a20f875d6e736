// A stored wall-clock point in time: whole seconds since 1970-01-01 00:00:00 UTC.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

class InStream;
class OutStream;

class TimeStamp
{
public:
	TimeStamp() : time(0) {}
	TimeStamp(uint64_t seconds_since_1970) : time(seconds_since_1970) {}

	static TimeStamp now();
	// The UTC instant of a calendar time (month 0-11, day 1-31); out-of-range fields are carried
	// into the next one. A result before 1970 or after the year 3000 throws
	// "TimeStamp::fromComponents(): Failed to convert to time_t".
	static TimeStamp fromComponents(int year, int month, int day, int hour, int minute, int second);

	// now - time; negative for a time in the future.
	int64_t ageSeconds() const;

	// uint32 version 1, then the 8 bytes of time (never swapped).
	void writeToStream(OutStream& stream) const;
	// A version other than 1 throws "Unhandled version N, expected 1.".
	void readFromStream(InStream& stream);

	// Formatting throws "time formatting failed" for times after the year 3000, except
	// toRFC822DateString, which gives "[String formatting failed]" instead.
	std::string toRFC822DateString() const;
	std::string toDateTimeLocalString() const; // UTC "YYYY-MM-DDTHH:MM"
	std::string toReadableDateTimeUTC() const; // "D Mon YYYY, HH:MM"
	std::string toReadableDateLocal() const;   // "D Mon YYYY" in the machine's time zone

	std::string describeTimeAgo() const;       // e.g. "3 hours ago"
	std::string describeRelativeToNow() const; // "... ago" for the past, "in ..." otherwise

	static std::string describeSecondsAgo(int64_t seconds);
	static std::string describeTimeUntil(int32_t seconds); // "in " + describeDuration
	static std::string describeDuration(int32_t seconds);  // e.g. "2 days, 2 hours and 2 minutes"
	static std::string monthAbbreviation(int month);

	auto operator<=>(const TimeStamp&) const = default;

	uint64_t time;
};
