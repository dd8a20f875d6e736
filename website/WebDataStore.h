// The web site's files: HTML fragments, public files and the browser client, precompressed.
#pragma once

#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadSafeRefCounted.h"

#include <string>

// Not built yet: it keeps its three directories and loads nothing.
class WebDataStore : public ThreadSafeRefCounted
{
public:
	// (Re)loads the three directories. A failure is printed, not thrown, so that start-up goes on.
	void loadAndCompressFiles();

	// Set before the first load.
	std::string fragments_dir;
	std::string public_files_dir;
	std::string webclient_dir;
};

using WebDataStoreRef = RefCountedPtr<WebDataStore>;
