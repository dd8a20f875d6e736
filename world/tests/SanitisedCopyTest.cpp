/*
 * Checks the sanitised copy of a world database: what it drops, what it keeps, when it is refused
 * and what is left on disk afterwards. The fixture saves a database filled with records, gathers
 * the personal texts in it, and releases the file so that writeSanitisedCopy can open it. The
 * tests then search the raw bytes of the copy and also load it as a normal store. Refused and
 * failed runs must leave no output file.
 */
#include "world/WorldStateStore.h"
#include "world/tests/WorldStateTestSupport.h"

#include <gtest/gtest.h>

namespace
{
// Eight lower-case letters. The refusal test varies this with five or nine letters, a capital and
// digits, so a change here has to keep to the same pattern.
const char* const SANITISING_PASSWORD = "qwertyui";

class SanitisedCopyTest : public testing::Test
{
protected:
	// The pepper is shared state outside the fixture. It must be set before a password is hashed
	// or checked, and TearDown clears it so that it does not carry over into other tests.
	void SetUp() override { setPasswordHashPepper("pepper of the sanitised copy tests"); }
	void TearDown() override { clearPasswordHashPepperForTesting(); }

	ServerCredentials credentialsWithPassword(const std::string& password)
	{
		return ServerCredentials{{SANITISED_DATABASE_PASSWORD_CREDENTIALS_KEY, password}};
	}

	// A database with every kind of record, in which the first user was renamed after the first
	// save (so the old name lingers in the slot's padding), with its personal texts listed.
	std::string makeDatabase(const WorldStateTestDir& dir, std::vector<std::string>& personal_out)
	{
		// The directory name has a dot and the file name has none, so a search for the extension
		// across the whole path would cut in the wrong place.
		const std::string path = dir.file("dir.old/state");
		std::filesystem::create_directories(dir.file("dir.old"));
		RefCountedPtr<WorldStateStore> store = makeTestStore(dir);
		populateStoreWithEveryKind(*store);
		store->createNewDatabase(path);
		Lock lock(store->mutex);
		store->serialiseToDisk();

		UserRef alice = store->user_id_to_users.at(3);
		alice->name = "alice";
		// Changing the name in memory is not enough: the user has to be queued again for the
		// second save to write it.
		store->addUserAsDBDirty(alice);
		store->serialiseToDisk();

		for(const auto& [id, user] : store->user_id_to_users)
		{
			personal_out.push_back(user->name);
			personal_out.push_back(user->email_address);
			personal_out.push_back(user->hashed_password);
			personal_out.push_back(user->password_hash_salt);
			personal_out.push_back(user->controlled_eth_address);
		}
		// The loop above sees just the new name, so the old one, which survives only in the file's
		// bytes, is added by hand.
		personal_out.push_back("alice_wonderland");
		for(const auto& [key, session] : store->user_web_sessions)
			personal_out.push_back(session->id);
		for(const auto& [key, secret] : store->user_secrets)
			personal_out.push_back(secret->value);
		for(const auto& [id, order] : store->orders)
		{
			personal_out.push_back(order->payer_email);
			personal_out.push_back(order->paypal_data);
			personal_out.push_back(order->coinbase_charge_code);
		}
		for(const auto& [id, txn] : store->eth_transactions)
			personal_out.push_back(txn->user_eth_address);
		// An open database counts as in use and would make the copy refuse, so it is released
		// before the path is handed out.
		releaseDatabase(*store);
		return path;
	}
};
} // namespace

TEST_F(SanitisedCopyTest, OutputPathReplacesTheExtensionOfTheLastComponentOnly)
{
	// Only the last extension goes, so "c.d.e" becomes "c.d_sanitised.bin", and a dot in a
	// directory name does not count.
	const std::pair<const char*, const char*> cases[] = {
	    {"dir.old/state", "dir.old/state_sanitised.bin"},
	    {"/srv/data/server_state.bin", "/srv/data/server_state_sanitised.bin"},
	    {"state", "state_sanitised.bin"},
	    {"a.b/c.d.e", "a.b/c.d_sanitised.bin"},
	};
	for(const auto& [in, out] : cases)
		EXPECT_EQ(WorldStateStore::sanitisedDatabasePath(in), out) << in;
}

