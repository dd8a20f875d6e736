// Who may see the administration pages, through the site's real handler over loopback: every
// page requested by a logged-out visitor, by user 5 and by the administrator.
#include "website/admin/tests/AdminPageTestSupport.h"

#include <gtest/gtest.h>

using AdminPageTest::AdminPagesSite;

namespace
{
// The pages that begin with the navigation bar.
const char* const NAV_BAR_PAGES[] = {
    "/admin",         "/admin_users",
    "/admin_parcels", "/admin_parcel_auctions",
    "/admin_orders",  "/admin_orv_eth_transactions",
};
} // namespace

TEST(AdminPageAccessTest, OnlyTheAdministratorGetsThePageOthersGetTheDenialAlone)
{
	AdminPagesSite s;
	for(const char* path : NAV_BAR_PAGES)
	{
		for(const std::string& key : {std::string(), s.user_key, std::string("not-a-session")})
		{
			const WebTest::Response r = s.site.get(path, key);
			EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << path << " key " << key;
			EXPECT_EQ(r.body, AdminPageTest::ACCESS_DENIED) << path << " key " << key;
		}
		const WebTest::Response r = s.adminGet(path);
		EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << path;
		EXPECT_EQ(PagesTest::count(r.body, AdminPageTest::NAV_LINE + "\n"), 1u) << path;
		EXPECT_EQ(r.body.find(AdminPageTest::ACCESS_DENIED), std::string::npos) << path;
	}
}

TEST(AdminPageAccessTest, PathsThatOnlyBeginLikeAPageAreNotThatPage)
{
	AdminPagesSite s;
	for(const std::string path : {"/admin/", "/adminx", "/admin_users/1", "/admin_ordersx", "/Admin"})
	{
		const WebTest::Response r = s.adminGet(path);
		EXPECT_EQ(r.body.find(AdminPageTest::NAV_LINE), std::string::npos) << path;
	}
}
