/*
 * Polls OpenSea for the maker's newest sell orders and replaces the store's list of parcel ids
 * with what it finds. The list is assigned only after the whole reply has been parsed, so a failed
 * poll leaves the previous one in place. The polling thread and kill() share keep_running and
 * current_client: runPass publishes its client under client_mutex for the length of a request, so
 * that kill() can reach it from another thread.
 */
#include "sales/OpenSeaPollerThread.h"

#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/JSONParser.h"
#include "foundation/PlatformUtils.h"
#include "foundation/StringUtils.h"
#include "sales/SalesSettings.h"
#include "world/EthAddress.h"

namespace OpenSea
{
PollSettings readPollSettings(WorldStateStore& world_state)
{
	PollSettings settings;
	settings.api_key = world_state.getCredential("opensea_api_key");
	// Parsed, so that only an address reaches the query text.
	settings.maker = EthAddress::parseFromHexString(world_state.getCredential("opensea_maker_address")).toHexString();
	const SalesSettings sales_settings(world_state, /*site_host_name=*/"");
	settings.api_host = sales_settings.openSeaAPIHost();
	settings.tls_ca_file = sales_settings.tlsCAFile();
	return settings;
}

std::string listingsURL(const PollSettings& settings)
{
	// Asks for a single page, newest first. The limit of 20 equals MAX_LISTINGS, so a change to
	// one needs a change to the other.
	return "https://" + settings.api_host +
	       "/wyvern/v1/orders?bundled=false&include_bundled=false&include_invalid=false&limit=20&offset=0&order_by="
	       "created_date&order_direction=desc&maker=" +
	       settings.maker;
}

std::vector<ParcelID> parseListingsReply(const std::string& body)
{
	// Comes before the size is narrowed to uint32_t for the parser.
	if(body.size() > MAX_REPLY_SIZE) throw quelm::Exception("OpenSea reply too long");
	JSONParser parser;
	const uint32_t root = parser.parseBuffer(body.data(), (uint32_t)body.size());
	const JSONNode& orders = parser.nodes[root].getChildArray(parser, "orders");
	std::vector<ParcelID> ids;
	// The count is bounded here as well, in case the server sends more than the query asked for.
	// One order that cannot be read throws and discards the ids gathered so far.
	for(size_t i = 0; i < orders.child_indices.size() && ids.size() < MAX_LISTINGS; ++i)
	{
		const JSONNode& asset = parser.nodes[orders.child_indices[i]].getChildObject(parser, "asset");
		ids.push_back((ParcelID)StringUtils::textToInt(asset.getChildStringValue(parser, "token_id")));
	}
	return ids;
}

} // namespace OpenSea

void updateParcelListings(WorldStateStore& world_state, HTTPClient& client)
{
	const OpenSea::PollSettings settings = OpenSea::readPollSettings(world_state);
	// The header is appended, so a client reused for a second poll would carry it twice; pass a
	// fresh one each time.
	client.additional_headers.push_back("X-API-KEY: " + settings.api_key);
	client.max_data_size = OpenSea::MAX_REPLY_SIZE;
	client.tls_ca_file = settings.tls_ca_file;

	std::string body;
	const HTTPClient::ResponseInfo info = client.getToString(OpenSea::listingsURL(settings), body);
	if(info.response_code < 200 || info.response_code >= 300)
	{
		conPrint("OpenSeaPollerThread: received non-2xx response code: " + std::to_string(info.response_code) +
		         ", response_data: " + body);
		return;
	}

	const std::vector<ParcelID> ids = OpenSea::parseListingsReply(body);
	conPrint("Retrieved " + std::to_string(ids.size()) + " parcel listings from OpenSea");

	// Locked only now, so that a slow server does not hold up other users of the store.
	WorldStateLock lock(world_state.mutex);
	world_state.listed_for_sale_parcel_ids = ids;
}

void updateParcelListings(WorldStateStore& world_state)
{
	RefCountedPtr<HTTPClient> client = new HTTPClient();
	updateParcelListings(world_state, *client);
}

OpenSeaPollerThread::OpenSeaPollerThread(const WorldStateStoreRef& world_state_, double poll_period_s_)
    : world_state(world_state_), poll_period_s(poll_period_s_)
{
}

void OpenSeaPollerThread::kill()
{
	// Cleared before client_mutex is taken. If runPass has published its client, the code below
	// kills it; if not, runPass will find the flag cleared when it gets the mutex. With the
	// opposite order a request could start just after the kill and run on.
	keep_running.store(false);
	std::lock_guard<std::mutex> lock(client_mutex);
	if(current_client.nonNull()) current_client->kill();
}

void OpenSeaPollerThread::runPass()
{
	try
	{
		if(world_state->isInReadOnlyMode())
		{
			conPrint("OpenSeaPollerThread: skipping updateParcelListings() due to being in read-only mode.");
			return;
		}
		RefCountedPtr<HTTPClient> client = new HTTPClient();
		{
			std::lock_guard<std::mutex> lock(client_mutex);
			// The test and the publication share one hold of client_mutex, which leaves kill() no
			// gap between them.
			if(!keep_running.load()) return;
			current_client = client;
		}
		try
		{
			updateParcelListings(*world_state, *client);
		}
		catch(...)
		{
			// Clears the pointer for every kind of exception, so that kill() does not act on a
			// finished client and the reference does not keep it alive. The rethrow reaches the
			// outer handler, which logs quelm::Exception; other kinds go on to threadMain and end
			// its loop.
			std::lock_guard<std::mutex> lock(client_mutex);
			current_client = nullptr;
			throw;
		}
		std::lock_guard<std::mutex> lock(client_mutex);
		current_client = nullptr;
	}
	catch(quelm::Exception& e)
	{
		conPrint(std::string("OpenSeaPollerThread: quelm::Exception while updating parcel listings: ") + e.what());
	}
}

void OpenSeaPollerThread::threadMain()
{
	PlatformUtils::labelCurrentThread("OpenSeaPollerThread");
	try
	{
		while(keep_running.load())
		{
			runPass();
			waitForPeriod(poll_period_s, keep_running);
		}
	}
	catch(quelm::Exception& e)
	{
		conPrint(std::string("OpenSeaPollerThread: quelm::Exception: ") + e.what());
	}
	catch(std::exception& e)
	{
		conPrint(std::string("OpenSeaPollerThread: Caught std::exception: ") + e.what());
	}
}
