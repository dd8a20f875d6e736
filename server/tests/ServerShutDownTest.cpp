// The shut-down steps of the server process, run in-process on a real database file.
#include "networking/tests/NetworkingTestSupport.h"
#include "server/ServerProcess.h"
#include "world/WorldObject.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace
{

// The new database holds no such object, so finding this uid after a reload means that the
// worker's write was saved.
constexpr UID LAST_WORDS_UID = 31337;

// Matches do not overlap: "aa" occurs twice in "aaaa". The part must not be empty, as pos would
// then never advance.
size_t occurrences(const std::string& text, const std::string& part)
{
	size_t n = 0;
	for(size_t pos = 0; (pos = text.find(part, pos)) != std::string::npos; pos += part.size())
		++n;
	return n;
}

// A client worker that changes a record as it stops, as a worker does when its client's last
// messages arrive.
class RecordChangingWorker : public MessageableThread
{
public:
	explicit RecordChangingWorker(const WorldStateStoreRef& store_) : store(store_) {}

	void threadMain() override
	{
		// Blocks on the queue and drops every other message, so the record changes only after
		// shut-down has told the worker to stop. A last save made before the worker has ended
		// would miss it.
		while(!queue.dequeue().isType<KillThreadMessage>())
		{
		}
		WorldStateLock lock(store->mutex);
		WorldObjectRef ob = new WorldObject();
		ob->uid = LAST_WORDS_UID;
		RefCountedPtr<PerWorldState> root = store->world_states[""];
		root->objects[ob->uid] = ob;
		root->addWorldObjectAsDBDirty(ob);
		store->setChanged();
	}

	// A counted reference, so the store stays valid for this thread even if the Server lets go of
	// its own.
	WorldStateStoreRef store;
};

class ServerShutDownTest : public testing::Test
{
protected:
	void SetUp() override
	{
		dir = NetTest::makeTempDir();
		db_path = dir + "/server_state.bin";
		process = std::make_unique<ServerProcess>();
		process->server = std::make_unique<Server>();
		WorldStateStore& store = *process->server->world_state;
		store.resource_manager = new ResourceManager(dir + "/res");
		store.createNewDatabase(db_path);
	}

	// Whether the database file holds the object the worker made.
	bool savedFileHasLastWords()
	{
		// A second store sees only what is on disk, not what the process still had in memory.
		RefCountedPtr<WorldStateStore> store = new WorldStateStore();
		store->resource_manager = new ResourceManager(dir + "/res");
		store->readFromDisk(db_path);
		WorldStateLock lock(store->mutex);
		return store->world_states[""]->objects.count(LAST_WORDS_UID) == 1;
	}

	int shutDownQuietly()
	{
		// The output is kept in console even when a test expects success, so that a failing check
		// can print it.
		testing::internal::CaptureStdout();
		const int status = process->shutDown();
		console = testing::internal::GetCapturedStdout();
		return status;
	}

	std::string dir, db_path, console;
	std::unique_ptr<ServerProcess> process;
};

} // namespace

TEST_F(ServerShutDownTest, RecordChangedByAClientWorkerAsItStopsIsSaved)
{
	process->server->client_worker_threads.addAndLaunch(new RecordChangingWorker(process->server->world_state));
	EXPECT_EQ(shutDownQuietly(), 0);
	// shutDown destroys the server, so a test has to set its hooks and workers before the call and
	// must not use process->server after it.
	EXPECT_EQ(process->server, nullptr);
	EXPECT_TRUE(savedFileHasLastWords()) << console;
	EXPECT_EQ(console.find("Warning"), std::string::npos) << console;
}

TEST_F(ServerShutDownTest, FailingFinalSaveGivesStatus1)
{
	// Throws on each save that reaches this point, and lets the other fault points pass.
	process->server->world_state->fault_hook_for_testing = [](WorldStateStore::FaultPoint point)
	{
		if(point == WorldStateStore::FaultPoint::BeforeSaveFlush) throw quelm::Exception("disk full (test)");
	};
	process->server->client_worker_threads.addAndLaunch(new RecordChangingWorker(process->server->world_state));
	EXPECT_EQ(shutDownQuietly(), 1);
	EXPECT_NE(console.find("Warning: saving world state to disk failed: disk full (test)\n"), std::string::npos)
	    << console;
	// Both saves failed: the second one counts too.
	EXPECT_EQ(occurrences(console, "Warning: saving world state to disk failed: "), 2u) << console;
}

TEST_F(ServerShutDownTest, OnlyTheLastSaveDecidesTheStatus)
{
	int saves = 0;
	// The && means that saves goes up only at BeforeSaveFlush. The first save sees 0 and throws;
	// the second sees 1 and goes through.
	process->server->world_state->fault_hook_for_testing = [&saves](WorldStateStore::FaultPoint point)
	{
		if(point == WorldStateStore::FaultPoint::BeforeSaveFlush && saves++ == 0)
			throw quelm::Exception("first save fails (test)");
	};
	process->server->client_worker_threads.addAndLaunch(new RecordChangingWorker(process->server->world_state));
	EXPECT_EQ(shutDownQuietly(), 0);
	EXPECT_NE(console.find("Warning: saving world state to disk failed: first save fails (test)\n"), std::string::npos);
	// The failed first save must not cost the record: the second one still has to write it.
	EXPECT_TRUE(savedFileHasLastWords());
}

TEST_F(ServerShutDownTest, StoppingServerThreadsIsAnnouncedOnce)
{
	EXPECT_EQ(shutDownQuietly(), 0);
	EXPECT_EQ(occurrences(console, "Stopping Server threads...\n"), 1u) << console;
	const size_t closing = console.find("Closing...\nSaving world state to disk before program quits...\n");
	const size_t stopping = console.find("Stopping threads...\n");
	const size_t server_stopping = console.find("Stopping Server threads...\n");
	// A missing text gives npos, the largest size_t. If "Stopping threads" were missing, the first
	// comparison below would pass but the second would fail, since npos is less than nothing.
	EXPECT_NE(closing, std::string::npos);
	EXPECT_LT(closing, stopping);
	EXPECT_LT(stopping, server_stopping);
}
