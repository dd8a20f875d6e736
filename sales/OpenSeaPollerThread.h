// Keeps the parcel ids of the operator's newest OpenSea sell orders in the store, for the auction
// list and root pages. The list lives only in memory.
#pragma once

#include "foundation/MessageableThread.h"
#include "networking/HTTPClient.h"
#include "world/WorldStateStore.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace OpenSea
{

inline constexpr size_t MAX_REPLY_SIZE = 16 << 20;
inline constexpr size_t MAX_LISTINGS = 20;

// What a poll needs, read from the credentials at each poll.
struct PollSettings
{
	std::string api_key;     // "opensea_api_key"
	std::string api_host;    // "opensea_api_host", host[:port]; absent: OpenSea's public API host
	std::string maker;       // "opensea_maker_address", as "0x" + 40 lower-case hex digits
	std::string tls_ca_file; // "sales_tls_ca_file"; empty: the system bundle
};

// Throws the store's "Couldn't find '<key>' in credentials." for a missing key or maker address,
// quelm::Exception for a maker address that is not an Ethereum address.
PollSettings readPollSettings(WorldStateStore& world_state);

// The listings query for the maker.
std::string listingsURL(const PollSettings& settings);

// The parcel ids of a 2xx reply's "orders", in order, duplicates kept, at most MAX_LISTINGS.
// Throws quelm::Exception for malformed JSON, a missing member or a token id without a number.
std::vector<ParcelID> parseListingsReply(const std::string& body);

} // namespace OpenSea

// One poll: the request, then the store's list replaced (under the mutex) on success. A non-2xx
// reply is logged and changes nothing. client: the one to use, so that a kill can end it.
// Throws quelm::Exception on network and data errors.
void updateParcelListings(WorldStateStore& world_state, HTTPClient& client);
void updateParcelListings(WorldStateStore& world_state);

class OpenSeaPollerThread : public MessageableThread
{
public:
	explicit OpenSeaPollerThread(const WorldStateStoreRef& world_state, double poll_period_s = 30);

	void threadMain() override;

	// Also ends the request in flight: a marketplace that never answers would hold shut-down.
	void kill() override;

	// One pass of the loop: the read-only test, then a poll, its failures logged.
	void runPass();

private:
	WorldStateStoreRef world_state;
	double poll_period_s;
	std::atomic<bool> keep_running{true};
	std::mutex client_mutex;
	RefCountedPtr<HTTPClient> current_client; // under client_mutex
};
