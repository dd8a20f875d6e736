// Calls the script event handlers that object scripts registered on an object. The handler lists
// live in world/ObjectEventHandlers.h; running them is the scripting library's. A failing handler
// disables its own script only; the dispatch goes on.
#pragma once

#include "world/ObjectEventHandlers.h"
#include "world/UID.h"
#include "world/WorldStateStore.h"

// REQUIRES for all: lock holds the world-state mutex.
void executeOnUserUsedObjectHandlers(ObjectEventHandlers& handlers, UID avatar_uid, UID ob_uid, WorldStateLock& lock);
void executeOnUserTouchedObjectHandlers(ObjectEventHandlers& handlers, UID avatar_uid, UID ob_uid,
                                        WorldStateLock& lock);
void executeOnUserMovedNearToObjectHandlers(ObjectEventHandlers& handlers, UID avatar_uid, UID ob_uid,
                                            WorldStateLock& lock);
void executeOnUserMovedAwayFromObjectHandlers(ObjectEventHandlers& handlers, UID avatar_uid, UID ob_uid,
                                              WorldStateLock& lock);
void executeOnUserEnteredParcelHandlers(ObjectEventHandlers& handlers, UID avatar_uid, UID ob_uid, ParcelID parcel_id,
                                        WorldStateLock& lock);
void executeOnUserExitedParcelHandlers(ObjectEventHandlers& handlers, UID avatar_uid, UID ob_uid, ParcelID parcel_id,
                                       WorldStateLock& lock);
void executeOnUserEnteredVehicleHandlers(ObjectEventHandlers& handlers, UID avatar_uid, UID vehicle_ob_uid,
                                         WorldStateLock& lock);
void executeOnUserExitedVehicleHandlers(ObjectEventHandlers& handlers, UID avatar_uid, UID vehicle_ob_uid,
                                        WorldStateLock& lock);
