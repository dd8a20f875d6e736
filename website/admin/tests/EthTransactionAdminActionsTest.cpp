// The administrator's repairs of the Ethereum minting queue through the site's real handler over
// loopback, with what a save and reload keeps.
#include "website/admin/AdminActionFrame.h"
#include "website/admin/tests/AdminSiteFixture.h"

#include <gtest/gtest.h>

using AdminTest::AdminSite;
using AdminTest::contains;
using PagesTest::location;

using AdminTest::HASH;

// The source of the copy is the parcel's transaction with the highest id: parcel 10 has 3 and 9,
// so the retry takes its address from 9. The id counter stands at 10, so two posts must give
// transactions 10 and 11.
TEST(EthTransactionAdminActionsTest, RetryQueuesANewTransactionFromTheParcelsLatest)
{
	AdminSite s;
	s.addTransactions();
	const uint64_t before = TimeStamp::now().time;
	EXPECT_EQ(location(s.adminPost("/admin_retry_parcel_mint_post", "parcel_id=10")), "/admin_orv_eth_transactions");
	// Repeating the same post is not treated as a duplicate. It queues a second transaction, and
	// the parcel then points at the newer one, 11.
	EXPECT_EQ(location(s.adminPost("/admin_retry_parcel_mint_post", "parcel_id=10")), "/admin_orv_eth_transactions");
	// The checks read the reloaded store, so a transaction or parcel that was changed in memory
	// but not queued for saving would fail them.
	RefCountedPtr<WorldStateStore> reloaded = s.saveAndReload();
	for(uint64_t id : {10, 11})
	{
		ASSERT_EQ(reloaded->eth_transactions.count(id), 1u) << id;
		const OrvEthTransaction& t = *reloaded->eth_transactions.at(id);
		EXPECT_EQ(t.state, OrvEthTransaction::State_New);
		EXPECT_EQ(t.parcel_id, 10u);
		EXPECT_EQ(t.initiating_user_id, 0u);
		EXPECT_EQ(t.user_eth_address, "0xnine");
		// Transaction 9 carries nonce 4, submit time 5000, the error "out of gas" and a hash of
		// ones. None of these may leak into the retry, which has not been submitted yet.
		EXPECT_EQ(t.nonce, 0u);
		EXPECT_EQ(t.submitted_time.time, 0u);
		EXPECT_EQ(t.error_msg, "");
		EXPECT_EQ(t.txn_hash, EthHash());
		EXPECT_GE(t.created_time.time, before);
	}
	const Parcel& p = *reloaded->getRootWorldState()->parcels.at(10);
	EXPECT_EQ(p.minting_transaction_id, 11u);
	EXPECT_EQ(p.nft_status, Parcel::NFTStatus_MintingNFT);
}

// The rows cover a parcel whose transactions were not added, parcel 11, which none of transactions
// 3, 5 and 9 belongs to, and parcel 13, which does not exist. The missing parcel has its own error
// text, and each error must reach both the response and the console.
TEST(EthTransactionAdminActionsTest, RetryWithoutAnEarlierTransactionOrParcelCreatesNothing)
{
	const struct
	{
		std::string parcel_id, error;
		bool with_transactions;
	} cases[] = {
	    {"10", "no last transaction found.", false},
	    {"11", "no last transaction found.", true},
	    {"13", "Couldn't find parcel", true},
	};
	for(const auto& c : cases)
	{
		AdminSite s;
		if(c.with_transactions) s.addTransactions();
		// Taken after the optional transactions are added, so that a difference later can come
		// only from the post.
		const std::string before = s.snapshot();
		ConsoleCapture console;
		const WebTest::Response r = s.adminPost("/admin_retry_parcel_mint_post", "parcel_id=" + c.parcel_id);
		EXPECT_EQ(r.body, "Error: " + c.error) << c.parcel_id;
		EXPECT_TRUE(contains(console.lines(), "handleRetryParcelMintPost error: " + c.error)) << c.parcel_id;
		EXPECT_EQ(s.snapshot(), before) << c.parcel_id; // the id counter included
	}
}

