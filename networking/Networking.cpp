/*
 * Prepares the process for socket use and resolves host names. init changes the SIGPIPE
 * disposition and the descriptor limit for the whole process, and destroy undoes neither. The
 * atomic flag only records the state; doDNSLookup does not consult it.
 */
#include "networking/Networking.h"

#include "foundation/PlatformUtils.h"

#include <netdb.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

namespace Networking
{

namespace
{
std::atomic<bool> networking_inited(false);

void raiseDescriptorLimit()
{
	// A fresh login's soft limit is 1024 descriptors, too few for a busy server.
	rlimit lim;
	// Best effort: when the query fails or the soft limit already equals the hard one, nothing
	// changes and init carries on.
	if(getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
	rlimit raised = lim;
	raised.rlim_cur = lim.rlim_max;
	if(setrlimit(RLIMIT_NOFILE, &raised) != 0 && lim.rlim_max == RLIM_INFINITY)
	{
		// An unlimited hard limit is above the kernel's nr_open; take a large finite value.
		raised.rlim_cur = 1 << 20;
		setrlimit(RLIMIT_NOFILE, &raised);
	}
}
} // namespace

void init()
{
	signal(SIGPIPE, SIG_IGN);
	raiseDescriptorLimit();
	networking_inited = true;
}

void destroy()
{
	networking_inited = false;
}

bool isInited()
{
	return networking_inited;
}

std::vector<IPAddress> doDNSLookup(const std::string& hostname)
{
	addrinfo hints = {};
	hints.ai_family = AF_UNSPEC;
	// Without a fixed socket type, getaddrinfo would list an address once per type.
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_protocol = IPPROTO_TCP;

	addrinfo* results = nullptr;
	const int rc = getaddrinfo(hostname.c_str(), nullptr, &hints, &results);
	if(rc != 0)
	{
		// For EAI_SYSTEM the reason is in errno, so it is read before other calls can overwrite
		// it.
		const std::string text =
		    rc == EAI_SYSTEM ? PlatformUtils::lastSystemErrorText() : std::string(gai_strerror(rc));
		throw NetworkingExcep("Failed to resolve hostname '" + hostname + "': " + text);
	}

	std::vector<IPAddress> addresses;
	for(const addrinfo* p = results; p != nullptr; p = p->ai_next)
		addresses.push_back(IPAddress::fromSockAddr(p->ai_addr));
	freeaddrinfo(results);

	if(addresses.empty()) throw NetworkingExcep("Failed to resolve hostname '" + hostname + "'");
	return addresses;
}

} // namespace Networking
