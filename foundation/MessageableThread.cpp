/*
 * Runs a thread's body and lets it pause without going deaf to its message queue. Both
 * waitForPeriod overloads share one template, which alternates between checking the flag and clock
 * and blocking on the queue's condition variable.
 */
#include "foundation/MessageableThread.h"

#include "foundation/ThreadSet.h"

#include <algorithm>
#include <chrono>

namespace
{

double monotonicSeconds()
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

MessageableThread::MessageableThread() : thread_set(nullptr) {}

MessageableThread::~MessageableThread() = default;

void MessageableThread::run()
{
	threadMain();

	// Even if the set lets go of this thread here, the reference taken by launch() keeps the
	// object alive until entryPoint ends.
	if(thread_set) thread_set->threadFinished(this);
}

void MessageableThread::waitForPeriod(double period_s, std::atomic<bool>& keep_running)
{
	waitForPeriodImpl(period_s, keep_running);
}

void MessageableThread::waitForPeriod(double period_s, bool& keep_running)
{
	waitForPeriodImpl(period_s, keep_running);
}

template <class Flag> void MessageableThread::waitForPeriodImpl(double period_s, Flag& keep_running)
{
	const double start = monotonicSeconds();
	while(keep_running)
	{
		double now = monotonicSeconds();
		if(now - start >= period_s) return;

		RefCountedPtr<ThreadMessage> message;
		{
			Lock lock(queue.getMutex());
			// With a period of 1 s, a message at 0.4 s is dropped and the next wait lasts 0.6 s.
			while(queue.unlockedEmpty())
			{
				// Never shorter than 0.1 s, so a short period still costs one whole slice.
				const double wait_s = std::max(period_s - (now - start), 0.1);
				if(!queue.getCondition().waitWithTimeout(queue.getMutex(), wait_s)) break;
				now = monotonicSeconds(); // Woken without a message: wait out the rest.
			}
			// Checked after a time-out too, so a message that arrived at the last moment is still
			// taken.
			if(!queue.unlockedEmpty()) message = queue.unlockedDequeue();
		}

		if(message.nonNull() && message.isType<KillThreadMessage>()) keep_running = false;
		// Any other message is discarded.
	}
}
