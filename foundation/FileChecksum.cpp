/*
 * Hashes a file by feeding blocks of up to 65536 bytes to a streaming XXH64 state, so memory use
 * does not grow with the file.
 */
#include "foundation/FileChecksum.h"

#include "foundation/Exception.h"
#include "foundation/PlatformUtils.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <xxhash.h>

uint64_t computeFileChecksum(const std::string& path)
{
	// read(2) rather than a mapping: a file shrunk by another process meanwhile would raise
	// SIGBUS in a reader of the mapping.
	const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if(fd == -1) throw quelm::Exception("Failed to open file '" + path + "': " + PlatformUtils::lastSystemErrorText());

	// The state frees itself, but fd is a plain int that the exits below close by hand.
	std::unique_ptr<XXH64_state_t, decltype(&XXH64_freeState)> state(XXH64_createState(), &XXH64_freeState);
	if(!state)
	{
		::close(fd);
		throw quelm::Exception("Failed to compute checksum over file '" + path + "': out of memory");
	}
	// The seed is part of the result: another value would change the checksums of unchanged files.
	XXH64_reset(state.get(), 1);

	uint64_t total = 0;
	char buf[65536];
	while(true)
	{
		const ssize_t n = ::read(fd, buf, sizeof(buf));
		if(n == 0) break;
		if(n < 0)
		{
			// A signal interrupted the read before any data arrived, so it is tried again.
			if(errno == EINTR) continue;
			// Taken before close, which may overwrite errno.
			const std::string err = PlatformUtils::lastSystemErrorText();
			::close(fd);
			throw quelm::Exception("Failed to read file '" + path + "': " + err);
		}
		XXH64_update(state.get(), buf, (size_t)n);
		total += (uint64_t)n;
	}
	::close(fd);

	if(total == 0) throw quelm::Exception("Failed to compute checksum over file '" + path + ", file is empty.");
	return XXH64_digest(state.get());
}
