/*
 * Checks the UTF-8 bytes for code points at both ends of each encoded length.
 */
#include "foundation/UTF8Utils.h"

#include <gtest/gtest.h>

TEST(UTF8UtilsTest, CodePointEncoding)
{
	// For 0x20AC the bits split as 0010, 000010, 101100, giving E2, 82, AC.
	const std::pair<uint32_t, std::string> cases[] = {
	    {0x0, std::string(1, '\0')},
	    {0x41, "A"},
	    {0x7F, "\x7F"},
	    {0x80, "\xC2\x80"},
	    {0xE9, "\xC3\xA9"},
	    {0x7FF, "\xDF\xBF"},
	    {0x800, "\xE0\xA0\x80"},
	    {0x20AC, "\xE2\x82\xAC"},
	    {0xD800, "\xED\xA0\x80"}, // surrogates are not validated
	    {0xFFFF, "\xEF\xBF\xBF"},
	    {0x10000, "\xF0\x90\x80\x80"},
	    {0x1F600, "\xF0\x9F\x98\x80"},
	    {0x10FFFF, "\xF4\x8F\xBF\xBF"},
	};
	for(const auto& [c, expected] : cases)
		EXPECT_EQ(StringUtils::utf8FromCodePoint(c), expected) << c;
}
