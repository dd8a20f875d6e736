// The sales work that runs under the store mutex on the main loop, on a root world of the 448
// generated parcels (and group A's 66) with 10,000 ended auctions among them. Every client and page waits while the
// mutex is held, so these are to be compared with the main loop's 10 ms pass. Also the Coinbase
// poller's selection of charges over 100,000 orders, made under the same mutex every 30 s.
#include "foundation/ConsoleOutput.h"
#include "sales/CoinbasePollerThread.h"
#include "sales/ParcelSales.h"
#include "world/Order.h"
#include "world/Parcel.h"
#include "world/ParcelAuction.h"
#include "world/PerWorldState.h"
#include "world/RootWorldParcels.h"
#include "world/TimeAndRandomSource.h"
#include "world/WorldStateStore.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <unistd.h>

namespace
{

constexpr uint64_t NOW = 1800000000;

// Quietens the per-auction log lines while timing.
struct QuietStdout
{
	QuietStdout()
	{
		fflush(stdout);
		saved = dup(1);
		FILE* null = freopen("/dev/null", "w", stdout);
		(void)null;
	}
	~QuietStdout()
	{
		fflush(stdout);
		dup2(saved, 1);
		close(saved);
	}
	int saved;
};

RefCountedPtr<WorldStateStore> makeSalesWorld(int num_ended_auctions)
{
	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	{
		QuietStdout quiet;
		createParcels(*store);
	}
	PerWorldState& root = *store->getRootWorldState();
	// Group A's parcels too, so that all three groups draw.
	for(uint32_t id = 1320; id <= 1385; ++id)
	{
		ParcelRef p = new Parcel();
		p->id = id;
		p->owner_id = 0;
		root.parcels[id] = p;
	}
	std::vector<ParcelRef> parcels;
	for(const auto& [id, parcel] : root.parcels)
		parcels.push_back(parcel);
	for(int i = 0; i < num_ended_auctions; ++i)
	{
		ParcelAuctionRef a = new ParcelAuction();
		a->id = (uint32_t)(i + 1);
		const ParcelRef& parcel = parcels[(size_t)i % parcels.size()];
		a->parcel_id = parcel->id;
		a->auction_state = ParcelAuction::AuctionState_ForSale;
		a->auction_start_time = TimeStamp(NOW - 400000 - (uint64_t)i);
		a->auction_end_time = TimeStamp(NOW - 100000 - (uint64_t)i);
		store->parcel_auctions[a->id] = a;
		parcel->parcel_auction_ids.push_back(a->id);
	}
	return store;
}

// Groups needing an auction: the counting walk, the eligibility walk, three draws and records.
void BM_UpdateParcelSales_PutsUpThree(benchmark::State& state)
{
	TimeAndRandomSource::setClockForTesting([] { return TimeStamp(NOW); });
	RefCountedPtr<WorldStateStore> store = makeSalesWorld((int)state.range(0));
	PerWorldState& root = *store->getRootWorldState();
	const uint32_t last_id = store->parcel_auctions.empty() ? 0 : store->parcel_auctions.rbegin()->first;
	QuietStdout quiet;
	uint64_t seed = 1;
	for(auto _ : state)
	{
		updateParcelSales(*store, seed++);
		state.PauseTiming();
		// Undo the new auctions so every iteration does the full work.
		while(!store->parcel_auctions.empty() && store->parcel_auctions.rbegin()->first > last_id)
		{
			const ParcelAuctionRef a = store->parcel_auctions.rbegin()->second;
			root.parcels.at(a->parcel_id)->parcel_auction_ids.pop_back();
			store->parcel_auctions.erase(a->id);
		}
		store->screenshots.clear();
		store->db_dirty_parcel_auctions.clear();
		store->db_dirty_screenshots.clear();
		root.db_dirty_parcels.clear();
		state.ResumeTiming();
	}
	TimeAndRandomSource::setClockForTesting({});
}
BENCHMARK(BM_UpdateParcelSales_PutsUpThree)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Three auctions running: only the counting walk, then the early return (most calls).
void BM_UpdateParcelSales_ThreeRunning(benchmark::State& state)
{
	TimeAndRandomSource::setClockForTesting([] { return TimeStamp(NOW); });
	RefCountedPtr<WorldStateStore> store = makeSalesWorld((int)state.range(0));
	{
		QuietStdout quiet;
		updateParcelSales(*store, 1);
	}
	for(auto _ : state)
		updateParcelSales(*store, 2);
	TimeAndRandomSource::setClockForTesting({});
}
BENCHMARK(BM_UpdateParcelSales_ThreeRunning)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The Coinbase poller's choice of charges to ask about, under the mutex, over 100,000 orders: a
// tenth with a charge code, half of those pending and recent, the rest old or final.
void BM_CoinbaseSelectChargesToPoll(benchmark::State& state)
{
	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	const int num_orders = (int)state.range(0);
	for(int i = 0; i < num_orders; ++i)
	{
		OrderRef order = new Order();
		order->id = (uint64_t)i + 1;
		order->created_time = TimeStamp(NOW - (i % 4 == 0 ? 40 * 86400 : 3600) - (uint64_t)i);
		if(i % 10 == 0)
		{
			order->coinbase_charge_code = "CODE" + std::to_string(i);
			order->coinbase_status = i % 20 == 0 ? "COMPLETED" : "PENDING";
		}
		else
			order->paypal_data = "payment_status=Completed";
		store->orders[order->id] = order;
	}
	size_t selected = 0;
	for(auto _ : state)
	{
		WorldStateLock lock(store->mutex);
		const auto charges = CoinbasePollerThread::selectChargesToPoll(*store, TimeStamp(NOW));
		selected = charges.size();
		benchmark::DoNotOptimize(charges.data());
	}
	state.counters["selected"] = (double)selected;
}
BENCHMARK(BM_CoinbaseSelectChargesToPoll)->Arg(100000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
