// The screenshot and minting bots over the TLS test client, against a Server whose main loop runs.
#include "server/WorkerThread.h"

#include "foundation/FileUtils.h"
#include "server/tests/support/WorkerTestFixture.h"
#include "server/tests/support/WorldUpdatesTestServer.h"
#include "world/Parcel.h"
#include "world/ResourceManager.h"
#include "world/WorldStateStore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>

namespace
{

// The limit for the console waits below: a log line that does not come fails its expectation after
// this long instead of hanging the run.
constexpr double T = WORLD_UPDATES_TEST_TIMEOUT_S;

using WorkerTest::awaitBytes;
using WorkerTest::closesWithin;

// The bot's end of one connection. Constructing it connects and sends the password but reads
// nothing, so a test can also build a bot whose password will be refused. From then on the test
// plays the bot by hand, reading a request and writing the reply.
struct Bot
{
	Bot(WorldUpdatesTestServer& s, uint32_t type, const std::string& password) : client(s.connect(type, worker))
	{
		Protocol::writeString(socket(), password);
		socket().flush();
	}
	SocketInterface& socket() { return client->getSocket(); }
	// Takes only the message id off the stream. The caller must read that message's body next, or
	// the following call would take body bytes for an id. A KeepAlive is read here with nothing
	// after it.
	uint32_t id()
	{
		awaitBytes(socket());
		return Protocol::readUInt32(socket());
	}
	// The stated length must match the bytes that follow, as nothing else marks the end of the
	// image. For "jpeg bytes of item 0" that is a 4-byte id, an 8-byte length of 20 and 20 bytes
	// of data.
	void sendResult(const std::string& jpeg)
	{
		Protocol::writeUInt32(socket(), Protocol::ScreenshotResult);
		Protocol::writeUInt64(socket(), jpeg.size());
		socket().writeData(jpeg.data(), jpeg.size());
		socket().flush();
	}
	// Must stay above client: members are built in declaration order, and client's initialiser
	// passes worker to connect(), so it has to exist by then.
	RefCountedPtr<WorkerThread> worker;
	std::unique_ptr<ProtocolTestClient> client;
};

// What a screenshot bot is asked for, written as text.
std::string nextRequest(Bot& b)
{
	// As text, a request can be checked with one comparison that also shows what came instead.
	// std::to_string writes floating-point values with six decimals, so a camera x of 30 reads
	// "30.000000".
	const uint32_t id = b.id();
	if(id == Protocol::ScreenshotRequest)
	{
		ProtocolMsg::ScreenshotRequest r;
		r.read(b.socket());
		return "shot " + std::to_string(r.camera_pos.x) + " " + std::to_string(r.camera_angles.z) + " " +
		       std::to_string(r.width) + " " + std::to_string(r.highlight_parcel_id);
	}
	if(id == Protocol::TileScreenshotRequest)
	{
		ProtocolMsg::TileScreenshotRequest r;
		r.read(b.socket());
		return "tile " + std::to_string(r.tile_x) + " " + std::to_string(r.tile_y) + " " + std::to_string(r.tile_z);
	}
	// An unexpected id is reported with its body left unread, so later reads on this bot would be
	// out of step.
	return "id " + std::to_string(id);
}

// The fields are derived from the arguments so that a request can be traced to its shot: id 3 with
// x 30 gives an angle of 3 and highlight parcel 3. The returned reference is the object in the
// store, so tests see the server's changes through it and should hold the store's mutex while
// reading.
ScreenshotRef addShot(WorldUpdatesTestServer& s, uint64_t id, double x, uint32_t state = 0)
{
	ScreenshotRef shot = new Screenshot();
	shot->id = id;
	shot->cam_pos = Vec3d(x, 0, 0);
	shot->cam_angles = Vec3d(0, 0, x / 10);
	shot->width_px = 640;
	shot->highlight_parcel_id = (int32_t)id;
	shot->state = state;
	WorldStateLock lock(s.store().mutex);
	s.store().screenshots[id] = shot;
	return shot;
}

// Tiles are stored by position in map_tile_info and not in screenshots, so their id plays no part
// in the key.
ScreenshotRef addTile(WorldUpdatesTestServer& s, uint64_t id, int x, int y, int z, uint32_t state = 0)
{
	ScreenshotRef shot = new Screenshot();
	shot->id = id;
	shot->is_map_tile = true;
	shot->tile_x = x;
	shot->tile_y = y;
	shot->tile_z = z;
	shot->state = state;
	WorldStateLock lock(s.store().mutex);
	s.store().map_tile_info.info[Vec3i(x, y, z)].cur_tile_screenshot = shot;
	return shot;
}

// Call it before a bot connects: the passwords are looked up in the credentials when the bot
// presents its own, and a missing key is itself an error.
void setUpBots(WorldUpdatesTestServer& s)
{
	s.server.screenshot_dir = s.dir + "/screenshots";
	WorldStateLock lock(s.store().mutex);
	s.store().credentials["screenshot_bot_password"] = "shot secret";
	s.store().credentials["eth_bot_password"] = "eth secret";
}

OrvEthTransactionRef addTxn(WorldUpdatesTestServer& s, uint64_t id, uint32_t state, uint64_t nonce, ParcelID parcel = 0)
{
	OrvEthTransactionRef t = new OrvEthTransaction();
	t->id = id;
	t->state = state;
	t->nonce = nonce;
	t->parcel_id = parcel;
	WorldStateLock lock(s.store().mutex);
	s.store().eth_transactions[id] = t;
	return t;
}

// "screenshot_", 32 lower-case hex digits, ".jpg".
bool isScreenshotFileName(const std::string& n)
{
	// The length test has to come first. std::string::compare throws when its start lies past the
	// end, and the loop indexes up to 42. The parts are 11 + 32 + 4 = 47 characters, with the
	// digits at 11 to 42 and the extension at 43.
	if(n.size() != 11 + 32 + 4 || n.compare(0, 11, "screenshot_") != 0 || n.compare(43, 4, ".jpg") != 0) return false;
	for(size_t i = 11; i < 43; ++i)
		if(!((n[i] >= '0' && n[i] <= '9') || (n[i] >= 'a' && n[i] <= 'f'))) return false;
	return true;
}

} // namespace

