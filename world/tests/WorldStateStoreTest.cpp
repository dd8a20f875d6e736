/*
 * Exercises WorldStateStore purely in memory, with no database file opened. Each case builds its
 * own store, fills the public maps and counters by hand, then calls one family of methods and
 * checks both the result and the state left behind. Together the cases pin down how ids are handed
 * out, how dirty sets and the changed flag relate, the storage item limit, one-time messages,
 * credential lookup and the refresh of cached user names. Record contents are compared through
 * serialised bytes, using bytesOf from the support header, and error texts through
 * messageThrownBy.
 */
#include "world/WorldStateStore.h"
#include "world/tests/WorldStateTestSupport.h"

#include <gtest/gtest.h>

TEST(WorldStateStoreTest, FreshStoreHasOnlyTheRootWorldWithDefaultSettings)
{
	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	ASSERT_EQ(store->world_states.size(), 1u);
	ASSERT_TRUE(store->world_states.count(""));
	RefCountedPtr<PerWorldState> root = store->getRootWorldState();
	// Compares pointers, not contents: the accessor must hand out the very object held in the map,
	// so that edits through it reach the store.
	EXPECT_EQ(root.ptr(), store->world_states.at("").ptr());
	EXPECT_EQ(bytesOf(root->world_settings), bytesOf(WorldSettings()));
	EXPECT_EQ(root->world_settings.database_key, NOT_SAVED_DATABASE_KEY);
	EXPECT_EQ(store->feature_flag_info.feature_flags, 7u);
	EXPECT_EQ(store->changed.load(), 0u);
	EXPECT_FALSE(store->map_tile_info.db_dirty);
	EXPECT_EQ(store->map_tile_info.database_key, NOT_SAVED_DATABASE_KEY);
}

TEST(WorldStateStoreTest, CountersReturnTheValueThenIncrement)
{
	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	// The field holds the next value to hand out, not the last one used: seeded with 18, the first
	// call returns 18 and leaves 19.
	store->next_object_uid = 18;
	EXPECT_EQ(store->getNextObjectUID(), 18u);
	EXPECT_EQ(store->getNextObjectUID(), 19u);
	EXPECT_EQ(store->getNextAvatarUID(), 0u);
	EXPECT_EQ(store->getNextAvatarUID(), 1u);
	store->next_order_id = 5;
	EXPECT_EQ(store->getNextOrderID(), 5u);
	EXPECT_EQ(store->next_order_id, 6u);
	EXPECT_EQ(store->getNextEthTransactionID(), 0u);
	EXPECT_EQ(store->getNextEthTransactionID(), 1u);
}

TEST(WorldStateStoreTest, NextEventAndNewsPostIDsFollowTheLargestID)
{
	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	EXPECT_EQ(store->getNextEventID(), 1u);
	EXPECT_EQ(store->getNextNewsPostID(), 1u);
	// The ids come from the map keys. With 3 and 10 present the answer is 10 + 1 = 11, so the gap
	// from 4 to 9 is not reused. An empty map gives 1.
	store->events[3] = new OrvEvent();
	store->events[10] = new OrvEvent();
	store->news_posts[41] = new NewsPost();
	EXPECT_EQ(store->getNextEventID(), 11u);
	EXPECT_EQ(store->getNextNewsPostID(), 42u);
}

// The candidate is the size of name_to_users. If that id is already a key of user_id_to_users, the
// result is the largest id plus one. For ids 0 and 2 there are two names, 2 is taken, so the
// answer is 2 + 1 = 3; for 0 and 5 the candidate 2 is free and is used.
TEST(WorldStateStoreTest, NextUserIDIsTheNameCountUnlessThatIDIsTaken)
{
	struct Case
	{
		std::vector<std::pair<UserID, std::string>> users; // id, name
		UserID expected;
	};
	const std::vector<Case> cases = {
	    {{}, 0},                                                 // the first account is the administrator
	    {{{0, "a"}}, 1},                                         //
	    {{{0, "a"}, {1, "b"}}, 2},                               //
	    {{{0, "a"}, {2, "c"}}, 3},                               // a gap: 2 is taken
	    {{{0, "a"}, {5, "f"}}, 2},                               // 2 is free
	    {{{0, "a"}, {1, "a"}}, 2},                               // two records with one name: one name entry
	    {{{0xFFFFFFFEu, "a"}}, 1},                               // the count is free, however high the largest id
	    {{{0, "a"}, {3, "d"}, {0xFFFFFFFDu, "z"}}, 0xFFFFFFFEu}, // the count is taken: the last valid id
	};
	for(const Case& c : cases)
	{
		RefCountedPtr<WorldStateStore> store = new WorldStateStore();
		for(const auto& [id, name] : c.users)
		{
			UserRef user = new User();
			user->id = id;
			user->name = name;
			store->user_id_to_users[id] = user;
			// A repeated name overwrites its entry here while user_id_to_users keeps both records.
			// In the case with two users called "a" the count is therefore 1, id 1 is taken, and
			// the result is 1 + 1 = 2.
			store->name_to_users[name] = user;
		}
		EXPECT_EQ(store->getNextUserID(), c.expected) << c.users.size() << " users";
	}
}

