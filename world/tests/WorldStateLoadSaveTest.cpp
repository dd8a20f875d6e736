/*
 * Saves whole world states to disk, loads them into a second store and compares the two, for the
 * database format and for conversion from the older chunked format. Records written by hand with
 * RecordBytes reach cases that a save would not produce, such as unknown kinds, bad versions,
 * oversized data and duplicates. A save goes through a fixed order: change a record, put it in its
 * dirty set, then call serialiseToDisk with the store's mutex held. The conversion tests interrupt
 * the work through a fault hook in a child process, or through a file layer that replays power
 * cuts, and then require a complete load.
 */
#include "world/WorldStateStore.h"
#include "world/tests/DatabasePowerCutFiles.h"
#include "world/tests/WorldStateTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// Saves a store with one record of every kind into a new database at path.
RefCountedPtr<WorldStateStore> saveEveryKind(const WorldStateTestDir& dir, const std::string& path)
{
	// The returned store has already been through releaseDatabase. Callers use it as the expected
	// content while another store opens the same path.
	RefCountedPtr<WorldStateStore> store = makeTestStore(dir);
	populateStoreWithEveryKind(*store);
	store->createNewDatabase(path);
	Lock lock(store->mutex);
	store->serialiseToDisk();
	releaseDatabase(*store);
	return store;
}

RefCountedPtr<WorldStateStore> load(const WorldStateTestDir& dir, const std::string& path)
{
	RefCountedPtr<WorldStateStore> store = makeTestStore(dir);
	store->readFromDisk(path);
	return store;
}

// Builds an object record in database form: kind 100, the name of the world, then the object. The
// name is needed in each record because database records are loaded in index order, without a
// preceding world record to refer to.
std::string worldObjectRecord(const std::string& world, UID uid)
{
	WorldObject ob;
	ob.uid = uid;
	setAABBOSAndDerivedValues(ob, Vec3f(0, 0, 0), Vec3f(1, 1, 1));
	return RecordBytes().u32(100).str(world).raw(bytesOf(ob)).bytes;
}

// Sums the dirty sets of the store and of its worlds, plus one for each world whose settings are
// dirty. The four single records (map tiles, eth info, feature flags, parcel sale update) are not
// counted, so tests that care check their db_dirty flags separately.
size_t numDirtyRecords(WorldStateStore& s)
{
	size_t n = s.db_dirty_users.size() + s.db_dirty_resources.size() + s.db_dirty_orders.size() +
	           s.db_dirty_user_web_sessions.size() + s.db_dirty_parcel_auctions.size() + s.db_dirty_screenshots.size() +
	           s.db_dirty_eth_transactions.size() + s.db_dirty_news_posts.size() +
	           s.db_dirty_object_storage_items.size() + s.db_dirty_user_secrets.size() + s.db_dirty_events.size();
	for(const auto& [name, w] : s.world_states)
		n += w->db_dirty_world_objects.size() + w->db_dirty_parcels.size() + w->db_dirty_lod_chunks.size() +
		     (w->world_settings.db_dirty ? 1 : 0);
	return n;
}
} // namespace

TEST(WorldStateLoadSaveTest, EveryRecordKindSurvivesSaveAndReload)
{
	WorldStateTestDir dir;
	const std::string path = dir.file("state.bin");
	RefCountedPtr<WorldStateStore> saved = saveEveryKind(dir, path);
	// A successful save must empty the dirty sets; otherwise the next save would write the same
	// records again.
	EXPECT_EQ(numDirtyRecords(*saved), 0u);
	EXPECT_FALSE(saved->map_tile_info.db_dirty || saved->eth_info.db_dirty || saved->feature_flag_info.db_dirty ||
	             saved->parcel_sale_update_info.db_dirty);

	RefCountedPtr<WorldStateStore> loaded = load(dir, path);
	expectStoresEqual(*saved, *loaded);

	// Keys as saved; names filled in from the users; flag 0x2 cleared on load.
	EXPECT_EQ(loaded->world_states.at("")->objects.at(5)->database_key,
	          saved->world_states.at("")->objects.at(5)->database_key);
	EXPECT_EQ(loaded->world_states.at("w2")->world_settings.database_key,
	          saved->world_states.at("w2")->world_settings.database_key);
	EXPECT_EQ(loaded->world_states.at("")->parcels.at(12)->admin_names,
	          (std::vector<std::string>{"alice_wonderland", "bob_builder"}));
	EXPECT_EQ(loaded->world_states.at("")->objects.at(5)->creator_name, "alice_wonderland");
	EXPECT_EQ(loaded->feature_flag_info.database_key, saved->feature_flag_info.database_key);
	EXPECT_NE(loaded->feature_flag_info.database_key, NOT_SAVED_DATABASE_KEY);
	EXPECT_EQ(loaded->object_num_storage_items.at(40), 1u);

	// Counters past every loaded id, storage UIDs included.
	EXPECT_EQ(loaded->next_object_uid, 41u);
	EXPECT_EQ(loaded->next_order_id, 8u);
	EXPECT_EQ(loaded->next_eth_transaction_id, 10u);
	EXPECT_EQ(loaded->next_avatar_uid, 0u);
}

