// A whole PayPal purchase in a real browser: Debian's headless Chromium, driven by
// website/tests/browser/paypal_purchase_test.py, buys a running auction from the site's real
// handler behind TLS on a fixed clock (T0 + 3600), paying at a fake PayPal on another loopback port
// that sends the payment notification and answers the payment data transfer.
#include "networking/tests/NetworkingTestSupport.h"
#include "sales/tests/FakePayPal.h"
#include "website/tests/AuctionPagesTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

using AuctionTest::T0;

TEST(PurchaseBrowserTest, ABuyerPaysWithPayPalAndOwnsTheParcelAtTheAuctionsPrice)
{
	if(::access("/usr/bin/chromium", X_OK) != 0)
		GTEST_SKIP() << "Debian's chromium is not installed (scripts/install-deps)";
	NetTest::initNetworking();
	setPasswordHashPepper("purchase test pepper");
	AuctionTest::ClockedSite s;
	ParcelAuctionRef auction =
	    AuctionTest::setUpBrowserPurchase(s, {"main.css", "logo_small.png", "favicon.png", "graphplotter.js",
	                                          "submit_paypal_form.js", "visa.gif", "paypal.gif"});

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
	}

	const std::string out_dir = std::filesystem::current_path().string();
	const std::optional<uint64_t> purchase =
	    AuctionTest::runBrowserPurchaseScript(s, "paypal_purchase_test.py", "964.67");
	ASSERT_TRUE(purchase.has_value());
	const uint64_t order_id = *purchase;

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
