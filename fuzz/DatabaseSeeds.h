// A small valid database made by the record store's own writer, shared by the journal target
// (which puts journals beside it) and the seed generator.
#pragma once

#include "foundation/FileUtils.h"
#include "world/Database.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fuzz_seeds
{

inline std::vector<uint8_t> readFileBytes(const std::string& path)
{
	std::ifstream f(path, std::ios::binary);
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Records 1 to 3 (record 2 deleted after a rewrite), flushed; the file's bytes.
inline std::vector<uint8_t> makeSmallDatabase(const std::string& path)
{
	{
		Database db;
		db.createNewDatabase(path);
		const std::string a = "first record", b = "second record, longer than the first", c = "third";
		db.updateRecord(db.allocUnusedKey(), a.data(), a.size());
		db.updateRecord(db.allocUnusedKey(), b.data(), b.size());
		db.updateRecord(db.allocUnusedKey(), c.data(), c.size());
		db.flush();
		const std::string big(200, 'x');
		db.updateRecord(1, big.data(), big.size()); // outgrows its slot: moved to the end
		db.deleteRecord(2);
		db.flush();
	}
	return readFileBytes(path);
}

} // namespace fuzz_seeds