TEST_F(SanitisedCopyTest, CopyHoldsNoPersonalDataAndTheOriginalIsUnchanged)
{
	WorldStateTestDir dir;
	std::vector<std::string> personal;
	const std::string path = makeDatabase(dir, personal);
	const std::string original = readWholeFile(path);
	ASSERT_NE(original.find("alice_wonderland"), std::string::npos); // the fixture shows the fault it guards

	// Output is captured to show that the password is not printed while the copy is made.
	testing::internal::CaptureStdout();
	const std::string out_path = WorldStateStore::writeSanitisedCopy(path, credentialsWithPassword(SANITISING_PASSWORD),
	                                                                 new ResourceManager(dir.file("res")));
	const std::string console = testing::internal::GetCapturedStdout();
	EXPECT_EQ(console.find(SANITISING_PASSWORD), std::string::npos);

	EXPECT_EQ(out_path, dir.file("dir.old/state_sanitised.bin"));
	EXPECT_EQ(readWholeFile(path), original);
	size_t num_files = 0;
	for(const auto& entry : std::filesystem::directory_iterator(dir.file("dir.old")))
		num_files += entry.is_regular_file() ? 1 : 0;
	// The two files are the original and the copy.
	EXPECT_EQ(num_files, 2u) << "no temporary file is left";

	const std::string copy = readWholeFile(out_path);
	for(const std::string& text : personal)
	{
		// An empty text is found at position 0 of every string, so the search below would fail for
		// the wrong reason. The check also makes sure that the fixture really fills each personal
		// field.
		ASSERT_FALSE(text.empty());
		EXPECT_EQ(copy.find(text), std::string::npos) << "found in the copy: " << text;
	}

	// Compacted: one version-0 slot per live key.
	{
		// The scope closes this database before the store below opens the same file.
		Database db;
		db.openAndReadDB(out_path);
		for(const auto& [key, loc] : db.keyIndex())
		{
			EXPECT_EQ(loc.version, 0u);
			EXPECT_NE(loc.length, Database::DELETED_LENGTH);
		}
		// The last record ends where the file ends, so no stale bytes trail behind it.
		EXPECT_EQ((uint64_t)db.endOffset(), copy.size());
	}

	RefCountedPtr<WorldStateStore> loaded = makeTestStore(dir);
	loaded->readFromDisk(out_path);
	ASSERT_EQ(loaded->user_id_to_users.size(), 2u);
	uint64_t i = 0;
	for(const auto& [id, user] : loaded->user_id_to_users)
	{
		// Names are numbered by position in the map, not by user id: the renamed user has id 3,
		// yet the two users become 0 and 1.
		EXPECT_EQ(user->name, "User " + std::to_string(i));
		EXPECT_EQ(user->email_address, "user_" + std::to_string(i) + "@sanitised.invalid");
		EXPECT_TRUE(user->isPasswordValid(SANITISING_PASSWORD));
		EXPECT_TRUE(user->password_resets.empty());
		EXPECT_TRUE(user->controlled_eth_address.empty());
		++i;
	}
	EXPECT_TRUE(loaded->user_web_sessions.empty());
	EXPECT_TRUE(loaded->parcel_auctions.empty());
	EXPECT_TRUE(loaded->eth_transactions.empty());
	EXPECT_TRUE(loaded->user_secrets.empty());
	// The order itself stays, under its old id, with its payment fields blanked.
	const Order& order = *loaded->orders.at(7);
	EXPECT_TRUE(order.payer_email.empty() && order.currency.empty() && order.paypal_data.empty() &&
	            order.coinbase_charge_code.empty() && order.coinbase_status.empty());
	EXPECT_EQ(order.gross_payment, 0.0);
	const Parcel& parcel = *loaded->getRootWorldState()->parcels.at(12);
	EXPECT_TRUE(parcel.parcel_auction_ids.empty());
	// The parcel's transaction id is reset to the largest 64-bit value, in step with the removal
	// of the eth transactions above.
	EXPECT_EQ(parcel.minting_transaction_id, ~uint64_t(0));
	// What is not personal stays.
	EXPECT_EQ(loaded->world_states.at("w2")->objects.size(), 1u);
	EXPECT_EQ(loaded->news_posts.size(), 1u);
	EXPECT_EQ(loaded->object_storage_items.size(), 1u);
	EXPECT_EQ(loaded->map_tile_info.info.size(), 2u);
}

TEST_F(SanitisedCopyTest, RefusesWithoutAProperPassword)
{
	WorldStateTestDir dir;
	std::vector<std::string> personal;
	const std::string path = makeDatabase(dir, personal);
	const ServerCredentials bad[] = {ServerCredentials{}, credentialsWithPassword("short"),
	                                 credentialsWithPassword("Qwertyui"), credentialsWithPassword("qwerty12"),
	                                 credentialsWithPassword("qwertyuio")};
	for(const ServerCredentials& creds : bad)
	{
		const std::string msg = messageThrownBy(
		    [&] { WorldStateStore::writeSanitisedCopy(path, creds, new ResourceManager(dir.file("res"))); });
		// The message has to name the credentials key so that the operator knows what to set, but
		// must not repeat the value found there. The first case has no entry at all, so its inner
		// loop does nothing.
		EXPECT_NE(msg.find(SANITISED_DATABASE_PASSWORD_CREDENTIALS_KEY), std::string::npos) << msg;
		for(const auto& [k, v] : creds)
			EXPECT_EQ(msg.find(v), std::string::npos) << "the message shows the password";
		EXPECT_FALSE(pathExists(WorldStateStore::sanitisedDatabasePath(path)));
	}
}

