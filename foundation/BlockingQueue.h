// The thread-safe first-in-first-out queue that carries thread messages.
#pragma once

#include "foundation/CircularBuffer.h"
#include "foundation/Mutex.h"

#include <cstddef>

// A CircularBuffer under a Mutex, with a ConditionVariable signalled on every enqueue. Any number
// of producers; the consumers block in dequeue. The mutex and condition variable are reachable so
// that a consumer can drain several elements under one hold (getMutex, then unlockedEmpty and
// unlockedDequeue). A blocking dequeue must not be called with the mutex already held: a wait
// releases only one level of the recursive mutex.
template <class T> class BlockingQueue
{
public:
	BlockingQueue() = default;
	BlockingQueue(const BlockingQueue&) = delete;
	BlockingQueue& operator=(const BlockingQueue&) = delete;

	void enqueue(const T& x)
	{
		{
			Lock lock(mutex);
			buffer.pushBack(x);
		}
		// After the release, so that the woken consumer does not block on the mutex at once.
		cond.notifyOne();
	}

	// Blocks until an element is there.
	T dequeue()
	{
		Lock lock(mutex);
		while(buffer.empty())
			cond.wait(mutex);
		return buffer.popFront();
	}

	// Waits up to wait_time_s for an element; each wake-up that finds the queue still empty starts
	// the full time again. Returns false, leaving x alone, when a wait timed out.
	bool dequeueWithTimeout(double wait_time_s, T& x)
	{
		Lock lock(mutex);
		while(buffer.empty())
		{
			if(!cond.waitWithTimeout(mutex, wait_time_s))
			{
				if(!buffer.empty()) break; // Arrived just as the time ran out.
				return false;
			}
		}
		x = buffer.popFront();
		return true;
	}

	bool empty()
	{
		Lock lock(mutex);
		return buffer.empty();
	}

	size_t size()
	{
		Lock lock(mutex);
		return buffer.size();
	}

	// REQUIRES: the caller holds getMutex().
	bool unlockedEmpty() const { return buffer.empty(); }
	// REQUIRES: the caller holds getMutex() and has seen that the queue is not empty.
	T unlockedDequeue() { return buffer.popFront(); }

	Mutex& getMutex() { return mutex; }
	ConditionVariable& getCondition() { return cond; }

	// For tests and diagnostics; REQUIRES: the caller holds getMutex().
	const CircularBuffer<T>& unlockedBuffer() const { return buffer; }

private:
	CircularBuffer<T> buffer; // Guarded by mutex.
	Mutex mutex;
	ConditionVariable cond;
};
