// The record-store file reader: the input written as a database file, opened, and every record
// it indexes read through.
#include "foundation/Exception.h"
#include "fuzz/DatabaseSeeds.h"
#include "fuzz/FuzzFiles.h"
#include "world/Database.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{
volatile uint64_t sink;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	fuzz_files::clearDir();
	const std::string path = fuzz_files::dir() + "/world.db";
	fuzz_files::writeFile(path, data, size);
	try
	{
		sink = fuzz_seeds::openAndReadEveryRecord(path);
	}
	catch(quelm::Exception&)
	{
	}
	return 0;
}
