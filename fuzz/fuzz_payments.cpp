// The payment texts from outside: PayPal's payment data reply and PayPal's notification fields,
// each through processPayPalPayment on a small store holding one unconfirmed order; Coinbase's
// webhook signature and event (a signed event also through the completion) and its charge,
// timeline and exchange-rate replies; the marketplace's listings reply. The first byte picks the
// reader; the rest is its input.
#include "foundation/CryptoHashes.h"
#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "networking/web/ParsedRequest.h"
#include "networking/web/RequestParsing.h"
#include "sales/Coinbase.h"
#include "sales/OpenSeaPollerThread.h"
#include "sales/PayPal.h"
#include "world/Order.h"
#include "world/Parcel.h"
#include "world/ParcelAuction.h"
#include "world/TimeAndRandomSource.h"
#include "world/User.h"
#include "world/WorldStateStore.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace
{

constexpr const char* BUSINESS = "seller@shop.test";
constexpr const char* COINBASE_SECRET = "whsec-fuzz";

// Order 17 of parcel 10 at 964.67 euros; the parcel's auction 3 is for sale. Order 18, of the same
// parcel, is a Coinbase order with the charge code "66BEOV2A".
RefCountedPtr<WorldStateStore> makeStore()
{
	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	store->credentials["paypal_sandbox_business_email"] = BUSINESS;
	store->credentials["coinbase_shared_secret_key"] = COINBASE_SECRET;
	UserRef user = new User();
	user->id = 5;
	user->name = "buyer";
	store->user_id_to_users[5] = user;
	ParcelRef parcel = new Parcel();
	parcel->id = 10;
	parcel->owner_id = 0;
	parcel->parcel_auction_ids = {3};
	store->getRootWorldState()->parcels[10] = parcel;
	ParcelAuctionRef auction = new ParcelAuction();
	auction->id = 3;
	auction->parcel_id = 10;
	store->parcel_auctions[3] = auction;
	OrderRef order = new Order();
	order->id = 17;
	order->user_id = 5;
	order->parcel_id = 10;
	order->gross_payment = 964.67;
	order->currency = "EUR";
	order->confirmed = false;
	store->orders[17] = order;
	OrderRef coinbase_order = new Order(*order);
	coinbase_order->id = 18;
	coinbase_order->coinbase_charge_code = "66BEOV2A";
	store->orders[18] = coinbase_order;
	return store;
}

std::string coinbaseSignature(const std::string& body)
{
	std::vector<uint8_t> digest;
	CryptoHashes::hmacSha256(COINBASE_SECRET, body, digest);
	return StringUtils::bytesToLowerHex(digest.data(), digest.size());
}

// Two bytes of status code, then the body.
bool splitStatus(const std::string& rest, int& status, std::string& body)
{
	if(rest.size() < 2) return false;
	status = (uint8_t)rest[0] * 256 + (uint8_t)rest[1];
	body = rest.substr(2);
	return true;
}

std::string valueOrEmpty(const std::map<std::string, std::string>& fields, const std::string& name)
{
	const auto it = fields.find(name);
	return it == fields.end() ? std::string() : it->second;
}

// A confirmed order must have passed every check, and its texts must stay readable.
void checkOrder(WorldStateStore& store, const std::string& expected_data)
{
	const Order& order = *store.orders.at(17);
	if(order.payer_email.size() > ORDER_MAX_STRING_LENGTH || order.paypal_data.size() > ORDER_MAX_STRING_LENGTH)
		std::abort();
	if(!order.confirmed) return;
	if(order.paypal_data != expected_data.substr(0, ORDER_MAX_STRING_LENGTH)) std::abort();
	const Parcel& parcel = *store.getRootWorldState()->parcels.at(10);
	if(parcel.owner_id != 5 || store.parcel_auctions.at(3)->order_id != 17) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if(size < 1) return 0;
	static const bool clock_set = []
	{
		TimeAndRandomSource::setClockForTesting([] { return TimeStamp(1700003600); });
		return true;
	}();
	(void)clock_set;

	const uint8_t mode = data[0];
	const std::string rest((const char*)data + 1, size - 1);
	RefCountedPtr<WorldStateStore> store = makeStore();
	std::string payment_data;
	try
	{
		switch(mode)
		{
		case 0:
		{
			// A payment data reply, handled as the landing page does.
			const PayPal::PDTReply reply = PayPal::parsePDTReply(rest);
			if(!reply.success) return 0;
			payment_data = reply.payment_data;
			const uint64_t order_id = PayPal::orderIDFromItemNumber(valueOrEmpty(reply.fields, "item_number"));
			if(valueOrEmpty(reply.fields, "payment_status") != "Completed") return 0;
			ParcelID parcel_id;
			processPayPalPayment(*store, order_id, valueOrEmpty(reply.fields, "receiver_email"),
			                     valueOrEmpty(reply.fields, "business"), valueOrEmpty(reply.fields, "mc_gross"),
			                     valueOrEmpty(reply.fields, "mc_currency"), valueOrEmpty(reply.fields, "payer_email"),
			                     payment_data, parcel_id);
			if(parcel_id != 10) std::abort();
			break;
		}
		case 1:
		{
			// A notification's body, as the web server parses it, once validated.
			std::vector<web::FormField> form;
			web::parseFormFields(rest, form);
			std::map<std::string, std::string> fields;
			for(const web::FormField& f : form)
				fields[f.key] = f.value.str();
			payment_data = PayPal::IPN_VALIDATION_PREFIX + rest;
			PayPal::processVerifiedIPN(*store, fields, payment_data);
			break;
		}
		case 2:
			PayPal::checkIPNValidationReply(rest);
			break;
		case 3:
		{
			// Coinbase's signature header value, a line feed, then the body: accepted only with the digest.
			const size_t nl = rest.find('\n');
			const std::string value = rest.substr(0, nl);
			const std::string body = nl == std::string::npos ? "" : rest.substr(nl + 1);
			const std::vector<web::HeaderField> headers = {{Coinbase::WEBHOOK_SIGNATURE_HEADER, value}};
			Coinbase::checkWebhookSignature(headers, body, COINBASE_SECRET);
			if(value != coinbaseSignature(body)) std::abort();
			break;
		}
		case 4:
			Coinbase::parseWebhookEvent(rest);
			break;
		case 5:
		{
			// A correctly signed event through the completion: only the Coinbase order may buy, and
			// no event confirms an order.
			const std::string signature = coinbaseSignature(rest); // the header holds a view of it
			const std::vector<web::HeaderField> headers = {{Coinbase::WEBHOOK_SIGNATURE_HEADER, signature}};
			try
			{
				Coinbase::processWebhookPost(*store, headers, rest);
			}
			catch(quelm::Exception&)
			{
			}
			const ParcelAuction& auction = *store->parcel_auctions.at(3);
			if(auction.auction_state != ParcelAuction::AuctionState_ForSale && auction.order_id != 18) std::abort();
			if(store->orders.at(17)->confirmed || store->orders.at(18)->confirmed) std::abort();
			return 0;
		}
		case 6:
		{
			int status;
			std::string body;
			if(!splitStatus(rest, status, body)) return 0;
			if(!Coinbase::isValidChargeCode(Coinbase::parseChargeReply(status, body).code)) std::abort();
			break;
		}
		case 7:
		{
			int status;
			std::string body;
			if(!splitStatus(rest, status, body)) return 0;
			Coinbase::parseChargeStatusReply(status, body);
			break;
		}
		case 8:
		{
			int status;
			std::string body;
			if(!splitStatus(rest, status, body)) return 0;
			Coinbase::ExchangeRates rates;
			Coinbase::parseExchangeRatesReply(status, body, rates);
			break;
		}
		case 9:
		{
			// The marketplace's listings: never more than the store keeps.
			if(OpenSea::parseListingsReply(rest).size() > OpenSea::MAX_LISTINGS) std::abort();
			break;
		}
		default:
			return 0;
		}
	}
	catch(quelm::Exception&)
	{
		// A failed check must have changed nothing.
		if(store->orders.at(17)->confirmed || store->parcel_auctions.at(3)->auction_state != 0) std::abort();
		return 0;
	}
	checkOrder(*store, payment_data);
	return 0;
}
