// Saving the dirty records of the world state, and the sanitised copy of a database.
#include "world/WorldStateStore.h"

#include "foundation/BufferOutStream.h"
#include "foundation/Clock.h"
#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/FileUtils.h"
#include "foundation/PlatformUtils.h"
#include "foundation/StringUtils.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace
{
// A placeholder mail domain that reaches nobody (".invalid" is reserved).
const char* const SANITISED_EMAIL_DOMAIN = "sanitised.invalid";

// Copies the id's bytes as they lie in memory, so the width and byte order of UID are part of the
// file format. A change to that type would make existing records unreadable.
void writeRawUID(OutStream& stream, UID uid)
{
	stream.writeData(&uid, sizeof(uid));
}

void writeRawUserID(OutStream& stream, UserID id)
{
	stream.writeData(&id, sizeof(id));
}

// A leading 1 or 0 tells the reader whether a screenshot body follows, so a null reference costs
// one word and no body.
void writeOptionalScreenshot(OutStream& stream, const ScreenshotRef& shot)
{
	stream.writeUInt32(shot.nonNull() ? 1 : 0);
	if(shot.nonNull()) writeScreenshotToStream(*shot, stream);
}

// Accepts exactly eight letters from a to z: seven letters, a capital or a digit all fail.
// writeSanitisedCopy and saveSanitisedDatabase both use it, so they agree on what they refuse.
bool isValidSanitisingPassword(const std::string& password)
{
	if(password.size() != 8) return false;
	for(char c : password)
		if(c < 'a' || c > 'z') return false;
	return true;
}

// The result is ignored on purpose: the file often does not exist, and during clean-up a failed
// removal must not hide the error being reported.
void unlinkQuietly(const std::string& path)
{
	::unlink(path.c_str());
}
} // namespace

// Saves in two phases: writeRecordsAndFlush reads the dirty sets and flushes, then
// clearDirtyStateAfterSave empties them. The caller holds the mutex across both, so no record can
// become dirty in between and be cleared without having been written.
void WorldStateStore::serialiseToDisk()
{
	conPrint("Saving world state to disk...");
	StopWatch timer;

	std::string summary;
	try
	{
		writeRecordsAndFlush(summary);
	}
	catch(FileUtils::FileUtilsExcep& e)
	{
		// File errors reach the caller as quelm::Exception with their text kept. The throw also
		// skips the clearing below, so the same records are tried again at the next save.
		throw quelm::Exception(e.what());
	}
	// Durable: only now may the record of what awaited saving go.
	clearDirtyStateAfterSave();

	// Each label ends in a separator, so "2 object(s), 1 user(s), " loses its last two characters.
	// With nothing dirty the summary is empty and stays as it is.
	if(StringUtils::endsWith(summary, ", ")) summary.resize(summary.size() - 2);
	conPrint("Saved " + summary + " in " + timer.elapsedStringSigFigs(4));
}