TEST(WorkerThreadBotHandlersTest, ScreenshotsComeBeforeMapTilesInXYZOrderAndResultsAreSaved)
{
	WorldUpdatesTestServer s;
	setUpBots(s);
	// Already done, so it must be left out of the requests although its id lies between 3 and 9.
	addShot(s, 5, 50, Screenshot::ScreenshotState_done);
	const ScreenshotRef shot3 = addShot(s, 3, 30);
	const ScreenshotRef shot9 = addShot(s, 9, 90);
	// Added in the reverse of the expected order, so insertion order cannot pass. The 5 in (0, 1,
	// 5) rules out sorting by z first, which would put that tile last; x decides, then y.
	const ScreenshotRef tile_a = addTile(s, 20, 1, 0, 0);
	const ScreenshotRef tile_b = addTile(s, 21, 0, 2, 0);
	const ScreenshotRef tile_c = addTile(s, 22, 0, 1, 5);
	// This position would come first among the tiles if its state did not exclude it.
	addTile(s, 23, 0, 0, 0, Screenshot::ScreenshotState_done);

	Bot bot(s, Protocol::ConnectionTypeScreenshotBot, "shot secret");
	const std::vector<std::pair<std::string, ScreenshotRef>> expected = {{"shot 30.000000 3.000000 640 3", shot3},
	                                                                     {"shot 90.000000 9.000000 640 9", shot9},
	                                                                     {"tile 0 1 5", tile_c},
	                                                                     {"tile 0 2 0", tile_b},
	                                                                     {"tile 1 0 0", tile_a}};
	std::set<std::string> names;
	// The bot handles one item at a time: the result goes out before the next request is read, and
	// the file contents carry the index so that swapped results would show.
	for(size_t i = 0; i < expected.size(); ++i)
	{
		EXPECT_EQ(nextRequest(bot), expected[i].first);
		bot.sendResult("jpeg bytes of item " + std::to_string(i));
	}
	// Sent on the pass after the last result was recorded.
	EXPECT_EQ(bot.id(), Protocol::KeepAlive);

	// The KeepAlive read above shows that the five results have been handled, so the fields can be
	// checked here without waiting.
	for(size_t i = 0; i < expected.size(); ++i)
	{
		SCOPED_TRACE(expected[i].first);
		const std::string jpeg = "jpeg bytes of item " + std::to_string(i);
		const ScreenshotRef& shot = expected[i].second;
		WorldStateLock lock(s.store().mutex);
		EXPECT_EQ(shot->state, Screenshot::ScreenshotState_done);
		const std::filesystem::path path(shot->local_path);
		EXPECT_EQ(path.parent_path().string(), s.server.screenshot_dir);
		EXPECT_TRUE(isScreenshotFileName(path.filename().string())) << path;
		names.insert(path.filename().string());
		EXPECT_EQ(FileUtils::readEntireFile(shot->local_path), jpeg);
		EXPECT_EQ(s.store().db_dirty_screenshots.count(shot), 1u);
		// A tile's image is also published as a resource under its bare file name, with no user as
		// owner, and its bytes are read back through the resource manager's path as well. An
		// ordinary screenshot gets only the local file and keeps an empty URL.
		if(shot->is_map_tile)
		{
			EXPECT_EQ(shot->url, path.filename().string());
			const ResourceRef res = s.store().resource_manager->findResourceForURL(shot->url);
			ASSERT_TRUE(res.nonNull());
			EXPECT_TRUE(res->isPresent());
			EXPECT_EQ(res->owner_id, INVALID_USER_ID);
			EXPECT_EQ(s.store().db_dirty_resources.count(res), 1u);
			EXPECT_EQ(FileUtils::readEntireFile(s.store().resource_manager->localPathForResource(*res)), jpeg);
			EXPECT_TRUE(s.store().map_tile_info.db_dirty);
		}
		else
			EXPECT_EQ(shot->url, "");
	}
	// The names went into a set, so two results sharing a file name would make it smaller than
	// five.
	EXPECT_EQ(names.size(), expected.size());
	{
		WorldStateLock lock(s.store().mutex);
		EXPECT_NE(s.store().last_screenshot_bot_contact_time.time, 0u);
	}
	// The checks after this are on the loaded copy, not the live store, so they show that the
	// dirty marks led to a write.
	ASSERT_TRUE(s.saveAndWait());
	WorldStateStoreRef loaded = s.loadSavedCopy();
	EXPECT_EQ(loaded->screenshots.at(3)->state, Screenshot::ScreenshotState_done);
	EXPECT_EQ(loaded->screenshots.at(3)->local_path, shot3->local_path);
	EXPECT_EQ(loaded->map_tile_info.info.at(Vec3i(0, 1, 5)).cur_tile_screenshot->url, tile_c->url);
}