TEST(WorldStateLoadSaveTest, FlagTwoIsClearedOnLoadAndDeletionSurvivesReload)
{
	WorldStateTestDir dir;
	const std::string path = dir.file("state.bin");
	RefCountedPtr<WorldStateStore> store = saveEveryKind(dir, path);
	store = load(dir, path);
	{
		Lock lock(store->mutex);
		RefCountedPtr<PerWorldState> root = store->getRootWorldState();
		WorldObjectRef ob = root->objects.at(5);
		// The flag is set and saved on purpose, so that the file holds it and only the load can be
		// what removes it.
		ob->flags |= WorldObject::CLEARED_ON_LOAD_FLAG;
		root->addWorldObjectAsDBDirty(ob);
		// Taking the session out of the map does not by itself remove its record from the file;
		// its key must also go into db_records_to_delete. The reference is taken first, because
		// the key is still read after the map is cleared.
		WebSessionRef session = store->user_web_sessions.begin()->second;
		store->user_web_sessions.clear();
		store->db_records_to_delete.insert(session->database_key);
		store->db_records_to_delete.insert(NOT_SAVED_DATABASE_KEY); // deletes nothing
		store->serialiseToDisk();
		EXPECT_TRUE(store->db_records_to_delete.empty());
		releaseDatabase(*store);
	}
	RefCountedPtr<WorldStateStore> loaded = load(dir, path);
	EXPECT_TRUE(loaded->user_web_sessions.empty());
	EXPECT_EQ(loaded->world_states.at("")->objects.at(5)->flags, WorldObject::COLLIDABLE_FLAG);
	// The users are untouched, so the deletion removed no more than the session.
	EXPECT_EQ(loaded->user_id_to_users.size(), 2u);
}

TEST(WorldStateLoadSaveTest, SecondSaveReusesKeysAndSlots)
{
	WorldStateTestDir dir;
	const std::string path = dir.file("state.bin");
	RefCountedPtr<WorldStateStore> store = saveEveryKind(dir, path);
	store = load(dir, path);
	Lock lock(store->mutex);
	WorldObjectRef ob = store->world_states.at("")->objects.at(5);
	const DatabaseKey key = ob->database_key;
	// The place of the record in the file is noted before the change. An update that fits must be
	// written over the old record, so key, offset and file size stay the same even though the
	// content has grown a little.
	const uint64_t offset = store->database->keyIndex().at(key).offset;
	const auto size_before = std::filesystem::file_size(path);

	ob->content = "changed, a little longer";
	store->getRootWorldState()->addWorldObjectAsDBDirty(ob);
	store->serialiseToDisk();
	EXPECT_EQ(ob->database_key, key);
	EXPECT_EQ(store->database->keyIndex().at(key).offset, offset);
	EXPECT_EQ(std::filesystem::file_size(path), size_before);
	releaseDatabase(*store);

	RefCountedPtr<WorldStateStore> loaded = load(dir, path);
	EXPECT_EQ(loaded->world_states.at("")->objects.at(5)->content, "changed, a little longer");
	// A new record after a reload gets a key above every key in the file.
	WorldObjectRef fresh = new WorldObject();
	fresh->uid = 99;
	// This locks the mutex of the other store; the first lock is still held on store.
	Lock lock2(loaded->mutex);
	loaded->getRootWorldState()->objects[99] = fresh;
	loaded->getRootWorldState()->addWorldObjectAsDBDirty(fresh);
	loaded->serialiseToDisk();
	for(const auto& [k, loc] : loaded->database->keyIndex())
	{
		// The new record is itself in the index by now, so it has to be left out of the
		// comparison.
		if(k != fresh->database_key)
		{
			EXPECT_LT(k, fresh->database_key);
		}
	}
}

