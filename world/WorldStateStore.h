// The whole persistent and shared state of the server: every world (PerWorldState), the users and
// the web site's records, the resources and a few single values, under one re-entrant mutex. It
// also records what the next save must write: a changed record goes into its dirty set and
// `changed` tells the main loop that a save is due.
//
// Loading (WorldStateLoading.cpp) and saving (WorldStateSaving.cpp) use the record kinds below;
// the file under both is a Database.
#pragma once

#include "foundation/Mutex.h"
#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"
#include "foundation/TimeStamp.h"
#include "foundation/Vec3.h"
#include "world/Database.h"
#include "world/NewsPost.h"
#include "world/ObjectStorageItem.h"
#include "world/Order.h"
#include "world/OrvEthTransaction.h"
#include "world/OrvEvent.h"
#include "world/ParcelAuction.h"
#include "world/PerWorldState.h"
#include "world/Resource.h"
#include "world/ResourceManager.h"
#include "world/Screenshot.h"
#include "world/ServerConfig.h"
#include "world/User.h"
#include "world/UserScriptLog.h"
#include "world/UserSecret.h"
#include "world/WebSession.h"
#include "world/WorldStateSingleValues.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The uint32 code that opens every record of the world-state file.
enum WorldStateRecordKind : uint32_t
{
	WorldStateRecord_WorldName = 50, // old chunked file only
	WorldStateRecord_WorldSettings = 60,
	WorldStateRecord_WorldObject = 100,
	WorldStateRecord_User = 101,
	WorldStateRecord_Parcel = 102,
	WorldStateRecord_Resource = 103,
	WorldStateRecord_Order = 104,
	WorldStateRecord_WebSession = 105,
	WorldStateRecord_ParcelAuction = 106,
	WorldStateRecord_Screenshot = 107,
	WorldStateRecord_OrvEthTransaction = 108,
	WorldStateRecord_ParcelSaleUpdateInfo = 109,
	WorldStateRecord_MapTileInfo = 110,
	WorldStateRecord_EthInfo = 111,
	WorldStateRecord_NewsPost = 112,
	WorldStateRecord_FeatureFlags = 113,
	WorldStateRecord_ObjectStorageItem = 114,
	WorldStateRecord_UserSecret = 115,
	WorldStateRecord_LODChunk = 116,
	WorldStateRecord_OrvEvent = 117,
	WorldStateRecord_EndOfChunks = 1000
};

inline constexpr uint32_t WORLD_STATE_CHUNKED_FILE_MAGIC = 0x1D09ADC3;
inline constexpr uint32_t WORLD_STATE_CHUNKED_FILE_MAX_VERSION = 3;
inline constexpr size_t WORLD_STATE_MAX_WORLD_NAME_LENGTH = 10000;
inline constexpr size_t WORLD_STATE_CHUNKED_MAX_WORLD_NAME_LENGTH = 1000;

// Credentials key of the password every user gets in a sanitised copy (8 lower-case letters).
inline constexpr const char* SANITISED_DATABASE_PASSWORD_CREDENTIALS_KEY = "sanitised_database_password";

// Scoped lock on WorldStateStore::mutex.
class WorldStateLock : public Lock
{
public:
	using Lock::Lock;
};

class WorldStateStore : public ThreadSafeRefCounted
{
public:
	// Empty, with the root world (named "") and an unopened database.
	WorldStateStore();
	~WorldStateStore() override;

	WorldStateStore(const WorldStateStore&) = delete;
	WorldStateStore& operator=(const WorldStateStore&) = delete;

	// --- Operations that take the mutex themselves ---

	RefCountedPtr<PerWorldState> getRootWorldState();
	// The world of that name, created (empty, with default settings) when missing.
	RefCountedPtr<PerWorldState> getOrCreateWorldState(const std::string& world_name);

	UID getNextObjectUID();
	UID getNextAvatarUID();
	uint64_t getNextOrderID();
	uint64_t getNextEthTransactionID();
	uint64_t getNextEventID();      // largest event id + 1; 1 when there is none
	uint64_t getNextNewsPostID();   // largest news-post id + 1; 1 when there is none
	uint64_t getNextScreenshotID(); // over screenshots and both screenshots of every map tile
	// The id of a new account: the number of user names when no user has that id, else the largest
	// id + 1 (ids and names need not be one to one, and an id in use must never be handed out).
	// Throws quelm::Exception when that would be INVALID_USER_ID or beyond.
	UserID getNextUserID();

