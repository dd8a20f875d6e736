/*
 * Reads a date-time strictly from left to right. One Parser is passed by reference through the
 * helpers, and each helper either moves it past its piece or throws the message its caller
 * supplied, so the first mismatch ends the parse.
 */
#include "website/DateTimeParser.h"

#include "foundation/Exception.h"
#include "foundation/Parser.h"

namespace
{

int32_t readNumber(Parser& parser, const char* failure)
{
	int32_t x = 0;
	if(!parser.readInt32(x)) throw quelm::Exception(failure);
	return x;
}

void expectChar(Parser& parser, const char* c, const char* failure)
{
	if(!parser.matchLiteral(c)) throw quelm::Exception(failure);
}

} // namespace

// "2024-03-05T18:30" reaches fromComponents as (2024, 2, 5, 18, 30, 0): the month is counted from
// 0 there, and the seconds are fixed at 0.
TimeStamp parseEventDateTime(const std::string& text)
{
	Parser parser(text);
	const int32_t year = readNumber(parser, "Failed to parse year.");
	expectChar(parser, "-", "Failed to parse '-'.");
	const int32_t month = readNumber(parser, "Failed to parse month.");
	expectChar(parser, "-", "Failed to parse '-'.");
	const int32_t day = readNumber(parser, "Failed to parse day.");
	if(!parser.matchLiteral("T") && !parser.matchLiteral(" ")) throw quelm::Exception("Expected 'T' or space");
	const int32_t hour = readNumber(parser, "Failed to parse hour.");
	expectChar(parser, ":", "Failed to parse ':'.");
	const int32_t minute = readNumber(parser, "Failed to parse minute.");
	// month is read 1-12; INT32_MIN stays unchanged rather than overflowing.
	return TimeStamp::fromComponents(year, month == INT32_MIN ? month : month - 1, day, hour, minute, 0);
}
