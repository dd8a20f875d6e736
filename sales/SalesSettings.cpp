#include "sales/SalesSettings.h"

#include "world/WorldStateStore.h"

#include <utility>

SalesSettings::SalesSettings(WorldStateStore& store_, std::string site_host_name_)
    : store(store_), site_host_name(std::move(site_host_name_))
{
}

std::string SalesSettings::optional(const std::string& key, const std::string& default_value) const
{
	WorldStateLock lock(store.mutex);
	const auto it = store.credentials.find(key);
	return it == store.credentials.end() ? default_value : it->second;
}

std::string SalesSettings::siteBaseURL() const
{
	return optional("site_base_url", "https://" + site_host_name);
}

std::string SalesSettings::payPalNotifyBaseURL() const
{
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

std::string SalesSettings::tlsCAFile() const
{
	return optional("sales_tls_ca_file", "");
}
