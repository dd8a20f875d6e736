// The record store's journal recovery: the input written as the journal beside a valid database,
// which is then opened (the journal applied or discarded) and read through.
#include "foundation/Exception.h"
#include "fuzz/DatabaseSeeds.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzFiles.h"
#include "world/Database.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace
{
volatile uint64_t sink;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	static const std::vector<uint8_t> valid_db = []
	{
		fuzz_files::clearDir();
		return fuzz_seeds::makeSmallDatabase(fuzz_files::dir() + "/seed.db");
	}();

	fuzz_files::clearDir();
	const std::string path = fuzz_files::dir() + "/world.db";
	fuzz_files::writeFile(path, valid_db.data(), valid_db.size());
	fuzz_files::writeFile(Database::journalPathFor(path), data, size);
	try
	{
		sink = fuzz_seeds::openAndReadEveryRecord(path);
	}
	catch(quelm::Exception&)
	{
	}
	return 0;
}