	// Throws quelm::Exception "Couldn't find '<key>' in credentials.".
	std::string getCredential(const std::string& key);
	// The credential's value (even when empty), or default_value when the key is absent.
	std::string getCredentialOr(const std::string& key, const std::string& default_value);

	bool isInReadOnlyMode();

	// At most one pending message per user: setting replaces, taking removes ("" when none).
	void setUserWebMessage(UserID user_id, const std::string& msg);
	std::string takeUserWebMessage(UserID user_id);

	// Copies user names into the objects' creator_name and the parcels' owner, admin and writer
	// names; ids without a user keep their names.
	void fillInCachedUserNames();

	// Loads the file at path (an existing world-state database, or the old chunked format, which
	// is converted into a database at the same path) into this freshly constructed store.
	// REQUIRES resource_manager set. Throws quelm::Exception at the first error; records read
	// before it stay in the store.
	void readFromDisk(const std::string& path);

	// Whether converting an old chunked file keeps the original as path + ".chunked.bak".
	enum class ChunkedFileBackup
	{
		Keep,
		None
	};
	void readFromDisk(const std::string& path, ChunkedFileBackup backup);

	// Creates a new database at path holding only the header.
	void createNewDatabase(const std::string& path);

	// Puts every record the old chunked format can hold into its dirty set and raises the dirty
	// flags of the map tiles, the parcel-sale info and the eth info. Does not set changed.
	void markEverythingDirty();

	// Anonymises the loaded state (users, orders, parcels' auction and minting links; web sessions,
	// parcel auctions, Ethereum transactions and user secrets are deleted) and saves it. Every user
	// gets the password from the credentials key "sanitised_database_password" (8 lower-case
	// letters, else it refuses before changing anything). REQUIRES the password-hash pepper set.
	void saveSanitisedDatabase();

	// The sanitised copy of the database at db_path: copied, loaded, sanitised, saved and
	// compacted under a temporary name, then renamed to sanitisedDatabasePath(db_path). Returns
	// that path. On failure no file of that name is made and the temporary file is removed. The
	// database at db_path is only read; it must not be in use nor have a pending journal.
	static std::string writeSanitisedCopy(const std::string& db_path, const ServerCredentials& credentials,
	                                      const ResourceManagerRef& resource_manager);

	// db_path with the extension of its last component replaced by "_sanitised.bin".
	static std::string sanitisedDatabasePath(const std::string& db_path);

	// Tells the main loop that a save is due. Needs no lock.
	void setChanged() { changed.store(1, std::memory_order_release); }

	// --- Operations that require the caller to hold the mutex ---

	void addUserAsDBDirty(const UserRef& user);
	void addEventAsDBDirty(const OrvEventRef& event);
	void addNewsPostAsDBDirty(const NewsPostRef& post);
	void addResourceAsDBDirty(const ResourceRef& resource);
	void addOrderAsDBDirty(const OrderRef& order);
	void addParcelAuctionAsDBDirty(const ParcelAuctionRef& auction);
	void addScreenshotAsDBDirty(const ScreenshotRef& shot);
	void addEthTransactionAsDBDirty(const OrvEthTransactionRef& txn);

	// The item for (uid, key), created empty (not dirty) when absent. Throws quelm::Exception
	// "Too many object storage items for object" for a 1001st item of one object.
	ObjectStorageItemRef getOrCreateObjectStorageItem(UID uid, const std::string& key);

	// Writes the dirty records and deletes the records queued for deletion, all or nothing: the
	// dirty sets, the save flags and db_records_to_delete are emptied only once the database has
	// made the save durable. On failure they are left as they were and the exception propagates.
	// Does not touch changed.
	void serialiseToDisk();

	// --- State (all guarded by mutex unless said otherwise) ---

	ResourceManagerRef resource_manager;
	// The site's WebDataStore, set at start-up and held for the page handlers. Typed as its base
	// here because the world state sits below the web site; website/ casts it back.
	RefCountedPtr<ThreadSafeRefCounted> web_data_store;
	std::map<UserID, UserRef> user_id_to_users;
	std::map<std::string, UserRef> name_to_users;
	std::map<uint64_t, OrderRef> orders;
	std::map<std::string, RefCountedPtr<PerWorldState>> world_states; // the root world is ""
	std::map<std::string, WebSessionRef> user_web_sessions;           // by WebSession::hashKey of the key
	std::map<uint32_t, ParcelAuctionRef> parcel_auctions;
	std::map<uint64_t, ScreenshotRef> screenshots; // map-tile screenshots live in map_tile_info
	std::map<uint64_t, OrvEthTransactionRef> eth_transactions;
	std::map<uint64_t, NewsPostRef> news_posts;
	std::map<ObjectStorageKey, ObjectStorageItemRef> object_storage_items;
	std::unordered_map<UID, uint64_t> object_num_storage_items;
	std::map<UserSecretKey, UserSecretRef> user_secrets;
	std::map<uint64_t, OrvEventRef> events;

