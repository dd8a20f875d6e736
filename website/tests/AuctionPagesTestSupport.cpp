/*
 * Sets up a web site whose time stands still until a test moves it, then puts auctions, sales and
 * orders straight into its world state under the state lock. For a purchase in a browser, one
 * helper prepares the public files, buyer, parcel and auction, and a second runs a Python script
 * against the site's port and reads the order number from what it prints. The second passes the
 * script the same buyer, auction and parcel that the first created, so the two must change
 * together.
 */
#include "website/tests/AuctionPagesTestSupport.h"

#include "foundation/FileUtils.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "world/User.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace AuctionTest
{

ClockedSite::ClockedSite(uint64_t start_time) : now(start_time), site(/*tls=*/true)
{
	// Set before any user is added, so that sessions live on the same clock as the pages.
	TimeAndRandomSource::setClockForTesting([this] { return TimeStamp(now.load()); });
}

ClockedSite::~ClockedSite()
{
	// The server goes first, while the clock and `now` still exist for a request in progress. The
	// clock is then cleared because its lambda holds `this`, which would dangle after the fixture.
	site.server.reset();
	TimeAndRandomSource::setClockForTesting({});
}

ParcelAuctionRef ClockedSite::addAuction(uint32_t id, ParcelID parcel_id, uint64_t start, uint64_t end,
                                         double start_price, double end_price)
{
	WorldStateLock lock(site.world_state->mutex);
	ParcelAuctionRef a = new ParcelAuction();
	a->id = id;
	a->parcel_id = parcel_id;
	a->auction_start_time = TimeStamp(start);
	a->auction_end_time = TimeStamp(end);
	a->auction_start_price = start_price;
	a->auction_end_price = end_price;
	site.world_state->parcel_auctions[id] = a;
	auto& parcels = site.world_state->getRootWorldState()->parcels;
	const auto parcel = parcels.find(parcel_id);
	if(parcel != parcels.end()) parcel->second->parcel_auction_ids.push_back(id);
	return a;
}

ParcelAuctionRef ClockedSite::addSale(uint32_t id, ParcelID parcel_id, double price, uint64_t sold_time,
                                      uint64_t screenshot_id)
{
	// The sale falls in the middle of a four-hour auction: sold at T0 + 7200, it runs from T0 to
	// T0 + 14400. A sold_time below 7200 would wrap around, as the times are unsigned. addAuction
	// takes the state lock itself, so it is called before this method locks.
	ParcelAuctionRef a = addAuction(id, parcel_id, sold_time - 7200, sold_time + 7200);
	WorldStateLock lock(site.world_state->mutex);
	a->auction_state = ParcelAuction::AuctionState_Sold;
	a->sold_price = price;
	a->sold_time = TimeStamp(sold_time);
	if(screenshot_id != 0)
	{
		a->screenshot_ids.push_back(screenshot_id);
		site.addScreenshot(screenshot_id, Screenshot::ScreenshotState_done);
	}
	return a;
}

OrderRef ClockedSite::addOrder(uint64_t id, UserID user, ParcelID parcel, double gross, const std::string& currency)
{
	WorldStateLock lock(site.world_state->mutex);
	OrderRef o = new Order();
	o->id = id;
	o->user_id = user;
	o->parcel_id = parcel;
	o->created_time = TimeStamp(T0);
	o->gross_payment = gross;
	o->currency = currency;
	site.world_state->orders[id] = o;
	return o;
}

std::string ClockedSite::body(const std::string& path, const std::string& key)
{
	const WebTest::Response r = site.get(path, key);
	EXPECT_NE(r.status_line.find(" 200 "), std::string::npos) << path << ": " << r.status_line;
	return r.body;
}

ParcelAuctionRef setUpBrowserPurchase(ClockedSite& s, const std::vector<std::string>& public_files)
{
	const std::string public_files_dir = std::string(MORLEVANT_SOURCE_DIR) + "/webdata/webserver_public_files";
	for(const std::string& file : public_files)
		SiteTest::WebDataDirs::write(s.site.dirs.store->public_files_dir, file,
		                             FileUtils::readEntireFile(public_files_dir + "/" + file));
	s.site.dirs.store->loadAndCompressFiles();
	{
		WorldStateLock lock(s.site.world_state->mutex);
		UserRef buyer = new User();
		buyer->id = 5;
		buyer->name = "bea";
		buyer->email_address = "bea@example.test";
		buyer->setNewPasswordAndSalt("bea's password");
		s.site.world_state->user_id_to_users[5] = buyer;
		s.site.world_state->name_to_users["bea"] = buyer;
	}
	// The parcel has to exist before addAuction, which skips the link from parcel to auction when
	// it finds no parcel.
	s.site.addParcel(12, 0)->screenshot_ids = {30};
	s.site.addScreenshot(30, Screenshot::ScreenshotState_done);
	ParcelAuctionRef auction = s.addAuction(1, 12);
	auction->screenshot_ids = {30};
	return auction;
}

std::optional<uint64_t> runBrowserPurchaseScript(ClockedSite& s, const std::string& script, const std::string& last_arg)
{
	const std::string site = "https://localhost:" + std::to_string(s.site.server->port);
	std::string output;
	const int status =
	    NetTest::runProgram({"/usr/bin/python3", std::string(MORLEVANT_SOURCE_DIR) + "/website/tests/browser/" + script,
	                         site, NetTest::getTestCertificates().server_cert, std::filesystem::current_path().string(),
	                         "bea", "bea's password", "1", "12", last_arg},
	                        300.0, output);
	// A zero exit status alone is not enough: the output must also hold PASS and an order line.
	// The number starts 6 characters after the match, and stoull stops at the first non-digit, so
	// "ORDER 17\nPASS" gives 17.
	const size_t order_at = output.find("ORDER ");
	if(status != 0 || output.find("PASS") == std::string::npos || order_at == std::string::npos)
	{
		ADD_FAILURE() << script << " exited with " << status << ":\n" << output;
		return std::nullopt;
	}
	return std::stoull(output.substr(order_at + 6));
}

std::string between(const std::string& s, const std::string& from, const std::string& to)
{
	const size_t start = s.find(from);
	if(start == std::string::npos) return "";
	const size_t end = s.find(to, start + from.size());
	if(end == std::string::npos) return "";
	// In "a<b>c</b>" with "<b>" and "</b>", start is 1 and end is 5, so one character is taken
	// from index 4: "c".
	return s.substr(start + from.size(), end - start - from.size());
}

} // namespace AuctionTest
