// Loading the world-state file: the record-store database, and the old chunked format, which is
// converted into a database on the way.
#include "world/WorldStateStore.h"

#include "foundation/BufferViewInStream.h"
#include "foundation/Clock.h"
#include "foundation/ConsoleOutput.h"
#include "foundation/Exception.h"
#include "foundation/FileInStream.h"
#include "foundation/FileUtils.h"
#include "foundation/PlatformUtils.h"
#include "foundation/StringUtils.h"
#include "world/DatabaseFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// Tallies for the closing log line of readFromDisk. They count records read, so a record that
// replaces an earlier one under the same id still adds one. Users and resources have no field here
// because their totals are taken from the maps.
struct WorldStateStore::LoadCounts
{
	size_t objects = 0, parcels = 0, orders = 0, sessions = 0, auctions = 0, screenshots = 0, eth_transactions = 0,
	       tiles = 0, world_settings = 0, news_posts = 0, storage_items = 0, user_secrets = 0, lod_chunks = 0,
	       events = 0;
};

namespace
{
// The bytes are copied straight into the object, so the stored form is tied to the size and memory
// layout of UID; changing that type changes the file format.
UID readUIDFromStream(InStream& stream)
{
	UID uid = INVALID_UID;
	stream.readData(&uid, sizeof(uid));
	return uid;
}

UserID readUserIDFromStream(InStream& stream)
{
	UserID id = INVALID_USER_ID;
	stream.readData(&id, sizeof(id));
	return id;
}

std::string toString(uint64_t x)
{
	return uint64ToString(x);
}

// Keeps a next-id counter above an id found in the file. With the counter at 5, id 7 raises it to
// 8, while id 3 leaves it at 5, so records may arrive in any order.
void raiseCounterPast(uint64_t& counter, uint64_t id)
{
	if(id + 1 > counter) counter = id + 1;
}

// fsync of the directory holding path, so that a rename or link in it survives a crash.
void syncParentDirectory(const std::string& path)
{
	std::string dir = FileUtils::getParentDirectoryPath(path);
	// A path without a directory part lies in the current directory.
	if(dir.empty()) dir = ".";
	const int fd = DatabaseFiles::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if(fd < 0)
		throw quelm::Exception("Failed to open directory '" + dir + "': " + PlatformUtils::lastSystemErrorText());
	int rc;
	do
		rc = DatabaseFiles::fsync(fd);
	while(rc != 0 && errno == EINTR);
	// The error text is taken before close, which may itself change errno. Closing before the
	// throw keeps the descriptor from leaking when the sync fails.
	const std::string err = rc != 0 ? PlatformUtils::lastSystemErrorText() : std::string();
	DatabaseFiles::close(fd);
	if(rc != 0) throw quelm::Exception("Failed to sync directory '" + dir + "': " + err);
}

// A file that is already gone counts as success, so an interrupted sequence can be repeated; any
// other failure throws.
void removeIfExists(const std::string& path)
{
	if(DatabaseFiles::unlink(path.c_str()) != 0 && errno != ENOENT)
		throw quelm::Exception("Failed to remove '" + path + "': " + PlatformUtils::lastSystemErrorText());
}
} // namespace

void WorldStateStore::readFromDisk(const std::string& path)
{
	readFromDisk(path, ChunkedFileBackup::Keep);
}

