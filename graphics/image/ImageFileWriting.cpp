/*
 * Writes a file under a temporary name and renames it over the destination in commit(), so readers
 * see either the old content or the complete new one. Callers write through file() and then call
 * commit(); without a successful commit() the destructor deletes the temporary file.
 */
#include "graphics/image/ImageFileWriting.h"

#include "foundation/Exception.h"
#include "foundation/PlatformUtils.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

namespace
{
std::atomic<uint64_t> temp_counter{0};
}

ReplacingOutputFile::ReplacingOutputFile(const std::string& destination_, int permissions) : destination(destination_)
{
	for(int attempt = 0; attempt < 100; ++attempt)
	{
		// The process id separates processes and the atomic counter separates threads; O_EXCL
		// refuses a name already taken, and only that failure is retried.
		temp_path = destination + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(temp_counter++);
		fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions);
		if(fd != -1 || errno != EEXIST) break;
	}
	if(fd == -1)
		throw quelm::Exception("Failed to open file '" + destination + "': " + PlatformUtils::lastSystemErrorText());
}

ReplacingOutputFile::~ReplacingOutputFile()
{
	if(committed) return;
	if(stream != nullptr)
		std::fclose(stream);
	else if(fd != -1)
		::close(fd);
	::unlink(temp_path.c_str());
}

FILE* ReplacingOutputFile::file()
{
	if(stream == nullptr)
	{
		stream = ::fdopen(fd, "wb");
		if(stream == nullptr)
			throw quelm::Exception("Failed to open file '" + destination +
			                       "': " + PlatformUtils::lastSystemErrorText());
	}
	return stream;
}

void ReplacingOutputFile::commit()
{
	int e = 0;
	if(stream != nullptr)
	{
		// C buffers must reach the kernel before fsync can push them to disk. fclose runs even
		// after an error, and the first error is kept.
		if(std::fflush(stream) != 0) e = errno;
		if(e == 0 && ::fsync(fd) != 0) e = errno;
		if(std::fclose(stream) != 0 && e == 0) e = errno;
		stream = nullptr;
	}
	else
	{
		if(::fsync(fd) != 0) e = errno;
		if(::close(fd) != 0 && e == 0) e = errno;
	}
	// Already closed, so the destructor must not close that number again.
	fd = -1;
	if(e == 0 && ::rename(temp_path.c_str(), destination.c_str()) != 0) e = errno;
	if(e != 0)
	{
		errno = e;
		throw quelm::Exception("Failed to write file '" + destination + "': " + PlatformUtils::lastSystemErrorText());
	}
	committed = true;
}