TEST(WorldStateLoadSaveTest, SaveSummaryNamesOnlyWhatWasWritten)
{
	WorldStateTestDir dir;
	RefCountedPtr<WorldStateStore> store = makeTestStore(dir);
	store->createNewDatabase(dir.file("s.bin"));
	Lock lock(store->mutex);
	RefCountedPtr<PerWorldState> root = store->getRootWorldState();
	// Three objects and one user are marked dirty, which gives the counts expected in the summary.
	for(UID uid = 0; uid < 3; ++uid)
	{
		WorldObjectRef ob = new WorldObject();
		ob->uid = uid;
		root->objects[uid] = ob;
		root->addWorldObjectAsDBDirty(ob);
	}
	store->addUserAsDBDirty(new User());

	testing::internal::CaptureStdout();
	store->serialiseToDisk();
	// The second save has nothing left to write, so its summary lists no kinds, which leaves two
	// spaces between "Saved" and "in".
	store->serialiseToDisk();
	const std::string out = testing::internal::GetCapturedStdout();
	EXPECT_NE(out.find("Saving world state to disk...\nSaved 3 object(s), 1 user(s) in "), std::string::npos) << out;
	EXPECT_NE(out.find("\nSaved  in "), std::string::npos) << out;
}

TEST(WorldStateLoadSaveTest, FailedFlushKeepsEverythingForTheNextSave)
{
	WorldStateTestDir dir;
	const std::string path = dir.file("state.bin");
	RefCountedPtr<WorldStateStore> store = makeTestStore(dir);
	populateStoreWithEveryKind(*store);
	store->createNewDatabase(path);
	Lock lock(store->mutex);
	store->db_records_to_delete.insert(12345);
	const size_t dirty_before = numDirtyRecords(*store);

	// The hook throws at the point before the flush. By then the save has run through its earlier
	// steps, so this shows that the dirty marks are not dropped ahead of the flush.
	store->fault_hook_for_testing = [](WorldStateStore::FaultPoint p)
	{
		if(p == WorldStateStore::FaultPoint::BeforeSaveFlush) throw quelm::Exception("injected flush failure");
	};
	EXPECT_EQ(messageThrownBy([&] { store->serialiseToDisk(); }), "injected flush failure");
	// If a failed save cleared these marks, the changes would stay in memory and no later save
	// would write them. The queued deletion has to outlast the failure for the same reason.
	EXPECT_EQ(numDirtyRecords(*store), dirty_before);
	EXPECT_TRUE(store->map_tile_info.db_dirty && store->eth_info.db_dirty && store->feature_flag_info.db_dirty &&
	            store->parcel_sale_update_info.db_dirty);
	EXPECT_EQ(store->db_records_to_delete.count(12345), 1u);

	store->fault_hook_for_testing = nullptr;
	store->serialiseToDisk();
	EXPECT_EQ(numDirtyRecords(*store), 0u);
	releaseDatabase(*store);
	RefCountedPtr<WorldStateStore> loaded = load(dir, path);
	// Comparing after a reload shows that the second attempt wrote the full content, not just that
	// it cleared the marks.
	expectStoresEqual(*store, *loaded);
}

// Each case is a database with a single malformed record, loaded into a store of its own. The
// limits are hit one past the end, such as 65537 bytes of storage data or a world name of 10001.
// An empty message means that some exception is required but its text is not fixed, as with the
// object that breaks off after one word.
TEST(WorldStateLoadSaveTest, LoaderErrorsCarryTheirMessages)
{
	struct Case
	{
		const char* name;
		std::string record;
		std::string message;
	};
	const Case cases[] = {
	    {"unknown kind", RecordBytes().u32(42).bytes, "Unknown chunk type '42'"},
	    {"feature flag version", RecordBytes().u32(113).u32(2).u64(7).bytes, "invalid feature flag version: 2"},
	    {"map tile version", RecordBytes().u32(110).u32(3).u32(0).bytes, "invalid map_tile_info_version: 3"},
	    {"eth info version", RecordBytes().u32(111).u32(0).u32(0).bytes, "invalid eth_info version: 0"},
	    {"sale info version", RecordBytes().u32(109).u32(2).bytes, "invalid parcel_sale_update_version: 2"},
	    {"storage version", RecordBytes().u32(114).u32(2).bytes, "invalid object storage item version: 2"},
	    {"secret version", RecordBytes().u32(115).u32(9).bytes, "invalid user secret version: 9"},
	    {"storage size", RecordBytes().u32(114).u32(1).u64(3).str("k").u32(65537).bytes,
	     "Invalid object storage data size: 65537"},
	    {"world name too long", RecordBytes().u32(100).u32(10001).bytes, "String length too long (length=10001)"},
	    {"truncated object", RecordBytes().u32(100).str("").u32(21).bytes, ""},
	    {"map tile count", RecordBytes().u32(110).u32(1).u32(0xFFFFFFFF).bytes, "Invalid map tile count: 4294967295"},
	};
	for(const Case& c : cases)
	{
		WorldStateTestDir dir;
		writeDatabaseWithRecords(dir.file("db"), {{0, c.record}});
		RefCountedPtr<WorldStateStore> store = makeTestStore(dir);
		const std::string msg = messageThrownBy([&] { store->readFromDisk(dir.file("db")); });
		if(c.message.empty())
		{
			EXPECT_NE(msg, "<no exception>") << c.name;
		}
		else
		{
			EXPECT_EQ(msg, c.message) << c.name;
		}
	}
}