TEST(WorkerThreadBotHandlersTest, ScreenshotDataLengthLimit)
{
	WorldUpdatesTestServer s;
	setUpBots(s);
	const ScreenshotRef shot = addShot(s, 1, 10);
	{
		Bot bot(s, Protocol::ConnectionTypeScreenshotBot, "shot secret");
		ASSERT_EQ(nextRequest(bot), "shot 10.000000 1.000000 640 1");
		Protocol::writeUInt32(bot.socket(), Protocol::ScreenshotResult);
		// One byte over the limit, with no image data sent: the refusal has to come from the
		// length alone, before the worker tries to receive.
		Protocol::writeUInt64(bot.socket(), 100000001);
		bot.socket().flush();
		EXPECT_TRUE(s.console.waitForLine(
		    "WorkerThread: handleScreenshotBotConnection: quelm::Exception: data_len was too large", T));
		EXPECT_TRUE(closesWithin(bot.socket()));
	}
	{
		Bot bot(s, Protocol::ConnectionTypeScreenshotBot, "shot secret");
		ASSERT_EQ(nextRequest(bot), "shot 10.000000 1.000000 640 1"); // offered again
		Protocol::writeUInt32(bot.socket(), Protocol::ScreenshotResult);
		// Exactly the limit, which is accepted. Only 7 of the promised bytes follow, so the worker
		// is still receiving when the bot goes out of scope and closes.
		Protocol::writeUInt64(bot.socket(), 100000000);
		bot.socket().writeData("partial", 7);
		bot.socket().flush();
		EXPECT_TRUE(s.console.waitForLine("WorkerThread: Receiving screenshot of 100000000 B", T));
	} // the cut
	// Wait for the worker to leave first; otherwise the state could be read before it had dealt
	// with the broken transfer.
	ASSERT_TRUE(waitForCondition([&] { return s.workerCount() == 0; }));
	{
		WorldStateLock lock(s.store().mutex);
		EXPECT_EQ(shot->state, Screenshot::ScreenshotState_notdone);
	}
	// Neither failed attempt used the screenshot up: a third bot gets the same request.
	Bot bot(s, Protocol::ConnectionTypeScreenshotBot, "shot secret");
	EXPECT_EQ(nextRequest(bot), "shot 10.000000 1.000000 640 1");
}

