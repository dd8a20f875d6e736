/*
 * Builds and tears down the shared state, hands out ids and gives locked access to worlds,
 * credentials and messages. Most methods take the re-entrant mutex themselves, so they can also be
 * called by code that already holds it. The functions that mark records dirty, create storage
 * items or raise the object counter do not lock and rely on the caller. Marking puts a record in
 * its dirty set and raises the changed signal, which leads to a later save.
 */
#include "world/WorldStateStore.h"

#include "foundation/Exception.h"

// The root world exists from the start. No lock is needed, as no other thread can know the object
// yet.
WorldStateStore::WorldStateStore() : database(std::make_unique<Database>())
{
	world_states[""] = new PerWorldState();
}

WorldStateStore::~WorldStateStore()
{
	// The database first (it applies writes not yet flushed), the resource table last.
	database.reset();
	// The dirty sets share their records with the maps further down, so a record is released only
	// when both have let go. All of this happens before the resource table is released.
	credentials.clear();
	db_records_to_delete.clear();
	db_dirty_events.clear();
	db_dirty_user_secrets.clear();
	db_dirty_object_storage_items.clear();
	db_dirty_users.clear();
	db_dirty_screenshots.clear();
	db_dirty_user_web_sessions.clear();
	db_dirty_parcel_auctions.clear();
	db_dirty_orders.clear();
	db_dirty_news_posts.clear();
	db_dirty_eth_transactions.clear();
	db_dirty_resources.clear();
	user_web_messages.clear();
	user_script_logs.clear();
	map_tile_info.info.clear();
	events.clear();
	user_secrets.clear();
	object_storage_items.clear();
	news_posts.clear();
	eth_transactions.clear();
	screenshots.clear();
	parcel_auctions.clear();
	user_web_sessions.clear();
	world_states.clear();
	orders.clear();
	name_to_users.clear();
	user_id_to_users.clear();
	resource_manager.release();
}

RefCountedPtr<PerWorldState> WorldStateStore::getRootWorldState()
{
	return getOrCreateWorldState("");
}

// Indexing inserts a null reference for an unknown name, and it is filled under the same lock, so
// two threads asking for a new world get the same object. The returned reference keeps the world
// alive after the lock is released.
RefCountedPtr<PerWorldState> WorldStateStore::getOrCreateWorldState(const std::string& world_name)
{
	Lock lock(mutex);
	RefCountedPtr<PerWorldState>& world = world_states[world_name];
	if(world.isNull()) world = new PerWorldState();
	return world;
}

// Hands out the current value and steps past it, so successive calls differ even if the caller
// never uses the id. This relies on raiseNextObjectUID having moved the counter beyond the loaded
// objects.
UID WorldStateStore::getNextObjectUID()
{
	Lock lock(mutex);
	return next_object_uid++;
}

UID WorldStateStore::getNextAvatarUID()
{
	Lock lock(mutex);
	return next_avatar_uid++;
}

uint64_t WorldStateStore::getNextOrderID()
{
	Lock lock(mutex);
	return next_order_id++;
}

uint64_t WorldStateStore::getNextEthTransactionID()
{
	Lock lock(mutex);
	return next_eth_transaction_id++;
}

// Derived from the map rather than a counter: ids 1 and 4 give 5. Nothing is reserved, so two
// calls without an insertion return the same id; hold the mutex from this call until the event is
// in the map.
uint64_t WorldStateStore::getNextEventID()
{
	Lock lock(mutex);
	return events.empty() ? 1 : events.rbegin()->first + 1;
}

uint64_t WorldStateStore::getNextNewsPostID()
{
	Lock lock(mutex);
	return news_posts.empty() ? 1 : news_posts.rbegin()->first + 1;
}

UserID WorldStateStore::getNextUserID()
{
	Lock lock(mutex);
	uint64_t id = name_to_users.size();
	// With three names and user ids 0, 1 and 2 the result is 3. With ids 0, 1 and 3 the count is
	// already taken, so it becomes 3 + 1 = 4. The check for an empty map protects the rbegin call.
	// The id is not reserved until the user is inserted.
	if((id >= INVALID_USER_ID || user_id_to_users.count((UserID)id) != 0) && !user_id_to_users.empty())
		id = (uint64_t)user_id_to_users.rbegin()->first + 1; // computed in 64 bits: cannot wrap
	if(id >= INVALID_USER_ID) throw quelm::Exception("No user id is left for a new user.");
	return (UserID)id;
}

// Tile screenshots are keyed by coordinates, so every tile has to be scanned: a largest id of 7 in
// screenshots and 12 in a tile give 13.
uint64_t WorldStateStore::getNextScreenshotID()
{
	Lock lock(mutex);
	bool any = !screenshots.empty();
	uint64_t max_id = any ? screenshots.rbegin()->first : 0;
	for(const auto& [coords, tile] : map_tile_info.info)
	{
		for(const ScreenshotRef* shot : {&tile.cur_tile_screenshot, &tile.prev_tile_screenshot})
			if(shot->nonNull())
			{
				max_id = any ? std::max(max_id, (*shot)->id) : (*shot)->id;
				any = true;
			}
	}
	return any ? max_id + 1 : 1;
}

std::string WorldStateStore::getCredential(const std::string& key)
{
	Lock lock(mutex);
	const auto it = credentials.find(key);
	if(it == credentials.end()) throw quelm::Exception("Couldn't find '" + key + "' in credentials.");
	return it->second;
}