TEST_F(SanitisedCopyTest, RefusesADatabaseWithAPendingJournalOrInUse)
{
	WorldStateTestDir dir;
	std::vector<std::string> personal;
	const std::string path = makeDatabase(dir, personal);
	const ServerCredentials creds = credentialsWithPassword(SANITISING_PASSWORD);

	// A journal file beside the database is enough for a refusal; its contents here are plain
	// text.
	writeWholeFile(Database::journalPathFor(path), "journal");
	EXPECT_NE(
	    messageThrownBy([&] { WorldStateStore::writeSanitisedCopy(path, creds, new ResourceManager(dir.file("res"))); })
	        .find("pending journal"),
	    std::string::npos);
	// The journal is removed before the second half, so that the next refusal can come only from
	// the database being open.
	std::filesystem::remove(Database::journalPathFor(path));
	EXPECT_FALSE(pathExists(WorldStateStore::sanitisedDatabasePath(path)));

	{
		Database open_db; // as a running server holds it
		open_db.openAndReadDB(path);
		EXPECT_NE(messageThrownBy(
		              [&] { WorldStateStore::writeSanitisedCopy(path, creds, new ResourceManager(dir.file("res"))); })
		              .find("in use"),
		          std::string::npos);
	}
	EXPECT_FALSE(pathExists(WorldStateStore::sanitisedDatabasePath(path)));
}

TEST_F(SanitisedCopyTest, FailedCopyLeavesNoFileBehind)
{
	WorldStateTestDir dir;
	const std::string path = dir.file("state.bin");
	// The first record is a valid user and the second has the unknown type 77, so the copy fails
	// on a database that opens normally and is partly readable.
	writeDatabaseWithRecords(
	    path, {{1, RecordBytes().u32(101).raw(bytesOf(User())).bytes}, {2, RecordBytes().u32(77).bytes}});
	const std::string original = readWholeFile(path);
	EXPECT_EQ(messageThrownBy(
	              [&]
	              {
		              WorldStateStore::writeSanitisedCopy(path, credentialsWithPassword(SANITISING_PASSWORD),
		                                                  new ResourceManager(dir.file("res")));
	              }),
	          "Unknown chunk type '77'");
	EXPECT_EQ(readWholeFile(path), original);
	size_t num_entries = 0;
	// Anything besides the original counts, directories and temporary files included, so the
	// expected number is zero.
	for(const auto& entry : std::filesystem::directory_iterator(dir.path))
		num_entries += entry.path().filename() == "state.bin" ? 0 : 1;
	EXPECT_EQ(num_entries, 0u);
}

TEST_F(SanitisedCopyTest, ChunkedOriginalIsConvertedInTheCopyWithoutBackup)
{
	WorldStateTestDir dir;
	const std::string path = dir.file("old_state.bin");
	User user;
	user.id = 0;
	user.name = "admin_person";
	RecordBytes f;
	// This is the older layout, one run of chunks rather than a keyed database. The 101 before the
	// user is the same record type as in the test above.
	f.u32(0x1D09ADC3).u32(3).u32(101).raw(bytesOf(user)).u32(1000);
	writeWholeFile(path, f.bytes);

	const std::string out = WorldStateStore::writeSanitisedCopy(path, credentialsWithPassword(SANITISING_PASSWORD),
	                                                            new ResourceManager(dir.file("res")));
	EXPECT_EQ(readWholeFile(path), f.bytes);
	EXPECT_EQ(readWholeFile(out).find("admin_person"), std::string::npos);
	size_t num_entries = 0;
	for(const auto& entry : std::filesystem::directory_iterator(dir.path))
		num_entries += entry.is_regular_file() ? 1 : 0;
	// Just the original and the copy: converting the old layout must not leave a backup beside
	// them, since that would still hold the user's name.
	EXPECT_EQ(num_entries, 2u);
	RefCountedPtr<WorldStateStore> loaded = makeTestStore(dir);
	loaded->readFromDisk(out);
	EXPECT_EQ(loaded->user_id_to_users.at(0)->name, "User 0");
}
