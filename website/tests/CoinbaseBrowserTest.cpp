// A whole cryptocurrency purchase in a real browser: Debian's headless Chromium, driven by
// website/tests/browser/coinbase_purchase_test.py, buys a running auction from the site's real
// handler behind TLS on a fixed clock (T0 + 3600), paying at the fake Coinbase on another loopback
// port, whose Pay button sends the signed event; then one poller pass confirms the order.
#include "networking/tests/NetworkingTestSupport.h"
#include "sales/CoinbasePollerThread.h"
#include "sales/tests/CoinbaseTestServer.h"
#include "website/tests/AuctionPagesTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

using AuctionTest::T0;

// The test plays three parts in turn: it prepares the site and the fake Coinbase, lets the script
// buy as the user would, then checks the store before and after a poller pass. The pass must come
// last, because the first check relies on the order still being unconfirmed.
TEST(CoinbaseBrowserTest, ABuyerPaysWithCryptoOwnsTheParcelAndThePollerConfirmsTheOrder)
{
	if(::access("/usr/bin/chromium", X_OK) != 0)
		GTEST_SKIP() << "Debian's chromium is not installed (scripts/install-deps)";
	NetTest::initNetworking();
	// Set before the buyer's password is hashed in setUpBrowserPurchase, so that the browser's
	// log-in is checked with the same pepper.
	setPasswordHashPepper("coinbase purchase test pepper");
	AuctionTest::ClockedSite s;
	ParcelAuctionRef auction =
	    AuctionTest::setUpBrowserPurchase(s, {"main.css", "logo_small.png", "favicon.png", "graphplotter.js"});

	CoinbaseTest::Server coinbase;
	const std::string site = "https://localhost:" + std::to_string(s.site.server->port);
	// The fake signs its event with this secret, which must equal coinbase_shared_secret_key
	// below, or the webhook refuses the event. The CA certificate lets the fake verify the site's
	// TLS certificate.
	coinbase.playPayments("66BEOV2A", site + "/coinbase_webhook", "whsec-test-1",
	                      NetTest::getTestCertificates().ca_cert);
	coinbase.setRatesReply({200, CoinbaseTest::Server::ratesBody("0.0000251", "0.000412")});
	{
		WorldStateLock lock(s.site.world_state->mutex);
		auto& credentials = s.site.world_state->credentials;
		credentials["coinbase_api_key"] = "cb-api-key-1";
		credentials["coinbase_shared_secret_key"] = "whsec-test-1";
		// The return and cancel addresses in the charge are built from this, so it has to carry
		// the port the server really got.
		credentials["site_base_url"] = site;
		credentials["coinbase_commerce_api_host"] = coinbase.host();
		credentials["coinbase_api_host"] = coinbase.host();
		credentials["sales_tls_ca_file"] = CoinbaseTest::Server::caFile();
	}

	const std::string out_dir = std::filesystem::current_path().string();
	const std::optional<uint64_t> purchase =
	    AuctionTest::runBrowserPurchaseScript(s, "coinbase_purchase_test.py", "66BEOV2A");
	ASSERT_TRUE(purchase.has_value());
	const uint64_t order_id = *purchase;

	const std::vector<CoinbaseTest::Request> requests = coinbase.requests();
	ASSERT_FALSE(requests.empty());
	const std::string id = std::to_string(order_id);
	EXPECT_EQ(requests[0].body, "{\"name\":\"Morlevant parcel #12\",\"description\":\"Morlevant parcel #12\","
	                            "\"pricing_type\":\"fixed_price\",\"local_price\":{\"amount\":\"964.67\",\"currency\":"
	                            "\"EUR\"},\"metadata\":{\"order_id\":\"" +
	                                id + "\"},\"redirect_url\":\"" + site + "/order/" + id + "\",\"cancel_url\":\"" +
	                                site + "/parcel_auction/1\"}");
	EXPECT_EQ(coinbase.lastWebhookStatus(), 200);
	uint64_t sold_time = 0;
	{
		WorldStateLock lock(s.site.world_state->mutex);
		EXPECT_EQ(auction->auction_state, ParcelAuction::AuctionState_Sold);
		EXPECT_EQ(auction->sold_price, 964.67);
		EXPECT_EQ(auction->order_id, order_id);
		// Kept to compare after the poller pass. The clock moves on 100 s before that pass, so
		// selling the auction a second time would show as a different time.
		sold_time = auction->sold_time.time;
		const OrderRef order = s.site.world_state->orders.at(order_id);
		EXPECT_FALSE(order->confirmed); // the event leaves the order to the poller
		// The charge document is longer than an order may store and is cut to 10000 characters.
		EXPECT_EQ(order->paypal_data.size(), 10000u);
		EXPECT_EQ(s.site.world_state->getRootWorldState()->parcels.at(12)->owner_id, UserID(5));
	}

	s.now = T0 + 3700;
	RefCountedPtr<CoinbasePollerThread> poller = new CoinbasePollerThread(s.site.world_state);
	// Called directly on the test's thread, so its changes are in the store when it returns.
	poller->runPass();
	{
		WorldStateLock lock(s.site.world_state->mutex);
		const OrderRef order = s.site.world_state->orders.at(order_id);
		EXPECT_EQ(order->coinbase_status, "COMPLETED");
		EXPECT_TRUE(order->confirmed);
		EXPECT_EQ(auction->auction_state, ParcelAuction::AuctionState_Sold);
		EXPECT_EQ(auction->sold_time.time, sold_time);
		EXPECT_EQ(auction->order_id, order_id);
	}
	// The script leaves its screenshots in the working folder it was given, so a missing one means
	// that it skipped a page.
	for(const char* shot :
	    {"coinbase_auction_page.png", "coinbase_buy_page.png", "coinbase_fake_coinbase.png", "coinbase_order_page.png"})
		EXPECT_TRUE(std::filesystem::exists(out_dir + "/" + shot)) << shot;
	clearPasswordHashPepperForTesting();
}