// Loads either format under the world-state mutex. The first word of the file selects the path: a
// chunked file is read into memory and then converted, anything else goes to the database reader.
// Both paths leave the database member open for later saves.
void WorldStateStore::readFromDisk(const std::string& path, ChunkedFileBackup backup)
{
	conPrint("Reading world state from '" + path + "'...");
	Lock lock(mutex);
	StopWatch timer;
	// Checked before the file is touched, because both readers hand the resources they load to
	// this manager.
	if(resource_manager.isNull()) throw quelm::Exception("WorldStateStore::readFromDisk: no resource manager set.");

	uint32_t magic;
	{
		// This stream lives only for the peek at the first word; the chosen reader opens the file
		// again and starts from the beginning.
		FileInStream file(path);
		magic = file.readUInt32();
	}

	LoadCounts counts;
	if(magic == WORLD_STATE_CHUNKED_FILE_MAGIC)
	{
		readChunkedFile(path, counts);
		convertChunkedFileToDatabase(path, backup);
	}
	else
		readDatabaseFile(path, counts);

	// Runs after the whole file has been read, since a record may refer to a user whose own record
	// comes later.
	fillInCachedUserNames();

	conPrint("Loaded " + toString(counts.objects) + " object(s), " + toString(user_id_to_users.size()) + " user(s), " +
	         toString(counts.parcels) + " parcel(s), " + toString(resource_manager->getResourcesForURL().size()) +
	         " resource(s), " + toString(counts.orders) + " order(s), " + toString(counts.sessions) + " session(s), " +
	         toString(counts.auctions) + " auction(s), " + toString(counts.screenshots) + " screenshot(s), " +
	         toString(counts.eth_transactions) + " orv eth transaction(s), " + toString(counts.tiles) + " tiles, " +
	         toString(counts.world_settings) + " world settings, " + toString(counts.news_posts) + " news posts, " +
	         toString(counts.storage_items) + " object storage item(s), " + toString(counts.user_secrets) +
	         " user secret(s), " + toString(counts.lod_chunks) + " lod chunk(s), " + toString(counts.events) +
	         " event(s) in " + timer.elapsedStringSigFigs(4));
}

void WorldStateStore::readMapTiles(RandomAccessInStream& stream, LoadCounts& counts)
{
	// The 20 bytes are three coordinates and two presence words of 4 bytes each, the size of a
	// tile without screenshots. Widening to size_t before multiplying matters: in 32 bits,
	// 214748365 * 20 would wrap to 4 and pass the check.
	const uint32_t num_tiles = stream.readUInt32();
	// Each tile takes at least 20 bytes; a larger count cannot be genuine.
	if(!stream.canRead((size_t)num_tiles * 20))
		throw quelm::Exception("Invalid map tile count: " + toString(num_tiles));
	for(uint32_t i = 0; i < num_tiles; ++i)
	{
		Vec3i coords;
		// Coordinates are signed but read as unsigned words; the cast restores negatives, so
		// 4294967295 becomes -1.
		coords.x = (int32_t)stream.readUInt32();
		coords.y = (int32_t)stream.readUInt32();
		coords.z = (int32_t)stream.readUInt32();
		MapTileInfo tile;
		// A nonzero word says that a screenshot follows inline. The two optional screenshots are
		// read in a fixed order, current before previous.
		if(stream.readUInt32() != 0)
		{
			tile.cur_tile_screenshot = new Screenshot();
			readScreenshotFromStream(stream, *tile.cur_tile_screenshot);
		}
		if(stream.readUInt32() != 0)
		{
			tile.prev_tile_screenshot = new Screenshot();
			readScreenshotFromStream(stream, *tile.prev_tile_screenshot);
		}
		map_tile_info.info[coords] = std::move(tile);
	}
	counts.tiles = num_tiles;
}

// The world named at the start of a record body, created when missing.
RefCountedPtr<PerWorldState> WorldStateStore::readWorldOfRecord(RandomAccessInStream& stream)
{
	return getOrCreateWorldState(stream.readLengthPrefixedString(WORLD_STATE_MAX_WORLD_NAME_LENGTH));
}

// Used for both formats. The caller has already settled the world, so the stream must stand at the
// object's body. The object enters the map only once it has been read completely, because its uid
// comes from that body.
void WorldStateStore::readWorldObjectInto(RandomAccessInStream& stream, PerWorldState& world, DatabaseKey key,
                                          LoadCounts& counts)
{
	WorldObjectRef ob = new WorldObject();
	readWorldObjectFromStream(stream, *ob);
	// Drops just this bit: flags of 0xB become 0x9, leaving the collidable and dynamic bits as
	// stored.
	ob->flags &= ~WorldObject::CLEARED_ON_LOAD_FLAG;
	ob->database_key = key;
	world.objects[ob->uid] = ob;
	// Keeps the UID from being given to an object created later.
	raiseNextObjectUID(ob->uid);
	counts.objects++;
}

void WorldStateStore::readParcelInto(RandomAccessInStream& stream, PerWorldState& world, DatabaseKey key,
                                     LoadCounts& counts)
{
	ParcelRef parcel = new Parcel();
	parcel->readFromStream(stream);
	parcel->database_key = key;
	world.parcels[parcel->id] = parcel;
	counts.parcels++;
}

