// The global table "objectstorage" of object scripts: getItem and setItem keep values per object
// UID in the world-state store, in LuaSerialisation's byte form, saved with the rest of the world.
#pragma once

#include "scripting/LuaSerialisation.h"

class LuaVM;

inline constexpr size_t OBJECT_STORAGE_MAX_SCRIPT_KEY_LENGTH = 256;

// What setItem serialises with: the store keeps at most 65,536 bytes per item.
inline constexpr LuaSerialisationOptions OBJECT_STORAGE_SERIALISATION_OPTIONS{16, 65536};

// Installs the table among the globals. REQUIRES: before LuaVM::finishInitialisation.
void installObjectStorageGlobals(LuaVM& vm);
