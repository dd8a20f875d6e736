/*
 * Creates Coinbase charges for orders, follows their payment and fetches exchange rates, applying
 * the results to the world state store. createChargeForOrder puts the charge code on the order,
 * and that code later ties a payment back to it. Payment is noticed in two ways, a signed webhook
 * post or a status query by updateChargeInfo, and both end in completeParcelPurchase. Requests are
 * sent and replies parsed without the store mutex; it is taken only to apply a result, and orders
 * are looked up by id at that point. The parsing functions touch neither the network nor the
 * store.
 */
#include "sales/Coinbase.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/CryptoHashes.h"
#include "foundation/Exception.h"
#include "foundation/JSONParser.h"
#include "foundation/StringUtils.h"
#include "sales/ParcelPurchase.h"
#include "sales/SalesSettings.h"
#include "world/WorldStateStore.h"

#include <openssl/crypto.h>

#include <limits>

namespace Coinbase
{

namespace
{

constexpr const char* FINAL_STATUS_COMPLETED = "COMPLETED";

// The parser takes a 32-bit length; every body here is far below that once capped.
uint32_t checkedJSONLength(std::string_view body)
{
	// Without this test the cast would wrap: a body of 4294967306 bytes would be passed on as 10.
	if(body.size() > std::numeric_limits<uint32_t>::max()) throw quelm::Exception("JSON text too long");
	return (uint32_t)body.size();
}

// Each request gets a client of its own, so headers never pile up and a cancelled client is not
// used again.
RefCountedPtr<HTTPClient> makeClient(WorldStateStore& store, const Endpoints& endpoints)
{
	RefCountedPtr<HTTPClient> client = new HTTPClient();
	client->additional_headers.push_back("X-CC-Api-Key: " + store.getCredential("coinbase_api_key"));
	client->additional_headers.push_back(API_VERSION_HEADER);
	// Bounds the memory one reply can take, here to 1048576 bytes.
	client->max_data_size = MAX_REPLY_SIZE;
	client->tls_ca_file = endpoints.tls_ca_file;
	return client;
}

// Runs request() with the client registered in the canceller, if there is one.
template <class F>
HTTPClient::ResponseInfo runRequest(const RefCountedPtr<HTTPClient>& client, RequestCanceller* canceller, F request)
{
	if(!canceller) return request();
	// Outside the try block on purpose: if begin throws, nothing was registered and there is
	// nothing to end.
	canceller->begin(client);
	try
	{
		const HTTPClient::ResponseInfo info = request();
		canceller->end();
		return info;
	}
	catch(...)
	{
		// A failed request must be unregistered too, or a later kill would act on a client that is
		// no longer in use.
		canceller->end();
		throw;
	}
}

} // namespace

Endpoints endpointsFromSettings(WorldStateStore& store)
{
	// The site's host name only makes the site's own URLs, which no request here uses.
	const SalesSettings settings(store, "");
	Endpoints endpoints;
	endpoints.commerce_api_host = settings.coinbaseCommerceAPIHost();
	endpoints.api_host = settings.coinbaseAPIHost();
	endpoints.tls_ca_file = settings.tlsCAFile();
	return endpoints;
}

void RequestCanceller::begin(const RefCountedPtr<HTTPClient>& client)
{
	// The test and the registration share one lock. A kill therefore either comes first and makes
	// this throw, or comes later and finds the client. There is one slot, so one canceller serves
	// one request at a time.
	std::lock_guard<std::mutex> lock(mutex);
	if(killed) throw quelm::Exception("Request cancelled");
	current = client;
}

void RequestCanceller::end()
{
	std::lock_guard<std::mutex> lock(mutex);
	// killed is left as it is: ending a request does not make the canceller usable again.
	current = nullptr;
}

void RequestCanceller::kill()
{
	// This reference keeps the client alive if end() clears current on the other thread before the
	// call below. That call is made after the lock is released, so begin and end are not held up
	// by it.
	RefCountedPtr<HTTPClient> client;
	{
		std::lock_guard<std::mutex> lock(mutex);
		killed = true;
		client = current;
	}
	if(client.nonNull()) client->kill();
}

bool RequestCanceller::isKilled()
{
	std::lock_guard<std::mutex> lock(mutex);
	return killed;
}

bool isValidChargeCode(std::string_view code)
{
	if(code.empty() || code.size() > MAX_CHARGE_CODE_LENGTH) return false;
	// Explicit ranges do not depend on the locale as isalnum does. Slashes, dots, percent signs,
	// quotes and spaces all fail, so a code such as "AB/12" cannot change the path it is put into.
	for(const char c : code)
		if(!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
	return true;
}

// For order 7, auction 3 and a payment of 12.5, the amount is the string "12.50", the redirect
// path ends in /order/7 and the cancel path in /parcel_auction/3. A slash at the end of
// site_base_url would be doubled.
std::string chargeRequestBody(const ChargeRequest& request)
{
	// Every value is a number, a fixed word or the site's own base URL, which needs no escaping.
	const std::string name = "Morlevant parcel #" + StringUtils::formatUInt32(request.parcel_id);
	const std::string order_id = StringUtils::formatUInt64(request.order_id);
	return "{\"name\":\"" + name + "\",\"description\":\"" + name +
	       "\",\"pricing_type\":\"fixed_price\",\"local_price\":{\"amount\":\"" +
	       StringUtils::formatDoubleFixed(request.gross_payment, 2) +
	       "\",\"currency\":\"EUR\"},\"metadata\":{\"order_id\":\"" + order_id + "\"},\"redirect_url\":\"" +
	       request.site_base_url + "/order/" + order_id + "\",\"cancel_url\":\"" + request.site_base_url +
	       "/parcel_auction/" + StringUtils::formatUInt32(request.auction_id) + "\"}";
}

Charge parseChargeReply(int status_code, const std::string& body)
{
	// Checked before parsing, so an error page that is not JSON is reported by its status code and
	// not as a syntax error.
	if(status_code < 200 || status_code > 299)
		throw quelm::Exception("HTTP error code was not in 200 range: " + StringUtils::formatInt32(status_code));

	JSONParser parser;
	const uint32_t root = parser.parseBuffer(body.data(), checkedJSONLength(body));
	// The node references point into parser, so they are used only while it lives; the strings are
	// copied into charge.
	const JSONNode& data = parser.nodes[root].getChildObject(parser, "data");
	Charge charge;
	charge.hosted_url = data.getChildStringValue(parser, "hosted_url");
	charge.code = data.getChildStringValue(parser, "code");
	// The poller puts the code in a URL path, and the order page shows it.
	if(!isValidChargeCode(charge.code)) throw quelm::Exception("Invalid charge code from Coinbase.");
	return charge;
}

std::string parseChargeStatusReply(int status_code, const std::string& body)
{
	if(status_code < 200 || status_code > 299)
		throw quelm::Exception("Coinbase::updateChargeInfo(): HTTP error code was not in 200 range: " +
		                       StringUtils::formatInt32(status_code));

	JSONParser parser;
	const uint32_t root = parser.parseBuffer(body.data(), checkedJSONLength(body));
	const JSONNode& data = parser.nodes[root].getChildObject(parser, "data");
	const JSONNode& timeline = data.getChildArray(parser, "timeline");
	std::string status;
	// Every entry is read, so a malformed one anywhere fails the reply.
	for(const uint32_t index : timeline.child_indices)
		status = parser.nodes[index].getChildStringValue(parser, "status");
	return status;
}

bool parseExchangeRatesReply(int status_code, const std::string& body, ExchangeRates& rates_out)
{
	if(status_code < 200 || status_code > 299) return false;

	JSONParser parser;
	const uint32_t root = parser.parseBuffer(body.data(), checkedJSONLength(body));
	const JSONNode& rates = parser.nodes[root].getChildObject(parser, "data").getChildObject(parser, "rates");
	// The rates arrive as JSON strings, in coins per euro: 0.00002 BTC means 50000 euros a
	// bitcoin. If the second read throws, rates_out already holds the new first rate, so callers
	// should pass a temporary.
	rates_out.BTC_per_EUR = StringUtils::textToDouble(rates.getChildStringValue(parser, "BTC"));
	rates_out.ETH_per_EUR = StringUtils::textToDouble(rates.getChildStringValue(parser, "ETH"));
	return true;
}

// The body must be the exact bytes received, since the same JSON with different spacing has
// another digest.
void checkWebhookSignature(const std::vector<web::HeaderField>& headers, std::string_view body,
                           const std::string& shared_secret)
{
	std::string expected;
	bool found = false;
	for(const web::HeaderField& header : headers)
	{
		if(header.name != WEBHOOK_SIGNATURE_HEADER) continue;
		// The digest is computed once, at the first matching header, and reused if the header is
		// repeated.
		if(!found)
		{
			std::vector<uint8_t> digest;
			CryptoHashes::hmacSha256(shared_secret, body, digest);
			expected = StringUtils::bytesToLowerHex(digest.data(), digest.size());
			found = true;
		}
		// The length says nothing about the secret; the digits are compared in constant time.
		if(header.value.size() != expected.size() ||
		   CRYPTO_memcmp(header.value.data(), expected.data(), expected.size()) != 0)
			throw quelm::Exception("HMAC hash did not match.");
	}
	if(!found) throw quelm::Exception("Could not verify webhook post - could not find X-CC-Webhook-Signature header.");
}

WebhookEvent parseWebhookEvent(std::string_view body)
{
	JSONParser parser;
	const uint32_t root = parser.parseBuffer(body.data(), checkedJSONLength(body));
	const JSONNode& event = parser.nodes[root].getChildObject(parser, "event");
	WebhookEvent result;
	result.type = event.getChildStringValue(parser, "type");
	// The code is read for this type alone, so other events are accepted even when their data has
	// none.
	if(result.type == "charge:confirmed")
		result.charge_code = event.getChildObject(parser, "data").getChildStringValue(parser, "code");
	return result;
}

void completeOrdersOfConfirmedCharge(WorldStateStore& store, const std::string& charge_code)
{
	// PayPal orders carry no code: an empty one would hand all their parcels over unpaid.
	if(charge_code.empty()) return;

	// The purchase is completed in the middle of iterating over store.orders, so
	// completeParcelPurchase must not erase the order it is given.
	for(const auto& [id, order] : store.orders)
		if(order->coinbase_charge_code == charge_code && !order->confirmed) completeParcelPurchase(store, *order);
}

void processWebhookPost(WorldStateStore& store, const std::vector<web::HeaderField>& headers, std::string_view body)
{
	const std::string secret = store.getCredential("coinbase_shared_secret_key");
	// Throws on a mismatch, so an unsigned body is neither parsed nor logged and changes no order.
	checkWebhookSignature(headers, body, secret);

	const WebhookEvent event = parseWebhookEvent(body);
	printLineToConsole("Coinbase webhook event type: " + event.type);
	if(event.type != "charge:confirmed") return;

	{
		// The inner block releases the mutex before setChanged is called.
		WorldStateLock lock(store.mutex);
		completeOrdersOfConfirmedCharge(store, event.charge_code);
	}
	store.setChanged();
}

std::string createChargeForOrder(WorldStateStore& store, const Endpoints& endpoints, const ChargeRequest& request)
{
	try
	{
		RefCountedPtr<HTTPClient> client = makeClient(store, endpoints);

		const std::string post_json = chargeRequestBody(request);
		printLineToConsole("post_json: \n" + post_json);

		std::string reply;
		const HTTPClient::ResponseInfo info = client->postToString(
		    "https://" + endpoints.commerce_api_host + "/charges/", post_json, "application/json", reply);
		printLineToConsole("response_data: \n" + reply);

		// Parsed before the store is touched, so a refused or malformed reply leaves the order
		// unchanged.
		const Charge charge = parseChargeReply(info.response_code, reply);
		{
			WorldStateLock lock(store.mutex);
			// The mutex was free during the request, so the order may have gone meanwhile and has
			// to be looked up now.
			const auto it = store.orders.find(request.order_id);
			if(it == store.orders.end()) throw quelm::Exception("Couldn't find order");
			// The reply is shortened only for storage. The code was taken from the full text, so
			// the cut cannot damage it.
			it->second->paypal_data = cutToOrderStringLimit(reply);
			// completeOrdersOfConfirmedCharge finds the order by this value when the webhook
			// arrives.
			it->second->coinbase_charge_code = charge.code;
			store.addOrderAsDBDirty(it->second);
		}
		store.setChanged();
		return charge.hosted_url;
	}
	catch(quelm::Exception& e)
	{
		printLineToConsole("Error while making Coinbase API call: " + e.what());
		// Rethrows the same exception, so the caller still learns that there is no payment page.
		throw;
	}
}

void updateChargeInfo(const std::string& charge_code, uint64_t order_id, WorldStateStore* store,
                      const Endpoints& endpoints, RequestCanceller* canceller)
{
	// The code goes into the URL path (and into the log line below) as it stands.
	if(!isValidChargeCode(charge_code)) throw quelm::Exception("Invalid charge code from Coinbase.");

	printLineToConsole("Querying Coinbase for charge " + charge_code + "...");

	RefCountedPtr<HTTPClient> client = makeClient(*store, endpoints);
	std::string reply;
	const HTTPClient::ResponseInfo info = runRequest(
	    client, canceller,
	    [&]
	    { return client->getToString("https://" + endpoints.commerce_api_host + "/charges/" + charge_code, reply); });

	// Cut before it is compared, because the stored status was cut as well; comparing the full
	// text would make an overlong status look new at every query.
	const std::string status = cutToOrderStringLimit(parseChargeStatusReply(info.response_code, reply));
	printLineToConsole("Current status from coinbase: " + status);

	// Declared outside the try block so that the handler can still report a change made before a
	// failure.
	bool changed = false;
	try
	{
		// The lock belongs to the try block, so it is released before either setChanged call, also
		// when an exception unwinds.
		WorldStateLock lock(store->mutex);
		const auto it = store->orders.find(order_id);
		if(it == store->orders.end()) throw quelm::Exception("Couldn't find order");
		const OrderRef& order = it->second;

		// An unchanged status marks nothing, so repeated queries cause no database writes.
		if(status != order->coinbase_status)
		{
			order->coinbase_status = status;
			store->addOrderAsDBDirty(order);
			changed = true;
			printLineToConsole("Updating coinbase_status for charge " + charge_code + " to " + status);
		}

		// Tested apart from the status change so that a failed completion is tried again. If
		// completeParcelPurchase throws after COMPLETED was stored, the next query sees the same
		// status, but confirmed is still false and this block runs once more.
		if(status == FINAL_STATUS_COMPLETED && !order->confirmed)
		{
			completeParcelPurchase(*store, *order);
			// Set only after the completion has returned; setting it earlier would stop that
			// retry.
			order->confirmed = true;
			store->addOrderAsDBDirty(order);
			changed = true;
		}
	}
	catch(...)
	{
		if(changed) store->setChanged();
		throw;
	}
	if(changed) store->setChanged();
}

void updateExchangeRates(WorldStateStore& store, const Endpoints& endpoints, RequestCanceller* canceller)
{
	RefCountedPtr<HTTPClient> client = makeClient(store, endpoints);
	std::string reply;
	const HTTPClient::ResponseInfo info = runRequest(
	    client, canceller,
	    [&]
	    { return client->getToString("https://" + endpoints.api_host + "/v2/exchange-rates?currency=EUR", reply); });

	// A local copy, so a reply that fails halfway leaves both stored rates as they were.
	ExchangeRates rates;
	if(!parseExchangeRatesReply(info.response_code, reply, rates)) return;

	// Both rates are written under one lock, so a reader holding the mutex sees a pair from the
	// same reply.
	WorldStateLock lock(store.mutex);
	store.BTC_per_EUR = rates.BTC_per_EUR;
	store.ETH_per_EUR = rates.ETH_per_EUR;
}

} // namespace Coinbase
