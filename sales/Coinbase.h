// Cryptocurrency payments through Coinbase Commerce: the charge a checkout makes, the signed
// webhook events, the charge and exchange-rate queries of the poller, and the readers of their
// replies. Every reader takes (status code, body) so that it can be driven without a network.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "networking/HTTPClient.h"
#include "networking/web/ParsedRequest.h"
#include "world/UID.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class WorldStateStore;

namespace Coinbase
{

inline constexpr size_t MAX_REPLY_SIZE = 1 << 20;
inline constexpr const char* API_VERSION_HEADER = "X-CC-Version: 2018-03-22";
inline constexpr const char* WEBHOOK_SIGNATURE_HEADER = "X-CC-Webhook-Signature";
inline constexpr size_t MAX_CHARGE_CODE_LENGTH = 64;

// Where the requests go and how their servers are verified.
struct Endpoints
{
	std::string commerce_api_host; // host[:port] of the charges
	std::string api_host;          // host[:port] of the exchange rates
	std::string tls_ca_file;       // empty: the system bundle
};

// The hosts and CA file from the sales settings.
Endpoints endpointsFromSettings(WorldStateStore& store);

// Lets another thread end the request in flight. After kill, no request starts any more.
class RequestCanceller
{
public:
	// Registers the client of the request about to start. Throws quelm::Exception
	// "Request cancelled" once killed.
	void begin(const RefCountedPtr<HTTPClient>& client);
	void end();

	// From any thread; never blocks on a request.
	void kill();
	bool isKilled();

private:
	std::mutex mutex; // guards the members below
	bool killed = false;
	RefCountedPtr<HTTPClient> current;
};

// 1 to 64 ASCII letters and digits: what the poller may put in a URL path.
bool isValidChargeCode(std::string_view code);

struct ChargeRequest
{
	ParcelID parcel_id = 0;
	uint64_t order_id = 0;
	uint32_t auction_id = 0;
	double gross_payment = 0;  // euros
	std::string site_base_url; // scheme and host as the buyer's browser sees them, no slash after
};

// The JSON body of the charge request, members in the order Coinbase's form gives them.
std::string chargeRequestBody(const ChargeRequest& request);

struct Charge
{
	std::string hosted_url;
	std::string code;
};

// The charge request's reply. Throws quelm::Exception "HTTP error code was not in 200 range: N",
// the JSON reader's message, or "Invalid charge code from Coinbase.".
Charge parseChargeReply(int status_code, const std::string& body);

// The status of a charge query's reply: that of the timeline's last entry, empty for an empty
// timeline. Throws quelm::Exception
// "Coinbase::updateChargeInfo(): HTTP error code was not in 200 range: N" or the JSON reader's.
std::string parseChargeStatusReply(int status_code, const std::string& body);

struct ExchangeRates
{
	double BTC_per_EUR = 0;
	double ETH_per_EUR = 0;
};

// False for a status outside 200..299 (the rates are to be kept). Throws quelm::Exception for a
// malformed body.
bool parseExchangeRatesReply(int status_code, const std::string& body, ExchangeRates& rates_out);

// Throws quelm::Exception unless a header named exactly X-CC-Webhook-Signature is present and
// every such header holds the lower-case hex HMAC-SHA256 of body under the secret.
void checkWebhookSignature(const std::vector<web::HeaderField>& headers, std::string_view body,
                           const std::string& shared_secret);

struct WebhookEvent
{
	std::string type;
	std::string charge_code; // read for "charge:confirmed" only
};

// Throws quelm::Exception (the JSON reader's messages) for a malformed event.
WebhookEvent parseWebhookEvent(std::string_view body);

// Steps after the webhook's reply: the credential, the signature, the event; completes the
// purchases of a confirmed charge. Logs "Coinbase webhook event type: <type>". Throws
// quelm::Exception. Takes the store mutex itself.
void processWebhookPost(WorldStateStore& store, const std::vector<web::HeaderField>& headers, std::string_view body);

// REQUIRES: the store mutex is held. Completes the purchase of every unconfirmed order carrying
// the code, in id order; an empty code matches nothing. The orders themselves are not changed.
void completeOrdersOfConfirmedCharge(WorldStateStore& store, const std::string& charge_code);

// The checkout's charge for an order already made: asks Coinbase for it, stores the reply and the
// code on the order and returns the hosted payment page. Logs "post_json: " and "response_data: ",
// and "Error while making Coinbase API call: <message>" before passing a failure on. Takes the
// store mutex itself; must be called without it.
std::string createChargeForOrder(WorldStateStore& store, const Endpoints& endpoints, const ChargeRequest& request);

// Queries one charge and applies its status to one order, completing the purchase once it is
// "COMPLETED". Throws quelm::Exception. canceller: null, or one to run the request under.
void updateChargeInfo(const std::string& charge_code, uint64_t order_id, WorldStateStore* store,
                      const Endpoints& endpoints, RequestCanceller* canceller = nullptr);

// Fetches the bitcoin and ether rates and stores them; a non-2xx reply keeps the old ones.
// Throws quelm::Exception for a malformed reply or a failed request.
void updateExchangeRates(WorldStateStore& store, const Endpoints& endpoints, RequestCanceller* canceller = nullptr);

} // namespace Coinbase