// Queues deletions first, then each kind of dirty record, and flushes once at the end. The dirty
// sets are only read here; the one change to a record is the database key it gets on its first
// save, which it keeps even if the flush then fails.
void WorldStateStore::writeRecordsAndFlush(std::string& summary_out)
{
	Database& db = *database;
	// A record that was never saved may be queued with the placeholder key. It has nothing in the
	// file to delete, so it is skipped.
	for(uint64_t key : db_records_to_delete)
		if(key != NOT_SAVED_DATABASE_KEY) db.deleteRecord(key);

	// One buffer for every record: emptied, filled with the kind and body, written under the key.
	BufferOutStream buf;
	// The kind has to come first, because loading picks the reader for the rest of the record from
	// it.
	auto beginRecord = [&](uint32_t kind)
	{
		buf.buf.clear();
		buf.writeUInt32(kind);
	};
	// The key is taken by reference so that a newly allocated one is stored back in the record.
	// Without that, the next save would allocate another key and leave two records for one object.
	auto endRecord = [&](DatabaseKey& key)
	{
		if(key == NOT_SAVED_DATABASE_KEY) key = db.allocUnusedKey();
		db.updateRecord(key, buf.buf.data(), buf.buf.size());
	};

	// These four are counted along the way because their dirty state is spread over the worlds;
	// the store-wide sets can give their own size at the end.
	size_t num_objects = 0, num_parcels = 0, num_chunks = 0, num_settings = 0;
	for(const auto& [world_name, world] : world_states)
	{
		// Records that belong to a world carry its name ahead of the body, since nothing else in
		// the record says where it belongs. The root world is written as an empty string.
		for(const WorldObjectRef& ob : world->db_dirty_world_objects)
		{
			beginRecord(WorldStateRecord_WorldObject);
			buf.writeLengthPrefixedString(world_name);
			writeWorldObjectToStream(*ob, buf);
			endRecord(ob->database_key);
			num_objects++;
		}
		for(const ParcelRef& parcel : world->db_dirty_parcels)
		{
			beginRecord(WorldStateRecord_Parcel);
			buf.writeLengthPrefixedString(world_name);
			parcel->writeToStream(buf);
			endRecord(parcel->database_key);
			num_parcels++;
		}
		for(const LODChunkRef& chunk : world->db_dirty_lod_chunks)
		{
			beginRecord(WorldStateRecord_LODChunk);
			buf.writeLengthPrefixedString(world_name);
			writeLODChunkToStream(*chunk, buf);
			endRecord(chunk->database_key);
			num_chunks++;
		}
		// Each world has a single settings record, so a flag takes the place of a dirty set.
		if(world->world_settings.db_dirty)
		{
			beginRecord(WorldStateRecord_WorldSettings);
			buf.writeLengthPrefixedString(world_name);
			world->world_settings.writeToStream(buf);
			endRecord(world->world_settings.database_key);
			num_settings++;
		}
	}

	// Every record of a set, with its kind and the record type's own writer.
	auto writeAll = [&](const auto& set, uint32_t kind, auto write)
	{
		for(const auto& record : set)
		{
			beginRecord(kind);
			write(*record, buf);
			endRecord(record->database_key);
		}
	};
	// From here on the records belong to the whole store, so no world name is written.
	writeAll(db_dirty_users, WorldStateRecord_User, writeUserToStream);
	// The writer of Resource is a member function, unlike the free functions passed for the other
	// kinds, so a lambda adapts it.
	writeAll(db_dirty_resources, WorldStateRecord_Resource,
	         [](const Resource& resource, BufferOutStream& out) { resource.writeToStream(out); });
	writeAll(db_dirty_orders, WorldStateRecord_Order, writeOrderToStream);
	writeAll(db_dirty_user_web_sessions, WorldStateRecord_WebSession, writeWebSessionToStream);
	writeAll(db_dirty_parcel_auctions, WorldStateRecord_ParcelAuction, writeParcelAuctionToStream);
	writeAll(db_dirty_screenshots, WorldStateRecord_Screenshot, writeScreenshotToStream);
	writeAll(db_dirty_eth_transactions, WorldStateRecord_OrvEthTransaction, writeOrvEthTransactionToStream);
	writeAll(db_dirty_news_posts, WorldStateRecord_NewsPost, writeNewsPostToStream);
	for(const ObjectStorageItemRef& item : db_dirty_object_storage_items)
	{
		beginRecord(WorldStateRecord_ObjectStorageItem);
		buf.writeUInt32(1);
		writeRawUID(buf, item->key.ob_uid);
		buf.writeLengthPrefixedString(item->key.key);
		// The data may hold any bytes, so its length goes first: 5 bytes of data take 4 + 5 bytes
		// here.
		buf.writeUInt32((uint32_t)item->data.size());
		buf.writeData(item->data.data(), item->data.size());
		endRecord(item->database_key);
	}
	for(const UserSecretRef& secret : db_dirty_user_secrets)
	{
		beginRecord(WorldStateRecord_UserSecret);
		buf.writeUInt32(1);
		writeRawUserID(buf, secret->key.user_id);
		buf.writeLengthPrefixedString(secret->key.secret_name);
		buf.writeLengthPrefixedString(secret->value);
		endRecord(secret->database_key);
	}
	writeAll(db_dirty_events, WorldStateRecord_OrvEvent, writeOrvEventToStream);

	size_t num_tiles = 0;
	// All tiles share one record, so a change to a single tile rewrites the whole map. The count
	// goes before the entries to tell the reader where they end.
	if(map_tile_info.db_dirty)
	{
		beginRecord(WorldStateRecord_MapTileInfo);
		buf.writeUInt32(1);
		buf.writeUInt32((uint32_t)map_tile_info.info.size());
		for(const auto& [coords, tile] : map_tile_info.info)
		{
			// The cast keeps the bits of a negative coordinate: -1 is written as 4294967295 and
			// turns back into -1 when cast to a signed 32-bit integer.
			buf.writeUInt32((uint32_t)coords.x);
			buf.writeUInt32((uint32_t)coords.y);
			buf.writeUInt32((uint32_t)coords.z);
			writeOptionalScreenshot(buf, tile.cur_tile_screenshot);
			writeOptionalScreenshot(buf, tile.prev_tile_screenshot);
		}
		endRecord(map_tile_info.database_key);
		num_tiles = map_tile_info.info.size();
	}
	// The array has a fixed length of three, so no count is written; changing its size would
	// change the record's layout.
	if(parcel_sale_update_info.db_dirty)
	{
		beginRecord(WorldStateRecord_ParcelSaleUpdateInfo);
		buf.writeUInt32(1);
		for(uint32_t v : parcel_sale_update_info.values)
			buf.writeUInt32(v);
		endRecord(parcel_sale_update_info.database_key);
	}
	if(eth_info.db_dirty)
	{
		beginRecord(WorldStateRecord_EthInfo);
		buf.writeUInt32(1);
		buf.writeUInt32((uint32_t)eth_info.min_next_nonce);
		endRecord(eth_info.database_key);
	}
	if(feature_flag_info.db_dirty)
	{
		beginRecord(WorldStateRecord_FeatureFlags);
		buf.writeUInt32(1);
		buf.writeUInt64(feature_flag_info.feature_flags);
		endRecord(feature_flag_info.database_key);
	}

	// Every update has been handed to the database but not flushed. An exception thrown by the
	// hook here leaves all dirty state in place, just as a failing flush would.
	faultPoint(FaultPoint::BeforeSaveFlush);
	db.flush();

	std::string& s = summary_out;
	// Kinds with a count of zero are left out: 3 objects, no users and 1 parcel give "3 object(s),
	// 1 parcels(s), ".
	auto add = [&](size_t count, const char* label)
	{
		if(count != 0) s += uint64ToString(count) + label;
	};
	add(num_objects, " object(s), ");
	add(db_dirty_users.size(), " user(s), ");
	add(num_parcels, " parcels(s), ");
	add(db_dirty_resources.size(), " resources(s), ");
	add(db_dirty_orders.size(), " orders(s), ");
	add(db_dirty_user_web_sessions.size(), " sessions(s), ");
	add(db_dirty_parcel_auctions.size(), " auctions(s), ");
	add(db_dirty_screenshots.size(), " screenshots(s), ");
	add(db_dirty_eth_transactions.size(), " orv eth transactions(s), ");
	add(num_tiles, " tiles(s), ");
	add(num_settings, " world setting(s), ");
	add(db_dirty_news_posts.size(), " news post(s), ");
	add(db_dirty_object_storage_items.size(), " object storage item(s), ");
	add(db_dirty_user_secrets.size(), " user secret(s), ");
	add(num_chunks, " LOD chunk(s), ");
	add(db_dirty_events.size(), " event(s), ");
}

