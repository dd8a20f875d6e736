// Coinbase's texts: the webhook's signature check and event reader, a whole signed event through
// the completion on a small store, and the charge, timeline and exchange-rate replies. The first
// byte picks the reader; the rest is its input.
#include "foundation/CryptoHashes.h"
#include "foundation/Exception.h"
#include "foundation/StringUtils.h"
#include "fuzz/FuzzCheck.h"
#include "sales/Coinbase.h"
#include "world/ParcelAuction.h"
#include "world/User.h"
#include "world/WorldStateStore.h"

#include <cstdint>
#include <string>
#include <vector>

namespace
{

const std::string SECRET = "whsec-fuzz";

// Two bytes of status code, then the body.
bool splitStatus(const std::string& rest, int& status, std::string& body)
{
	if(rest.size() < 2) return false;
	status = (uint8_t)rest[0] * 256 + (uint8_t)rest[1];
	body = rest.substr(2);
	return true;
}

// A buyer, parcel 1 with auction 1 for sale, and orders with codes "66BEOV2A" and "" (PayPal's).
RefCountedPtr<WorldStateStore> smallStore()
{
	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	store->credentials["coinbase_shared_secret_key"] = SECRET;
	UserRef user = new User();
	user->id = 5;
	user->name = "buyer";
	store->user_id_to_users[5] = user;
	store->name_to_users["buyer"] = user;
	ParcelRef parcel = new Parcel();
	parcel->id = 1;
	parcel->parcel_auction_ids.push_back(1);
	store->getRootWorldState()->parcels[1] = parcel;
	ParcelAuctionRef auction = new ParcelAuction();
	auction->id = 1;
	auction->parcel_id = 1;
	auction->auction_state = ParcelAuction::AuctionState_ForSale;
	store->parcel_auctions[1] = auction;
	const char* codes[] = {"66BEOV2A", ""};
	for(uint64_t i = 0; i < 2; ++i)
	{
		OrderRef order = new Order();
		order->id = i;
		order->user_id = 5;
		order->parcel_id = 1;
		order->coinbase_charge_code = codes[i];
		order->confirmed = false;
		store->orders[i] = order;
	}
	return store;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if(size < 1) return 0;
	const uint8_t mode = data[0] % 6;
	const std::string rest((const char*)data + 1, size - 1);
	try
	{
		switch(mode)
		{
		case 0:
		{
			// Signature header value, a line feed, then the body.
			const size_t nl = rest.find('\n');
			const std::string value = rest.substr(0, nl);
			const std::string body = nl == std::string::npos ? "" : rest.substr(nl + 1);
			const std::vector<web::HeaderField> headers = {{Coinbase::WEBHOOK_SIGNATURE_HEADER, value}};
			Coinbase::checkWebhookSignature(headers, body, SECRET);
			// Accepted only with the digest itself.
			std::vector<uint8_t> digest;
			CryptoHashes::hmacSha256(SECRET, body, digest);
			FUZZ_CHECK(value == StringUtils::bytesToLowerHex(digest.data(), digest.size()));
			break;
		}
		case 1:
			Coinbase::parseWebhookEvent(rest);
			break;
		case 2:
		{
			// A correctly signed event through the completion: a PayPal order is never completed.
			RefCountedPtr<WorldStateStore> store = smallStore();
			std::vector<uint8_t> digest;
			CryptoHashes::hmacSha256(SECRET, rest, digest);
			const std::string signature = StringUtils::bytesToLowerHex(digest.data(), digest.size());
			const std::vector<web::HeaderField> headers = {{Coinbase::WEBHOOK_SIGNATURE_HEADER, signature}};
			try
			{
				Coinbase::processWebhookPost(*store, headers, rest);
			}
			catch(quelm::Exception&)
			{
			}
			const ParcelAuction& auction = *store->parcel_auctions.at(1);
			FUZZ_CHECK(auction.auction_state == ParcelAuction::AuctionState_ForSale || auction.order_id == 0);
			for(const auto& [id, order] : store->orders)
				FUZZ_CHECK(!order->confirmed);
			break;
		}
		case 3:
		{
			int status;
			std::string body;
			if(!splitStatus(rest, status, body)) return 0;
			const Coinbase::Charge charge = Coinbase::parseChargeReply(status, body);
			FUZZ_CHECK(Coinbase::isValidChargeCode(charge.code));
			break;
		}
		case 4:
		{
			int status;
			std::string body;
			if(!splitStatus(rest, status, body)) return 0;
			Coinbase::parseChargeStatusReply(status, body);
			break;
		}
		default:
		{
			int status;
			std::string body;
			if(!splitStatus(rest, status, body)) return 0;
			Coinbase::ExchangeRates rates;
			Coinbase::parseExchangeRatesReply(status, body, rates);
			break;
		}
		}
	}
	catch(quelm::Exception&)
	{
	}
	return 0;
}
