// The administration pages through the site's real handler over loopback, with the site's clock
// fixed at NOW so that relative times and " [Expired]" are exact: the administrator (user 0) and
// user 5 each with a live session, and helpers that cut a page into its lines after the
// navigation bar.
#pragma once

#include "foundation/StringUtils.h"
#include "website/tests/PublicPagesTestSupport.h"
#include "world/TimeAndRandomSource.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace AdminPageTest
{

inline constexpr const char* ACCESS_DENIED = "Access denied sorry.";
inline const TimeStamp NOW(1800000000); // 15 Jan 2027, 08:00:00 UTC

inline const std::string NAV_LINE =
    "<p><a href=\"/admin\">Main admin page</a> | <a href=\"/admin_users\">Users</a> | <a "
    "href=\"/admin_parcels\">Parcels</a> | <a href=\"/admin_parcel_auctions\">Parcel Auctions</a> | <a "
    "href=\"/admin_orders\">Orders</a> | <a href=\"/admin_orv_eth_transactions\">Eth Transactions</a> | <a "
    "href=\"/admin_map\">Map</a> | <a href=\"/admin_news_posts\">News Posts</a> | <a "
    "href=\"/admin_lod_chunks\">LOD Chunks</a></p>";

inline std::string rfc(uint64_t t)
{
	return TimeStamp(t).toRFC822DateString();
}

// The lines of text (split at "\n", the last one kept even without one).
inline std::vector<std::string> linesOf(const std::string& text)
{
	std::vector<std::string> lines;
	size_t start = 0;
	while(start < text.size())
	{
		const size_t end = text.find('\n', start);
		if(end == std::string::npos)
		{
			lines.push_back(text.substr(start));
			break;
		}
		lines.push_back(text.substr(start, end - start));
		start = end + 1;
	}
	return lines;
}

// The lines after the navigation bar's line; {"NO NAV BAR"} when the page has none.
inline std::vector<std::string> linesAfterNavBar(const std::string& body)
{
	const size_t at = body.find(NAV_LINE + "\n");
	if(at == std::string::npos) return {"NO NAV BAR"};
	return linesOf(body.substr(at + NAV_LINE.size() + 1));
}

// Lines compared whole; a failure names the first line that differs and shows both.
inline testing::AssertionResult sameLines(const std::vector<std::string>& actual,
                                          const std::vector<std::string>& expected)
{
	for(size_t i = 0; i < std::max(actual.size(), expected.size()); ++i)
	{
		const std::string a = i < actual.size() ? actual[i] : "(no line)";
		const std::string e = i < expected.size() ? expected[i] : "(no line)";
		if(a != e)
			return testing::AssertionFailure()
			       << "line " << i << " of " << actual.size() << ":\n  got      " << a << "\n  expected " << e;
	}
	return testing::AssertionSuccess();
}

struct AdminPagesSite
{
	AdminPagesSite()
	{
		TimeAndRandomSource::setClockForTesting([] { return NOW; });
		admin_key = site.addUser(0, "admin");
		user_key = site.addUser(5, "user five");
	}
	~AdminPagesSite() { TimeAndRandomSource::setClockForTesting({}); }

	WebTest::Response adminGet(const std::string& path) { return site.get(path, admin_key); }
	// The administrator's page, after its navigation bar, as lines; {"STATUS ..."} unless 200.
	std::vector<std::string> adminLines(const std::string& path)
	{
		const WebTest::Response r = adminGet(path);
		if(r.status_line != "HTTP/1.1 200 OK") return {"STATUS " + r.status_line};
		return linesAfterNavBar(r.body);
	}

	UserRef user(UserID id)
	{
		WorldStateLock lock(site.world_state->mutex);
		return site.world_state->user_id_to_users.at(id);
	}

	PagesTest::Site site;
	std::string admin_key, user_key;
};

} // namespace AdminPageTest