	MapTileInfos map_tile_info;
	ParcelSaleUpdateInfo parcel_sale_update_info;
	EthInfo eth_info;
	FeatureFlagInfo feature_flag_info;

	double BTC_per_EUR = 0;
	double ETH_per_EUR = 0;
	std::vector<ParcelID> listed_for_sale_parcel_ids;

	TimeStamp last_screenshot_bot_contact_time; // 0: none since start
	TimeStamp last_lightmapper_bot_contact_time;
	TimeStamp last_eth_parcel_minting_bot_contact_time;

	std::string server_admin_message;
	bool server_admin_message_changed = false;
	bool read_only_mode = false;
	bool force_dyn_tex_update = false;

	std::map<UserID, UserScriptLogRef> user_script_logs;
	std::map<UserID, std::string> user_web_messages;

	std::unordered_set<ResourceRef> db_dirty_resources;
	std::unordered_set<OrvEthTransactionRef> db_dirty_eth_transactions;
	std::unordered_set<NewsPostRef> db_dirty_news_posts;
	std::unordered_set<OrderRef> db_dirty_orders;
	std::unordered_set<ParcelAuctionRef> db_dirty_parcel_auctions;
	std::unordered_set<WebSessionRef> db_dirty_user_web_sessions;
	std::unordered_set<ScreenshotRef> db_dirty_screenshots;
	std::unordered_set<UserRef> db_dirty_users;
	std::unordered_set<ObjectStorageItemRef> db_dirty_object_storage_items;
	std::unordered_set<UserSecretRef> db_dirty_user_secrets;
	std::unordered_set<OrvEventRef> db_dirty_events;
	// Database keys whose records the next save deletes (NOT_SAVED_DATABASE_KEY deletes nothing).
	std::unordered_set<uint64_t> db_records_to_delete;

	ServerCredentials credentials; // values never logged

	Mutex mutex;

	// Nonzero when something awaits saving. Written with release stores; the main loop reads it
	// without the mutex and clears it under the mutex after a save.
	std::atomic<uint64_t> changed{0};

	uint64_t next_object_uid = 0;
	uint64_t next_avatar_uid = 0;
	uint64_t next_order_id = 0;
	uint64_t next_eth_transaction_id = 0;

	// The world-state file. Always non-null; replaced when a converted file is moved into place.
	std::unique_ptr<Database> database;

	// Test hook: called at each step of a chunked-file conversion and right before a save's
	// flush, where tests end the process or make the step fail (by throwing). Not set in the server.
	enum class FaultPoint
	{
		ChunkedFileRead,
		ConvertedDatabaseCreated,
		ConvertedDatabaseSaved,
		ChunkedFileBackedUp,
		ConvertedDatabaseMovedIntoPlace,
		ConvertedDatabaseReopened,
		BeforeSaveFlush
	};
	std::function<void(FaultPoint)> fault_hook_for_testing;

private:
	struct LoadCounts;
	void faultPoint(FaultPoint point)
	{
		if(fault_hook_for_testing) fault_hook_for_testing(point);
	}
	void raiseNextObjectUID(UID uid);
	void readDatabaseFile(const std::string& path, LoadCounts& counts);
	void readChunkedFile(const std::string& path, LoadCounts& counts);
	void convertChunkedFileToDatabase(const std::string& path, ChunkedFileBackup backup);
	void readMapTiles(RandomAccessInStream& stream, LoadCounts& counts);
	// The kinds that both file formats hold in the same form; false for any other kind.
	bool readRecordOfEitherFormat(uint32_t kind, RandomAccessInStream& stream, DatabaseKey key, LoadCounts& counts);
	RefCountedPtr<PerWorldState> readWorldOfRecord(RandomAccessInStream& stream);
	void readWorldObjectInto(RandomAccessInStream& stream, PerWorldState& world, DatabaseKey key, LoadCounts& counts);
	void readParcelInto(RandomAccessInStream& stream, PerWorldState& world, DatabaseKey key, LoadCounts& counts);
	void writeRecordsAndFlush(std::string& summary_out);
	void clearDirtyStateAfterSave();
};

using WorldStateStoreRef = RefCountedPtr<WorldStateStore>;
