// The scheduled putting-up of root-world parcels for auction: one falling-price auction kept
// running in each of three groups of the administrator's unsold parcels.
#pragma once

#include <cstdint>

class WorldStateStore;

// The parcel groups: A and B are ranges of ids, C every other eligible parcel.
inline constexpr uint32_t PARCEL_SALES_GROUP_A_FIRST = 1320, PARCEL_SALES_GROUP_A_LAST = 1385;
inline constexpr uint32_t PARCEL_SALES_GROUP_B_FIRST = 1386, PARCEL_SALES_GROUP_B_LAST = 1413;
inline constexpr int64_t PARCEL_SALES_AUCTION_DURATION = 259140; // three days less a minute

// Puts parcels up for auction according to the sale schedule. Called by the main loop when the
// configuration's update_parcel_sales is set. Takes the store mutex for the whole call. Seeds its
// generator from the clocks.
void updateParcelSales(WorldStateStore& world_state);

// The same with the generator's initial state given, so that the parcels chosen can be known.
// Now is TimeAndRandomSource::now().
void updateParcelSales(WorldStateStore& world_state, uint64_t seed);