// The size limit is inclusive: 65536 bytes load, while 65537 are refused in the test of loader
// errors. The second item has no data and is still counted, giving 2 for UID 8. No object 8
// exists, yet the next UID becomes 9, because storage items count towards it.
TEST(WorldStateLoadSaveTest, StorageDataOfExactly65536BytesLoads)
{
	WorldStateTestDir dir;
	const std::string data(65536, 'd');
	writeDatabaseWithRecords(dir.file("db"),
	                         {{3, RecordBytes().u32(114).u32(1).u64(8).str("k").u32(65536).raw(data).bytes},
	                          {4, RecordBytes().u32(114).u32(1).u64(8).str("j").u32(0).bytes}});
	RefCountedPtr<WorldStateStore> store = load(dir, dir.file("db"));
	ASSERT_EQ(store->object_storage_items.size(), 2u);
	EXPECT_EQ(store->object_storage_items.at(ObjectStorageKey{8, "k"})->data.size(), 65536u);
	EXPECT_EQ(store->object_storage_items.at(ObjectStorageKey{8, "k"})->database_key, 3u);
	EXPECT_EQ(store->object_num_storage_items.at(8), 2u);
	EXPECT_EQ(store->next_object_uid, 9u);
}

// Both records have UID 8 and key "k", so they share one map entry. The count per object must
// follow the entries, giving 1, and not the number of records read.
TEST(WorldStateLoadSaveTest, DuplicateStorageItemReplacesWithoutCounting)
{
	WorldStateTestDir dir;
	writeDatabaseWithRecords(dir.file("db"),
	                         {{1, RecordBytes().u32(114).u32(1).u64(8).str("k").u32(1).raw("a").bytes},
	                          {2, RecordBytes().u32(114).u32(1).u64(8).str("k").u32(1).raw("b").bytes}});
	RefCountedPtr<WorldStateStore> store = load(dir, dir.file("db"));
	EXPECT_EQ(store->object_storage_items.size(), 1u);
	EXPECT_EQ(store->object_num_storage_items.at(8), 1u);
}

TEST(WorldStateLoadSaveTest, ObjectInUnknownWorldCreatesItAndCountersCoverLoadedIDs)
{
	WorldStateTestDir dir;
	// The UIDs 5 and 17 lie in different worlds, but the counter is shared by them, so the next
	// one is 18.
	writeDatabaseWithRecords(dir.file("db"), {{1, worldObjectRecord("w2", 5)}, {2, worldObjectRecord("", 17)}});
	RefCountedPtr<WorldStateStore> store = load(dir, dir.file("db"));
	ASSERT_TRUE(store->world_states.count("w2"));
	EXPECT_EQ(bytesOf(store->world_states.at("w2")->world_settings), bytesOf(WorldSettings()));
	EXPECT_EQ(store->world_states.at("w2")->objects.at(5)->database_key, 1u);
	EXPECT_EQ(store->getNextObjectUID(), 18u);
}

// When a world has more than one settings record, the one with the higher key is kept. Both write
// orders are tried, so the result cannot depend on which record comes first in the file.
TEST(WorldStateLoadSaveTest, HighestKeyOfSeveralSettingsRecordsWins)
{
	WorldSettings a, b;
	a.value_a = 1;
	b.value_a = 2;
	for(bool high_first : {false, true})
	{
		WorldStateTestDir dir;
		const std::string rec5 = RecordBytes().u32(60).str("w").raw(bytesOf(a)).bytes;
		const std::string rec9 = RecordBytes().u32(60).str("w").raw(bytesOf(b)).bytes;
		if(high_first)
			writeDatabaseWithRecords(dir.file("db"), {{9, rec9}, {5, rec5}});
		else
			writeDatabaseWithRecords(dir.file("db"), {{5, rec5}, {9, rec9}});
		RefCountedPtr<WorldStateStore> store = load(dir, dir.file("db"));
		EXPECT_EQ(store->world_states.at("w")->world_settings.value_a, 2.0f);
		EXPECT_EQ(store->world_states.at("w")->world_settings.database_key, 9u);
	}
}

