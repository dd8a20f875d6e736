/*
 * Maps a whole file for reading in the constructor and unmaps it in the destructor. The descriptor
 * is needed only to measure and map the file, so it doesn't outlive the constructor.
 */
#include "foundation/MappedFileView.h"

#include "foundation/Exception.h"
#include "foundation/PlatformUtils.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

MappedFileView::MappedFileView(const std::string& path)
{
	const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if(fd == -1) throw quelm::Exception("Failed to open file '" + path + "': " + PlatformUtils::lastSystemErrorText());

	struct stat st;
	if(::fstat(fd, &st) != 0)
	{
		// The text is taken before close, which may overwrite errno.
		const std::string err = PlatformUtils::lastSystemErrorText();
		::close(fd);
		throw quelm::Exception("GetFileSizeEx failed: " + err);
	}
	// open(2) accepts a directory for reading; only a regular file can be mapped.
	if(S_ISDIR(st.st_mode))
	{
		::close(fd);
		throw quelm::Exception("Failed to open file '" + path + "': " + PlatformUtils::systemErrorText(EISDIR));
	}

	file_size = (uint64_t)st.st_size;
	// mmap refuses a length of zero, so an empty file skips it and keeps the null pointer, which
	// also tells the destructor that there is nothing to unmap.
	if(file_size != 0)
	{
		void* p = ::mmap(nullptr, (size_t)file_size, PROT_READ, MAP_PRIVATE, fd, 0);
		if(p == MAP_FAILED)
		{
			const std::string err = PlatformUtils::lastSystemErrorText();
			::close(fd);
			throw quelm::Exception("MapViewOfFile failed: " + err);
		}
		file_data = p;
	}
	// The mapping stays valid after the descriptor is closed.
	::close(fd);
}

MappedFileView::~MappedFileView()
{
	if(file_data != nullptr) ::munmap(file_data, (size_t)file_size);
}
