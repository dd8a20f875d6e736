// The web site's front page, a parcel page and the auction pages for whole-process throughput runs
// (bench/public_pages_throughput.sh): the real WebServerRequestHandler over a web data store
// loaded from a directory and a world state with the generated root-world parcels, three running
// auctions with screenshots (ids 1 to 3), 100 sales, 20 marketplace listings, four published news
// posts and four coming events.
//
//   bench_public_pages <plain_port> <tls_port> <cert_file> <key_file> <web_data_dir>
//
// Prints "parcels <count>", then "ready <plain_port> <tls_port>" once both listeners are bound,
// then serves until SIGINT or SIGTERM.
#include "bench/SiteBenchHandler.h"
#include "bench/WebBenchServer.h"
#include "foundation/ConsoleOutput.h"
#include "website/WebDataStore.h"
#include "website/WebServerRequestHandler.h"
#include "world/RootWorldParcels.h"
#include "world/WorldStateStore.h"

#include <cstdio>
#include <string>

namespace
{

void fillWorld(WorldStateStore& world_state)
{
	createParcels(world_state);
	WorldStateLock lock(world_state.mutex);
	const RefCountedPtr<PerWorldState> root = world_state.getRootWorldState();
	const uint64_t now = TimeStamp::now().time;
	world_state.BTC_per_EUR = 0.000031;
	world_state.ETH_per_EUR = 0.00042;
	for(uint32_t i = 0; i < 3; ++i)
	{
		const ParcelID parcel_id = 10 + 40 * i;
		ParcelAuctionRef auction = new ParcelAuction();
		auction->id = i + 1;
		auction->parcel_id = parcel_id;
		auction->auction_start_time = TimeStamp(now - 3600);
		auction->auction_end_time = TimeStamp(now + 30 * 86400);
		auction->auction_start_price = 5000;
		auction->auction_end_price = 500;
		auction->screenshot_ids = {100 + i};
		world_state.parcel_auctions[auction->id] = auction;
		root->parcels[parcel_id]->parcel_auction_ids.push_back(auction->id);
		root->parcels[parcel_id]->screenshot_ids = {100 + i};
		ScreenshotRef shot = new Screenshot();
		shot->id = 100 + i;
		shot->state = Screenshot::ScreenshotState_done;
		world_state.screenshots[shot->id] = shot;
	}
	const auto addScreenshot = [&](uint64_t id)
	{
		ScreenshotRef shot = new Screenshot();
		shot->id = id;
		shot->state = Screenshot::ScreenshotState_done;
		world_state.screenshots[id] = shot;
	};
	// 100 sales of earlier auctions, newest first by parcel id, and 20 marketplace listings.
	for(uint32_t i = 0; i < 100; ++i)
	{
		const ParcelID parcel_id = 100 + i;
		ParcelAuctionRef sale = new ParcelAuction();
		sale->id = 10 + i;
		sale->parcel_id = parcel_id;
		sale->auction_state = ParcelAuction::AuctionState_Sold;
		sale->auction_start_time = TimeStamp(now - 40 * 86400 - i * 3600);
		sale->auction_end_time = TimeStamp(now - 10 * 86400 - i * 3600);
		sale->auction_start_price = 5000;
		sale->auction_end_price = 500;
		sale->sold_price = 500 + 37.5 * i;
		sale->sold_time = TimeStamp(now - 20 * 86400 - i * 3600);
		sale->screenshot_ids = {200 + i};
		addScreenshot(200 + i);
		world_state.parcel_auctions[sale->id] = sale;
		root->parcels.at(parcel_id)->parcel_auction_ids.push_back(sale->id);
	}
	for(uint32_t i = 0; i < 20; ++i)
	{
		const ParcelID parcel_id = 300 + i;
		root->parcels.at(parcel_id)->screenshot_ids = {400 + i};
		addScreenshot(400 + i);
		world_state.listed_for_sale_parcel_ids.push_back(parcel_id);
	}
	for(uint64_t id = 1; id <= 4; ++id)
	{
		NewsPostRef post = new NewsPost();
		post->id = id;
		post->state = PostState_Published;
		post->title = "News post number " + std::to_string(id);
		post->content = "<p>What changed this week.</p>";
		world_state.news_posts[id] = post;

		OrvEventRef event = new OrvEvent();
		event->id = id;
		event->state = PostState_Published;
		event->start_time = TimeStamp(now + id * 86400);
		event->end_time = TimeStamp(now + id * 86400 + 7200);
		event->title = "Event number " + std::to_string(id);
		event->description = "A gathering in the market square with music, building contests and a tour of the "
		                     "newest parcels.";
		world_state.events[id] = event;
	}
	UserRef admin = new User();
	admin->id = 0;
	admin->name = "admin";
	world_state.user_id_to_users[0] = admin;
}

} // namespace

int main(int argc, char** argv)
{
	if(argc != 6)
	{
		std::fprintf(stderr, "usage: %s <plain_port> <tls_port> <cert_file> <key_file> <web_data_dir>\n", argv[0]);
		return 2;
	}
	try
	{
		const sigset_t stop_signals = web_bench::blockStopSignals();

		WebDataStoreRef store = loadBenchWebData(argv[5]);

		RefCountedPtr<WorldStateStore> world_state = new WorldStateStore();
		world_state->web_data_store = store;
		fillWorld(*world_state);
		conPrint("parcels " + std::to_string(world_state->getRootWorldState()->parcels.size()));

		RefCountedPtr<web::SharedRequestHandler> handler = makeSiteBenchHandler(store.ptr(), world_state.ptr());
		web_bench::serveUntilStopSignal(stop_signals, handler, std::stoi(argv[1]), std::stoi(argv[2]), argv[3],
		                                argv[4]);
		return 0;
	}
	catch(quelm::Exception& e)
	{
		printLineToStdErr("bench_public_pages: " + e.what());
		return 1;
	}
}
