// Real failures of saves: a file-size limit that makes a write fail midway, and a saving process
// killed with SIGKILL at random moments. Both run the saving side in a forked child.
#include "world/Database.h"

#include "foundation/Exception.h"
#include "world/tests/DatabaseTestFiles.h"

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace
{

uint64_t fileSize(const std::string& path)
{
	struct stat st;
	return ::stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

// Runs body in a forked child; the child's failures come back as text. Returns "" on success.
std::string runInChild(const std::function<std::string()>& body)
{
	int fds[2];
	if(::pipe(fds) != 0) return "pipe failed";
	const pid_t pid = ::fork();
	if(pid < 0) return "fork failed";
	if(pid == 0)
	{
		::close(fds[0]);
		std::string failures;
		try
		{
			failures = body();
		}
		catch(quelm::Exception& e)
		{
			failures = "unexpected exception: " + e.what();
		}
		if(!failures.empty()) (void)!::write(fds[1], failures.data(), failures.size());
		// _exit: no destructors, no flush of the child's Database, no gtest teardown.
		::_exit(failures.empty() ? 0 : 1);
	}
	::close(fds[1]);
	std::string out;
	char buf[512];
	ssize_t n;
	while((n = ::read(fds[0], buf, sizeof(buf))) > 0)
		out.append(buf, (size_t)n);
	::close(fds[0]);
	int status = 0;
	::waitpid(pid, &status, 0);
	if(!WIFEXITED(status)) return "child did not exit normally: " + out;
	if(WEXITSTATUS(status) != 0) return out.empty() ? "child failed" : out;
	return "";
}

struct Checks
{
	std::string failures;
	void check(bool ok, const std::string& what)
	{
		if(!ok) failures += what + "\n";
	}
};

void setFileSizeLimit(rlim_t soft)
{
	struct rlimit lim;
	::getrlimit(RLIMIT_FSIZE, &lim);
	lim.rlim_cur = soft;
	::setrlimit(RLIMIT_FSIZE, &lim);
}

void liftFileSizeLimit()
{
	struct rlimit lim;
	::getrlimit(RLIMIT_FSIZE, &lim);
	lim.rlim_cur = lim.rlim_max;
	::setrlimit(RLIMIT_FSIZE, &lim);
}

bool sameIndex(const Database::KeyIndex& a, const Database::KeyIndex& b)
{
	if(a.size() != b.size()) return false;
	for(const auto& [k, l] : a)
	{
		const auto it = b.find(k);
		if(it == b.end() || it->second.offset != l.offset || it->second.length != l.length ||
		   it->second.capacity != l.capacity || it->second.version != l.version)
			return false;
	}
	return true;
}

class DatabaseFaultTest : public ::testing::Test
{
protected:
	DbTestDir dir;
	std::string path = dir.file("db.bin");
	std::string journal = Database::journalPathFor(path);

	void makeDatabase(uint64_t num_records, size_t record_size)
	{
		Database db;
		db.createNewDatabase(path);
		for(uint64_t k = 0; k < num_records; ++k)
		{
			const std::vector<uint8_t> r = patternBytes(record_size, (uint8_t)k);
			db.updateRecord(k, r.data(), r.size());
		}
		db.flush();
	}

	// In the child: SIGXFSZ ignored, so that a write past the file-size limit fails with EFBIG
	// instead of killing the process; then the database opened for saving.
	void openInChild(Database& db) const
	{
		::signal(SIGXFSZ, SIG_IGN);
		db.openAndReadDB(path);
		db.closeInputStream();
	}

	// In the child: one save appending keys 100..109 (records patternBytes(200, k + 1)) under a
	// limit 1 KB above size_before, which the journal fits but the database's growth does not.
	// Returns the error of its flush.
	static std::string saveOverTheLimit(Database& db, uint64_t size_before)
	{
		setFileSizeLimit(size_before + 1024);
		for(uint64_t k = 100; k < 110; ++k)
		{
			const std::vector<uint8_t> r = patternBytes(200, (uint8_t)(k + 1));
			db.updateRecord(k, r.data(), r.size());
		}
		return errorOf([&] { db.flush(); });
	}
};

} // namespace

// The limit stops the journal itself: the save never committed.
TEST_F(DatabaseFaultTest, SaveFailingInItsJournalChangesNothingAndTheNextSaveSucceeds)
{
	makeDatabase(10, 100);
	const uint64_t size_before = fileSize(path);

	const std::string failures = runInChild(
	    [&]
	    {
		    Checks c;
		    Database db;
		    openInChild(db);
		    const Database::KeyIndex index_before = db.keyIndex();
		    const int64_t end_before = db.endOffset();

		    setFileSizeLimit(size_before + 512);
		    for(uint64_t k = 100; k < 120; ++k) // about 5.7 KB of journal
		    {
			    const std::vector<uint8_t> r = patternBytes(200, (uint8_t)k);
			    db.updateRecord(k, r.data(), r.size());
		    }
		    const std::vector<uint8_t> changed = patternBytes(60, 0xAA);
		    db.updateRecord(3, changed.data(), changed.size());
		    const std::string err = errorOf([&] { db.flush(); });
		    c.check(err.rfind("Write to journal '" + journal + "' failed: ", 0) == 0, "flush error was: '" + err + "'");
		    c.check(sameIndex(db.keyIndex(), index_before), "index changed by the failed save");
		    c.check(db.endOffset() == end_before, "end offset changed by the failed save");
		    c.check(!fileExistsAt(journal), "partial journal left behind");
		    c.check(fileSize(path) == size_before, "database file touched by a save that did not commit");

		    liftFileSizeLimit();
		    c.check(errorOf([&] { db.flush(); }) == "(no exception)", "retried save failed");
		    const std::vector<uint8_t> r = patternBytes(10, 0xBB);
		    db.updateRecord(200, r.data(), r.size());
		    c.check(errorOf([&] { db.flush(); }) == "(no exception)", "next save failed");
		    return c.failures;
	    });
	EXPECT_EQ(failures, "");

	Database db;
	db.openAndReadDB(path);
	for(uint64_t k = 0; k < 10; ++k)
	{
		if(k == 3) continue;
		EXPECT_EQ(recordBytes(db, k), patternBytes(100, (uint8_t)k)) << k;
	}
	EXPECT_EQ(recordBytes(db, 3), patternBytes(60, 0xAA));
	for(uint64_t k = 100; k < 120; ++k)
		EXPECT_EQ(recordBytes(db, k), patternBytes(200, (uint8_t)k)) << k;
	EXPECT_EQ(recordBytes(db, 200), patternBytes(10, 0xBB));
}

// The journal fits under the limit but the database's growth does not: the save is committed,
// applying it fails midway, and its journal is what brings the file back.
TEST_F(DatabaseFaultTest, SaveFailingInTheDatabaseKeepsItsJournalForRecoveryOnOpen)
{
	makeDatabase(100, 200);
	const uint64_t size_before = fileSize(path);
	const uint64_t added = 10 * (20 + 264);

	const std::string failures = runInChild(
	    [&]
	    {
		    Checks c;
		    Database db;
		    openInChild(db);
		    c.check(saveOverTheLimit(db, size_before) == "Write to file failed.", "flush did not report the failed write");
		    c.check(fileExistsAt(journal), "journal of the committed save is gone");
		    c.check(db.keyIndex().count(105) == 1, "committed save missing from the index");
		    c.check(db.endOffset() == (int64_t)(size_before + added), "end offset does not include the committed save");
		    c.check(fileSize(path) == size_before + 1024, "database did not stop at the file-size limit");
		    return c.failures; // ends without another flush, as a crash would
	    });
	ASSERT_EQ(failures, "");

	// The journal, built here from its layout: one merged write of the ten appended slots.
	LayoutBytes slots;
	for(uint64_t k = 100; k < 110; ++k)
		slots.slot(k, 200, 264, 0, patternBytes(200, (uint8_t)(k + 1)));
	JournalBytes expected;
	expected.write(size_before, slots.b);
	EXPECT_EQ(readFileBytes(journal), expected.file(size_before, size_before + added));

	Database db;
	db.openAndReadDB(path);
	EXPECT_FALSE(fileExistsAt(journal));
	EXPECT_EQ(db.keyIndex().size(), 110u);
	for(uint64_t k = 0; k < 100; ++k)
		EXPECT_EQ(recordBytes(db, k), patternBytes(200, (uint8_t)k)) << k;
	for(uint64_t k = 100; k < 110; ++k)
		EXPECT_EQ(recordBytes(db, k), patternBytes(200, (uint8_t)(k + 1))) << k;
}

TEST_F(DatabaseFaultTest, SaveFailingInTheDatabaseIsAppliedAgainByTheNextSave)
{
	makeDatabase(100, 200);
	const uint64_t size_before = fileSize(path);

	const std::string failures = runInChild(
	    [&]
	    {
		    Checks c;
		    Database db;
		    openInChild(db);
		    c.check(saveOverTheLimit(db, size_before) == "Write to file failed.", "flush did not fail");
		    liftFileSizeLimit();
		    const std::vector<uint8_t> r = patternBytes(30, 0xCC);
		    db.updateRecord(105, r.data(), r.size()); // in place, in the slot of the committed save
		    db.updateRecord(500, r.data(), r.size());
		    c.check(errorOf([&] { db.flush(); }) == "(no exception)", "next save failed");
		    c.check(!fileExistsAt(journal), "journal left after a successful save");
		    return c.failures;
	    });
	ASSERT_EQ(failures, "");

	Database db;
	db.openAndReadDB(path);
	EXPECT_EQ(db.keyIndex().size(), 111u);
	for(uint64_t k = 100; k < 110; ++k)
		EXPECT_EQ(recordBytes(db, k), k == 105 ? patternBytes(30, 0xCC) : patternBytes(200, (uint8_t)(k + 1))) << k;
	EXPECT_EQ(recordBytes(db, 500), patternBytes(30, 0xCC));
	EXPECT_EQ(db.endOffset(), (int64_t)fileSize(path));
}

// The crash loop. A child saves numbered batches for ever; every save n sets every record from n;
// the child reports n on a pipe only after flush returned. The parent kills it with SIGKILL at a
// random moment, then opens the database: it must hold exactly one save number k throughout, with
// k the last reported save or the one after it (finished but not yet reported). The child also
// reports the save it found at open, since the parent does not check the file after every kill.
// SIGKILL tests atomicity (all of a save or none of it), not the durability that fdatasync gives
// against power loss: the kernel keeps a killed process's writes.
namespace
{

constexpr uint64_t CRASH_KEYS = 30;
constexpr uint64_t PARITY_KEY = 1000; // present after even saves, deleted after odd ones

std::vector<uint8_t> crashRecord(uint64_t save, uint64_t key)
{
	// Lengths move up and down from save to save: records grow in place, outgrow their slot and shrink.
	const size_t length = 16 + (size_t)((save * 37 + key * 11) % 150);
	std::vector<uint8_t> r(length);
	std::memcpy(r.data(), &save, 8);
	std::memcpy(r.data() + 8, &key, 8);
	for(size_t j = 16; j < length; ++j)
		r[j] = (uint8_t)(save + key + j);
	return r;
}

void writeCrashSave(Database& db, uint64_t save)
{
	for(uint64_t k = 0; k < CRASH_KEYS; ++k)
	{
		const std::vector<uint8_t> r = crashRecord(save, k);
		db.updateRecord(k, r.data(), r.size());
	}
	if(save % 2 == 0)
	{
		const std::vector<uint8_t> r = crashRecord(save, PARITY_KEY);
		db.updateRecord(PARITY_KEY, r.data(), r.size());
	}
	else
		db.deleteRecord(PARITY_KEY);
	db.flush();
}

[[noreturn]] void crashChild(const std::string& path, int report_fd)
{
	try
	{
		Database db;
		db.openAndReadDB(path);
		uint64_t save = 0;
		const auto it = db.keyIndex().find(0);
		if(it == db.keyIndex().end()) ::_exit(3);
		std::memcpy(&save, db.recordData(it->second), 8);
		db.closeInputStream();
		// The state found at open counts as reported: the next save can only be the one after it.
		if(::write(report_fd, &save, 8) != 8) ::_exit(4);
		for(int i = 0; i < 100000; ++i) // the parent kills long before
		{
			++save;
			writeCrashSave(db, save);
			if(::write(report_fd, &save, 8) != 8) ::_exit(4);
		}
	}
	catch(quelm::Exception&)
	{
		::_exit(2);
	}
	::_exit(5);
}

// Reads the reports available within timeout_ms; returns false at end of file.
bool readReports(int fd, int timeout_ms, uint64_t& last, int& count)
{
	pollfd p{fd, POLLIN, 0};
	if(::poll(&p, 1, timeout_ms) <= 0) return true;
	uint64_t buf[64];
	const ssize_t n = ::read(fd, buf, sizeof(buf));
	if(n <= 0) return false;
	// Writes of 8 bytes to a pipe are atomic, so reads return whole reports.
	for(ssize_t i = 0; i < n / 8; ++i)
	{
		last = std::max(last, buf[i]);
		count++;
	}
	return true;
}

} // namespace

TEST(DatabaseCrashTest, KilledSavesLeaveExactlyOneCompleteSave)
{
	DbTestDir dir;
	const std::string path = dir.file("db.bin");
	const std::string journal = Database::journalPathFor(path);
	{
		Database db;
		db.createNewDatabase(path);
		writeCrashSave(db, 0);
	}

	const unsigned seed = std::random_device{}();
	SCOPED_TRACE("seed " + std::to_string(seed));
	std::mt19937 rng(seed);
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
	uint64_t last_reported = 0;
	int kills = 0, journals_seen = 0, saves_reported = 0, checks = 0;

	for(int iteration = 0; iteration < 260 && std::chrono::steady_clock::now() < deadline; ++iteration)
	{
		int fds[2];
		ASSERT_EQ(::pipe(fds), 0);
		const pid_t pid = ::fork();
		ASSERT_GE(pid, 0);
		if(pid == 0)
		{
			::close(fds[0]);
			crashChild(path, fds[1]);
		}
		::close(fds[1]);

		// Let the child report 0 to 3 times, then kill it a random time later, mid-save or mid-open.
		const int wait_for = (int)(rng() % 4);
		int got = 0;
		const auto child_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
		bool open = true;
		while(open && got < wait_for && std::chrono::steady_clock::now() < child_deadline)
			open = readReports(fds[0], 100, last_reported, got);
		const unsigned delay_us = rng() % 6000;
		if(delay_us > 0) ::usleep(delay_us); // a random moment, not a wait for an event
		::kill(pid, SIGKILL);
		int status = 0;
		ASSERT_EQ(::waitpid(pid, &status, 0), pid);
		// The child is gone, so the pipe ends soon: read what it reported before dying.
		for(int i = 0; i < 1000 && readReports(fds[0], 1000, last_reported, got); ++i)
		{
		}
		::close(fds[0]);
		ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with status " << WEXITSTATUS(status) << " at iteration "
		                                 << iteration;
		kills++;
		saves_reported += got;

		if(fileExistsAt(journal)) journals_seen++;
		// Now and then leave the check to a later round, so that the next child finds the journal
		// and is killed while applying it.
		const bool last_round = iteration + 1 == 260 || std::chrono::steady_clock::now() >= deadline;
		if(rng() % 3 == 0 && !last_round) continue;
		checks++;
		Database db;
		ASSERT_NO_THROW(db.openAndReadDB(path)) << "iteration " << iteration;
		const std::vector<uint8_t> first = recordBytes(db, 0);
		ASSERT_GE(first.size(), 8u);
		uint64_t k;
		std::memcpy(&k, first.data(), 8);
		ASSERT_GE(k, last_reported) << "a reported save was lost, iteration " << iteration;
		ASSERT_LE(k, last_reported + 1) << "iteration " << iteration;
		for(uint64_t key = 0; key < CRASH_KEYS; ++key)
			ASSERT_EQ(recordBytes(db, key), crashRecord(k, key)) << "key " << key << " is not from save " << k;
		if(k % 2 == 0)
			ASSERT_EQ(recordBytes(db, PARITY_KEY), crashRecord(k, PARITY_KEY));
		else
			ASSERT_TRUE(db.keyIndex().count(PARITY_KEY) == 0 ||
			            db.keyIndex().at(PARITY_KEY).length == Database::DELETED_LENGTH);
		EXPECT_EQ(db.endOffset(), (int64_t)fileSize(path));
		last_reported = k;
	}
	RecordProperty("kills", kills);
	RecordProperty("journals_recovered", journals_seen);
	std::printf("crash loop: %d kills, %d checks, %d saves reported, %d journals found after a kill, last save %llu\n",
	            kills, checks, saves_reported, journals_seen, (unsigned long long)last_reported);
	EXPECT_GE(kills, 200);
	// The kills must have hit saves in progress, or the test proved nothing about recovery.
	EXPECT_GT(journals_seen, 0);
}