// A stored path is cut down to its file name, so "/old/dir/a.jpg" becomes "a.jpg". A path that
// ends in a slash leaves an empty name and is treated like a missing path.
TEST(WorldStateLoadSaveTest, OldResourceRecordInADatabaseIsPresentWhenItHasAFile)
{
	struct Case
	{
		const char* name;
		std::string body; // after the URL "a.jpg"
		const char* local_path;
		uint32_t state;
	};
	const Case cases[] = {
	    {"version 2 with a path", RecordBytes().u32(2).str("a.jpg").str("/old/dir/a.jpg").u32(3).bytes, "a.jpg",
	     Resource::State_Present},
	    // No file name, so no file behind it: never present.
	    {"version 1 without a path", RecordBytes().u32(1).str("a.jpg").u32(3).bytes, "", Resource::State_NotPresent},
	    {"version 2 with a folder only", RecordBytes().u32(2).str("a.jpg").str("/old/dir/").u32(3).bytes, "",
	     Resource::State_NotPresent},
	};
	for(const Case& c : cases)
	{
		WorldStateTestDir dir;
		writeDatabaseWithRecords(dir.file("db"), {{1, RecordBytes().u32(103).raw(c.body).bytes}});
		RefCountedPtr<WorldStateStore> store = load(dir, dir.file("db"));
		ResourceRef r = store->resource_manager->findResourceForURL("a.jpg");
		ASSERT_TRUE(r.nonNull()) << c.name;
		EXPECT_EQ(r->state, c.state) << c.name;
		EXPECT_EQ(r->local_path, c.local_path) << c.name;
		EXPECT_EQ(r->database_key, 1u) << c.name;
	}
}

TEST(WorldStateLoadSaveTest, EndRecordStopsTheLoadWithoutError)
{
	WorldStateTestDir dir;
	std::vector<std::pair<uint64_t, std::string>> records;
	for(UID uid = 0; uid < 20; ++uid)
		records.push_back({uid, worldObjectRecord("", uid)});
	records.push_back({100, RecordBytes().u32(1000).bytes});
	records.push_back({101, RecordBytes().u32(50).str("ignored").bytes});
	writeDatabaseWithRecords(dir.file("db"), records);

	// The records that come before the end record in index order are loaded, no others.
	std::set<UID> expected;
	{
		// The index need not follow the order of writing, so the expected set is worked out from
		// the index itself, up to key 100, which is the end record. This relies on the index being
		// walked in the same order when the store opens the file.
		Database db;
		db.openAndReadDB(dir.file("db"));
		for(const auto& [key, loc] : db.keyIndex())
		{
			if(key == 100) break;
			if(key < 20) expected.insert(key);
		}
	}
	RefCountedPtr<WorldStateStore> store = load(dir, dir.file("db"));
	std::set<UID> loaded;
	for(const auto& [uid, ob] : store->getRootWorldState()->objects)
		loaded.insert(uid);
	EXPECT_EQ(loaded, expected);
}

TEST(WorldStateLoadSaveTest, MissingOrTinyFileFails)
{
	WorldStateTestDir dir;
	RefCountedPtr<WorldStateStore> store = makeTestStore(dir);
	EXPECT_THROW(store->readFromDisk(dir.file("absent")), quelm::Exception);
	// Two bytes are fewer than the first 4-byte word of a file, so the read fails before a format
	// can be chosen.
	writeWholeFile(dir.file("tiny"), "ab");
	EXPECT_EQ(messageThrownBy([&] { store->readFromDisk(dir.file("tiny")); }), "Read past end of file.");
}

// ---- The old chunked format ----

