// The recursive mutex, its scoped lock, and the condition variable used with a held mutex.
#pragma once

#include <chrono>
#include <pthread.h>

// Recursive: the owning thread may acquire it again and must release it as often.
class Mutex
{
public:
	Mutex();
	~Mutex();
	Mutex(const Mutex&) = delete;
	Mutex& operator=(const Mutex&) = delete;

	void acquire();
	void release();

	// For ConditionVariable only.
	pthread_mutex_t* nativeHandle() { return &mutex; }

private:
	pthread_mutex_t mutex;
};

// Holds a Mutex from construction to destruction.
class Lock
{
public:
	explicit Lock(Mutex& m) : mutex(m) { mutex.acquire(); }
	~Lock() { mutex.release(); }
	Lock(const Lock&) = delete;
	Lock& operator=(const Lock&) = delete;

	Mutex& getMutex() { return mutex; }

private:
	Mutex& mutex;
};

// A wait releases the held Mutex once and holds it again on return. The mutex must be held
// exactly once by the waiting thread: a wait with it held twice would keep it held and deadlock.
class ConditionVariable
{
public:
	ConditionVariable();
	~ConditionVariable();
	ConditionVariable(const ConditionVariable&) = delete;
	ConditionVariable& operator=(const ConditionVariable&) = delete;

	void notifyOne();
	void notifyAll();
	void wait(Mutex& mutex);
	// Waits at most the given seconds, truncated to whole milliseconds. Returns true when woken,
	// false when the time ran out.
	bool waitWithTimeout(Mutex& mutex, double wait_time_s);
	// Waits until done() holds or timeout_s have passed on a steady clock (a spurious wake-up does
	// not shorten the wait). The mutex is held by the caller. Returns done() as it last was.
	template <class Done> bool waitUntil(Mutex& mutex, double timeout_s, Done done)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
		while(!done())
		{
			const double remaining_s =
			    std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
			if(remaining_s <= 0) return false;
			// At least 1 ms: the wait truncates to whole milliseconds.
			waitWithTimeout(mutex, remaining_s < 0.001 ? 0.001 : remaining_s);
		}
		return true;
	}

private:
	pthread_cond_t cond;
};
