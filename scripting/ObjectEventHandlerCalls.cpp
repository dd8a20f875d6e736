#include "scripting/ObjectEventHandlerCalls.h"

// No handler can have been registered until scripting is built, so there is nothing to call.

void executeOnUserUsedObjectHandlers(ObjectEventHandlers&, UID, UID, WorldStateLock&) {}
void executeOnUserTouchedObjectHandlers(ObjectEventHandlers&, UID, UID, WorldStateLock&) {}
void executeOnUserMovedNearToObjectHandlers(ObjectEventHandlers&, UID, UID, WorldStateLock&) {}
void executeOnUserMovedAwayFromObjectHandlers(ObjectEventHandlers&, UID, UID, WorldStateLock&) {}
void executeOnUserEnteredParcelHandlers(ObjectEventHandlers&, UID, UID, ParcelID, WorldStateLock&) {}
void executeOnUserExitedParcelHandlers(ObjectEventHandlers&, UID, UID, ParcelID, WorldStateLock&) {}
void executeOnUserEnteredVehicleHandlers(ObjectEventHandlers&, UID, UID, WorldStateLock&) {}
void executeOnUserExitedVehicleHandlers(ObjectEventHandlers&, UID, UID, WorldStateLock&) {}
