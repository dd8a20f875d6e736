/*
 * Feeds the throttle invented times, so that nothing has to wait, and checks both the rate of
 * printed lines and the count of failures held back between them.
 */
#include "networking/AcceptFailureThrottle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using Clock = AcceptFailureThrottle::Clock;

// The explicit cast is needed because fractional seconds do not convert implicitly to a clock that
// counts whole ticks.
Clock::time_point at(double s)
{
	return Clock::time_point() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

TEST(AcceptFailureThrottle, PrintsAtMostOnceASecondWithTheCountHeldBack)
{
	struct Case
	{
		double time_s;
		std::string printed;
	};
	// The failures at 100.1, 100.5 and 100.999 are the three counted at 101.0, which also shows
	// that exactly one second is enough.
	const std::vector<Case> cases = {
	    {100.0, "fail"}, // the first is printed at once
	    {100.1, ""},     {100.5, ""},
	    {100.999, ""},   {101.0, "fail (3 more accept failures not printed)"},
	    {101.1, ""},     {105.0, "fail (1 more accept failures not printed)"},
	    {107.0, "fail"}, // a second after the last line, with nothing held back
	    {107.5, ""},
	};
	AcceptFailureThrottle throttle;
	for(const Case& c : cases)
	{
		SCOPED_TRACE("at " + std::to_string(c.time_s));
		EXPECT_EQ(throttle.lineToPrint("fail", at(c.time_s)), c.printed);
	}
}

TEST(AcceptFailureThrottle, TenFailuresASecondGiveOneLineASecond)
{
	AcceptFailureThrottle throttle;
	int lines = 0;
	for(int i = 0; i < 50; ++i) // five seconds of failures 100 ms apart
		if(!throttle.lineToPrint("fail", at(10.0 + i * AcceptFailureThrottle::PAUSE_S)).empty()) lines++;
	// Five lines are expected over five seconds; one either way allows for rounding of the times.
	EXPECT_GE(lines, 4);
	EXPECT_LE(lines, 6);
}

} // namespace
