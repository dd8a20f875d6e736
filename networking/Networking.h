// Start and end of the socket layer, and host-name resolution.
#pragma once

#include "foundation/Exception.h"
#include "networking/IPAddress.h"

#include <string>
#include <vector>

class NetworkingExcep : public quelm::Exception
{
public:
	explicit NetworkingExcep(const std::string& msg) : quelm::Exception(msg) {}
};

namespace Networking
{

// Called once by main before any socket exists: ignores SIGPIPE process-wide (a write to a
// reset peer then fails with EPIPE instead of killing the process; libssl writes with write(2),
// not with MSG_NOSIGNAL), raises the soft descriptor limit to the hard one, and sets the
// networking flag.
void init();

// Called once by main on the way out; clears the flag.
void destroy();

bool isInited();

// Every address getaddrinfo returns for a stream socket, in its order, duplicates included.
// Throws NetworkingExcep.
std::vector<IPAddress> doDNSLookup(const std::string& hostname);

} // namespace Networking
