// The deployment settings of parcel sales, looked up in the credentials (read from their file at
// start-up) each time they are asked for.
#pragma once

#include <string>

class WorldStateStore;

// Hosts are "host" or "host:port".
inline constexpr const char* PAYPAL_SANDBOX_WEB_HOST = "www.sandbox.paypal.com";
inline constexpr const char* PAYPAL_SANDBOX_IPN_VALIDATION_HOST = "ipnpb.sandbox.paypal.com";
inline constexpr const char* COINBASE_COMMERCE_PUBLIC_API_HOST = "api.commerce.coinbase.com";
inline constexpr const char* COINBASE_PUBLIC_API_HOST = "api.coinbase.com";
inline constexpr const char* OPENSEA_PUBLIC_API_HOST = "api.opensea.io";

class SalesSettings
{
public:
	// site_host_name: the site's public host name, used when "site_base_url" is absent.
	SalesSettings(WorldStateStore& store, std::string site_host_name);

	// "site_base_url", else "https://" + the site host name. Scheme and host (and port), no slash
	// at the end: what the buyer's browser is sent back to.
	std::string siteBaseURL() const;
	// "paypal_notify_base_url", else siteBaseURL(): where PayPal reaches "/ipn_listener".
	std::string payPalNotifyBaseURL() const;
	// "paypal_payment_host", else PayPal's sandbox web host.
	std::string payPalPaymentHost() const;
	// "paypal_ipn_validation_host", else PayPal's sandbox IPN validation host.
	std::string payPalIPNValidationHost() const;
	// "paypal_pdt_host", else PayPal's sandbox web host.
	std::string payPalPDTHost() const;
	// "coinbase_commerce_api_host", else Coinbase Commerce's public API host: the charges.
	std::string coinbaseCommerceAPIHost() const;
	// "coinbase_api_host", else Coinbase's public API host: the exchange rates.
	std::string coinbaseAPIHost() const;
	// "opensea_api_host", else OpenSea's public API host.
	std::string openSeaAPIHost() const;
	// "sales_tls_ca_file": the CA bundle that payment services are verified against; empty (the
	// system bundle) when absent.
	std::string tlsCAFile() const;

	// The credential's value, or default_value when the key is absent.
	std::string optional(const std::string& key, const std::string& default_value) const;

private:
	WorldStateStore& store;
	std::string site_host_name;
};
