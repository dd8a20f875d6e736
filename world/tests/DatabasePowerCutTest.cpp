// Power cuts: the database's file calls go through a layer that keeps only what was synced (see
// DatabasePowerCutFiles.h). At every sync point of a creation, two saves, a compaction and the
// recovery of a committed journal, every state the disk could be left in must load as the state
// before the step or the one after it; once a step has returned, a power cut must lose nothing.
// With any one sync left out, some state breaks that.
#include "world/Database.h"

#include "foundation/Exception.h"
#include "world/DatabaseJournal.h"
#include "world/tests/DatabasePowerCutFiles.h"
#include "world/tests/DatabaseTestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{

using Records = std::map<uint64_t, std::vector<uint8_t>>;
// A state a step may leave: nullopt is no database file at all.
using Allowed = std::optional<Records>;

const std::string DB_NAME = "db.bin";

std::string describe(const Allowed& a)
{
	if(!a) return "no database";
	std::string s = std::to_string(a->size()) + " records:";
	for(const auto& [key, bytes] : *a)
		s += " " + std::to_string(key) + "(" + std::to_string(bytes.size()) + ")";
	return s;
}

// Loads a state from the disk, as a restart would; the error text when it does not open.
Allowed loadState(const DbTestDir& check_dir, const PowerCutFiles::DiskState& state, std::string& error)
{
	std::error_code ec;
	for(const auto& entry : std::filesystem::directory_iterator(check_dir.path))
		std::filesystem::remove(entry.path(), ec);
	for(const auto& [name, bytes] : state)
		writeFileBytes(check_dir.file(name), bytes);
	if(!state.count(DB_NAME)) return std::nullopt;
	try
	{
		Database db;
		db.openAndReadDB(check_dir.file(DB_NAME));
		Records r;
		for(const auto& [key, loc] : db.keyIndex())
			if(loc.length != Database::DELETED_LENGTH) r[key] = recordBytes(db, key);
		return r;
	}
	catch(quelm::Exception& e)
	{
		error = e.what();
		return std::nullopt;
	}
}

void put(Database& db, uint64_t key, size_t n, uint8_t start)
{
	const std::vector<uint8_t> v = patternBytes(n, start);
	db.updateRecord(key, v.data(), v.size());
}

struct ScenarioResult
{
	std::vector<std::string> failures;
	std::vector<std::string> sync_steps; // the step of each sync, in order
	size_t states_checked = 0;
};

