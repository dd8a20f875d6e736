// Clean-up of vehicles that users summoned and left behind.
#pragma once

class WorldStateStore;

namespace WorldMaintenance
{

// Marks dead every summoned object, in every world, that is unchanged for at least a day and still
// exactly a stock bike, hovercar or boat (model, number of materials, colours). The main loop then
// announces and removes them. Logs each removal and, when there was any, a summary. Takes the
// store's mutex for its whole run.
void removeOldVehicles(WorldStateStore& store);

} // namespace WorldMaintenance