namespace
{
// Builds a file in the old format: a magic word, a version, then chunks of a code followed
// directly by the body. No chunk length is stored, so a reader has to know each body's layout to
// find the next chunk.
struct ChunkedFile
{
	RecordBytes b;
	ChunkedFile(uint32_t version = 3) { b.u32(0x1D09ADC3).u32(version); }
	ChunkedFile& chunk(uint32_t code, const std::string& body)
	{
		b.u32(code).raw(body);
		return *this;
	}
};

// A chunked file holding every kind it can, and the store that holds the same records.
std::string buildEveryKindChunkedFile(const WorldStateTestDir& dir, RefCountedPtr<WorldStateStore>& expected_out)
{
	// The expected store starts with every kind and is then stripped of what cannot be written
	// below. Anything left in it without a matching chunk would make the later comparison fail.
	RefCountedPtr<WorldStateStore> s = makeTestStore(dir);
	populateStoreWithEveryKind(*s);
	// What the old format cannot hold.
	s->world_states.at("w2")->lod_chunks.clear();
	s->world_states.at("w2")->world_settings = WorldSettings();
	s->news_posts.clear();
	s->events.clear();
	s->user_secrets.clear();
	s->object_storage_items.clear();
	s->object_num_storage_items.clear();
	s->feature_flag_info = FeatureFlagInfo();

	ChunkedFile f;
	for(const auto& [name, world] : s->world_states)
	{
		// Objects and parcels carry no world name in this format. They belong to the world named
		// by the last chunk 50, so that chunk has to come before them.
		f.chunk(50, RecordBytes().str(name).bytes);
		for(const auto& [uid, ob] : world->objects)
			f.chunk(100, bytesOf(*ob));
		for(const auto& [id, p] : world->parcels)
			f.chunk(102, bytesOf(*p));
	}
	for(const auto& [id, u] : s->user_id_to_users)
		f.chunk(101, bytesOf(*u));
	for(const auto& [url, r] : s->resource_manager->getResourcesForURL())
		f.chunk(103, bytesOf(*r));
	for(const auto& [id, o] : s->orders)
		f.chunk(104, bytesOf(*o));
	for(const auto& [id, x] : s->user_web_sessions)
		f.chunk(105, bytesOf(*x));
	for(const auto& [id, x] : s->parcel_auctions)
		f.chunk(106, bytesOf(*x));
	for(const auto& [id, x] : s->screenshots)
		f.chunk(107, bytesOf(*x));
	for(const auto& [id, x] : s->eth_transactions)
		f.chunk(108, bytesOf(*x));
	// The numbers here and in chunk 111 are written by hand and have to match what
	// populateStoreWithEveryKind puts in the store; change them together.
	f.chunk(109, RecordBytes().u32(1).u32(11).u32(0).u32(33).bytes);
	RecordBytes tiles;
	tiles.u32(1).u32((uint32_t)s->map_tile_info.info.size());
	for(const auto& [c, t] : s->map_tile_info.info)
	{
		tiles.u32((uint32_t)c.x).u32((uint32_t)c.y).u32((uint32_t)c.z);
		// Each of the two screenshots is optional and has a word of 1 or 0 before it; after a 0
		// the screenshot's bytes are left out.
		tiles.u32(t.cur_tile_screenshot.nonNull() ? 1 : 0);
		if(t.cur_tile_screenshot.nonNull()) tiles.raw(bytesOf(*t.cur_tile_screenshot));
		tiles.u32(t.prev_tile_screenshot.nonNull() ? 1 : 0);
		if(t.prev_tile_screenshot.nonNull()) tiles.raw(bytesOf(*t.prev_tile_screenshot));
	}
	f.chunk(110, tiles.bytes);
	f.chunk(111, RecordBytes().u32(1).u32((uint32_t)-5).bytes);
	f.chunk(1000, "");
	f.b.raw("trailing bytes are not read");
	expected_out = s;
	return f.b.bytes;
}

// Returns the first 4 bytes as a number, enough to tell the two formats apart by their magic. A
// file shorter than that gives 0, which matches neither format.
uint32_t firstWord(const std::string& path)
{
	const std::string bytes = readWholeFile(path);
	uint32_t w = 0;
	if(bytes.size() >= 4) std::memcpy(&w, bytes.data(), 4);
	return w;
}
} // namespace

TEST(WorldStateLoadSaveTest, ChunkedFileConvertsIntoADatabaseAndKeepsABackup)
{
	WorldStateTestDir dir;
	RefCountedPtr<WorldStateStore> expected;
	const std::string original = buildEveryKindChunkedFile(dir, expected);
	const std::string path = dir.file("server_state.bin");
	writeWholeFile(path, original);

	RefCountedPtr<WorldStateStore> converted = load(dir, path);
	expectStoresEqual(*expected, *converted);
	EXPECT_EQ(numDirtyRecords(*converted), 0u);
	// This is 18 and not 41 as in the database test, because the storage item with UID 40 cannot
	// be held by the chunked format.
	EXPECT_EQ(converted->next_object_uid, 18u);
	EXPECT_EQ(converted->next_order_id, 8u);
	EXPECT_EQ(converted->next_eth_transaction_id, 10u);

	EXPECT_EQ(firstWord(path), Database::MAGIC_NUMBER);
	// The backup must match the old file byte for byte, trailing bytes included, and the temporary
	// ".converting" file must be gone.
	EXPECT_EQ(readWholeFile(path + ".chunked.bak"), original);
	EXPECT_FALSE(pathExists(path + ".converting"));
	EXPECT_EQ(converted->database->path(), path);

	// The reopened database takes further saves under the final name.
	{
		Lock lock(converted->mutex);
		WorldObjectRef ob = converted->getRootWorldState()->objects.at(5);
		ob->content = "after conversion";
		converted->getRootWorldState()->addWorldObjectAsDBDirty(ob);
		converted->serialiseToDisk();
		releaseDatabase(*converted);
	}
	RefCountedPtr<WorldStateStore> reloaded = load(dir, path);
	expectStoresEqual(*converted, *reloaded);
	EXPECT_EQ(reloaded->getRootWorldState()->objects.at(5)->content, "after conversion");
}

