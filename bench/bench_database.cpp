// The record store against SQLite on the same work: one save of 100,000 records of 200 bytes, a
// reload of all of them, and an in-place update of 10,000 of them as one save. SQLite runs in WAL
// mode with synchronous=FULL, each task in one transaction. Both sync to disk: Database
// syncs its journal and the database file on every save.
#include "world/Database.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

// Puts the same three jobs, a bulk insert, a full scan and a partial overwrite, through both
// stores and registers them in pairs at the end. recordBytes makes the data from a key and a salt,
// so both stores write the same bytes. Each benchmark owns a BenchDir, and the scans and
// overwrites fill a file in it before their loop. Steps that should not count sit between
// PauseTiming and ResumeTiming; the scans pause nothing, so opening and closing are part of their
// time.
constexpr int NUM_RECORDS = 100000;
constexpr int NUM_UPDATED = 10000;
constexpr size_t RECORD_SIZE = 200;

struct BenchDir
{
	std::string path;
	BenchDir()
	{
		const char* tmp = std::getenv("TMPDIR");
		std::string templ = std::string((tmp && *tmp) ? tmp : "/tmp") + "/morlevant_bench_db_XXXXXX";
		std::vector<char> buf(templ.begin(), templ.end());
		buf.push_back('\0');
		if(::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
		path = buf.data();
	}
	~BenchDir()
	{
		std::error_code ec;
		std::filesystem::remove_all(path, ec);
	}
	void clear() const
	{
		std::error_code ec;
		for(const auto& e : std::filesystem::directory_iterator(path, ec))
			std::filesystem::remove(e.path(), ec);
	}
};

// Byte i is the low byte of key * 31 + i + salt: key 2 with salt 0 starts 62, 63, and its byte 199
// wraps from 261 to 5. Salt 1 changes every byte but not the length, which the in-place update
// needs.
std::vector<uint8_t> recordBytes(uint64_t key, uint8_t salt)
{
	std::vector<uint8_t> r(RECORD_SIZE);
	for(size_t i = 0; i < RECORD_SIZE; ++i)
		r[i] = (uint8_t)(key * 31 + i + salt);
	return r;
}

// Spreads the updates evenly over the saved keys with a step of 100000 / 10000 = 10, giving 0, 10,
// 20 and so on up to 99990.
uint64_t updatedKey(int i)
{
	return (uint64_t)i * (NUM_RECORDS / NUM_UPDATED);
}

// Records 0 .. NUM_RECORDS - 1 as first saved.
std::vector<std::vector<uint8_t>> allRecords()
{
	std::vector<std::vector<uint8_t>> records;
	for(uint64_t k = 0; k < NUM_RECORDS; ++k)
		records.push_back(recordBytes(k, 0));
	return records;
}

// The new values of the updated records, in updatedKey order.
std::vector<std::vector<uint8_t>> updatedRecords()
{
	std::vector<std::vector<uint8_t>> records;
	for(int i = 0; i < NUM_UPDATED; ++i)
		records.push_back(recordBytes(updatedKey(i), 1));
	return records;
}

void fillDatabase(const std::string& path)
{
	Database db;
	db.createNewDatabase(path);
	for(uint64_t k = 0; k < NUM_RECORDS; ++k)
	{
		const std::vector<uint8_t> r = recordBytes(k, 0);
		db.updateRecord(k, r.data(), r.size());
	}
	db.flush();
}

void BM_Database_Save100k(benchmark::State& state)
{
	BenchDir dir;
	const std::string path = dir.path + "/db.bin";
	const std::vector<std::vector<uint8_t>> records = allRecords();
	for(auto _ : state)
	{
		state.PauseTiming();
		dir.clear();
		{
			Database db;
			db.createNewDatabase(path);
			state.ResumeTiming();
			for(uint64_t k = 0; k < NUM_RECORDS; ++k)
				db.updateRecord(k, records[k].data(), records[k].size());
			db.flush();
			// Pausing before the block ends keeps the Database destructor out of the measured
			// time.
			state.PauseTiming();
		}
		// The library stops the timer itself when the loop ends, so each iteration must finish
		// with it running.
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * NUM_RECORDS);
}

void BM_Database_Reload100k(benchmark::State& state)
{
	BenchDir dir;
	const std::string path = dir.path + "/db.bin";
	fillDatabase(path);
	for(auto _ : state)
	{
		Database db;
		db.openAndReadDB(path);
		uint64_t sum = 0;
		for(const auto& [key, loc] : db.keyIndex())
		{
			const uint8_t* p = db.recordData(loc);
			// Reads every eighth byte, 25 per 200-byte record, so that the data is touched as well
			// as the index.
			for(uint32_t i = 0; i < loc.length; i += 8)
				sum += p[i];
		}
		benchmark::DoNotOptimize(sum);
		if(db.keyIndex().size() != NUM_RECORDS) state.SkipWithError("wrong record count");
	}
	state.SetItemsProcessed(state.iterations() * NUM_RECORDS);
}

void BM_Database_Update10kInPlace(benchmark::State& state)
{
	BenchDir dir;
	const std::string path = dir.path + "/db.bin";
	fillDatabase(path);
	const std::vector<std::vector<uint8_t>> records = updatedRecords();
	// The new records are as long as the old ones, so the end of the file has to stay here; the
	// check after the flush compares against this value.
	const int64_t size_before = (int64_t)std::filesystem::file_size(path);
	for(auto _ : state)
	{
		state.PauseTiming();
		{
			Database db;
			db.openAndReadDB(path);
			db.closeInputStream();
			state.ResumeTiming();
			for(int i = 0; i < NUM_UPDATED; ++i)
				db.updateRecord(updatedKey(i), records[i].data(), records[i].size());
			db.flush();
			state.PauseTiming();
			if(db.endOffset() != size_before) state.SkipWithError("update did not stay in place");
		}
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * NUM_UPDATED);
}

// SQLite

void check(int rc, sqlite3* db, const char* what)
{
	// Stepping a statement reports SQLITE_ROW or SQLITE_DONE on success, not SQLITE_OK. Without a
	// handle, which a failed open can leave, the text comes from the code itself.
	if(rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
		throw std::runtime_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

sqlite3* openSQLite(const std::string& path)
{
	sqlite3* db = nullptr;
	check(sqlite3_open(path.c_str(), &db), db, "open");
	// WAL mode is stored in the file, but synchronous belongs to the connection and has to be set
	// on each open.
	check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr), db,
	      "pragma");
	check(sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS records (key INTEGER PRIMARY KEY, data BLOB NOT NULL)", nullptr,
	                   nullptr, nullptr),
	      db, "create");
	return db;
}

