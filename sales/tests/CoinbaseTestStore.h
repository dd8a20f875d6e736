// The sales tests' store made ready for Coinbase: its credentials, the settings that point the
// requests at the fake Coinbase, a test clock, and orders with charge codes.
#pragma once

#include "sales/tests/CoinbaseTestServer.h"
#include "sales/tests/SalesTestStore.h"

#include <algorithm>
#include <string>

namespace CoinbaseTest
{

using SalesTest::T0;
inline constexpr const char* API_KEY = "cb-api-key-1";
inline constexpr const char* SHARED_SECRET = "whsec-test-1";

struct TestStore
{
	// now: the test clock's time. fake: null for no Coinbase at all.
	explicit TestStore(Server* fake, uint64_t now = T0 + 3600,
	                   RefCountedPtr<WorldStateStore> store_ = new WorldStateStore())
	    : clock(now), store(std::move(store_))
	{
		store->credentials["coinbase_api_key"] = API_KEY;
		store->credentials["coinbase_shared_secret_key"] = SHARED_SECRET;
		if(fake)
		{
			store->credentials["coinbase_commerce_api_host"] = fake->host();
			store->credentials["coinbase_api_host"] = fake->host();
			store->credentials["sales_tls_ca_file"] = Server::caFile();
		}
	}

	UserRef addUser(UserID id, const std::string& name)
	{
		WorldStateLock lock(store->mutex);
		return SalesTest::addUser(*store, id, name);
	}

	// A root-world parcel owned by the administrator.
	ParcelRef addParcel(ParcelID id)
	{
		WorldStateLock lock(store->mutex);
		return SalesTest::addParcel(*store, id, 0);
	}

	// An auction of the parcel from T0 to T0 + 259140, 1000 to 50 euros, the parcel's latest.
	ParcelAuctionRef addAuction(uint32_t id, ParcelID parcel_id)
	{
		WorldStateLock lock(store->mutex);
		return SalesTest::addAuction(*store, id, store->getRootWorldState()->parcels.at(parcel_id));
	}

	OrderRef addOrder(uint64_t id, UserID buyer, ParcelID parcel_id, const std::string& code, uint64_t created,
	                  const std::string& status = "", bool confirmed = false)
	{
		WorldStateLock lock(store->mutex);
		OrderRef order = new Order();
		order->id = id;
		order->user_id = buyer;
		order->parcel_id = parcel_id;
		order->created_time = TimeStamp(created);
		order->gross_payment = 964.67;
		order->currency = "EUR";
		order->coinbase_charge_code = code;
		order->coinbase_status = status;
		order->confirmed = confirmed;
		store->orders[id] = order;
		store->next_order_id = std::max(store->next_order_id, id + 1);
		return order;
	}

	SalesTest::TestClock clock;
	RefCountedPtr<WorldStateStore> store;
};

} // namespace CoinbaseTest