// Runs every step over the power-cut layer, checking each state a cut could leave. With
// drop_sync >= 0 that sync is left out; the run stops checking at the first failure then.
ScenarioResult runScenario(int drop_sync)
{
	ScenarioResult result;
	const bool stop_at_first = drop_sync >= 0;
	DbTestDir dir, check_dir;
	const std::string path = dir.file(DB_NAME);

	std::string step;
	std::vector<Allowed> allowed;
	std::vector<uint8_t> first_save_file;
	std::vector<uint8_t> committed_second_journal; // beside the database of the first save

	auto check = [&](const PowerCutFiles::DiskState& state)
	{
		if(stop_at_first && !result.failures.empty()) return;
		result.states_checked++;
		std::string error;
		const Allowed got = loadState(check_dir, state, error);
		bool ok = error.empty() && std::find(allowed.begin(), allowed.end(), got) != allowed.end();
		if(!ok)
		{
			std::string files;
			for(const auto& [name, bytes] : state)
				files += " " + name + "(" + std::to_string(bytes.size()) + " bytes)";
			result.failures.push_back("power cut in '" + step + "' with" + files + ": " +
			                          (error.empty() ? "loads " + describe(got) : "fails: " + error));
		}
		// For the recovery step: the second save committed, nothing of it in the database yet.
		const std::string journal_name = DB_NAME + ".journal";
		if(committed_second_journal.empty() && step == "second save" && state.count(journal_name) &&
		   state.count(DB_NAME) && state.at(DB_NAME) == first_save_file)
		{
			const std::vector<uint8_t>& j = state.at(journal_name);
			DatabaseJournal::Contents c;
			if(DatabaseJournal::parse(j.data(), j.size(), c)) committed_second_journal = j;
		}
	};

	auto runSteps = [&](PowerCutFiles& files, const std::function<void()>& steps)
	{
		files.on_cut = check;
		try
		{
			steps();
		}
		catch(quelm::Exception& e)
		{
			result.failures.push_back("step '" + step + "' failed: " + e.what());
		}
	};
	// After a step has returned: a cut now (unsynced writes in part) and, with every unsynced write
	// lost, exactly the files there are.
	auto endStep = [&](PowerCutFiles& files)
	{
		allowed = {allowed.back()};
		files.cutNow();
		const PowerCutFiles::DiskState durable = files.durableState(), live = files.liveState();
		if(durable != live)
		{
			std::string diff;
			for(const auto& [name, bytes] : live)
				if(!durable.count(name) || durable.at(name) != bytes) diff += " " + name;
			for(const auto& [name, bytes] : durable)
				if(!live.count(name)) diff += " " + name + "(removed)";
			result.failures.push_back("after '" + step + "' returned, a power cut loses:" + diff);
		}
	};

	Records s1, s2;
	for(uint64_t k = 0; k < 12; ++k)
		s1[k] = patternBytes(600, (uint8_t)(k * 7));
	s2 = s1;
	s2[1] = patternBytes(500, 0x91);
	s2[6] = patternBytes(650, 0x96);
	s2[10] = patternBytes(1500, 0x9A);
	s2.erase(3);
	s2[12] = patternBytes(300, 0x9C);

	{
		PowerCutFiles files(dir.path);
		files.drop_sync = drop_sync;
		std::unique_ptr<Database> db;
		runSteps(files,
		         [&]
		         {
			         step = "create";
			         allowed = {std::nullopt, Records{}};
			         db = std::make_unique<Database>();
			         const int from = files.syncs_seen;
			         db->createNewDatabase(path);
			         result.sync_steps.insert(result.sync_steps.end(), (size_t)(files.syncs_seen - from), step);
			         endStep(files);

			         step = "first save";
			         allowed = {Records{}, s1};
			         for(uint64_t k = 0; k < 12; ++k)
				         put(*db, db->allocUnusedKey(), 600, (uint8_t)(k * 7));
			         const int from1 = files.syncs_seen;
			         db->flush();
			         result.sync_steps.insert(result.sync_steps.end(), (size_t)(files.syncs_seen - from1), step);
			         endStep(files);
			         first_save_file = readFileBytes(path);

			         step = "second save";
			         allowed = {s1, s2};
			         put(*db, 1, 500, 0x91);   // in place
			         put(*db, 6, 650, 0x96);   // in place, across a 512-byte block
			         put(*db, 10, 1500, 0x9A); // outgrows its slot
			         db->deleteRecord(3);
			         put(*db, db->allocUnusedKey(), 300, 0x9C);
			         const int from2 = files.syncs_seen;
			         db->flush();
			         result.sync_steps.insert(result.sync_steps.end(), (size_t)(files.syncs_seen - from2), step);
			         endStep(files);
			         db.reset();

			         step = "compaction";
			         allowed = {s2};
			         const int from3 = files.syncs_seen;
			         Database().compactDatabase(path);
			         result.sync_steps.insert(result.sync_steps.end(), (size_t)(files.syncs_seen - from3), step);
			         endStep(files);
		         });
		drop_sync = drop_sync >= 0 ? drop_sync - files.syncs_seen : -1;
	}
	if(committed_second_journal.empty())
	{
		if(!stop_at_first || result.failures.empty())
			result.failures.push_back("no state had the second save's journal beside the first save's database");
		return result;
	}

	// Recovery of that journal on open, in a directory of its own.
	DbTestDir dir2;
	const std::string path2 = dir2.file(DB_NAME);
	writeFileBytes(path2, first_save_file);
	writeFileBytes(Database::journalPathFor(path2), committed_second_journal);
	{
		PowerCutFiles files(dir2.path);
		files.drop_sync = drop_sync;
		step = "recovery";
		allowed = {s2};
		runSteps(files,
		         [&]
		         {
			         Database db;
			         db.openAndReadDB(path2);
			         result.sync_steps.insert(result.sync_steps.end(), (size_t)files.syncs_seen, step);
			         endStep(files);
		         });
	}
	return result;
}

} // namespace

TEST(DatabasePowerCutTest, EveryPowerCutLeavesTheOldStateOrTheNew)
{
	const ScenarioResult r = runScenario(-1);
	std::string all;
	for(size_t i = 0; i < r.failures.size() && i < 20; ++i)
		all += r.failures[i] + "\n";
	EXPECT_TRUE(r.failures.empty()) << r.failures.size() << " failures:\n" << all;
	if(std::getenv("DB_POWER_CUT_VERBOSE")) printf("%zu states checked\n", r.states_checked);
	// create 2, each save 4, compaction 2, recovery 2.
	EXPECT_EQ(r.sync_steps.size(), 14u);
	EXPECT_GT(r.states_checked, 50u);
}

// The check above is only worth something if it sees a sync go missing: leave each out in turn.
TEST(DatabasePowerCutTest, AnyOneSyncLeftOutIsCaught)
{
	const ScenarioResult clean = runScenario(-1);
	ASSERT_TRUE(clean.failures.empty());
	for(size_t k = 0; k < clean.sync_steps.size(); ++k)
	{
		const ScenarioResult r = runScenario((int)k);
		EXPECT_FALSE(r.failures.empty()) << "sync " << k << " of '" << clean.sync_steps[k] << "' left out, unnoticed";
		if(std::getenv("DB_POWER_CUT_VERBOSE"))
			printf("sync %zu of '%s' left out: %s\n", k, clean.sync_steps[k].c_str(),
			       r.failures.empty() ? "-" : r.failures[0].c_str());
	}
}