// Must run only after a successful flush, under the same hold of the mutex. Whatever is saved by
// writeRecordsAndFlush needs its set or flag reset here too, or it would be written again at every
// save.
void WorldStateStore::clearDirtyStateAfterSave()
{
	db_records_to_delete.clear();
	for(const auto& [world_name, world] : world_states)
	{
		world->db_dirty_world_objects.clear();
		world->db_dirty_parcels.clear();
		// A chunk carries its own flag besides its place in the set, so the flags are reset while
		// the set still lists the chunks.
		for(const LODChunkRef& chunk : world->db_dirty_lod_chunks)
			chunk->db_dirty = false;
		world->db_dirty_lod_chunks.clear();
		world->world_settings.db_dirty = false;
	}
	db_dirty_users.clear();
	db_dirty_resources.clear();
	db_dirty_orders.clear();
	db_dirty_user_web_sessions.clear();
	db_dirty_parcel_auctions.clear();
	db_dirty_screenshots.clear();
	db_dirty_eth_transactions.clear();
	db_dirty_news_posts.clear();
	db_dirty_object_storage_items.clear();
	db_dirty_user_secrets.clear();
	db_dirty_events.clear();
	map_tile_info.db_dirty = false;
	parcel_sale_update_info.db_dirty = false;
	eth_info.db_dirty = false;
	feature_flag_info.db_dirty = false;
}

