/*
 * Wraps the pthread mutex and condition variable behind the classes that locks, queues and thread
 * joins build on. Timed waits turn a relative number of seconds into an absolute deadline, which
 * must be read from the same clock the condition variable was set up with.
 */
#include "foundation/Mutex.h"

#include <cerrno>
#include <cstdint>
#include <ctime>

Mutex::Mutex()
{
	pthread_mutexattr_t attr;
	pthread_mutexattr_init(&attr);
	pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
	pthread_mutex_init(&mutex, &attr);
	pthread_mutexattr_destroy(&attr);
}

Mutex::~Mutex() { pthread_mutex_destroy(&mutex); }

void Mutex::acquire() { pthread_mutex_lock(&mutex); }

void Mutex::release() { pthread_mutex_unlock(&mutex); }

ConditionVariable::ConditionVariable()
{
	// Time-outs are measured on the monotonic clock, so that a change of the wall clock does not
	// shorten or stretch a wait.
	pthread_condattr_t attr;
	pthread_condattr_init(&attr);
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	pthread_cond_init(&cond, &attr);
	pthread_condattr_destroy(&attr);
}

ConditionVariable::~ConditionVariable() { pthread_cond_destroy(&cond); }

void ConditionVariable::notifyOne() { pthread_cond_signal(&cond); }

void ConditionVariable::notifyAll() { pthread_cond_broadcast(&cond); }

void ConditionVariable::wait(Mutex& mutex) { pthread_cond_wait(&cond, mutex.nativeHandle()); }

bool ConditionVariable::waitWithTimeout(Mutex& mutex, double wait_time_s)
{
	const double ms_d = wait_time_s * 1000.0;
	// Clamped before the cast: zero or less gives an immediate time-out, and a huge wait cannot
	// overflow the integer.
	const int64_t ms = ms_d <= 0 ? 0 : (ms_d >= 1.0e12 ? (int64_t)1e12 : (int64_t)ms_d);

	timespec deadline;
	clock_gettime(CLOCK_MONOTONIC, &deadline);
	deadline.tv_sec += (time_t)(ms / 1000);
	deadline.tv_nsec += (long)((ms % 1000) * 1000000);
	// At 5.6 s, a wait of 1.75 s gives 6 s and 1350000000 ns, carried to 7 s and 350000000 ns.
	// Both parts are below one second, so one carry is enough.
	if(deadline.tv_nsec >= 1000000000L)
	{
		deadline.tv_sec += 1;
		deadline.tv_nsec -= 1000000000L;
	}
	const int res = pthread_cond_timedwait(&cond, mutex.nativeHandle(), &deadline);
	// True also covers spurious wake-ups, so callers must recheck their condition.
	return res != ETIMEDOUT;
}
