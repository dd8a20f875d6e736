#include "sales/ParcelSales.h"

void updateParcelSales(WorldStateStore& /*world_state*/) {}
