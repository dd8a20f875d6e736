/*
 * Checks how SalesSettings turns optional server credentials into base URLs, host names and a CA
 * file path, and what it falls back to when a key is absent. One test runs a table of credentials,
 * with a new store for each row. The other changes the credentials while a settings object is in
 * use. Both pass in shop.example, from which the default site address is built.
 */
#include "sales/SalesSettings.h"

#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

namespace
{

// Rows are filled by position and the expected values are all strings, so swapping two fields here
// still compiles but compares the wrong settings.
struct Case
{
	const char* what;
	ServerCredentials credentials;
	std::string site_base, notify_base, payment_host, ipn_host, pdt_host, ca_file;
};

TEST(SalesSettingsTest, OptionalKeysAndTheirDefaults)
{
	const Case cases[] = {
	    {"none set",
	     {},
	     "https://shop.example",
	     "https://shop.example",
	     "www.sandbox.paypal.com",
	     "ipnpb.sandbox.paypal.com",
	     "www.sandbox.paypal.com",
	     ""},
	    {"site only: notifications follow it",
	     {{"site_base_url", "https://127.0.0.1:4443"}},
	     "https://127.0.0.1:4443",
	     "https://127.0.0.1:4443",
	     "www.sandbox.paypal.com",
	     "ipnpb.sandbox.paypal.com",
	     "www.sandbox.paypal.com",
	     ""},
	    {"all set",
	     {{"site_base_url", "https://a"},
	      {"paypal_notify_base_url", "https://b:8443"},
	      {"paypal_payment_host", "127.0.0.1:1"},
	      {"paypal_ipn_validation_host", "127.0.0.1:2"},
	      {"paypal_pdt_host", "127.0.0.1:3"},
	      {"sales_tls_ca_file", "/tmp/ca.pem"}},
	     "https://a",
	     "https://b:8443",
	     "127.0.0.1:1",
	     "127.0.0.1:2",
	     "127.0.0.1:3",
	     "/tmp/ca.pem"},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		RefCountedPtr<WorldStateStore> store = new WorldStateStore();
		store->credentials = c.credentials;
		const SalesSettings settings(*store, "shop.example");
		EXPECT_EQ(settings.siteBaseURL(), c.site_base);
		EXPECT_EQ(settings.payPalNotifyBaseURL(), c.notify_base);
		EXPECT_EQ(settings.payPalPaymentHost(), c.payment_host);
		EXPECT_EQ(settings.payPalIPNValidationHost(), c.ipn_host);
		EXPECT_EQ(settings.payPalPDTHost(), c.pdt_host);
		EXPECT_EQ(settings.tlsCAFile(), c.ca_file);
	}
}

TEST(SalesSettingsTest, ReadAtEachUse)
{
	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	const SalesSettings settings(*store, "shop.example");
	EXPECT_EQ(settings.payPalPDTHost(), "www.sandbox.paypal.com");
	// The same getter has already returned the default, so this change shows only if the store is
	// read again on each call.
	store->credentials["paypal_pdt_host"] = "127.0.0.1:9";
	EXPECT_EQ(settings.payPalPDTHost(), "127.0.0.1:9");
}

} // namespace