// Covers the gap between the access check and the action's own lookup of the user. The hook runs
// in that gap and drops the sessions, so the request has passed the check but no longer resolves
// to a user.
TEST(EthTransactionAdminActionsTest, AnAdministratorGoneAfterTheAccessCheckQueuesNoRetry)
{
	AdminSite s;
	s.addTransactions();
	AdminActions::after_access_check_for_testing = [](WorldStateStore& ws, const web::ParsedRequest&)
	{
		WorldStateLock lock(ws.mutex);
		ws.user_web_sessions.clear();
	};
	// The snapshot does not include web sessions, so the hook's clearing of them does not disturb
	// the comparison at the end.
	const std::string before = s.snapshot();
	WebTest::Response r;
	std::vector<std::string> lines;
	{
		// The response and the lines are declared outside this block because the capture ends with
		// it, before the expectations run.
		ConsoleCapture console;
		r = s.adminPost("/admin_retry_parcel_mint_post", "parcel_id=10");
		lines = console.lines();
	}
	// The hook is shared by the whole program. Left in place, it would end the sessions in later
	// tests' requests too.
	AdminActions::after_access_check_for_testing = nullptr;
	EXPECT_EQ(r.body, "Error: user != NULL");
	EXPECT_TRUE(contains(lines, "RUNTIME CHECK FAILED: user != NULL"));
	EXPECT_TRUE(contains(lines, "handleRetryParcelMintPost error: user != NULL"));
	EXPECT_EQ(s.snapshot(), before);
}

// Each row starts from transaction 3 as Submitted, with nonce 4 and a hash of ones, and lists all
// three values expected afterwards, so a correction that touches a second field fails. A nonce of
// -1 is accepted and wraps to the largest 64-bit value. A hash may come with or without 0x and in
// upper case, and reads back in lower case without the prefix.
TEST(EthTransactionAdminActionsTest, CorrectionsSetOneFieldAndAreSaved)
{
	const struct
	{
		std::string path, body;
		uint32_t state;
		uint64_t nonce;
		std::string hash;
	} cases[] = {
	    {"/admin_set_transaction_state_to_completed_post", "transaction_id=3", OrvEthTransaction::State_Completed, 4,
	     std::string(64, '1')},
	    {"/admin_set_transaction_state_to_new_post", "transaction_id=3", OrvEthTransaction::State_New, 4,
	     std::string(64, '1')},
	    {"/admin_set_transaction_nonce", "transaction_id=3&nonce=-1", OrvEthTransaction::State_Submitted,
	     0xFFFFFFFFFFFFFFFFull, std::string(64, '1')},
	    {"/admin_set_transaction_nonce", "transaction_id=3&nonce=2147483647", OrvEthTransaction::State_Submitted,
	     2147483647, std::string(64, '1')},
	    {"/admin_set_transaction_state_hash", "transaction_id=3&hash=" + HASH, OrvEthTransaction::State_Submitted, 4,
	     HASH},
	    {"/admin_set_transaction_state_hash", "transaction_id=3&hash=0x" + HASH, OrvEthTransaction::State_Submitted, 4,
	     HASH},
	    {"/admin_set_transaction_state_hash", "transaction_id=3&hash=0x" + std::string(64, 'F'),
	     OrvEthTransaction::State_Submitted, 4, std::string(64, 'f')},
	};
	for(const auto& c : cases)
	{
		// A new site for each row, because the reload takes the database file away from the site's
		// store and the next row needs transaction 3 unchanged.
		AdminSite s;
		s.addTransactions();
		EXPECT_EQ(location(s.adminPost(c.path, c.body)), "/admin_orv_eth_transaction/3") << c.body;
		RefCountedPtr<WorldStateStore> reloaded = s.saveAndReload();
		const OrvEthTransaction& t = *reloaded->eth_transactions.at(3);
		EXPECT_EQ(t.state, c.state) << c.path << " " << c.body;
		EXPECT_EQ(t.nonce, c.nonce) << c.path << " " << c.body;
		EXPECT_EQ(t.txn_hash.toHexString(), c.hash) << c.path << " " << c.body;
		// Unlike a retry, setting the state back to New keeps the old submit time and error text.
		EXPECT_EQ(t.submitted_time.time, 5000u);
		EXPECT_EQ(t.error_msg, "out of gas");
		EXPECT_EQ(t.user_eth_address, "0xthree");
	}
}

