// The record-store file reader: the input written as a database file, opened, and every record
// it indexes read through.
#include "foundation/Exception.h"
#include "fuzz/FuzzCheck.h"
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
		Database db;
		db.openAndReadDB(path);
		uint64_t sum = 0;
		for(const auto& [key, loc] : db.keyIndex())
		{
			if(loc.length == Database::DELETED_LENGTH) continue;
			// The index must describe slots inside the file.
			FUZZ_CHECK(loc.length <= loc.capacity);
			FUZZ_CHECK(loc.offset + Database::SLOT_HEADER_SIZE + loc.capacity <= size);
			const uint8_t* rec = db.recordData(loc);
			for(uint32_t i = 0; i < loc.length; ++i)
				sum += rec[i];
		}
		sink = sum;
		db.closeInputStream();
	}
	catch(quelm::Exception&)
	{
	}
	return 0;
}
