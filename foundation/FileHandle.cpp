/*
 * Opens a C stream on construction and closes it on destruction.
 */
#include "foundation/FileHandle.h"

#include "foundation/Exception.h"
#include "foundation/PlatformUtils.h"

#include <cerrno>

FileHandle::FileHandle(const std::string& path, const std::string& mode)
{
	// Cleared so that an earlier call's error is not reported as the cause.
	errno = 0;
	f = std::fopen(path.c_str(), mode.c_str());
	if(f == nullptr)
	{
		if(errno != 0)
			throw quelm::Exception("Failed to open file '" + path + "': " + PlatformUtils::lastSystemErrorText());
		throw quelm::Exception("Failed to open file '" + path + "'.");
	}
}

FileHandle::~FileHandle()
{
	if(f != nullptr) std::fclose(f);
}
