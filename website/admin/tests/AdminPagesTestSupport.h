// The site over users 0 (the administrator) and 5, each with a live session, a fixed site clock,
// and what the administration pages' tests read back: the page after the navigation bar as lines,
// and the request that the server ends without a reply.
#pragma once

#include "website/tests/PublicPagesTestSupport.h"
#include "world/TimeAndRandomSource.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace AdminPagesTest
{

inline constexpr uint64_t NOW = 1800000000; // Fri, 15 Jan 2027 08:00:00 GMT

inline const std::string NAV_LINE =
    "<p><a href=\"/admin\">Main admin page</a> | <a href=\"/admin_users\">Users</a> | <a "
    "href=\"/admin_parcels\">Parcels</a> | <a href=\"/admin_parcel_auctions\">Parcel Auctions</a> | <a "
    "href=\"/admin_orders\">Orders</a> | <a href=\"/admin_orv_eth_transactions\">Eth Transactions</a> | <a "
    "href=\"/admin_map\">Map</a> | <a href=\"/admin_news_posts\">News Posts</a> | <a "
    "href=\"/admin_lod_chunks\">LOD Chunks</a></p>\n";

struct Site
{
	Site()
	{
		TimeAndRandomSource::setClockForTesting([] { return TimeStamp(NOW); });
		admin_key = site.addUser(0, "admin");
		user_key = site.addUser(5, "U" + PagesTest::HOSTILE);
	}
	~Site() { TimeAndRandomSource::setClockForTesting({}); }

	// The administrator's page split at line feeds, from after the navigation bar; a failed
	// expectation and no lines when the reply is not 200 or the bar is missing.
	std::vector<std::string> linesAfterNav(const std::string& path)
	{
		const WebTest::Response r = site.get(path, admin_key);
		EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << path;
		const size_t at = r.body.find(NAV_LINE);
		EXPECT_NE(at, std::string::npos) << path << "\n" << r.body;
		if(at == std::string::npos) return {};
		EXPECT_EQ(r.body.rfind("\t<!DOCTYPE html>\n", 0), 0u) << path;
		return split(r.body.substr(at + NAV_LINE.size()));
	}

	// The server ends the administrator's request without a byte of reply.
	bool adminGetClosesUnanswered(const std::string& path)
	{
		return SiteTest::closesUnanswered(
		    *site.server, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nCookie: site-b=" + admin_key + "\r\n\r\n");
	}

	static std::vector<std::string> split(const std::string& s)
	{
		std::vector<std::string> lines;
		size_t start = 0;
		for(size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
			lines.push_back(s.substr(start, nl - start));
		lines.push_back(s.substr(start));
		return lines;
	}

	PagesTest::Site site;
	std::string admin_key, user_key;
};

inline const std::string CONFIRM_SCRIPT_LINE = "<script src=\"/files/confirm.js\"></script>";

} // namespace AdminPagesTest
