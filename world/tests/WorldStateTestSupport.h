// Shared helpers of the world-state store tests: a temporary directory, a store with one record
// of every kind, and comparison of two stores through the records' stored forms.
#pragma once

#include "foundation/BufferOutStream.h"
#include "foundation/tests/TempDir.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Owns a unique directory from construction to destruction, when it is deleted with its contents.
// Pass it by reference, as makeTestStore does, since the destructor of a copy would delete the
// same directory.
struct WorldStateTestDir
{
	std::string path;

	WorldStateTestDir()
	{
		const char* tmp = std::getenv("TMPDIR");
		// An unset or empty TMPDIR falls back to /tmp. mkdtemp requires the name to end in six X
		// characters, which it replaces to make the name unique.
		std::string templ = std::string((tmp && *tmp) ? tmp : "/tmp") + "/morlevant_ws_test_XXXXXX";
		// mkdtemp rewrites its argument in place, so it gets a writable, null-terminated buffer
		// and path is read back from that buffer.
		std::vector<char> buf(templ.begin(), templ.end());
		buf.push_back('\0');
		if(::mkdtemp(buf.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
		path = buf.data();
	}
	~WorldStateTestDir()
	{
		// With an error code argument, a failed removal is reported in ec instead of being thrown
		// out of a destructor.
		std::error_code ec;
		std::filesystem::remove_all(path, ec);
	}
	std::string file(const std::string& name) const { return path + "/" + name; }
};

inline std::string readWholeFile(const std::string& path)
{
	// Binary mode keeps the bytes unchanged. A file that cannot be opened reads as an empty
	// string; use pathExists where absent and empty must be told apart.
	std::ifstream f(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Replaces the whole content of the file. The function returns void because ASSERT_TRUE needs
// that, and a failure ends this helper but not the test that called it.
inline void writeWholeFile(const std::string& path, const std::string& bytes)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f.write(bytes.data(), (std::streamsize)bytes.size());
	ASSERT_TRUE(f.good()) << path;
}

inline bool pathExists(const std::string& path)
{
	std::error_code ec;
	// A query error counts as "does not exist" rather than throwing.
	return std::filesystem::exists(path, ec);
}

// A store with an empty resource table in dir/res.
inline RefCountedPtr<WorldStateStore> makeTestStore(const WorldStateTestDir& dir)
{
	RefCountedPtr<WorldStateStore> store = new WorldStateStore();
	// populateStoreWithEveryKind and expectStoresEqual both go through resource_manager, so stores
	// meant for them need it set.
	store->resource_manager = new ResourceManager(dir.file("res"));
	return store;
}

// Closes the store's database file (its writes are flushed), so that another store may open it:
// the file lock is per open file, even within one process.
inline void releaseDatabase(WorldStateStore& store)
{
	// Just the database object is replaced. The records in memory stay, so this store can still be
	// compared with one loaded from the file.
	store.database = std::make_unique<Database>();
}

// The stored form of a record, as the store's own writer makes it.
template <class F> std::string storedBytes(F write)
{
	BufferOutStream out;
	write(out);
	// The explicit length matters: record bytes contain zeros, at which a plain C string
	// conversion would stop.
	return std::string((const char*)out.buf.data(), out.buf.size());
}

// The bytesOf overloads give each record type one common call, which expectSameRecords resolves by
// the type of the map's values. A record type compared that way needs its own overload here,
// calling the same writer that the store uses.
inline std::string bytesOf(const WorldObject& ob)
{
	return storedBytes([&](BufferOutStream& o) { writeWorldObjectToStream(ob, o); });
}
inline std::string bytesOf(const Parcel& p)
{
	return storedBytes([&](BufferOutStream& o) { p.writeToStream(o); });
}
inline std::string bytesOf(const LODChunk& c)
{
	return storedBytes([&](BufferOutStream& o) { writeLODChunkToStream(c, o); });
}
inline std::string bytesOf(const WorldSettings& s)
{
	return storedBytes([&](BufferOutStream& o) { s.writeToStream(o); });
}
inline std::string bytesOf(const User& u)
{
	return storedBytes([&](BufferOutStream& o) { writeUserToStream(u, o); });
}
inline std::string bytesOf(const Resource& r)
{
	return storedBytes([&](BufferOutStream& o) { r.writeToStream(o); });
}
inline std::string bytesOf(const Order& r)
{
	return storedBytes([&](BufferOutStream& o) { writeOrderToStream(r, o); });
}
inline std::string bytesOf(const WebSession& r)
{
	return storedBytes([&](BufferOutStream& o) { writeWebSessionToStream(r, o); });
}
inline std::string bytesOf(const ParcelAuction& r)
{
	return storedBytes([&](BufferOutStream& o) { writeParcelAuctionToStream(r, o); });
}
inline std::string bytesOf(const Screenshot& r)
{
	return storedBytes([&](BufferOutStream& o) { writeScreenshotToStream(r, o); });
}
inline std::string bytesOf(const OrvEthTransaction& r)
{
	return storedBytes([&](BufferOutStream& o) { writeOrvEthTransactionToStream(r, o); });
}
inline std::string bytesOf(const NewsPost& r)
{
	return storedBytes([&](BufferOutStream& o) { writeNewsPostToStream(r, o); });
}
inline std::string bytesOf(const OrvEvent& r)
{
	return storedBytes([&](BufferOutStream& o) { writeOrvEventToStream(r, o); });
}

// Fills the store with one record of every kind (objects and parcels in the root world and in
// "w2"), each put into its dirty set, the single values flagged, so that a save writes them all.
inline void populateStoreWithEveryKind(WorldStateStore& store)
{
	// Held until the function returns, covering both the map changes and the dirty-set helpers.
	Lock lock(store.mutex);
	RefCountedPtr<PerWorldState> root = store.getRootWorldState();
	RefCountedPtr<PerWorldState> w2 = store.getOrCreateWorldState("w2");

	// Object 5 goes into the root world and 17 into "w2". The position depends on the uid, x being
	// 7.5 and 25.5, so records that were swapped would compare unequal.
	for(UID uid : {5u, 17u})
	{
		WorldObjectRef ob = new WorldObject();
		ob->uid = uid;
		ob->model_url = "model_" + std::to_string(uid) + ".bmesh";
		ob->content = "content of " + std::to_string(uid);
		ob->pos = Vec3d(1.5 * uid, -2.25, 3.0);
		ob->creator_id = 3;
		ob->flags = WorldObject::COLLIDABLE_FLAG;
		setAABBOSAndDerivedValues(*ob, Vec3f(-1, -1, -1), Vec3f(1, 2, 3));
		(uid == 5 ? root : w2)->objects[uid] = ob;
		(uid == 5 ? root : w2)->addWorldObjectAsDBDirty(ob);
	}

	ParcelRef parcel = new Parcel();
	parcel->id = 12;
	// The ids tie the records together: users 3 and 4, auction 2 and the order for parcel 12 are
	// all created further down. Keep them in step when changing one.
	parcel->owner_id = 3;
	parcel->description = "a parcel by the sea";
	parcel->admin_ids = {3, 4};
	parcel->writer_ids = {4};
	parcel->parcel_auction_ids = {2};
	parcel->minting_transaction_id = 8;
	root->parcels[parcel->id] = parcel;
	root->addParcelAsDBDirty(parcel);

	ParcelRef parcel2 = new Parcel();
	parcel2->id = 1;
	parcel2->owner_id = 4;
	w2->parcels[parcel2->id] = parcel2;
	w2->addParcelAsDBDirty(parcel2);

	LODChunkRef chunk = new LODChunk();
	chunk->coords = Vec3i(2, -3, 0);
	chunk->mesh_url = "chunk_2_-3.bmesh";
	chunk->compressed_mat_info = {1, 2, 3, 4, 5};
	chunk->needs_rebuild = false;
	w2->lod_chunks[chunk->coords] = chunk;
	// Inserted straight into the set, which by itself leaves store.changed alone. Sessions, news
	// posts, storage items and user secrets below are handled the same way.
	w2->db_dirty_lod_chunks.insert(chunk);

	w2->world_settings.value_a = 0.75f;
	w2->world_settings.flags = 3;
	// Settings are a single value inside the world state, so a flag marks them for saving instead
	// of a dirty set.
	w2->world_settings.db_dirty = true;

	const char* names[] = {"alice_wonderland", "bob_builder"};
	for(UserID id : {3u, 4u})
	{
		UserRef user = new User();
		user->id = id;
		// The index is id - 3, so ids 3 and 4 select entries 0 and 1. Another user id needs a
		// matching name, or this reads past the array.
		user->name = names[id - 3];
		user->email_address = std::string(names[id - 3]) + "@mail.example.org";
		// Gives 32 bytes of 0xA3 for user 3 and 0xA4 for user 4, values outside ASCII, so the
		// field must be stored as raw bytes and not as text.
		user->hashed_password = std::string(32, (char)(0xA0 + id));
		user->password_hash_salt = "SALTSALTSALT" + std::to_string(id) + "forthisuserQQQQQQQQQQQQQQQQQQQQQ";
		// The letter is 'd' for id 3 and 'e' for id 4, both hexadecimal digits, so the result has
		// the usual shape of 0x and 40 digits. Ids above 5 would leave that range.
		user->controlled_eth_address = "0x" + std::string(40, (char)('a' + id));
		PasswordReset reset;
		// A fixed time, not the current one, keeps the stored bytes the same on each run.
		reset.created_time = TimeStamp(1700000000);
		reset.token_hash.fill((uint8_t)(0x50 + id));
		user->password_resets.push_back(reset);
		store.user_id_to_users[id] = user;
		// Both maps refer to the same user object, and expectStoresEqual checks both of them.
		store.name_to_users[user->name] = user;
		store.addUserAsDBDirty(user);
	}

	ResourceRef resource = new Resource("model_5.bmesh", "model_5.bmesh", Resource::State_Present, 3);
	// Resources live in the resource manager, not in a map of the store. The URL is the one object
	// 5 uses as its model.
	store.resource_manager->addResource(resource);
	store.addResourceAsDBDirty(resource);

	OrderRef order = new Order();
	order->id = 7;
	order->user_id = 3;
	order->parcel_id = 12;
	order->payer_email = "payer.person@bank.example.org";
	order->gross_payment = 123.5;
	order->currency = "EUR";
	order->paypal_data = "paypal-raw-data-XYZZY";
	order->coinbase_charge_code = "CHARGECODE42";
	order->coinbase_status = "COMPLETED";
	store.orders[order->id] = order;
	store.addOrderAsDBDirty(order);

	WebSessionRef session = new WebSession();
	session->id = WebSession::hashKey("SessionKeyQWERTY0123456789"); // stored hashed
	session->user_id = 3;
	// The key of the map is the hash as well, so finding a session from its raw key means hashing
	// that key first.
	store.user_web_sessions[session->id] = session;
	store.db_dirty_user_web_sessions.insert(session);

	ParcelAuctionRef auction = new ParcelAuction();
	auction->id = 2;
	auction->parcel_id = 12;
	auction->auction_start_price = 100;
	store.parcel_auctions[auction->id] = auction;
	store.addParcelAuctionAsDBDirty(auction);

	ScreenshotRef shot = new Screenshot();
	shot->id = 1;
	shot->local_path = "shot_1.jpg";
	store.screenshots[shot->id] = shot;
	store.addScreenshotAsDBDirty(shot);

	OrvEthTransactionRef txn = new OrvEthTransaction();
	txn->id = 9;
	txn->initiating_user_id = 3;
	txn->user_eth_address = "0xethaddressofalice000000000000000000000";
	store.eth_transactions[txn->id] = txn;
	store.addEthTransactionAsDBDirty(txn);

	NewsPostRef post = new NewsPost();
	post->id = 4;
	post->title = "Opening day";
	store.news_posts[post->id] = post;
	store.db_dirty_news_posts.insert(post);

	// This call adds the item to the map and raises the count for object 40, but does not mark it
	// dirty; the insert below does that.
	ObjectStorageItemRef item = store.getOrCreateObjectStorageItem(40, "score");
	item->data = {9, 8, 7};
	store.db_dirty_object_storage_items.insert(item);

	UserSecretRef secret = new UserSecret();
	secret->key = UserSecretKey{3, "api_key"};
	secret->value = "TopSecretValue-77d1";
	store.user_secrets[secret->key] = secret;
	store.db_dirty_user_secrets.insert(secret);

	OrvEventRef event = new OrvEvent();
	event->id = 10;
	event->title = "Party";
	event->attendee_ids = {3}; // one: the stored order of a set carries no meaning
	store.events[event->id] = event;
	store.addEventAsDBDirty(event);

	ScreenshotRef tile_shot = new Screenshot();
	tile_shot->id = 40;
	tile_shot->is_map_tile = true;
	ScreenshotRef old_tile_shot = new Screenshot();
	old_tile_shot->id = 39;
	// Tile screenshots are reachable only through map_tile_info and are not added to
	// store.screenshots or its dirty set. One tile has both slots filled and the other has
	// neither, so both the present and the null form get stored. With ids 1, 39 and 40 in use, the
	// next screenshot id would be 41.
	store.map_tile_info.info[Vec3i(1, -2, 3)] = MapTileInfo{tile_shot, old_tile_shot};
	store.map_tile_info.info[Vec3i(0, 0, 0)] = MapTileInfo{nullptr, nullptr};
	store.map_tile_info.db_dirty = true;

	// Entry 1 keeps its constructed value, while expectStoresEqual compares all three entries.
	store.parcel_sale_update_info.values[0] = 11;
	store.parcel_sale_update_info.values[2] = 33;
	store.parcel_sale_update_info.db_dirty = true;
	// A negative value shows whether the sign survives being stored and loaded.
	store.eth_info.min_next_nonce = -5;
	store.eth_info.db_dirty = true;
	// Differs from the 7 that a new store starts with, so a load that left the default in place
	// would be noticed.
	store.feature_flag_info.feature_flags = 5;
	store.feature_flag_info.db_dirty = true;
}

// Walks both maps in step, which relies on equal key sets being iterated in the same order. The
// size check comes first so that ib cannot run past the end of b. The mapped pointers are
// dereferenced and must not be null.
template <class Map> void expectSameRecords(const Map& a, const Map& b, const char* what)
{
	ASSERT_EQ(a.size(), b.size()) << what;
	auto ib = b.begin();
	for(auto ia = a.begin(); ia != a.end(); ++ia, ++ib)
	{
		EXPECT_TRUE(ia->first == ib->first) << what;
		EXPECT_EQ(bytesOf(*ia->second), bytesOf(*ib->second)) << what;
	}
}

inline void expectOptionalScreenshotsEqual(const ScreenshotRef& a, const ScreenshotRef& b)
{
	// Once both are known to be null or both non-null, testing a alone is enough before
	// dereferencing the two.
	ASSERT_EQ(a.isNull(), b.isNull());
	if(a.nonNull())
	{
		EXPECT_EQ(bytesOf(*a), bytesOf(*b));
	}
}

// Every stored field of every record, compared through the stored forms.
inline void expectStoresEqual(WorldStateStore& a, WorldStateStore& b)
{
	// Equal sizes, with each name of a found in b, mean the two sets of worlds are the same. Dirty
	// sets, db_dirty flags and changed are not compared, so a freshly filled store can equal one
	// loaded from disk. Neither mutex is taken here.
	ASSERT_EQ(a.world_states.size(), b.world_states.size());
	for(const auto& [name, wa] : a.world_states)
	{
		// Checked before the at() call below, which would throw on a missing name and hide which
		// world was absent.
		ASSERT_TRUE(b.world_states.count(name)) << "world '" << name << "'";
		const PerWorldState& wb = *b.world_states.at(name);
		expectSameRecords(wa->objects, wb.objects, "objects");
		expectSameRecords(wa->parcels, wb.parcels, "parcels");
		expectSameRecords(wa->lod_chunks, wb.lod_chunks, "lod chunks");
		EXPECT_EQ(bytesOf(wa->world_settings), bytesOf(wb.world_settings)) << "settings of '" << name << "'";
	}
	expectSameRecords(a.user_id_to_users, b.user_id_to_users, "users");
	expectSameRecords(a.name_to_users, b.name_to_users, "users by name");
	expectSameRecords(a.resource_manager->getResourcesForURL(), b.resource_manager->getResourcesForURL(), "resources");
	expectSameRecords(a.orders, b.orders, "orders");
	expectSameRecords(a.user_web_sessions, b.user_web_sessions, "sessions");
	expectSameRecords(a.parcel_auctions, b.parcel_auctions, "auctions");
	expectSameRecords(a.screenshots, b.screenshots, "screenshots");
	expectSameRecords(a.eth_transactions, b.eth_transactions, "eth transactions");
	expectSameRecords(a.news_posts, b.news_posts, "news posts");
	expectSameRecords(a.events, b.events, "events");

	// Items are looked up by key instead of walked in step, so iteration order does not matter
	// here. Just the data is compared, besides the key itself.
	ASSERT_EQ(a.object_storage_items.size(), b.object_storage_items.size());
	for(const auto& [key, item] : a.object_storage_items)
	{
		ASSERT_TRUE(b.object_storage_items.count(key));
		EXPECT_EQ(item->data, b.object_storage_items.at(key)->data);
	}
	// Compares entries as well as counts: an object listed with a count of zero on one side only
	// is a difference.
	EXPECT_EQ(a.object_num_storage_items, b.object_num_storage_items);
	ASSERT_EQ(a.user_secrets.size(), b.user_secrets.size());
	for(const auto& [key, secret] : a.user_secrets)
	{
		ASSERT_TRUE(b.user_secrets.count(key));
		EXPECT_EQ(secret->value, b.user_secrets.at(key)->value);
	}

	ASSERT_EQ(a.map_tile_info.info.size(), b.map_tile_info.info.size());
	for(const auto& [coords, tile] : a.map_tile_info.info)
	{
		// A tile with two null screenshots is still an entry and must exist on both sides.
		ASSERT_TRUE(b.map_tile_info.info.count(coords));
		expectOptionalScreenshotsEqual(tile.cur_tile_screenshot, b.map_tile_info.info.at(coords).cur_tile_screenshot);
		expectOptionalScreenshotsEqual(tile.prev_tile_screenshot, b.map_tile_info.info.at(coords).prev_tile_screenshot);
	}
	for(int i = 0; i < 3; ++i)
		EXPECT_EQ(a.parcel_sale_update_info.values[i], b.parcel_sale_update_info.values[i]);
	EXPECT_EQ(a.eth_info.min_next_nonce, b.eth_info.min_next_nonce);
	EXPECT_EQ(a.feature_flag_info.feature_flags, b.feature_flag_info.feature_flags);
}

// Little-endian record bytes built by hand.
struct RecordBytes
{
	// Grows with each call. The methods return the object itself, so a record can be written as
	// one chain whose order is the order of the bytes.
	std::string bytes;
	RecordBytes& raw(const void* p, size_t n)
	{
		bytes.append((const char*)p, n);
		return *this;
	}
	RecordBytes& raw(const std::string& s) { return raw(s.data(), s.size()); }
	// Copies the integer as it lies in memory, so the result is little-endian when the host is.
	RecordBytes& u32(uint32_t x) { return raw(&x, 4); }
	RecordBytes& u64(uint64_t x) { return raw(&x, 8); }
	// A 32-bit length goes before the characters and no terminator follows: "ab" becomes 02 00 00
	// 00 61 62. Use raw for bytes without a length.
	RecordBytes& str(const std::string& s) { return u32((uint32_t)s.size()).raw(s); }
};

// A database file at path holding exactly these records under their keys.
inline void writeDatabaseWithRecords(const std::string& path,
                                     const std::vector<std::pair<uint64_t, std::string>>& records)
{
	// Local to the function, so the file is closed on return and a store can then open it.
	Database db;
	db.createNewDatabase(path);
	for(const auto& [key, bytes] : records)
		db.updateRecord(key, bytes.data(), bytes.size());
	// Pushes the records out to the file before the database object goes away.
	db.flush();
}

// The message of the quelm::Exception that f throws, or "<no exception>".
inline constexpr auto& messageThrownBy = foundation_test::messageOf;
