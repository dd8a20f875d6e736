// The base of the server's long-lived threads: a thread with a queue of messages and a stop
// protocol.
#pragma once

#include "foundation/BlockingQueue.h"
#include "foundation/MyThread.h"
#include "foundation/RefCountedPtr.h"
#include "foundation/ThreadMessage.h"

#include <atomic>

class ThreadSet;

// Subclasses implement threadMain, which loops while its keep-running flag is set and returns
// when a KillThreadMessage arrives in the queue or kill() is called. When the thread belongs to a
// ThreadSet, it leaves the set by itself once threadMain returns.
class MessageableThread : public MyThread
{
public:
	MessageableThread();
	// Releases every message still queued.
	~MessageableThread() override;

	// Runs threadMain, then leaves the owning set. Not to be overridden.
	void run() final;

	// The subclass's body. It catches its own exceptions.
	virtual void threadMain() = 0;

	// Asks the thread to stop without waiting for it. Called with the owning set's mutex held, so
	// it must neither block nor throw. Threads that block in sockets or waits override it to
	// unblock themselves; the default does nothing.
	virtual void kill() {}

	// Sleeps up to period_s seconds while staying responsive: returns early when a
	// KillThreadMessage arrives (clearing keep_running), and at the next slice boundary (at least
	// 0.1 s) after another thread clears keep_running. Every other message that arrives meanwhile
	// is consumed and discarded. Call only from this thread, without holding the queue's mutex.
	void waitForPeriod(double period_s, std::atomic<bool>& keep_running);
	// For a flag that only this thread reads and writes.
	void waitForPeriod(double period_s, bool& keep_running);

	BlockingQueue<RefCountedPtr<ThreadMessage>>& getMessageQueue() { return queue; }

	// Set by ThreadSet::addAndLaunch; null while the thread belongs to no set.
	ThreadSet* getThreadSet() const { return thread_set; }
	void setThreadSet(ThreadSet* set) { thread_set = set; }

	// Messages to this thread; its own thread is the one consumer.
	BlockingQueue<RefCountedPtr<ThreadMessage>> queue;

private:
	template <class Flag> void waitForPeriodImpl(double period_s, Flag& keep_running);

	ThreadSet* thread_set;
};