TEST(WorkerThreadBotHandlersTest, WrongOrEmptyPasswordsAreRefusedWithNothingSent)
{
	struct Case
	{
		const char* what;
		uint32_t type;
		const char* key;
		std::optional<std::string> credential; // nullopt: no such key
		std::string password;
		std::string line;
	};
	// The log line for a refused screenshot password has no handler name in it, while the one for
	// the eth bot does.
	const std::string shot_wrong = "WorkerThread: quelm::Exception: screenshot bot password was not correct.";
	const std::string eth_wrong =
	    "WorkerThread: handleEthBotConnection: quelm::Exception: eth bot password was not correct.";
	// The near misses differ by letter case, a missing last character or a trailing space, so the
	// comparison has to be exact. An empty credential is refused even though the empty password
	// sent equals it, so a blank setting does not open the bot connection.
	const Case cases[] = {
	    {"screenshot, wrong", Protocol::ConnectionTypeScreenshotBot, "screenshot_bot_password", "secret", "secreT",
	     shot_wrong},
	    {"screenshot, a prefix", Protocol::ConnectionTypeScreenshotBot, "screenshot_bot_password", "secret", "secre",
	     shot_wrong},
	    {"screenshot, empty credential", Protocol::ConnectionTypeScreenshotBot, "screenshot_bot_password", "", "",
	     shot_wrong},
	    {"screenshot, no credential", Protocol::ConnectionTypeScreenshotBot, "screenshot_bot_password", std::nullopt,
	     "", "WorkerThread: quelm::Exception: Couldn't find 'screenshot_bot_password' in credentials."},
	    {"eth, wrong", Protocol::ConnectionTypeEthBot, "eth_bot_password", "secret", "secret ", eth_wrong},
	    {"eth, empty credential", Protocol::ConnectionTypeEthBot, "eth_bot_password", "", "", eth_wrong},
	    {"eth, no credential", Protocol::ConnectionTypeEthBot, "eth_bot_password", std::nullopt, "x",
	     "WorkerThread: handleEthBotConnection: quelm::Exception: Couldn't find 'eth_bot_password' in credentials."},
	};
	for(const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		// A fresh server for each case, so a line logged in one case cannot satisfy the wait in
		// the next.
		WorldUpdatesTestServer s;
		s.server.screenshot_dir = s.dir + "/screenshots";
		// Work for both kinds of bot is waiting, so one that was let in would have a request to
		// receive instead of a closed connection.
		addShot(s, 1, 10);
		addTxn(s, 1, OrvEthTransaction::State_New, 0);
		// With nullopt the key stays absent, which is a different failure from an empty value.
		// setUpBots() is not used here because it would fill in both passwords.
		if(c.credential)
		{
			WorldStateLock lock(s.store().mutex);
			s.store().credentials[c.key] = *c.credential;
		}
		Bot bot(s, c.type, c.password);
		EXPECT_TRUE(s.console.waitForLine(c.line, T));
		EXPECT_TRUE(closesWithin(bot.socket()));
	}
}