TEST(WorldStateLoadSaveTest, ChunkedFileErrors)
{
	struct Case
	{
		std::string bytes;
		std::string message;
	};
	ChunkedFile v4(4), bad_chunk, bad_tiles, no_end;
	bad_chunk.chunk(42, "");
	bad_tiles.chunk(110, RecordBytes().u32(2).bytes);
	// This file has no end chunk, so the reader looks for another chunk after the world and runs
	// off the end.
	no_end.chunk(50, RecordBytes().str("w").bytes);
	const Case cases[] = {
	    {v4.b.bytes, "Unknown version 4, expected 3."},
	    {bad_chunk.b.bytes, "Unknown chunk type '42'"},
	    {bad_tiles.b.bytes, "invalid map_tile_info_version: 2"},
	    {no_end.b.bytes, "Read past end of file."},
	};
	for(const Case& c : cases)
	{
		WorldStateTestDir dir;
		writeWholeFile(dir.file("old"), c.bytes);
		RefCountedPtr<WorldStateStore> store = makeTestStore(dir);
		EXPECT_EQ(messageThrownBy([&] { store->readFromDisk(dir.file("old")); }), c.message);
		// A failed read leaves the original in place.
		EXPECT_EQ(readWholeFile(dir.file("old")), c.bytes);
	}
}

// The chunked load leaves the state as the resource reader sets it, which is the default one here.
// A database load instead turns an old record with a file name into a present resource.
TEST(WorldStateLoadSaveTest, ChunkedResourceKeepsTheStateItsReaderGives)
{
	WorldStateTestDir dir;
	ChunkedFile f;
	f.chunk(103, RecordBytes().u32(2).str("a.jpg").str("a.jpg").u32(3).bytes).chunk(1000, "");
	writeWholeFile(dir.file("old"), f.b.bytes);
	RefCountedPtr<WorldStateStore> store = load(dir, dir.file("old"));
	ResourceRef r = store->resource_manager->findResourceForURL("a.jpg");
	ASSERT_TRUE(r.nonNull());
	EXPECT_EQ(r->state, Resource().state);
}

// A child process runs the conversion and ends itself (_exit) at one step; every start after that
// must still load every record.
TEST(WorldStateLoadSaveTest, ConversionInterruptedAtAnyStepLosesNothing)
{
	using FP = WorldStateStore::FaultPoint;
	const FP steps[] = {FP::ChunkedFileRead,     FP::ConvertedDatabaseCreated,        FP::ConvertedDatabaseSaved,
	                    FP::ChunkedFileBackedUp, FP::ConvertedDatabaseMovedIntoPlace, FP::ConvertedDatabaseReopened};
	for(FP step : steps)
	{
		SCOPED_TRACE("step " + std::to_string((int)step));
		WorldStateTestDir dir;
		RefCountedPtr<WorldStateStore> expected;
		const std::string path = dir.file("server_state.bin");
		writeWholeFile(path, buildEveryKindChunkedFile(dir, expected));

		// Output still buffered at the fork would be copied into the child, which could then print
		// it a second time.
		fflush(nullptr);
		const pid_t pid = ::fork();
		ASSERT_GE(pid, 0);
		if(pid == 0)
		{
			::alarm(20); // a hung child dies rather than blocking the test
			// Nothing may escape from the child into the test framework, so each path ends in
			// _exit. Its code tells the parent what happened: 0 for the wanted step, 2 for an
			// exception, 3 if the step did not occur. A child killed by the alarm fails the
			// WIFEXITED check.
			try
			{
				RefCountedPtr<WorldStateStore> store = makeTestStore(dir);
				store->fault_hook_for_testing = [step](FP p)
				{
					// Using _exit skips destructors and the flushing of stdio buffers, so the
					// child leaves its files just as they are at this step.
					if(p == step) ::_exit(0);
				};
				store->readFromDisk(path);
			}
			catch(...)
			{
				::_exit(2);
			}
			::_exit(3); // the step was never reached
		}
		int status = 0;
		ASSERT_EQ(::waitpid(pid, &status, 0), pid);
		ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
		ASSERT_EQ(WEXITSTATUS(status), 0);

		// The first start may have to finish or repeat the conversion; the second shows that what
		// it left behind loads again.
		for(int start = 0; start < 2; ++start)
		{
			RefCountedPtr<WorldStateStore> store = load(dir, path);
			expectStoresEqual(*expected, *store);
		}
		EXPECT_EQ(firstWord(path), Database::MAGIC_NUMBER);
	}
}

