// The world-state loader: the input written as the world-state file (a record-store database or
// the old chunked file) and loaded into a fresh store.
#include "foundation/Exception.h"
#include "fuzz/FuzzFiles.h"
#include "world/WorldStateStore.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	fuzz_files::clearDir();
	const std::string path = fuzz_files::dir() + "/server_state.bin";
	fuzz_files::writeFile(path, data, size);
	try
	{
		RefCountedPtr<WorldStateStore> store = new WorldStateStore();
		store->resource_manager = new ResourceManager(fuzz_files::dir() + "/res");
		store->readFromDisk(path, WorldStateStore::ChunkedFileBackup::None);
	}
	catch(quelm::Exception&)
	{
	}
	return 0;
}
