// Polls Coinbase Commerce for the state of the charges of recent parcel orders, completing the
// purchases it finds paid, and keeps the store's bitcoin and ether exchange rates.
#pragma once

#include "foundation/MessageableThread.h"
#include "sales/Coinbase.h"
#include "world/WorldStateStore.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

inline constexpr double COINBASE_POLL_PERIOD_S = 30.0;
inline constexpr double COINBASE_MAX_ORDER_AGE_POLLED_S = 2592000.0; // 30 days

class CoinbasePollerThread : public MessageableThread
{
public:
	explicit CoinbasePollerThread(const WorldStateStoreRef& world_state);

	// Passes 30 s apart (from the end of one to the start of the next) until a kill.
	void threadMain() override;
	// Also ends the request in flight, so that a provider that never answers cannot hold shut-down.
	void kill() override;

	// One pass: the rates, then every selected charge. Failures of one request are logged and the
	// pass goes on. Called by threadMain and by tests.
	void runPass();

	// REQUIRES: the store mutex is held. (order id, charge code) of every order with a code, not
	// older than 30 days at now and without a final status, in id order.
	static std::vector<std::pair<uint64_t, std::string>> selectChargesToPoll(const WorldStateStore& store,
	                                                                         TimeStamp now);

private:
	WorldStateStoreRef world_state;
	Coinbase::RequestCanceller canceller;
};
