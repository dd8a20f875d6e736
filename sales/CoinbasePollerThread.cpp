/*
 * Alternates a pass and a wait until killed; a pass refreshes the exchange rates and then queries
 * the selected charges one after another. The store mutex is held while charges are selected but
 * not while they are queried, so the selection is a copy of ids and codes. The canceller is shared
 * by kill(), the loop tests and the requests.
 */
#include "sales/CoinbasePollerThread.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/PlatformUtils.h"
#include "world/TimeAndRandomSource.h"

#include <exception>

namespace
{

bool isFinalStatus(const std::string& status)
{
	return status == "COMPLETED" || status == "EXPIRED" || status == "RESOLVED" || status == "CANCELLED" ||
	       status == "REFUNDED";
}

} // namespace

CoinbasePollerThread::CoinbasePollerThread(const WorldStateStoreRef& world_state_) : world_state(world_state_) {}

std::vector<std::pair<uint64_t, std::string>> CoinbasePollerThread::selectChargesToPoll(const WorldStateStore& store,
                                                                                        TimeStamp now)
{
	std::vector<std::pair<uint64_t, std::string>> charges;
	for(const auto& [id, order] : store.orders)
	{
		if(order->coinbase_charge_code.empty() || isFinalStatus(order->coinbase_status)) continue;
		// runPass reads the clock before it takes the lock, so an order may be newer than now. As
		// doubles the difference is then a small negative age, which stays below the limit. An age
		// of exactly 2592000 s is still polled.
		const double age_s = (double)now.time - (double)order->created_time.time;
		if(age_s > COINBASE_MAX_ORDER_AGE_POLLED_S) continue;
		charges.emplace_back(id, order->coinbase_charge_code);
	}
	return charges;
}

void CoinbasePollerThread::runPass()
{
	if(world_state->isInReadOnlyMode())
	{
		printLineToConsole("CoinbasePollerThread: skipping due to being in read-only mode.");
		return;
	}

	const Coinbase::Endpoints endpoints = Coinbase::endpointsFromSettings(*world_state);
	try
	{
		Coinbase::updateExchangeRates(*world_state, endpoints, &canceller);
	}
	catch(quelm::Exception& e)
	{
		printLineToConsole("CoinbasePollerThread: quelm::Exception while updating exchange rates: " + e.what());
	}

	std::vector<std::pair<uint64_t, std::string>> charges;
	{
		const TimeStamp now = TimeAndRandomSource::now();
		WorldStateLock lock(world_state->mutex);
		charges = selectChargesToPoll(*world_state, now);
	}

	for(const auto& [order_id, code] : charges)
	{
		if(canceller.isKilled()) return;
		try
		{
			Coinbase::updateChargeInfo(code, order_id, world_state.ptr(), endpoints, &canceller);
		}
		catch(quelm::Exception& e)
		{
			printLineToConsole("CoinbasePollerThread: quelm::Exception while querying Coinbase: " + e.what());
		}
	}
}

void CoinbasePollerThread::threadMain()
{
	PlatformUtils::labelCurrentThread("CoinbasePollerThread");
	// The try encloses the loop, so whatever escapes runPass ends the polling for good. That is
	// why runPass catches quelm::Exception around each request.
	try
	{
		bool keep_running = true;
		while(keep_running && !canceller.isKilled())
		{
			runPass();
			waitForPeriod(COINBASE_POLL_PERIOD_S, keep_running);
		}
	}
	catch(quelm::Exception& e)
	{
		printLineToConsole("CoinbasePollerThread: quelm::Exception: " + e.what());
	}
	catch(std::exception& e)
	{
		printLineToConsole("CoinbasePollerThread: Caught std::exception: " + std::string(e.what()));
	}
}

void CoinbasePollerThread::kill()
{
	canceller.kill();
}
