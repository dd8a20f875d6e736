// The site behind TLS with a fixed clock, for the tests of the auction, buy and order pages.
#pragma once

#include "website/tests/PublicPagesTestSupport.h"
#include "world/TimeAndRandomSource.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace AuctionTest
{

// The auctions of the tests start here and end 259140 s later.
inline constexpr uint64_t T0 = 1700000000;
inline constexpr uint64_t AUCTION_LENGTH_S = 259140;

// The store's clock reads `now` until the fixture ends.
struct ClockedSite
{
	explicit ClockedSite(uint64_t start_time = T0 + 3600);
	~ClockedSite();

	// An auction of parcel_id from start to end (seconds since 1970), appended to the parcel's
	// auctions when the parcel exists.
	ParcelAuctionRef addAuction(uint32_t id, ParcelID parcel_id, uint64_t start = T0,
	                            uint64_t end = T0 + AUCTION_LENGTH_S, double start_price = 1000, double end_price = 50);
	// A sold auction of parcel_id, with one done screenshot (screenshot_id) unless it is 0.
	ParcelAuctionRef addSale(uint32_t id, ParcelID parcel_id, double price, uint64_t sold_time, uint64_t screenshot_id);
	OrderRef addOrder(uint64_t id, UserID user, ParcelID parcel, double gross, const std::string& currency);

	std::string body(const std::string& path, const std::string& key = "");

	std::atomic<uint64_t> now;
	PagesTest::Site site;
};

// What the browser purchase tests share: the site's public files named copied in, buyer "bea"
// (user 5, password "bea's password"), parcel 12 with done screenshot 30 and its running auction 1
// (1000 to 50 euros: 964.67 at T0 + 3600). Returns the auction.
ParcelAuctionRef setUpBrowserPurchase(ClockedSite& s, const std::vector<std::string>& public_files);

// Runs a purchase script of website/tests/browser with the site's address, the test CA, the
// working folder, the buyer, auction 1, parcel 12 and last_arg; returns the order id it prints
// ("ORDER <id>"), or nothing after failing the test with the script's output.
std::optional<uint64_t> runBrowserPurchaseScript(ClockedSite& s, const std::string& script,
                                                 const std::string& last_arg);

// The text between the first `from` and the next `to` after it; "" when either is missing.
std::string between(const std::string& s, const std::string& from, const std::string& to);

} // namespace AuctionTest