TEST(WorkerThreadBotHandlersTest, IdleBotsGetAKeepAliveAtOnceAndAStopEndsTheirWait)
{
	for(uint32_t type : {Protocol::ConnectionTypeScreenshotBot, Protocol::ConnectionTypeEthBot})
	{
		SCOPED_TRACE(type);
		WorldUpdatesTestServer s;
		setUpBots(s);
		Bot bot(s, type, type == Protocol::ConnectionTypeEthBot ? "eth secret" : "shot secret");
		// With no work in the store, the first pass has only this to send. Reading it also shows
		// that the password was accepted.
		EXPECT_EQ(bot.id(), Protocol::KeepAlive);
		// The worker now waits before its next pass; a stop ends the wait.
		const auto start = std::chrono::steady_clock::now();
		s.server.client_worker_threads.requestStopAll();
		ASSERT_TRUE(waitForCondition([&] { return s.workerCount() == 0; }));
		// Timed on steady_clock, so a change of the system time during the wait cannot distort the
		// result.
		EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 9.0);
		EXPECT_TRUE(closesWithin(bot.socket()));
		// Declared last in the loop body, so the mutex is released before the bot closes and the
		// server is destroyed.
		WorldStateLock lock(s.store().mutex);
		EXPECT_NE((type == Protocol::ConnectionTypeEthBot ? s.store().last_eth_parcel_minting_bot_contact_time
		                                                  : s.store().last_screenshot_bot_contact_time)
		              .time,
		          0u);
	}
}

TEST(WorkerThreadBotHandlersTest, MintingNonceIsAboveEveryCompletedOneAndAtLeastTheMinimum)
{
	// The completed nonces are 5 and 7, so the next free one is 8. A minimum of 3 leaves it at 8,
	// and a minimum of 20 raises it to 20. Counting the submitted transaction would have given 31.
	for(const auto& [min_next_nonce, expected] : {std::pair<int32_t, uint64_t>{3, 8}, {20, 20}})
	{
		WorldUpdatesTestServer s;
		setUpBots(s);
		addTxn(s, 1, OrvEthTransaction::State_Completed, 5);
		addTxn(s, 2, OrvEthTransaction::State_Completed, 7);
		addTxn(s, 3, OrvEthTransaction::State_Submitted, 30); // not completed: not counted
		const OrvEthTransactionRef next = addTxn(s, 4, OrvEthTransaction::State_New, 0);
		{
			WorldStateLock lock(s.store().mutex);
			s.store().eth_info.min_next_nonce = min_next_nonce;
		}
		Bot bot(s, Protocol::ConnectionTypeEthBot, "eth secret");
		ASSERT_EQ(bot.id(), Protocol::SubmitEthTransaction);
		ProtocolMsg::SubmitEthTransaction m;
		m.read(bot.socket());
		EXPECT_EQ(m.transaction->id, 4u);
		EXPECT_EQ(m.transaction->nonce, expected);
		WorldStateLock lock(s.store().mutex);
		// The chosen nonce is also stored in the transaction and marked for saving, not just put
		// in the message.
		EXPECT_EQ(next->nonce, expected);
		EXPECT_EQ(s.store().db_dirty_eth_transactions.count(next), 1u);
	}
}