using Rows = std::vector<std::pair<uint64_t, const std::vector<uint8_t>*>>;

void sqliteWrite(sqlite3* db, const char* sql, const Rows& rows)
{
	// Without an explicit transaction, every statement would commit and sync by itself.
	check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
	sqlite3_stmt* st = nullptr;
	check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db, "prepare");
	for(const auto& [key, data] : rows)
	{
		// SQLITE_STATIC makes SQLite use the bytes without copying them, so the vectors behind
		// rows must stay alive and unchanged until the statement is finalized or bound again.
		sqlite3_bind_blob(st, 1, data->data(), (int)data->size(), SQLITE_STATIC);
		sqlite3_bind_int64(st, 2, (sqlite3_int64)key);
		check(sqlite3_step(st), db, "step");
		// A stepped statement must be reset before new values can be bound to it.
		sqlite3_reset(st);
	}
	sqlite3_finalize(st);
	check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
}

// Both statements take the data as ?1 and the key as ?2, so sqliteWrite can bind either. The plain
// INSERT fails on an existing key, so a save has to start from an empty table.
const char* const INSERT_SQL = "INSERT INTO records (data, key) VALUES (?1, ?2)";
const char* const UPDATE_SQL = "UPDATE records SET data = ?1 WHERE key = ?2";

// Rows of allRecords().
Rows allRows(const std::vector<std::vector<uint8_t>>& records)
{
	Rows rows;
	for(uint64_t k = 0; k < NUM_RECORDS; ++k)
		rows.emplace_back(k, &records[k]);
	return rows;
}

void fillSQLite(const std::string& path)
{
	const std::vector<std::vector<uint8_t>> records = allRecords();
	sqlite3* db = openSQLite(path);
	sqliteWrite(db, INSERT_SQL, allRows(records));
	// Closing the last connection checkpoints the WAL, so the benchmark opens a database file that
	// already holds the rows.
	sqlite3_close(db);
}

void BM_SQLite_Save100k(benchmark::State& state)
{
	BenchDir dir;
	const std::string path = dir.path + "/db.sqlite";
	const std::vector<std::vector<uint8_t>> records = allRecords();
	const Rows rows = allRows(records);
	for(auto _ : state)
	{
		state.PauseTiming();
		dir.clear();
		sqlite3* db = openSQLite(path);
		state.ResumeTiming();
		sqliteWrite(db, INSERT_SQL, rows);
		state.PauseTiming();
		// The checkpoint on close stays out of the measured time.
		sqlite3_close(db);
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * NUM_RECORDS);
}

void BM_SQLite_Reload100k(benchmark::State& state)
{
	BenchDir dir;
	const std::string path = dir.path + "/db.sqlite";
	fillSQLite(path);
	for(auto _ : state)
	{
		sqlite3* db = openSQLite(path);
		sqlite3_stmt* st = nullptr;
		check(sqlite3_prepare_v2(db, "SELECT key, data FROM records", -1, &st, nullptr), db, "prepare");
		uint64_t sum = 0;
		int rows = 0;
		// An error ends the loop just as the last row does; the row count below then shows that
		// the scan was short.
		while(sqlite3_step(st) == SQLITE_ROW)
		{
			const uint8_t* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 1));
			const int n = sqlite3_column_bytes(st, 1);
			for(int i = 0; i < n; i += 8)
				sum += p[i];
			sum += (uint64_t)sqlite3_column_int64(st, 0);
			rows++;
		}
		sqlite3_finalize(st);
		sqlite3_close(db);
		benchmark::DoNotOptimize(sum);
		if(rows != NUM_RECORDS) state.SkipWithError("wrong row count");
	}
	state.SetItemsProcessed(state.iterations() * NUM_RECORDS);
}

void BM_SQLite_Update10k(benchmark::State& state)
{
	BenchDir dir;
	const std::string path = dir.path + "/db.sqlite";
	// An UPDATE for a missing key changes nothing and still succeeds, so the rows have to exist
	// before the loop.
	fillSQLite(path);
	const std::vector<std::vector<uint8_t>> updated = updatedRecords();
	Rows rows;
	for(int i = 0; i < NUM_UPDATED; ++i)
		rows.emplace_back(updatedKey(i), &updated[i]);
	for(auto _ : state)
	{
		state.PauseTiming();
		sqlite3* db = openSQLite(path);
		state.ResumeTiming();
		sqliteWrite(db, UPDATE_SQL, rows);
		state.PauseTiming();
		sqlite3_close(db);
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * NUM_UPDATED);
}

} // namespace

// Wall-clock time is used because waiting for disk syncs takes hardly any CPU time.
BENCHMARK(BM_Database_Save100k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLite_Save100k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Database_Reload100k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLite_Reload100k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Database_Update10kInPlace)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SQLite_Update10k)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