namespace
{
// A new record read by read, with its key, put into map under its id (replacing) and counted.
template <class T, class ReadFn, class Map>
RefCountedPtr<T> readKeyedRecord(RandomAccessInStream& stream, ReadFn read, DatabaseKey key, Map& map, size_t& count)
{
	RefCountedPtr<T> record = new T();
	read(stream, *record);
	record->database_key = key;
	map[record->id] = record;
	count++;
	return record;
}

// Reads the version word that opens the simpler record kinds and rejects all but 1. It must be
// called before the fields that follow it are read.
void readVersionOne(RandomAccessInStream& stream, const char* error_prefix)
{
	const uint32_t version = stream.readUInt32();
	if(version != 1) throw quelm::Exception(error_prefix + toString(version));
}
} // namespace

// Handles the kinds whose body is the same in both file formats. The caller has consumed the kind
// word; key is the record's database key, or NOT_SAVED_DATABASE_KEY for a chunked file. For an
// unhandled kind it returns false without reading from the stream, so the caller's own switch can
// continue from the same position.
bool WorldStateStore::readRecordOfEitherFormat(uint32_t kind, RandomAccessInStream& stream, DatabaseKey key,
                                               LoadCounts& counts)
{
	switch(kind)
	{
	case WorldStateRecord_User:
	{
		UserRef user = new User();
		readUserFromStream(stream, *user);
		user->database_key = key;
		// The two maps share one User object. Both entries must be set together, or look-ups by id
		// and by name would disagree.
		user_id_to_users[user->id] = user;
		name_to_users[user->name] = user;
		return true;
	}
	case WorldStateRecord_Order:
		// The inner call reads and registers the order and returns it, and its id then raises the
		// counter: after loading order 41, next_order_id is at least 42.
		raiseCounterPast(next_order_id,
		                 readKeyedRecord<Order>(stream, readOrderFromStream, key, orders, counts.orders)->id);
		return true;
	case WorldStateRecord_WebSession:
	{
		// The id is the hashed session key, which cookie look-ups hash to.
		WebSessionRef session =
		    readKeyedRecord<WebSession>(stream, readWebSessionFromStream, key, user_web_sessions, counts.sessions);
		// A key stored in the clear by an older server is rewritten hashed at the next save.
		if(session->stored_key_was_in_clear)
		{
			db_dirty_user_web_sessions.insert(session);
			setChanged();
		}
		return true;
	}
	case WorldStateRecord_ParcelAuction:
		readKeyedRecord<ParcelAuction>(stream, readParcelAuctionFromStream, key, parcel_auctions, counts.auctions);
		return true;
	case WorldStateRecord_Screenshot:
		readKeyedRecord<Screenshot>(stream, readScreenshotFromStream, key, screenshots, counts.screenshots);
		return true;
	case WorldStateRecord_OrvEthTransaction:
		raiseCounterPast(next_eth_transaction_id,
		                 readKeyedRecord<OrvEthTransaction>(stream, readOrvEthTransactionFromStream, key,
		                                                    eth_transactions, counts.eth_transactions)
		                     ->id);
		return true;
	case WorldStateRecord_ParcelSaleUpdateInfo:
		readVersionOne(stream, "invalid parcel_sale_update_version: ");
		parcel_sale_update_info.database_key = key;
		for(uint32_t& v : parcel_sale_update_info.values)
			v = stream.readUInt32();
		return true;
	case WorldStateRecord_MapTileInfo:
		readVersionOne(stream, "invalid map_tile_info_version: ");
		readMapTiles(stream, counts);
		map_tile_info.database_key = key;
		return true;
	case WorldStateRecord_EthInfo:
		readVersionOne(stream, "invalid eth_info version: ");
		eth_info.database_key = key;
		eth_info.min_next_nonce = (int32_t)stream.readUInt32();
		return true;
	default:
		return false;
	}
}

