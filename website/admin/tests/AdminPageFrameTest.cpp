// The administration pages' shared frame: the navigation bar after the site's header, and the
// relative time texts measured from a given clock.
#include "website/admin/AdminPageFrame.h"

#include "networking/web/ParsedRequest.h"
#include "website/PageTemplates.h"
#include "website/tests/SiteTestSupport.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

namespace
{

// Ends in a line feed, unlike the constant of the same name in AdminPageTestSupport.h, because it
// is compared as the whole tail of adminNavBar's result.
const std::string NAV_LINE =
    "<p><a href=\"/admin\">Main admin page</a> | <a href=\"/admin_users\">Users</a> | <a "
    "href=\"/admin_parcels\">Parcels</a> | <a href=\"/admin_parcel_auctions\">Parcel Auctions</a> | <a "
    "href=\"/admin_orders\">Orders</a> | <a href=\"/admin_orv_eth_transactions\">Eth Transactions</a> | <a "
    "href=\"/admin_map\">Map</a> | <a href=\"/admin_news_posts\">News Posts</a> | <a "
    "href=\"/admin_lod_chunks\">LOD Chunks</a></p>\n";

} // namespace

// The expected header comes from pageHeader with the same state and request, so a change to the
// site's header leaves this test passing and a change to the links does not.
TEST(AdminPageFrameTest, NavBarIsTheAdminHeaderThenTheNineLinksInOneParagraph)
{
	SiteTest::WebDataDirs dirs;
	RefCountedPtr<WorldStateStore> world_state = new WorldStateStore();
	world_state->web_data_store = dirs.store;
	const web::ParsedRequest request;
	EXPECT_EQ(AdminPages::adminNavBar(*world_state, request),
	          pageHeader(*world_state, request, "Admin", "") + NAV_LINE);
}

TEST(AdminPageFrameTest, RelativeTextsAreMeasuredFromTheGivenNow)
{
	const TimeStamp now(1800000000);
	struct Row
	{
		uint64_t t;
		std::string ago, relative;
	};
	// The two texts differ for times ahead: 90000 s is 86400 + 3600, so one says "in 1 day, 1
	// hour" and the other counts negative seconds. Time 0 gives 1800000000 / 86400 = 20833 whole
	// days. The last row's 24855 days, 3 hours and 14 minutes is 2^31 - 1 seconds with the odd 7
	// seconds dropped.
	const Row rows[] = {
	    {1800000000, "0 seconds ago", "in 0 seconds"},
	    {1800000000 - 1, "1 second ago", "1 second ago"},
	    {1800000000 - 7200, "2 hours ago", "2 hours ago"},
	    {1800000000 + 90000, "-90000 seconds ago", "in 1 day, 1 hour"},
	    {0, "20833 days ago", "20833 days ago"},
	    // Further ahead than 68 years is described as 68 years.
	    {UINT64_MAX, "-9223372036854775807 seconds ago", "in 24855 days, 3 hours and 14 minutes"},
	};
	for(const Row& r : rows)
	{
		EXPECT_EQ(AdminPages::describeTimeAgo(TimeStamp(r.t), now), r.ago) << r.t;
		EXPECT_EQ(AdminPages::describeRelativeToNow(TimeStamp(r.t), now), r.relative) << r.t;
	}
	// No space is expected between the date and the bracket.
	EXPECT_EQ(AdminPages::timeWithAgo(TimeStamp(1800000000 - 60), now),
	          TimeStamp(1800000000 - 60).toRFC822DateString() + "(1 minute ago)");
	EXPECT_EQ(AdminPages::timeWithRelative(TimeStamp(1800000000 + 60), now),
	          TimeStamp(1800000000 + 60).toRFC822DateString() + "(in 1 minute)");
}

TEST(AdminPageFrameTest, ConfirmationQuestionsGoIntoAnEscapedAttribute)
{
	EXPECT_EQ(AdminPages::submitButton("Go"), "<input type=\"submit\" value=\"Go\">");
	// Label and question are both escaped, since a bare quote would end the attribute early.
	EXPECT_EQ(AdminPages::submitButton("A \"b\"", "Sure <really>?"),
	          "<input type=\"submit\" value=\"A &quot;b&quot;\" data-confirm=\"Sure &lt;really&gt;?\">");
	EXPECT_EQ(AdminPages::explorerAddressURL("0x\"><script>"),
	          "https://etherscan.io/address/0x&quot;&gt;&lt;script&gt;");
}