TEST(WorldStateStoreTest, NextUserIDRefusesToReachTheInvalidID)
{
	// 0xFFFFFFFE + 1 gives the invalid id 0xFFFFFFFF, and 0xFFFFFFFF + 1 would wrap to 0 in 32
	// bits. Both must end in an exception rather than an id.
	for(UserID largest : {0xFFFFFFFEu, 0xFFFFFFFFu})
	{
		RefCountedPtr<WorldStateStore> store = new WorldStateStore();
		// Three names, and id 3 taken: the largest id + 1 would be the invalid id or beyond.
		for(UserID id : {UserID(1), UserID(3), largest})
		{
			UserRef user = new User();
			user->id = id;
			// The names must differ, or the name count would fall below 3, miss the taken id 3 and
			// never reach the largest-id branch.
			user->name = "user" + std::to_string(id);
			store->user_id_to_users[id] = user;
			store->name_to_users[user->name] = user;
		}
		EXPECT_EQ(messageThrownBy([&] { store->getNextUserID(); }), "No user id is left for a new user.") << largest;
	}
}

TEST(WorldStateStoreTest, NextScreenshotIDCountsMapTileScreenshots)
{
	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	EXPECT_EQ(store->getNextScreenshotID(), 1u);

	// A tile whose only screenshot is the second one, id 0, still counts.
	ScreenshotRef zero = new Screenshot();
	zero->id = 0;
	// The first slot is null, so the scan has to accept a tile with just one of its two
	// screenshots.
	store->map_tile_info.info[Vec3i(0, 0, 0)] = MapTileInfo{nullptr, zero};
	EXPECT_EQ(store->getNextScreenshotID(), 1u);

	for(uint64_t id : {1u, 2u})
	{
		ScreenshotRef shot = new Screenshot();
		shot->id = id;
		store->screenshots[id] = shot;
	}
	EXPECT_EQ(store->getNextScreenshotID(), 3u);

	// Tile screenshots share one id sequence with store->screenshots although they are not in that
	// map. The largest id over both places decides: 40 here beats 2, giving 41, and 77 in the
	// second slot of another tile then gives 78.
	ScreenshotRef tile = new Screenshot();
	tile->id = 40;
	store->map_tile_info.info[Vec3i(1, 2, 3)] = MapTileInfo{tile, nullptr};
	EXPECT_EQ(store->getNextScreenshotID(), 41u);

	ScreenshotRef second = new Screenshot();
	second->id = 77;
	store->map_tile_info.info[Vec3i(-1, 2, 3)] = MapTileInfo{nullptr, second};
	EXPECT_EQ(store->getNextScreenshotID(), 78u);
}

TEST(WorldStateStoreTest, DirtyInsertKeepsOneEntryAndAlwaysSetsChanged)
{
	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	// Declared after the store, so it is destroyed first and the mutex is unlocked while the store
	// still exists.
	Lock lock(store->mutex);
	UserRef user = new User();
	store->addUserAsDBDirty(user);
	EXPECT_EQ(store->changed.load(), 1u);
	// Cleared so that the second call can be seen to set it again, even though the set already has
	// this user and does not grow.
	store->changed = 0;
	store->addUserAsDBDirty(user);
	EXPECT_EQ(store->db_dirty_users.size(), 1u);
	EXPECT_EQ(store->changed.load(), 1u);
	// The set holds its own reference.
	EXPECT_EQ(user->getRefCount(), 2);
}

TEST(WorldStateStoreTest, PerWorldDirtyOperationsLeaveChangedAlone)
{
	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	Lock lock(store->mutex);
	RefCountedPtr<PerWorldState> root = store->getRootWorldState();
	WorldObjectRef ob = new WorldObject();
	root->addWorldObjectAsDBDirty(ob);
	root->addWorldObjectAsDBDirty(ob);
	// The temporary parcel has no local reference; the dirty set alone keeps it alive.
	root->addParcelAsDBDirty(new Parcel());
	EXPECT_EQ(root->db_dirty_world_objects.size(), 1u);
	EXPECT_EQ(root->db_dirty_parcels.size(), 1u);
	// Unlike addUserAsDBDirty, the per-world helpers do not raise the store's flag, so code that
	// relies on changed must set it separately.
	EXPECT_EQ(store->changed.load(), 0u);
}

