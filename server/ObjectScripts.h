// Starting an object's server-side script, shared by start-up and the client worker's full
// update.
#pragma once

#include "world/WorldStateStore.h"

class PerWorldState;
class Server;
class WorldObject;

// Releases the object's evaluator, then makes a new one for its script. A script that cannot be
// compiled or started leaves the object without one: the failure is printed ("Error creating
// LuaScriptEvaluator for ob ...") and reported to the creator's script log, not thrown.
// REQUIRES: lock holds the world-state mutex.
void createObjectScriptEvaluator(Server& server, WorldObject& ob, PerWorldState& world, WorldStateLock& lock);