std::string WorldStateStore::getCredentialOr(const std::string& key, const std::string& default_value)
{
	Lock lock(mutex);
	const auto it = credentials.find(key);
	return it == credentials.end() ? default_value : it->second;
}

bool WorldStateStore::isInReadOnlyMode()
{
	Lock lock(mutex);
	return read_only_mode;
}

void WorldStateStore::setUserWebMessage(UserID user_id, const std::string& msg)
{
	Lock lock(mutex);
	user_web_messages[user_id] = msg;
}

// Looks up and erases under one lock, so two requests cannot both show the message. The text is
// moved out first because erasing destroys the string.
std::string WorldStateStore::takeUserWebMessage(UserID user_id)
{
	Lock lock(mutex);
	const auto it = user_web_messages.find(user_id);
	if(it == user_web_messages.end()) return std::string();
	std::string msg = std::move(it->second);
	user_web_messages.erase(it);
	return msg;
}

void WorldStateStore::fillInCachedUserNames()
{
	Lock lock(mutex);
	auto findUser = [&](UserID id) -> const User*
	{
		const auto it = user_id_to_users.find(id);
		return it == user_id_to_users.end() ? nullptr : it->second.ptr();
	};
	// The network form of a parcel carries names of at most PARCEL_MAX_NAME_LENGTH bytes: a longer
	// one is cut at a UTF-8 character boundary, or no client could read the parcel.
	auto cutName = [](const std::string& name)
	{
		if(name.size() <= PARCEL_MAX_NAME_LENGTH) return name;
		// The byte at the limit exists, since the name is longer than that. If it continues a
		// character, the cut moves back to that character's first byte and drops it whole: a
		// three-byte character starting one byte before the limit is left out entirely.
		size_t end = PARCEL_MAX_NAME_LENGTH;
		while(end > 0 && ((unsigned char)name[end] & 0xC0) == 0x80)
			--end;
		return name.substr(0, end);
	};
	auto fillNames = [&](const std::vector<UserID>& ids, std::vector<std::string>& names)
	{
		// Keeps names and ids the same length, matched by position. A newly added entry without a
		// user stays empty.
		names.resize(ids.size());
		for(size_t i = 0; i < ids.size(); ++i)
			if(const User* user = findUser(ids[i])) names[i] = cutName(user->name);
	};

	for(const auto& [world_name, world] : world_states)
	{
		for(const auto& [uid, ob] : world->objects)
			if(const User* user = findUser(ob->creator_id)) ob->creator_name = user->name;

		for(const auto& [id, parcel] : world->parcels)
		{
			if(const User* user = findUser(parcel->owner_id)) parcel->owner_name = user->name;
			fillNames(parcel->admin_ids, parcel->admin_names);
			fillNames(parcel->writer_ids, parcel->writer_names);
		}
	}
}

// Adding the same user twice still gives one write, as the set holds references. The record is
// read only when the save runs, so later changes made before then are saved as well. The functions
// below work the same way for their kinds.
void WorldStateStore::addUserAsDBDirty(const UserRef& user)
{
	db_dirty_users.insert(user);
	setChanged();
}

void WorldStateStore::addEventAsDBDirty(const OrvEventRef& event)
{
	db_dirty_events.insert(event);
	setChanged();
}

void WorldStateStore::addNewsPostAsDBDirty(const NewsPostRef& post)
{
	db_dirty_news_posts.insert(post);
	setChanged();
}

void WorldStateStore::addResourceAsDBDirty(const ResourceRef& resource)
{
	db_dirty_resources.insert(resource);
	setChanged();
}

void WorldStateStore::addOrderAsDBDirty(const OrderRef& order)
{
	db_dirty_orders.insert(order);
	setChanged();
}

void WorldStateStore::addParcelAuctionAsDBDirty(const ParcelAuctionRef& auction)
{
	db_dirty_parcel_auctions.insert(auction);
	setChanged();
}

void WorldStateStore::addScreenshotAsDBDirty(const ScreenshotRef& shot)
{
	db_dirty_screenshots.insert(shot);
	setChanged();
}

void WorldStateStore::addEthTransactionAsDBDirty(const OrvEthTransactionRef& txn)
{
	db_dirty_eth_transactions.insert(txn);
	setChanged();
}

// A new item is neither marked dirty nor signalled, so the caller must add it to
// db_dirty_object_storage_items once filled, or it will not be saved.
ObjectStorageItemRef WorldStateStore::getOrCreateObjectStorageItem(UID uid, const std::string& key)
{
	ObjectStorageKey storage_key{uid, key};
	const auto it = object_storage_items.find(storage_key);
	if(it != object_storage_items.end()) return it->second;

	uint64_t& count = object_num_storage_items[uid];
	if(count >= MAX_OBJECT_STORAGE_ITEMS_PER_OBJECT) throw quelm::Exception("Too many object storage items for object");

	ObjectStorageItemRef item = new ObjectStorageItem();
	// Copied into the item before the key is moved into the map below; the other order would leave
	// the item with a moved-from key.
	item->key = storage_key;
	object_storage_items.emplace(std::move(storage_key), item);
	// Raised only after the insertion, so an exception there does not use up part of the object's
	// quota.
	++count;
	return item;
}

// Moves the counter forward only: at 5, uid 9 makes it 10 and uid 3 leaves it alone. INVALID_UID
// is ignored.
void WorldStateStore::raiseNextObjectUID(UID uid)
{
	if(uid != INVALID_UID && uid + 1 > next_object_uid) next_object_uid = uid + 1;
}