// Changes the loaded records in place and saves them to whatever database this store has open. Run
// on the server's own store it would overwrite the real data; writeSanitisedCopy therefore calls
// it on a separate store loaded from a temporary file. The mutex is re-entrant, so the calls below
// may lock it again.
void WorldStateStore::saveSanitisedDatabase()
{
	Lock lock(mutex);

	const auto password_it = credentials.find(SANITISED_DATABASE_PASSWORD_CREDENTIALS_KEY);
	if(password_it == credentials.end())
		throw quelm::Exception(std::string("Couldn't find '") + SANITISED_DATABASE_PASSWORD_CREDENTIALS_KEY +
		                       "' in credentials: it holds the password for every user of the sanitised copy.");
	const std::string password = password_it->second; // never printed
	if(!isValidSanitisingPassword(password))
		throw quelm::Exception(std::string("The credential '") + SANITISED_DATABASE_PASSWORD_CREDENTIALS_KEY +
		                       "' must be 8 lower-case letters (a to z).");

	conPrint("Saving sanitised world state to disk...");

	for(const auto& [world_name, world] : world_states)
		for(const auto& [id, parcel] : world->parcels)
		{
			// The auctions and Ethereum transactions are deleted further down, so parcels must not
			// go on referring to them.
			parcel->minting_transaction_id = ~uint64_t(0);
			parcel->parcel_auction_ids.clear();
			world->addParcelAsDBDirty(parcel);
		}

	// Numbers follow the order of the user ids, not their values: ids 3, 7 and 9 become "User 0",
	// "User 1" and "User 2".
	uint64_t i = 0;
	for(const auto& [id, user] : user_id_to_users)
	{
		user->name = "User " + uint64ToString(i);
		user->email_address = "user_" + uint64ToString(i) + "@" + SANITISED_EMAIL_DOMAIN;
		user->hashed_password.clear();
		user->password_hash_salt.clear();
		user->controlled_eth_address.clear();
		user->password_resets.clear();
		// Has to come after the hash and salt are cleared above, or those lines would wipe the new
		// password.
		user->setNewPasswordAndSalt(password);
		addUserAsDBDirty(user);
		++i;
	}

	// Orders stay in the file with these fields blanked and are rewritten under their existing
	// keys, unlike the records deleted below.
	for(const auto& [id, order] : orders)
	{
		order->payer_email.clear();
		order->currency.clear();
		order->paypal_data.clear();
		order->coinbase_charge_code.clear();
		order->coinbase_status.clear();
		order->gross_payment = 0;
		addOrderAsDBDirty(order);
	}

	// Deleted from the file (they stay in memory). Secrets must not leave the server in a file
	// meant to be handed out, so they go like the sessions.
	for(const auto& [key, session] : user_web_sessions)
		db_records_to_delete.insert(session->database_key);
	// An auction that was never saved adds only the placeholder key, which the deletion loop
	// skips.
	for(const auto& [id, auction] : parcel_auctions)
		db_records_to_delete.insert(auction->database_key);
	for(const auto& [id, txn] : eth_transactions)
		db_records_to_delete.insert(txn->database_key);
	for(const auto& [key, secret] : user_secrets)
		db_records_to_delete.insert(secret->database_key);
	// Nor may a pending save write them again.
	db_dirty_user_web_sessions.clear();
	// Deletions are queued before writes, so an auction left in this set would be put back under
	// the key just deleted.
	db_dirty_parcel_auctions.clear();
	db_dirty_eth_transactions.clear();
	db_dirty_user_secrets.clear();

	// If this throws, the store in memory stays anonymised and its dirty sets stay filled.
	serialiseToDisk();
}

std::string WorldStateStore::sanitisedDatabasePath(const std::string& db_path)
{
	const size_t slash = db_path.find_last_of("/\\");
	const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
	const size_t dot = db_path.rfind('.');
	// A dot counts only inside the last path component. "data/world.bin" gives
	// "data/world_sanitised.bin"; in "data.v2/world" the dot at 4 lies before the name's start at
	// 8, so the whole path is kept and the result is "data.v2/world_sanitised.bin".
	const size_t stem_end = (dot != std::string::npos && dot >= name_start) ? dot : db_path.size();
	return db_path.substr(0, stem_end) + "_sanitised.bin";
}

