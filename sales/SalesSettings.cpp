/*
 * Looks up each sales setting in the store's credentials and falls back to a built-in host or a
 * derived URL. Nothing is cached: each getter goes through optional() to the store, which is held
 * by reference and must outlive this object.
 */
#include "sales/SalesSettings.h"

#include "world/WorldStateStore.h"

#include <utility>

SalesSettings::SalesSettings(WorldStateStore& store_, std::string site_host_name_)
    : store(store_), site_host_name(std::move(site_host_name_))
{
}

std::string SalesSettings::optional(const std::string& key, const std::string& default_value) const
{
	return store.getCredentialOr(key, default_value);
}

std::string SalesSettings::siteBaseURL() const
{
	return optional("site_base_url", "https://" + site_host_name);
}

std::string SalesSettings::payPalNotifyBaseURL() const
{
	// The defaults form a chain: this key, then "site_base_url", then the host name. The fallback
	// is worked out before the lookup, even when this key is present.
	return optional("paypal_notify_base_url", siteBaseURL());
}

std::string SalesSettings::payPalPaymentHost() const
{
	return optional("paypal_payment_host", PAYPAL_SANDBOX_WEB_HOST);
}

std::string SalesSettings::payPalIPNValidationHost() const
{
	return optional("paypal_ipn_validation_host", PAYPAL_SANDBOX_IPN_VALIDATION_HOST);
}

std::string SalesSettings::payPalPDTHost() const
{
	return optional("paypal_pdt_host", PAYPAL_SANDBOX_WEB_HOST);
}

std::string SalesSettings::coinbaseCommerceAPIHost() const
{
	return optional("coinbase_commerce_api_host", COINBASE_COMMERCE_PUBLIC_API_HOST);
}

std::string SalesSettings::coinbaseAPIHost() const
{
	return optional("coinbase_api_host", COINBASE_PUBLIC_API_HOST);
}

std::string SalesSettings::openSeaAPIHost() const
{
	return optional("opensea_api_host", OPENSEA_PUBLIC_API_HOST);
}

std::string SalesSettings::tlsCAFile() const
{
	return optional("sales_tls_ca_file", "");
}
