/*
 * Checks URL::parseURL against a table in which each row gives either the expected parts or the
 * exact text of the exception. One loop runs all rows and branches on whether the row names an
 * error. New edge cases need only a new row.
 */
#include "networking/URL.h"

#include "foundation/Exception.h"

#include <gtest/gtest.h>

namespace
{

// One row of the table. In a row with an error the expected parts are fillers and are not
// compared.
struct URLCase
{
	std::string text;
	std::string scheme, host;
	// -1 when the text names no port.
	int32_t port;
	std::string path, query, fragment;
	std::string error; // empty: parses
};

TEST(URLTest, ParsesEdgeCasesAsTheTableSays)
{
	// Port rows: in "h:80x/ignored" the number ends at the x and the rest is dropped, so the path
	// stays empty. A sign is accepted, giving -5 and 7. 99999999999 is beyond int32_t and is an
	// error, as is a colon with no digits after it.
	const URLCase cases[] = {
	    {"https://h:8080/a/b?x=1&y=2#top", "https", "h", 8080, "/a/b", "x=1&y=2", "top", ""},
	    {"http://example.com", "http", "example.com", -1, "", "", "", ""},
	    {"h/p", "", "h", -1, "/p", "", "", ""},
	    {"/only/path", "", "", -1, "/only/path", "", "", ""},
	    {"h:80x/ignored", "", "h", 80, "", "", "", ""},
	    {"http://h:80x", "http", "h", 80, "", "", "", ""},
	    {"h:-5", "", "h", -5, "", "", "", ""},
	    {"h:+7/p", "", "h", 7, "/p", "", "", ""},
	    {"h:/p", "", "", 0, "", "", "", "Failed to parse port."},
	    {"http://h:99999999999/", "", "", 0, "", "", "", "Failed to parse port."},
	    {"http://[::1]:80/", "", "", 0, "", "", "", "Failed to parse port."},
	    {"http://h/a b", "", "", 0, "", "", "", "invalid or unhandled char in URL path: ' '"},
	    {"http://h/a%20b", "http", "h", -1, "/a%20b", "", "", ""},
	    {"http://h/p?a?b#c?d", "http", "h", -1, "/p", "a?b", "c?d", ""},
	    {"http://h/p#a#b", "", "", 0, "", "", "", "invalid or unhandled char in URL fragment: '#'"},
	    {"http://h/p?a\"b", "", "", 0, "", "", "", "invalid or unhandled char in URL query: '\"'"},
	    {"http://h?q=1", "http", "h", -1, "", "q=1", "", ""},
	    {"http://h#f", "http", "h", -1, "", "", "f", ""},
	    {"ht tp://h/", "", "", 0, "", "", "", "invalid char in scheme: ' '"},
	    {"://h/p", "", "h", -1, "/p", "", "", ""},
	    {"svn+ssh.x-y://h", "svn+ssh.x-y", "h", -1, "", "", "", ""},
	    {"http://h_x/", "", "", 0, "", "", "", "invalid or unhandled char in host: '_'"},
	    {"http://h\xC3\xA9/", "", "", 0, "", "", "", "invalid or unhandled char in host: '\xC3'"},
	    {"http://h/\x7F", "", "", 0, "", "", "", "invalid or unhandled char in URL path: '\x7F'"},
	    {"http://h/p|q", "", "", 0, "", "", "", "invalid or unhandled char in URL path: '|'"},
	    {"http://h/!$&'()*+,-.:;=@_~", "http", "h", -1, "/!$&'()*+,-.:;=@_~", "", "", ""},
	    // The scheme is checked before the host, the host before the path.
	    {"a b://c d/e f", "", "", 0, "", "", "", "invalid char in scheme: ' '"},
	    {"http://c d/e f", "", "", 0, "", "", "", "invalid or unhandled char in host: ' '"},
	    {"", "", "", -1, "", "", "", ""},
	    {"ab", "", "ab", -1, "", "", "", ""},
	};
	for(const URLCase& c : cases)
	{
		// Names the row in a failure message, as all rows share the same check lines.
		SCOPED_TRACE(c.text);
		if(!c.error.empty())
		{
			try
			{
				URL::parseURL(c.text);
				// Not fatal, so the remaining rows still run.
				ADD_FAILURE() << "no exception";
			}
			catch(quelm::Exception& e)
			{
				EXPECT_EQ(e.what(), c.error);
			}
			continue;
		}
		// An exception here is not caught in the loop and ends the test at this row.
		const URL url = URL::parseURL(c.text);
		EXPECT_EQ(url.scheme, c.scheme);
		EXPECT_EQ(url.host, c.host);
		EXPECT_EQ(url.port, c.port);
		EXPECT_EQ(url.path, c.path);
		EXPECT_EQ(url.query, c.query);
		EXPECT_EQ(url.fragment, c.fragment);
	}
}

} // namespace
