/*
 * Membership is set up before a thread launches and undone if the launch fails. Stopping posts the
 * kill requests under the mutex, then joins a copied list without it, because a member has to take
 * that mutex in threadFinished before it can end.
 */
#include "foundation/ThreadSet.h"

#include "foundation/Exception.h"

#include <vector>

ThreadSet::ThreadSet() = default;

ThreadSet::~ThreadSet()
{
	stopAllAndWait();
}

void ThreadSet::addAndLaunch(const RefCountedPtr<MessageableThread>& thread)
{
	Lock lock(mutex);

	ThreadSet* const old_set = thread->getThreadSet();
	// The back pointer and the set entry precede the launch because the new thread may finish at
	// once, and it leaves through both.
	thread->setThreadSet(this);
	const bool inserted = threads.insert(thread).second;
	try
	{
		thread->launch();
	}
	catch(quelm::Exception& e)
	{
		if(inserted)
		{
			threads.erase(thread);
			thread->setThreadSet(old_set);
		}
		throw quelm::Exception(e.what());
	}
}

void ThreadSet::broadcastMessage(const RefCountedPtr<ThreadMessage>& message)
{
	Lock lock(mutex);
	for(const RefCountedPtr<MessageableThread>& thread : threads)
		thread->getMessageQueue().enqueue(message);
}

void ThreadSet::requestStopAll()
{
	Lock lock(mutex);
	const RefCountedPtr<ThreadMessage> kill_message(new KillThreadMessage());
	for(const RefCountedPtr<MessageableThread>& thread : threads)
	{
		thread->getMessageQueue().enqueue(kill_message);
		thread->kill();
	}
}

void ThreadSet::stopAllAndWait()
{
	requestStopAll();

	std::vector<RefCountedPtr<MessageableThread>> to_join;
	{
		Lock lock(mutex);
		// The copies keep each thread object alive for its join, even after the member has erased
		// itself from the set.
		to_join.assign(threads.begin(), threads.end());
	}

	for(const RefCountedPtr<MessageableThread>& thread : to_join)
		thread->join();
}

void ThreadSet::threadFinished(MessageableThread* thread)
{
	Lock lock(mutex);
	// The key holds an extra reference, so the erase never destroys the thread mid-change.
	const RefCountedPtr<MessageableThread> key(thread);
	threads.erase(key);
}

uint64_t ThreadSet::threadCount()
{
	Lock lock(mutex);
	return threads.size();
}