void WorldStateStore::readDatabaseFile(const std::string& path, LoadCounts& counts)
{
	// The database stays in the member after the load, since saving goes through it; only its
	// input mapping is closed at the end of this method.
	database = std::make_unique<Database>();
	database->openAndReadDB(path);

	// The mapping is released however the load ends.
	struct CloseInput
	{
		Database& db;
		~CloseInput() { db.closeInputStream(); }
	} close_input{*database};

	for(const auto& [key, loc] : database->keyIndex())
	{
		// Deleted records remain in the index with this special length, which is not a byte count,
		// so they must be skipped before the length is used to form a view.
		if(loc.length == Database::DELETED_LENGTH) continue;

		// The view ends with the record, so its length, not the end of the file, bounds what the
		// readers below can consume.
		BufferViewInStream stream(database->recordData(loc), loc.length);
		const uint32_t kind = stream.readUInt32();
		if(kind == WorldStateRecord_EndOfChunks) break;
		if(readRecordOfEitherFormat(kind, stream, key, counts)) continue;

		switch(kind)
		{
		// Nothing to do: in this format each record that belongs to a world begins with that
		// world's name, so there is no current world to switch.
		case WorldStateRecord_WorldName:
			break;
		case WorldStateRecord_WorldSettings:
		{
			RefCountedPtr<PerWorldState> world = readWorldOfRecord(stream);
			// Of several settings records of one world, the highest key wins.
			if(world->world_settings.database_key == NOT_SAVED_DATABASE_KEY || world->world_settings.database_key < key)
			{
				// Parsing into a fresh object gives fields that an older version lacks their
				// constructor defaults, not the values of a settings record loaded before for the
				// same world.
				WorldSettings settings;
				settings.readFromStream(stream);
				world->world_settings = settings; // copies all but the key and the save flag
				// Assignment leaves the key alone, so it has to be set here; the comparison above
				// relies on it when another record of this world turns up.
				world->world_settings.database_key = key;
			}
			counts.world_settings++;
			break;
		}
		case WorldStateRecord_WorldObject:
			// The world name is read while the arguments are evaluated, before the function body
			// runs, so the stream then stands at the object itself. The temporary pointer holds
			// its reference to the world until the call returns.
			readWorldObjectInto(stream, *readWorldOfRecord(stream), key, counts);
			break;
		case WorldStateRecord_Parcel:
			readParcelInto(stream, *readWorldOfRecord(stream), key, counts);
			break;
		case WorldStateRecord_Resource:
		{
			ResourceRef resource = new Resource();
			const uint32_t version = resource->readFromStream(stream);
			// Before version 3 the state was not stored; such files were present. A record without a
			// local path has no file behind it.
			if(version < 3 && !resource->local_path.empty()) resource->state = Resource::State_Present;
			resource->database_key = key;
			resource_manager->addResource(resource);
			break;
		}
		case WorldStateRecord_NewsPost:
			readKeyedRecord<NewsPost>(stream, readNewsPostFromStream, key, news_posts, counts.news_posts);
			break;
		case WorldStateRecord_FeatureFlags:
			readVersionOne(stream, "invalid feature flag version: ");
			feature_flag_info.database_key = key;
			feature_flag_info.feature_flags = stream.readUInt64();
			break;
		case WorldStateRecord_ObjectStorageItem:
		{
			readVersionOne(stream, "invalid object storage item version: ");
			ObjectStorageItemRef item = new ObjectStorageItem();
			item->key.ob_uid = readUIDFromStream(stream);
			item->key.key = stream.readLengthPrefixedString(OBJECT_STORAGE_MAX_KEY_LENGTH);
			const uint32_t data_size = stream.readUInt32();
			// The size is checked before the resize, so a corrupt record cannot cause a huge
			// allocation.
			if(data_size > OBJECT_STORAGE_MAX_DATA_SIZE)
				throw quelm::Exception("Invalid object storage data size: " + toString(data_size));
			item->data.resize(data_size);
			stream.readData(item->data.data(), data_size);
			item->database_key = key;

			// Indexing creates a null slot for a new key, which is how the next test tells a new
			// item from a duplicate. The slot must therefore be filled only after that test. The
			// per-object number counts distinct keys, whereas counts.storage_items counts records.
			ObjectStorageItemRef& slot = object_storage_items[item->key];
			// A duplicate of a key already loaded replaces it without adding to the count.
			if(slot.isNull()) object_num_storage_items[item->key.ob_uid]++;
			slot = item;
			// UIDs that storage refers to are never handed out again.
			raiseNextObjectUID(item->key.ob_uid);
			counts.storage_items++;
			break;
		}
		case WorldStateRecord_UserSecret:
		{
			readVersionOne(stream, "invalid user secret version: ");
			UserSecretRef secret = new UserSecret();
			secret->key.user_id = readUserIDFromStream(stream);
			secret->key.secret_name = stream.readLengthPrefixedString(USER_SECRET_MAX_NAME_LENGTH);
			secret->value = stream.readLengthPrefixedString(USER_SECRET_MAX_VALUE_LENGTH);
			secret->database_key = key;
			user_secrets[secret->key] = secret;
			counts.user_secrets++;
			break;
		}
		case WorldStateRecord_LODChunk:
		{
			RefCountedPtr<PerWorldState> world = readWorldOfRecord(stream);
			LODChunkRef chunk = new LODChunk();
			readLODChunkFromStream(stream, *chunk);
			chunk->database_key = key;
			world->lod_chunks[chunk->coords] = chunk;
			counts.lod_chunks++;
			break;
		}
		case WorldStateRecord_OrvEvent:
			readKeyedRecord<OrvEvent>(stream, readOrvEventFromStream, key, events, counts.events);
			break;
		default:
			throw quelm::Exception("Unknown chunk type '" + toString(kind) + "'");
		}
	}
}