// The conversion over a file layer that keeps only what was synced: at every sync point, each
// state the disk could be left in by a power cut loads every record (as the old file, converted
// again, or as the new database), and once the conversion has returned a cut loses nothing.
TEST(WorldStateLoadSaveTest, PowerCutAtAnySyncPointOfTheConversionLosesNothing)
{
	// Three directories keep the roles apart: dir serves the stores, data_dir is the one watched
	// for power cuts, and check_dir receives a copy of each disk state to load.
	WorldStateTestDir dir, data_dir, check_dir;
	RefCountedPtr<WorldStateStore> expected;
	const std::string path = data_dir.file("server_state.bin");
	writeWholeFile(path, buildEveryKindChunkedFile(dir, expected));

	size_t states = 0;
	{
		PowerCutFiles files(data_dir.path);
		files.on_cut = [&](const PowerCutFiles::DiskState& state)
		{
			states++;
			std::string names;
			std::error_code ec;
			// Loading the previous state may have left a database or a backup here. Those files
			// have to go first, or they could hide a loss in the next state.
			for(const auto& entry : std::filesystem::directory_iterator(check_dir.path))
				std::filesystem::remove(entry.path(), ec);
			for(const auto& [name, bytes] : state)
			{
				names += " " + name + "(" + std::to_string(bytes.size()) + ")";
				writeWholeFile(check_dir.file(name), std::string(bytes.begin(), bytes.end()));
			}
			SCOPED_TRACE("power cut with" + names);
			// Some file must exist under the final name in each state; a cut between moving the
			// old file away and the new one in would otherwise leave nothing to load. A fatal
			// check in here ends only this callback.
			ASSERT_TRUE(state.count("server_state.bin"));
			const uint32_t magic = firstWord(check_dir.file("server_state.bin"));
			EXPECT_TRUE(magic == 0x1D09ADC3 || magic == Database::MAGIC_NUMBER) << magic;
			RefCountedPtr<WorldStateStore> store = makeTestStore(dir);
			const std::string error = messageThrownBy([&] { store->readFromDisk(check_dir.file("server_state.bin")); });
			ASSERT_EQ(error, "<no exception>");
			expectStoresEqual(*expected, *store);
		};
		RefCountedPtr<WorldStateStore> store = makeTestStore(dir);
		store->readFromDisk(path);
		files.cutNow();
		EXPECT_EQ(firstWord(path), Database::MAGIC_NUMBER);
		// With the conversion finished, what is on disk must equal what the program sees, so
		// nothing is still waiting for a sync.
		EXPECT_TRUE(files.durableState() == files.liveState());
		// The callback is removed before the database is released, so file activity during the
		// release is not checked as part of the conversion.
		files.on_cut = nullptr;
		releaseDatabase(*store);
	}
	// Guards against passing for the wrong reason: if the callback were hardly called, the checks
	// inside it would prove nothing.
	EXPECT_GT(states, 20u);
}

TEST(WorldStateLoadSaveTest, SessionKeyStoredInTheClearIsRewrittenHashedAtTheNextSave)
{
	WorldStateTestDir dir;
	const std::string path = dir.file("state.bin");
	const std::string clear_key = "OldClearSessionKey012345"; // the 24-character form of older servers
	WebSession old_form;
	old_form.id = clear_key;
	old_form.user_id = 3;
	writeDatabaseWithRecords(path, {{1, RecordBytes().u32(WorldStateRecord_WebSession).raw(bytesOf(old_form)).bytes}});
	// Confirms that the key is readable in the file at first; without this, its absence at the end
	// would show nothing.
	ASSERT_NE(readWholeFile(path).find(clear_key), std::string::npos);

	RefCountedPtr<WorldStateStore> store = load(dir, path);
	{
		Lock lock(store->mutex);
		// The load has already replaced the key by its hash in memory, so the session is found
		// under the hash. It is also marked dirty and the store as changed, which is what makes
		// the next save rewrite the record.
		const WebSessionRef session = store->user_web_sessions.at(WebSession::hashKey(clear_key));
		EXPECT_EQ(store->db_dirty_user_web_sessions.count(session), 1u);
		EXPECT_TRUE(store->changed);
		store->serialiseToDisk();
		releaseDatabase(*store);
	}
	// Searches the whole file, not just the current record, so a leftover copy of the old bytes
	// would be noticed too.
	EXPECT_EQ(readWholeFile(path).find(clear_key), std::string::npos) << "the file still holds the cookie's key";

	RefCountedPtr<WorldStateStore> reloaded = load(dir, path);
	EXPECT_EQ(reloaded->user_web_sessions.at(WebSession::hashKey(clear_key))->user_id, 3u);
	// A key that is already hashed is loaded as it is and not marked dirty, so the rewrite happens
	// once and the key is not hashed again.
	EXPECT_TRUE(reloaded->db_dirty_user_web_sessions.empty());
}