std::string WorldStateStore::writeSanitisedCopy(const std::string& db_path, const ServerCredentials& credentials,
                                                const ResourceManagerRef& resource_manager)
{
	// Checked before any file is touched, although saveSanitisedDatabase checks again, so a bad
	// credential costs no copying or loading.
	const auto password_it = credentials.find(SANITISED_DATABASE_PASSWORD_CREDENTIALS_KEY);
	if(password_it == credentials.end() || !isValidSanitisingPassword(password_it->second))
		throw quelm::Exception(std::string("Refusing to write a sanitised copy: the credential '") +
		                       SANITISED_DATABASE_PASSWORD_CREDENTIALS_KEY +
		                       "' (the password every user of the copy gets) is missing or not 8 lower-case letters.");

	const std::string out_path = sanitisedDatabasePath(db_path);
	// For "world.bin" the stem is "world" and the temporary file "world_sanitising.tmp". Both
	// names share a directory, which lets the final rename replace the target in one step.
	const std::string stem = out_path.substr(0, out_path.size() - std::string("_sanitised.bin").size());
	// Never the final name until the copy is sanitised and compacted.
	const std::string temp_path = stem + "_sanitising.tmp";
	// Covers the temporary copy and the names derived from it. It runs before copying, so that
	// leftovers of an interrupted run, such as an old journal, are not taken as part of the new
	// copy, and again on failure.
	auto removeTemporaryFiles = [&]()
	{
		unlinkQuietly(temp_path);
		unlinkQuietly(Database::journalPathFor(temp_path));
		unlinkQuietly(temp_path + "_temp");
		unlinkQuietly(temp_path + ".converting");
		unlinkQuietly(Database::journalPathFor(temp_path + ".converting"));
	};

	{
		// A server holding the database (exclusive lock) may be writing it: refuse to copy then.
		const int fd = ::open(db_path.c_str(), O_RDONLY | O_CLOEXEC);
		if(fd < 0)
			throw quelm::Exception("Failed to open database '" + db_path +
			                       "': " + PlatformUtils::lastSystemErrorText());
		// With LOCK_NB the call fails at once instead of waiting for the holder to finish; only a
		// call interrupted by a signal is repeated.
		int rc;
		do
			rc = ::flock(fd, LOCK_SH | LOCK_NB);
		while(rc != 0 && errno == EINTR);
		if(rc != 0)
		{
			::close(fd);
			throw quelm::Exception("Database file '" + db_path + "' is in use by another process.");
		}
		// The descriptor stays open until the copy is done because closing it releases the lock.
		// The journal is looked for under the lock, so a server that respects the lock cannot
		// start a save between the check and the copy.
		try
		{
			// The journal holds part of the last save; a copy without it would be incomplete.
			if(FileUtils::fileExists(Database::journalPathFor(db_path)))
				throw quelm::Exception("Database '" + db_path +
				                       "' has a pending journal: start the server on it once so that the journal is "
				                       "applied, then make the sanitised copy.");
			removeTemporaryFiles();
			FileUtils::copyFile(db_path, temp_path);
		}
		catch(...)
		{
			::close(fd);
			removeTemporaryFiles();
			throw;
		}
		::close(fd);
	}

	try
	{
		{
			// A separate store, so the caller's state is untouched. The inner scope drops the only
			// reference and closes the file before compactDatabase works on it.
			RefCountedPtr<WorldStateStore> store = new WorldStateStore();
			store->resource_manager = resource_manager;
			store->credentials = credentials;
			// No backup is wanted: converting an old chunked file would otherwise leave the
			// original, unsanitised data beside the copy.
			store->readFromDisk(temp_path, ChunkedFileBackup::None);
			store->saveSanitisedDatabase();
		} // Closes its database.

		// Drops the deleted and superseded slots, and the padding where old values may linger.
		Database().compactDatabase(temp_path);

		// The last step that can fail. It replaces an earlier copy of the same name, which until
		// then stays as it was.
		if(::rename(temp_path.c_str(), out_path.c_str()) != 0)
			throw quelm::Exception("Failed to move file '" + temp_path + "' to '" + out_path +
			                       "': " + PlatformUtils::lastSystemErrorText());
	}
	catch(...)
	{
		removeTemporaryFiles();
		throw;
	}

	// Best effort: the copy is complete either way.
	std::string dir = FileUtils::getParentDirectoryPath(out_path);
	// A bare file name has no parent part, so the current directory is meant.
	if(dir.empty()) dir = ".";
	// Syncing the directory makes the rename itself durable, not just the file's contents.
	const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if(dir_fd >= 0)
	{
		::fsync(dir_fd);
		::close(dir_fd);
	}
	return out_path;
}