// Reads the old format, a plain sequence of records that carry neither keys nor lengths. Each
// reader must consume exactly its own body, as the next kind word follows directly; an unknown
// kind therefore ends the load with an exception, there being no way to step over it.
void WorldStateStore::readChunkedFile(const std::string& path, LoadCounts& counts)
{
	// Objects and parcels that come before the first world-name record go into this world.
	RefCountedPtr<PerWorldState> cur_world = new PerWorldState();
	world_states[""] = cur_world;

	FileInStream file(path);
	const uint32_t magic = file.readUInt32();
	if(magic != WORLD_STATE_CHUNKED_FILE_MAGIC)
		throw quelm::Exception("Invalid magic number " + toString(magic) + ", expected " +
		                       toString(WORLD_STATE_CHUNKED_FILE_MAGIC) + ".");
	const uint32_t version = file.readUInt32();
	if(version > WORLD_STATE_CHUNKED_FILE_MAX_VERSION)
		throw quelm::Exception("Unknown version " + toString(version) + ", expected " +
		                       toString(WORLD_STATE_CHUNKED_FILE_MAX_VERSION) + ".");

	// Records of this format have no database key.
	while(true)
	{
		const uint32_t code = file.readUInt32();
		if(code == WorldStateRecord_EndOfChunks) break;
		if(readRecordOfEitherFormat(code, file, NOT_SAVED_DATABASE_KEY, counts)) continue;

		switch(code)
		{
		case WorldStateRecord_WorldName:
			// The name applies to every object and parcel that follows, until the next such
			// record.
			cur_world = getOrCreateWorldState(file.readLengthPrefixedString(WORLD_STATE_CHUNKED_MAX_WORLD_NAME_LENGTH));
			break;
		case WorldStateRecord_WorldObject:
			readWorldObjectInto(file, *cur_world, NOT_SAVED_DATABASE_KEY, counts);
			break;
		case WorldStateRecord_Parcel:
			readParcelInto(file, *cur_world, NOT_SAVED_DATABASE_KEY, counts);
			break;
		case WorldStateRecord_Resource:
		{
			ResourceRef resource = new Resource();
			resource->readFromStream(file); // the state stays as read
			resource_manager->addResource(resource);
			break;
		}
		default:
			throw quelm::Exception("Unknown chunk type '" + toString(code) + "'");
		}
	}
	// The mapping is released when file goes out of scope.
}

