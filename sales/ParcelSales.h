// The scheduled putting-up of root-world parcels for auction.
#pragma once

class WorldStateStore;

// Puts parcels up for auction according to the sale schedule. Called by the main loop when the
// configuration's update_parcel_sales is set. Not built yet: does nothing.
void updateParcelSales(WorldStateStore& world_state);
