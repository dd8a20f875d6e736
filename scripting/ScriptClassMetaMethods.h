// The fields that scripts read and write through the world object, material, user and avatar
// class metatables, and the two material methods of world object tables.
#pragma once

#include "scripting/LuauAPI.h"
#include "world/UID.h"

#include <cstdint>

class ServerLuaEnvironment;

// Each runs inside a call into a script, with the world-state mutex held by the caller; each fails
// with quelm::Exception.
int worldObjectClassIndexMetaMethod(luau::State* L);
int worldObjectClassNewIndexMetaMethod(luau::State* L);
int worldMaterialClassIndexMetaMethod(luau::State* L);
int worldMaterialClassNewIndexMetaMethod(luau::State* L);
int userIndexMetaMethod(luau::State* L);
int userNewIndexMetaMethod(luau::State* L);
int avatarIndexMetaMethod(luau::State* L);
int avatarNewIndexMetaMethod(luau::State* L);

// Pushes a world material table {uid, idx} with the material class metatable. Its two values are
// full userdata of the environment's own kind, which no script can make.
void pushWorldMaterialTable(luau::State* L, const ServerLuaEnvironment& env, UID uid, uint64_t index);
