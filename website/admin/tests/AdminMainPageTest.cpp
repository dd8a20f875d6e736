// "/admin" through the site's real handler: the switches as stored, line by line after the
// navigation bar.
#include "website/admin/tests/AdminPageTestSupport.h"

#include <gtest/gtest.h>

using AdminPageTest::AdminPagesSite;

namespace
{

// The first three members are what is stored; the rest is what the page must show for it. Both
// arrays are indexed by the flag's bit number, which is also the flag_bit_index sent by that
// flag's form.
struct MainCase
{
	std::string message;
	bool read_only;
	uint64_t flags;
	std::string message_line, read_only_line, read_only_value;
	std::string flag_words[3], flag_values[3];
};

// Builds the whole page after the navigation bar. The number inputs are prefilled with the current
// values, but the message input is always empty, even when a message is set. The script execution
// button is the only submit button without a confirmation question.
std::vector<std::string> expectedPage(const MainCase& c)
{
	const std::string enabled = "<span class=\"feature-enabled\">enabled</span>";
	const std::string disabled = "<span class=\"feature-disabled\">disabled</span>";
	// Any word other than "enabled" gives the disabled text, so a misspelt word in a case would
	// expect the wrong span rather than be reported.
	auto word = [&](int bit) { return c.flag_words[bit] == "enabled" ? enabled : disabled; };
	return {
	    "<p>Welcome!</p><br/><br/>",
	    c.message_line,
	    "<form action=\"/admin_set_server_admin_message_post\" method=\"post\">",
	    "<input type=\"text\" name=\"msg\" value=\"\">",
	    "<input type=\"submit\" value=\"Set server admin message\" data-confirm=\"Are you sure you want set the server "
	    "admin message?\">",
	    "</form>",
	    c.read_only_line,
	    "<form action=\"/admin_set_read_only_mode_post\" method=\"post\">",
	    "<input type=\"number\" name=\"read_only_mode\" value=\"" + c.read_only_value + "\">",
	    "<input type=\"submit\" value=\"Set server read-only mode (1 / 0)\" data-confirm=\"Are you sure you want set "
	    "the server read-only mode?\">",
	    "</form>",
	    "<br/><br/>",
	    "<form action=\"/admin_force_dyn_tex_update_post\" method=\"post\">",
	    "<input type=\"submit\" value=\"Force dynamic texture update checker to run\" data-confirm=\"Are you sure you "
	    "want to force the dynamic texture update checker to run?\">",
	    "</form>",
	    "<br/><br/>",
	    "<p>Server-side script execution: " + word(0) + "</p>",
	    "<form action=\"/admin_set_feature_flag_post\" method=\"post\">",
	    "<input type=\"hidden\" name=\"flag_bit_index\" value=\"0\">",
	    "<input type=\"number\" name=\"new_value\" value=\"" + c.flag_values[0] + "\">",
	    "<input type=\"submit\" value=\"Set server-side script execution enabled (1 / 0)\">",
	    "</form>",
	    "<p>Lua HTTP requests: " + word(1) + "</p>",
	    "<form action=\"/admin_set_feature_flag_post\" method=\"post\">",
	    "<input type=\"hidden\" name=\"flag_bit_index\" value=\"1\">",
	    "<input type=\"number\" name=\"new_value\" value=\"" + c.flag_values[1] + "\">",
	    "<input type=\"submit\" value=\"Set Lua HTTP requests enabled (1 / 0)\" data-confirm=\"Are you sure you want "
	    "to change Lua HTTP requests?\">",
	    "</form>",
	    "<p>Do world maintenance: " + word(2) + "</p>",
	    "<form action=\"/admin_set_feature_flag_post\" method=\"post\">",
	    "<input type=\"hidden\" name=\"flag_bit_index\" value=\"2\">",
	    "<input type=\"number\" name=\"new_value\" value=\"" + c.flag_values[2] + "\">",
	    "<input type=\"submit\" value=\"Do world maintenance (e.g. remove old bikes) (1 / 0)\" data-confirm=\"Are you "
	    "sure you want to change world maintenance?\">",
	    "</form>",
	    "<script src=\"/files/confirm.js\"></script>",
	};
}

} // namespace