// The converted state must survive a crash at any point: the new database is built and made
// durable under a temporary name, the old file is kept as a hard link, and only then is the new
// file renamed over the path (atomic), so the path always holds a loadable file.
void WorldStateStore::convertChunkedFileToDatabase(const std::string& path, ChunkedFileBackup backup)
{
	faultPoint(FaultPoint::ChunkedFileRead);

	const std::string new_path = path + ".converting";
	database = std::make_unique<Database>();
	database->createNewDatabase(new_path); // empties a leftover of an interrupted conversion
	faultPoint(FaultPoint::ConvertedDatabaseCreated);

	// The loaded records have no place in the new database yet, so all of them are marked before
	// the save, which writes to the database member set just above.
	markEverythingDirty();
	serialiseToDisk();
	faultPoint(FaultPoint::ConvertedDatabaseSaved);

	if(backup == ChunkedFileBackup::Keep)
	{
		// The link gives the old file a second name without copying its data. When the rename
		// below takes over path, the old contents live on under the backup name; without a backup,
		// they lose their last name here.
		const std::string backup_path = path + ".chunked.bak";
		if(DatabaseFiles::link(path.c_str(), backup_path.c_str()) != 0)
		{
			// A link left by an interrupted conversion of this same file.
			if(errno != EEXIST)
				throw quelm::Exception("Failed to link '" + path + "' to '" + backup_path +
				                       "': " + PlatformUtils::lastSystemErrorText());
			// Only the backup name is removed. The file to be converted is still reachable through
			// path, so nothing is lost if the second link fails.
			removeIfExists(backup_path);
			if(DatabaseFiles::link(path.c_str(), backup_path.c_str()) != 0)
				throw quelm::Exception("Failed to link '" + path + "' to '" + backup_path +
				                       "': " + PlatformUtils::lastSystemErrorText());
		}
		// The link must be durable before the rename; otherwise a crash could preserve the rename
		// but not the backup name.
		syncParentDirectory(backup_path);
		faultPoint(FaultPoint::ChunkedFileBackedUp);
	}

	if(DatabaseFiles::rename(new_path.c_str(), path.c_str()) != 0)
		throw quelm::Exception("Failed to move file '" + new_path + "' to '" + path +
		                       "': " + PlatformUtils::lastSystemErrorText());
	syncParentDirectory(path);
	faultPoint(FaultPoint::ConvertedDatabaseMovedIntoPlace);

	// The journal is named after the database path: reopen under the final name.
	database.reset();
	database = std::make_unique<Database>();
	// Nothing is loaded from the records again, since the state is already complete in memory, so
	// the input mapping can be closed at once.
	database->openAndReadDB(path);
	database->closeInputStream();
	faultPoint(FaultPoint::ConvertedDatabaseReopened);
}

// Marks exactly the kinds that readChunkedFile can load. World settings, news posts, feature
// flags, storage items, user secrets, LOD chunks and events are not marked, so a kind added to the
// chunked reader must be added here too or the conversion would drop it.
void WorldStateStore::markEverythingDirty()
{
	// During a conversion readFromDisk already holds this mutex on the same thread, so the mutex
	// has to permit repeated locking by its owner.
	Lock lock(mutex);
	if(resource_manager.nonNull())
		for(const auto& [url, resource] : resource_manager->getResourcesForURL())
			db_dirty_resources.insert(resource);
	for(const auto& [id, user] : user_id_to_users)
		db_dirty_users.insert(user);
	for(const auto& [id, order] : orders)
		db_dirty_orders.insert(order);
	for(const auto& [name, world] : world_states)
	{
		for(const auto& [uid, ob] : world->objects)
			world->db_dirty_world_objects.insert(ob);
		for(const auto& [id, parcel] : world->parcels)
			world->db_dirty_parcels.insert(parcel);
	}
	for(const auto& [id, session] : user_web_sessions)
		db_dirty_user_web_sessions.insert(session);
	for(const auto& [id, auction] : parcel_auctions)
		db_dirty_parcel_auctions.insert(auction);
	for(const auto& [id, shot] : screenshots)
		db_dirty_screenshots.insert(shot);
	for(const auto& [id, txn] : eth_transactions)
		db_dirty_eth_transactions.insert(txn);
	// These three are single records, not collections, so each carries its own flag in place of a
	// dirty set.
	map_tile_info.db_dirty = true;
	parcel_sale_update_info.db_dirty = true;
	eth_info.db_dirty = true;
}

// Starts an empty database file and keeps it open for saving. It neither clears nor marks what is
// in memory.
void WorldStateStore::createNewDatabase(const std::string& path)
{
	conPrint("Creating new world state database at '" + path + "'...");
	Lock lock(mutex);
	database = std::make_unique<Database>();
	database->createNewDatabase(path);
}
