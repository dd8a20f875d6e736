// A small valid database made by the record store's own writer, shared by the journal target
// (which puts journals beside it) and the seed generator; and the read-through both database
// targets do once a file has opened.
#pragma once

#include "foundation/FileUtils.h"
#include "fuzz/FuzzCheck.h"
#include "world/Database.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fuzz_seeds
{

// Opens the database at path (which applies any journal beside it), checks that its index
// describes slots inside the file and reads every live record; returns a sum of the bytes so that
// the reads are not optimised away. Throws what opening throws.
inline uint64_t openAndReadEveryRecord(const std::string& path)
{
	Database db;
	db.openAndReadDB(path);
	const uint64_t file_size = std::filesystem::file_size(path);
	uint64_t sum = 0;
	for(const auto& [key, loc] : db.keyIndex())
	{
		if(loc.length == Database::DELETED_LENGTH) continue;
		FUZZ_CHECK(loc.length <= loc.capacity);
		FUZZ_CHECK(loc.offset + Database::SLOT_HEADER_SIZE + loc.capacity <= file_size);
		const uint8_t* rec = db.recordData(loc);
		for(uint32_t i = 0; i < loc.length; ++i)
			sum += rec[i];
	}
	db.closeInputStream();
	return sum;
}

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