TEST(WorldStateStoreTest, ObjectStorageAllowsAThousandItemsPerObject)
{
	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	Lock lock(store->mutex);
	for(int i = 0; i < 1000; ++i)
		store->getOrCreateObjectStorageItem(7, "key" + std::to_string(i));
	EXPECT_EQ(store->object_num_storage_items[7], 1000u);

	// The object is at its limit of 1000, yet an existing key is still found: the limit applies to
	// creating an item, not to fetching one.
	ObjectStorageItemRef existing = store->getOrCreateObjectStorageItem(7, "key5");
	EXPECT_EQ(existing.ptr(), store->object_storage_items.at(ObjectStorageKey{7, "key5"}).ptr());
	EXPECT_EQ(existing->key.key, "key5");
	EXPECT_EQ(existing->database_key, NOT_SAVED_DATABASE_KEY);

	EXPECT_EQ(messageThrownBy([&] { store->getOrCreateObjectStorageItem(7, "one too many"); }),
	          "Too many object storage items for object");
	// A refused creation must leave no trace: neither the per-object count nor the item map may
	// have grown.
	EXPECT_EQ(store->object_num_storage_items[7], 1000u);
	EXPECT_EQ(store->object_storage_items.size(), 1000u);

	// Another object has its own allowance; new items are not dirty.
	ObjectStorageItemRef other = store->getOrCreateObjectStorageItem(8, "key0");
	EXPECT_TRUE(other->data.empty());
	EXPECT_TRUE(store->db_dirty_object_storage_items.empty());
}

TEST(WorldStateStoreTest, UserWebMessageIsTakenOnce)
{
	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	EXPECT_EQ(store->takeUserWebMessage(3), "");
	// Asking for a message that does not exist must not insert an empty entry for that user.
	EXPECT_TRUE(store->user_web_messages.empty());
	store->setUserWebMessage(3, "first");
	// One message is kept per user, so the second replaces the first instead of queueing behind
	// it.
	store->setUserWebMessage(3, "second");
	EXPECT_EQ(store->takeUserWebMessage(4), "");
	EXPECT_EQ(store->takeUserWebMessage(3), "second");
	EXPECT_EQ(store->takeUserWebMessage(3), "");
}

TEST(WorldStateStoreTest, MissingCredentialNamesTheKey)
{
	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	store->credentials["smtp"] = "x";
	EXPECT_EQ(store->getCredential("smtp"), "x");
	EXPECT_EQ(messageThrownBy([&] { store->getCredential("eth_bot_password"); }),
	          "Couldn't find 'eth_bot_password' in credentials.");
}

TEST(WorldStateStoreTest, OptionalCredentialFallsBackOnlyWhenTheKeyIsAbsent)
{
	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	store->credentials["smtp_port"] = "2525";
	store->credentials["tls_ca_file"] = ""; // set but empty: the operator's empty value, not the default
	EXPECT_EQ(store->getCredentialOr("smtp_port", "25"), "2525");
	EXPECT_EQ(store->getCredentialOr("tls_ca_file", "/etc/ssl/ca.pem"), "");
	EXPECT_EQ(store->getCredentialOr("eth_node_provider_domain", "mainnet.example"), "mainnet.example");
	// The fallback may itself be empty, so an empty result does not tell an absent key from an
	// empty one.
	EXPECT_EQ(store->getCredentialOr("ehlo_hostname", ""), "");
}

TEST(WorldStateStoreTest, CachedUserNamesComeFromKnownUsersOnly)
{
	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	UserRef alice = new User();
	alice->id = 1;
	alice->name = "alice";
	store->user_id_to_users[1] = alice;

	// A named world is used, so the refresh has to reach beyond the root world.
	RefCountedPtr<PerWorldState> w = store->getOrCreateWorldState("w");
	WorldObjectRef known = new WorldObject(), unknown = new WorldObject();
	known->uid = 1;
	known->creator_id = 1;
	unknown->uid = 2;
	unknown->creator_id = 99;
	unknown->creator_name = "kept";
	w->objects[1] = known;
	w->objects[2] = unknown;

	ParcelRef parcel = new Parcel();
	parcel->owner_id = 99;
	parcel->owner_name = "old owner";
	// Names are matched to ids by position and the list takes the length of the id list. Unknown
	// id 99 at index 0 keeps "old admin", id 1 becomes "alice", and 99 at index 2 has no earlier
	// name to keep, so it becomes empty.
	parcel->admin_ids = {99, 1, 99};
	parcel->admin_names = {"old admin"};
	parcel->writer_ids = {1};
	// Three names for one id: the list is cut to one entry and "x" is replaced by "alice".
	parcel->writer_names = {"x", "y", "z"};
	w->parcels[1] = parcel;

	store->fillInCachedUserNames();
	EXPECT_EQ(known->creator_name, "alice");
	EXPECT_EQ(unknown->creator_name, "kept");
	EXPECT_EQ(parcel->owner_name, "old owner");
	EXPECT_EQ(parcel->admin_names, (std::vector<std::string>{"old admin", "alice", ""}));
	EXPECT_EQ(parcel->writer_names, (std::vector<std::string>{"alice"}));
}
