/*
 * Gives scripts a key-value store that lives in the world state, not in the Lua state. Both
 * functions reach the store through the running evaluator's server and address an item by the UID
 * of the script's own object plus the key, so scripts on different objects don't share items.
 * Values are turned to bytes on set and rebuilt on get, so a script gets a copy.
 */
#include "scripting/ObjectStorage.h"

#include "foundation/BufferOutStream.h"
#include "foundation/BufferViewInStream.h"
#include "foundation/Exception.h"
#include "scripting/LuaScriptEvaluator.h"
#include "scripting/LuaUtils.h"
#include "scripting/LuaVM.h"
#include "scripting/ScriptGlobalFunctions.h"
#include "scripting/ScriptHost.h"
#include "scripting/ServerLuaEnvironment.h"
#include "world/WorldObject.h"
#include "world/WorldStateStore.h"

namespace
{

// The serialiser's limit and the store's are declared apart; this stops one from being changed
// without the other.
static_assert(OBJECT_STORAGE_SERIALISATION_OPTIONS.max_serialised_size_B == OBJECT_STORAGE_MAX_DATA_SIZE);

WorldStateStore& storeOf(LuaScriptEvaluator& ev)
{
	// The store's maps may be used only under the world-state mutex, and this pointer is the sign
	// that the caller holds it.
	if(ev.cur_world_state_lock == nullptr) throw quelm::Exception("Internal error: didn't hold world state lock");
	if(ev.server_lua_env->server == nullptr) throw quelm::Exception("Internal error: no server");
	return ev.server_lua_env->server->getWorldStateStore();
}

int objectStorageGetItem(luau::State* L)
{
	LuaUtils::checkNumArgs(L, 1);
	const std::string key = LuaUtils::getStringArg(L, 1);
	LuaScriptEvaluator& ev = runningEvaluator(L);
	WorldStateStore& store = storeOf(ev);
	const auto it = store.object_storage_items.find(ObjectStorageKey{ev.world_object->uid, key});
	if(it == store.object_storage_items.end())
	{
		// A key that was never set reads as nil and is not an error.
		luau::pushnil(L);
		return 1;
	}
	const std::vector<uint8_t>& data = it->second->data;
	try
	{
		BufferViewInStream in(data.data(), data.size());
		LuaSerialisation::deserialiseLuaValue(L, ev.server_lua_env->metatable_uid_to_ref_map, in);
	}
	catch(const quelm::Exception&)
	{
		throw quelm::Exception("Error while deserialising Lua object.");
	}
	return 1;
}

int objectStorageSetItem(luau::State* L)
{
	LuaUtils::checkNumArgs(L, 2);
	const std::string key = LuaUtils::getStringArg(L, 1);
	// The length is in bytes: 256 passes, 257 fails.
	if(key.size() > OBJECT_STORAGE_MAX_SCRIPT_KEY_LENGTH) throw quelm::Exception("Key is too long");
	LuaScriptEvaluator& ev = runningEvaluator(L);
	WorldStateStore& store = storeOf(ev);
	try
	{
		// Whole before the item is touched, so that a failure leaves the stored value as it was.
		BufferOutStream out;
		LuaSerialisation::serialiseLuaValue(L, 2, OBJECT_STORAGE_SERIALISATION_OPTIONS, out);
		ObjectStorageItemRef item = store.getOrCreateObjectStorageItem(ev.world_object->uid, key);
		item->data.assign(out.buf.begin(), out.buf.end());
		// The set names the item to write; setChanged marks the store as a whole.
		store.db_dirty_object_storage_items.insert(item);
		store.setChanged();
	}
	catch(const quelm::Exception& e)
	{
		throw quelm::Exception("Error serialising Lua object: " + std::string(e.what()));
	}
	return 0;
}

} // namespace

void installObjectStorageGlobals(LuaVM& vm)
{
	luau::State* L = vm.lua_state;
	luau::createtable(L, 0, 2);
	vm.setCFunctionField(objectStorageGetItem, "objectStorageGetItem", "getItem");
	vm.setCFunctionField(objectStorageSetItem, "objectStorageSetItem", "setItem");
	luau::setfield(L, luau::GLOBALSINDEX, "objectstorage");
}
