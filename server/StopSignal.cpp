/*
 * Turns SIGINT and SIGTERM into a single atomic store, so the shutdown work runs in ordinary code
 * and not inside a signal handler.
 */
#include "server/StopSignal.h"

#include "foundation/Exception.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

std::atomic<int> stop_requested{0};

namespace
{
void stopSignalHandler(int /*signal*/)
{
	stop_requested.store(1);
}
} // namespace

void installStopSignalHandlers()
{
	struct sigaction action;
	std::memset(&action, 0, sizeof(action));
	action.sa_handler = stopSignalHandler;
	// Interrupted calls such as read resume by themselves; poll still returns EINTR.
	action.sa_flags = SA_RESTART;
	sigemptyset(&action.sa_mask);
	for(int sig : {SIGINT, SIGTERM})
		if(sigaction(sig, &action, nullptr) != 0)
			throw quelm::Exception("sigaction failed: " + std::string(std::strerror(errno)));
}
