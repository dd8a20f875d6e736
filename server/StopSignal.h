// The process-wide stop flag that SIGINT and SIGTERM raise.
#pragma once

#include <atomic>

// Non-zero once a stop signal has arrived; the main loop ends when it sees it. Written only by the
// signal handler, which may store nothing but a lock-free atomic.
extern std::atomic<int> stop_requested;
static_assert(std::atomic<int>::is_always_lock_free);

// Installs handlers (sigaction, SA_RESTART) for SIGINT and SIGTERM that store 1 in
// stop_requested. Every thread but the main one starts with both signals blocked
// (MyThread::launch), so the signals reach the main thread and no other thread's wait is
// interrupted.
void installStopSignalHandlers();
