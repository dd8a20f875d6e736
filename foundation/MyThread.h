// A reference-counted object that runs its body on its own operating-system thread.
#pragma once

#include "foundation/Mutex.h"
#include "foundation/ThreadSafeRefCounted.h"

#include <signal.h>

// Created with count 0 and held through RefCountedPtr. launch() takes one reference for the life
// of the thread, so the object stays alive until run() has returned even when every other holder
// lets go; the thread's final release may destroy it.
class MyThread : public ThreadSafeRefCounted
{
public:
	MyThread();
	~MyThread() override;
	MyThread(const MyThread&) = delete;
	MyThread& operator=(const MyThread&) = delete;

	// The thread's body. An exception that escapes it ends the process.
	virtual void run() = 0;

	// Starts the thread (default stack size) with SIGINT and SIGTERM blocked, so that only the
	// main thread takes the stop signals. Throws quelm::Exception "Thread creation failed."
	// when the system cannot create it, with the reference given back. REQUIRES: not launched
	// before.
	void launch();

	// Blocks until run() has returned. Any number of threads may join, any number of times; a
	// thread that was never launched is joined at once. Must not be called from the thread itself.
	void join();

	bool isLaunched();
	bool hasFinished();

private:
	static void* entryPoint(void* arg);

	Mutex state_mutex;
	ConditionVariable finished_cond; // Signalled when finished is set.
	bool launched;                   // Guarded by state_mutex.
	bool finished;                   // Guarded by state_mutex.
};

// Blocks SIGINT and SIGTERM in the calling thread while it exists, so that a thread created
// meanwhile starts with both blocked (a new thread inherits the signal mask). For threads not
// started through MyThread::launch.
class StopSignalsBlockedScope
{
public:
	StopSignalsBlockedScope();
	~StopSignalsBlockedScope();
	StopSignalsBlockedScope(const StopSignalsBlockedScope&) = delete;
	StopSignalsBlockedScope& operator=(const StopSignalsBlockedScope&) = delete;

private:
	sigset_t old_mask;
};
