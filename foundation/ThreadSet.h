// A set of MessageableThreads that are started, messaged and stopped together.
#pragma once

#include "foundation/MessageableThread.h"
#include "foundation/Mutex.h"
#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadMessage.h"

#include <cstdint>
#include <set>

// Each member holds one reference in the set and points back to it; a member leaves the set by
// itself when its threadMain returns. The destructor stops and waits for every member, so the set
// outlives its members' membership. Lock order: the set's mutex before any member's queue mutex;
// nothing holding a queue mutex takes a set's mutex.
class ThreadSet
{
public:
	ThreadSet();
	// stopAllAndWait; an exception out of it here ends the process.
	~ThreadSet();
	ThreadSet(const ThreadSet&) = delete;
	ThreadSet& operator=(const ThreadSet&) = delete;

	// Adopts and starts a thread that has never been launched and belongs to no set. When the
	// launch fails the set is left as it was, and a quelm::Exception with the launch's message is
	// thrown.
	void addAndLaunch(const RefCountedPtr<MessageableThread>& thread);

	// Queues the one message object to every member (each queue takes its own reference).
	void broadcastMessage(const RefCountedPtr<ThreadMessage>& message);

	// Queues a KillThreadMessage to every member and calls its kill(), without waiting.
	void requestStopAll();

	// requestStopAll, then waits until every thread that was a member has ended. The joins run
	// without the set's mutex, which the members need to leave the set. Must not be called from
	// a member thread.
	void stopAllAndWait();

	// Removes a member; called by the member's own run().
	void threadFinished(MessageableThread* thread);

	uint64_t threadCount();

	// Guards threads. Callers that walk the members hold it for the walk.
	Mutex mutex;
	// The live members, ordered by address.
	std::set<RefCountedPtr<MessageableThread>> threads;
};