// Ids 4 and -3 match none of 3, 5 and 9; in particular -3 must not be taken as 3. One site serves
// all the rows because a refused correction changes nothing, which the snapshot confirms after
// each post.
TEST(EthTransactionAdminActionsTest, CorrectingAMissingTransactionIsReported)
{
	AdminSite s;
	s.addTransactions();
	const std::string before = s.snapshot();
	const struct
	{
		// The log name has its own column because it does not follow from the path: the path
		// ending in state_hash logs handleSetTransactionHashPost.
		std::string path, log_name, body;
	} cases[] = {
	    {"/admin_set_transaction_state_to_new_post", "handleSetTransactionStateToNewPost", "transaction_id=4"},
	    {"/admin_set_transaction_state_to_completed_post", "handleSetTransactionStateToCompletedPost",
	     "transaction_id=-3"},
	    {"/admin_set_transaction_nonce", "handleSetTransactionNoncePost", "transaction_id=4&nonce=1"},
	    {"/admin_set_transaction_state_hash", "handleSetTransactionHashPost", "transaction_id=4&hash=" + HASH},
	};
	for(const auto& c : cases)
	{
		ConsoleCapture console;
		EXPECT_EQ(s.adminPost(c.path, c.body).body, "Error: Couldn't find transaction") << c.path;
		EXPECT_TRUE(contains(console.lines(), c.log_name + " error: Couldn't find transaction")) << c.path;
		EXPECT_EQ(s.snapshot(), before) << c.path;
	}
}

TEST(EthTransactionAdminActionsTest, DeletionRemovesSavedAndQueuedTransactionsFromTheFile)
{
	AdminSite s;
	s.addTransactions();
	// At this point the file holds 3 and 5, while 9 waits in the set of transactions to save.
	const std::string file_before = FileUtils::readEntireFile(s.db_path);
	// 9 was queued but never saved: deleting it leaves the file as it was.
	EXPECT_EQ(location(s.adminPost("/admin_delete_transaction_post", "transaction_id=9")),
	          "/admin_orv_eth_transactions");
	// This call saves first, so a transaction 9 still left in the queue would be written now and
	// change the bytes.
	EXPECT_EQ(s.saveAndReadFile(), file_before);
	EXPECT_EQ(location(s.adminPost("/admin_delete_transaction_post", "transaction_id=3")),
	          "/admin_orv_eth_transactions");
	// An unknown id is not an error here: the answer is the same redirect as for a real deletion,
	// whereas the corrections report a missing transaction.
	EXPECT_EQ(location(s.adminPost("/admin_delete_transaction_post", "transaction_id=77")),
	          "/admin_orv_eth_transactions");
	RefCountedPtr<WorldStateStore> reloaded = s.saveAndReload();
	EXPECT_EQ(reloaded->eth_transactions.size(), 1u);
	EXPECT_EQ(reloaded->eth_transactions.count(5), 1u);
}

// This setting is signed: -5 reads back as -5, where a transaction's own nonce of -1 wraps to a
// huge unsigned number. The upper value is the largest 32-bit integer.
TEST(EthTransactionAdminActionsTest, TheLowestNextNonceTakesAnyIntegerAndIsSaved)
{
	for(const int32_t nonce : {-5, 0, 2147483647})
	{
		AdminSite s;
		EXPECT_EQ(location(s.adminPost("/admin_set_min_next_nonce_post", "min_next_nonce=" + std::to_string(nonce))),
		          "/admin_orv_eth_transactions");
		EXPECT_EQ(s.saveAndReload()->eth_info.min_next_nonce, nonce);
	}
}
