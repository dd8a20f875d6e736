// A whole PayPal purchase in a real browser: Debian's headless Chromium, driven by
// website/tests/browser/paypal_purchase_test.py, buys a running auction from the site's real
// handler behind TLS on a fixed clock (T0 + 3600), paying at a fake PayPal on another loopback port
// that sends the payment notification and answers the payment data transfer.
#include "foundation/FileUtils.h"
#include "networking/tests/NetworkingTestSupport.h"
#include "sales/tests/FakePayPal.h"
#include "website/tests/AuctionPagesTestSupport.h"
#include "world/User.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

using AuctionTest::T0;

namespace
{
const std::string BROWSER_DIR = std::string(MORLEVANT_SOURCE_DIR) + "/website/tests/browser";
const std::string PUBLIC_FILES_DIR = std::string(MORLEVANT_SOURCE_DIR) + "/webdata/webserver_public_files";
} // namespace

TEST(PurchaseBrowserTest, ABuyerPaysWithPayPalAndOwnsTheParcelAtTheAuctionsPrice)
{
	if(::access("/usr/bin/chromium", X_OK) != 0)
		GTEST_SKIP() << "Debian's chromium is not installed (scripts/install-deps)";
	NetTest::initNetworking();
	setPasswordHashPepper("purchase test pepper");
	AuctionTest::ClockedSite s;
	for(const char* file : {"main.css", "logo_small.png", "favicon.png", "graphplotter.js", "submit_paypal_form.js",
	                        "visa.gif", "paypal.gif"})
		SiteTest::WebDataDirs::write(s.site.dirs.store->public_files_dir, file,
		                             FileUtils::readEntireFile(PUBLIC_FILES_DIR + "/" + file));
	s.site.dirs.store->loadAndCompressFiles();

	FakePayPalTest::FakePayPal paypal("seller@shop.test", "pdt-token");
	const std::string site = "https://localhost:" + std::to_string(s.site.server->port);
	{
		WorldStateLock lock(s.site.world_state->mutex);
		auto& credentials = s.site.world_state->credentials;
		credentials["paypal_sandbox_business_email"] = "seller@shop.test";
		credentials["paypal_sandbox_PDT_token"] = "pdt-token";
		credentials["site_base_url"] = site;
		credentials["paypal_payment_host"] = paypal.host();
		credentials["paypal_ipn_validation_host"] = paypal.host();
		credentials["paypal_pdt_host"] = paypal.host();
		credentials["sales_tls_ca_file"] = paypal.caFile();

		UserRef buyer = new User();
		buyer->id = 5;
		buyer->name = "bea";
		buyer->email_address = "bea@example.test";
		buyer->setNewPasswordAndSalt("bea's password");
		s.site.world_state->user_id_to_users[5] = buyer;
		s.site.world_state->name_to_users["bea"] = buyer;
	}
	s.site.addParcel(12, 0)->screenshot_ids = {30};
	s.site.addScreenshot(30, Screenshot::ScreenshotState_done);
	ParcelAuctionRef auction = s.addAuction(1, 12); // 1000 to 50 euros: 964.67 at T0 + 3600
	auction->screenshot_ids = {30};

	const std::string out_dir = std::filesystem::current_path().string();
	std::string output;
	EXPECT_EQ(NetTest::runProgram({"/usr/bin/python3", BROWSER_DIR + "/paypal_purchase_test.py", site,
	                               NetTest::getTestCertificates().server_cert, out_dir, "bea", "bea's password", "1",
	                               "12", "964.67"},
	                              300.0, output),
	          0)
	    << output;
	ASSERT_NE(output.find("PASS"), std::string::npos) << output;
	const size_t order_at = output.find("ORDER ");
	ASSERT_NE(order_at, std::string::npos) << output;
	const uint64_t order_id = std::stoull(output.substr(order_at + 6));

	{
		WorldStateLock lock(s.site.world_state->mutex);
		EXPECT_EQ(auction->auction_state, ParcelAuction::AuctionState_Sold);
		EXPECT_EQ(auction->sold_price, 964.67);
		EXPECT_EQ(auction->order_id, order_id);
		const OrderRef order = s.site.world_state->orders.at(order_id);
		EXPECT_TRUE(order->confirmed);
		EXPECT_EQ(order->gross_payment, 964.67);
		EXPECT_EQ(order->user_id, UserID(5));
		EXPECT_EQ(s.site.world_state->getRootWorldState()->parcels.at(12)->owner_id, UserID(5));
	}
	for(const char* shot : {"purchase_auction_page.png", "purchase_buy_page.png", "purchase_fake_paypal.png",
	                        "purchase_thank_you.png", "purchase_order_page.png"})
		EXPECT_TRUE(std::filesystem::exists(out_dir + "/" + shot)) << shot;
	clearPasswordHashPepperForTesting();
}
