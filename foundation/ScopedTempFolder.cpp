/*
 * Ties a uniquely named folder on disk to the lifetime of one object.
 */
#include "foundation/ScopedTempFolder.h"

#include "foundation/Exception.h"
#include "foundation/PlatformUtils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

ScopedTempFolder::ScopedTempFolder(const std::string& name_prefix)
{
	std::string templ = PlatformUtils::tempFolderPath() + "/" + name_prefix + "XXXXXX";
	// mkdtemp overwrites the X characters in place, so templ holds the real name afterwards.
	if(::mkdtemp(templ.data()) == nullptr)
		throw quelm::Exception("mkdtemp failed for '" + templ + "': " + std::strerror(errno));
	path = templ;
}

ScopedTempFolder::~ScopedTempFolder()
{
	std::error_code ec;
	std::filesystem::remove_all(path, ec);
}
