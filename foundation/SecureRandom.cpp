#include "foundation/SecureRandom.h"

#include "foundation/Exception.h"
#include "foundation/PlatformUtils.h"

#include <cerrno>
#include <cstdint>
#include <sys/random.h>

// getrandom(2) in place of the Windows crypto provider: it blocks only until the kernel's pool
// is first seeded, and may return fewer bytes than asked (above 256 bytes) or fail with EINTR.
void fillWithSecureRandomBytes(void* buffer, size_t length)
{
	uint8_t* p = static_cast<uint8_t*>(buffer);
	size_t done = 0;
	while(done < length)
	{
		const ssize_t n = getrandom(p + done, length - done, 0);
		if(n < 0)
		{
			if(errno == EINTR) continue;
			throw quelm::Exception("getrandom failed: " + PlatformUtils::lastSystemErrorText());
		}
		done += (size_t)n;
	}
}