TEST(AdminMainPageTest, ShowsTheStoredSwitchesAndPrefillsTheirCurrentValues)
{
	const std::string none = "<p>No server admin message set.</p>";
	const std::string off = "<p>Server is not in read-only mode.</p>";
	const std::string on = "<p>Server is in read-only mode!</p>";
	// Flags of 7 have bits 0, 1 and 2 set. Flags of 5 have bits 0 and 2 set, so only the Lua HTTP
	// switch is off. In the last case, all ones minus 2 clears bit 1 alone, so the three switches
	// must read the same as for 5.
	const MainCase cases[] = {
	    // The store's start: no message, writable, all three flags.
	    {"", false, 7, none, off, "0", {"enabled", "enabled", "enabled"}, {"1", "1", "1"}},
	    {"", true, 5, none, on, "1", {"enabled", "disabled", "enabled"}, {"1", "0", "1"}},
	    {"back <soon> & \"safe\"",
	     false,
	     0,
	     "<p>Current server admin message: 'back &lt;soon&gt; &amp; &quot;safe&quot;'.</p>",
	     off,
	     "0",
	     {"disabled", "disabled", "disabled"},
	     {"0", "0", "0"}},
	    // Higher bits are not shown.
	    {PagesTest::HOSTILE,
	     true,
	     ~uint64_t(0) - 2,
	     "<p>Current server admin message: '" + PagesTest::HOSTILE_ESCAPED + "'.</p>",
	     on,
	     "1",
	     {"enabled", "disabled", "enabled"},
	     {"1", "0", "1"}},
	};
	for(const MainCase& c : cases)
	{
		// A new site for each case, so no switch carries over from the one before. The inner block
		// releases the lock before the page is asked for.
		AdminPagesSite s;
		{
			WorldStateLock lock(s.site.world_state->mutex);
			s.site.world_state->server_admin_message = c.message;
			s.site.world_state->read_only_mode = c.read_only;
			s.site.world_state->feature_flag_info.feature_flags = c.flags;
		}
		EXPECT_TRUE(AdminPageTest::sameLines(s.adminLines("/admin"), expectedPage(c)))
		    << c.message << " " << c.read_only << " " << c.flags;
	}
}

TEST(AdminMainPageTest, PageIsTheSitesHeaderTitledAdminThenTheNavigationBar)
{
	AdminPagesSite s;
	const WebTest::Response r = s.adminGet("/admin");
	// Stops the test here on any other status, since the checks on the body would then only add
	// noise.
	ASSERT_EQ(r.status_line, "HTTP/1.1 200 OK");
	// A match at position 0 means that the reply begins with the document type, leading tab
	// included.
	EXPECT_EQ(r.body.rfind("\t<!DOCTYPE html>\n", 0), 0u);
	EXPECT_NE(r.body.find("\t\t<title>Admin</title>\n"), std::string::npos);
	// One unbroken piece of text, so nothing may come between the header, the navigation bar and
	// the first line of the content.
	EXPECT_NE(r.body.find("\t\t<h1>Admin</h1>\n\t</header>\n" + AdminPageTest::NAV_LINE + "\n<p>Welcome!</p>"),
	          std::string::npos);
	// No footer, and no inline script or handler.
	EXPECT_EQ(r.body.find("footer"), std::string::npos);
	// The one script allowed is the confirmation script loaded from a file. Counting the opening
	// of the tag finds inline scripts as well.
	EXPECT_EQ(PagesTest::count(r.body, "<script"), 1u);
	EXPECT_EQ(r.body.find("onclick"), std::string::npos);
}