TEST(WorkerThreadBotHandlersTest, MintingRepliesCompleteFailOrEndTheConnection)
{
	WorldUpdatesTestServer s;
	setUpBots(s);
	// Only transaction 1 is completed here, so only its parcel is needed; 13 and 14 are just
	// numbers in the other two.
	ParcelRef parcel = new Parcel();
	parcel->id = 12;
	{
		WorldStateLock lock(s.store().mutex);
		s.store().world_states[""]->parcels[12] = parcel;
	}
	const OrvEthTransactionRef minted = addTxn(s, 1, OrvEthTransaction::State_New, 0, 12);
	const OrvEthTransactionRef failed = addTxn(s, 2, OrvEthTransaction::State_New, 0, 13);
	const OrvEthTransactionRef third = addTxn(s, 3, OrvEthTransaction::State_New, 0, 14);

	Bot bot(s, Protocol::ConnectionTypeEthBot, "eth secret");
	// Reads one whole offer and returns its id. It uses EXPECT because gtest's ASSERT macros only
	// work in functions that return void.
	auto offered = [&]
	{
		EXPECT_EQ(bot.id(), Protocol::SubmitEthTransaction);
		ProtocolMsg::SubmitEthTransaction m;
		m.read(bot.socket());
		return m.transaction->id;
	};
	ASSERT_EQ(offered(), 1u);
	ProtocolMsg::EthTransactionSubmitted submitted;
	// Bytes 1 to 32, all different, so a shifted or reordered hash would not compare equal.
	for(size_t i = 0; i < 32; ++i)
		submitted.transaction_hash.data[i] = (uint8_t)(i + 1);
	submitted.write(bot.socket());

	// The next offer doubles as a signal: it comes once the reply to the first has been handled,
	// so the results can be checked without waiting.
	ASSERT_EQ(offered(), 2u);
	{
		WorldStateLock lock(s.store().mutex);
		EXPECT_EQ(minted->state, OrvEthTransaction::State_Completed);
		EXPECT_EQ(minted->txn_hash, submitted.transaction_hash);
		EXPECT_EQ(parcel->nft_status, Parcel::NFTStatus_MintedNFT);
		EXPECT_EQ(s.store().world_states[""]->db_dirty_parcels.count(parcel), 1u);
		EXPECT_EQ(s.store().db_dirty_eth_transactions.count(minted), 1u);
		// Without a byte set here, the later comparison with EthHash() could hold even if nothing
		// had been cleared.
		failed->txn_hash.data[0] = 9; // the failure clears it
	}
	ProtocolMsg::EthTransactionSubmissionFailed failure;
	failure.error_text = "nonce too low";
	failure.write(bot.socket());

	ASSERT_EQ(offered(), 3u); // the failed one is not offered again
	{
		WorldStateLock lock(s.store().mutex);
		// A reported failure leaves the transaction in the submitted state with the error text,
		// and that state keeps it from being offered again.
		EXPECT_EQ(failed->state, OrvEthTransaction::State_Submitted);
		EXPECT_EQ(failed->txn_hash, EthHash());
		EXPECT_EQ(failed->error_msg, "nonce too low");
		EXPECT_EQ(s.store().db_dirty_eth_transactions.count(failed), 1u);
	}
	// This reply is an id with no body. Unlike the failure message before it, it ends the
	// connection and leaves the transaction new, so it can still be offered to a later bot.
	Protocol::writeUInt32(bot.socket(), 12004);
	bot.socket().flush();
	EXPECT_TRUE(s.console.waitForLine(
	    "WorkerThread: handleEthBotConnection: quelm::Exception: Client reported transaction submission failed.", T));
	EXPECT_TRUE(closesWithin(bot.socket()));
	{
		WorldStateLock lock(s.store().mutex);
		EXPECT_EQ(third->state, OrvEthTransaction::State_New);
	}

	ASSERT_TRUE(s.saveAndWait());
	WorldStateStoreRef loaded = s.loadSavedCopy();
	EXPECT_EQ(loaded->eth_transactions.at(1)->state, OrvEthTransaction::State_Completed);
	EXPECT_EQ(loaded->eth_transactions.at(1)->txn_hash, submitted.transaction_hash);
	EXPECT_EQ(loaded->eth_transactions.at(2)->error_msg, "nonce too low");
	EXPECT_EQ(loaded->world_states.at("")->parcels.at(12)->nft_status, Parcel::NFTStatus_MintedNFT);
}
